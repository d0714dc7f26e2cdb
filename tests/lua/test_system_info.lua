-- version, os, datetime, computername, username: against Wine's real answers.

local function same_fields(t, system, type_, major, minor, build, service)
  lu.assertEquals(t.system, system)
  lu.assertEquals(t.type, type_)
  lu.assertEquals(t.major, major)
  lu.assertEquals(t.minor, minor)
  lu.assertEquals(t.build, build)
  lu.assertEquals(t.service, service)
end

TestVersionHere = {}

function TestVersionHere:test_line_and_table_describe_the_same_system()
  local o = karvo.os()
  for _, f in ipairs({ "system", "type", "service" }) do lu.assertEquals(type(o[f]), "string", f) end
  for _, f in ipairs({ "major", "minor", "build" }) do lu.assertEquals(type(o[f]), "number", f) end
  local line = ("Microsoft Windows %s %s [Version %d.%d.%d] %s"):format(o.system, o.type, o.major, o.minor, o.build,
    o.service)
  lu.assertEquals(karvo.version(), line)
  lu.assertEquals(karvo.ver(), line)
  lu.assertTrue(o.build >= 0 and o.build <= 65535)
end

function TestVersionHere:test_arguments_are_ignored_and_nothing_is_printed()
  local lines, results = T.capture(function() return karvo.version(1, "x"), karvo.os({}), karvo.datetime(true) end)
  lu.assertEquals(#lines, 0)
  lu.assertEquals(results.n, 3)
  lu.assertEquals(results[1], karvo.version())
  lu.assertEquals(type(results[2]), "table")
end

-- Wine's version switch, per program: a private copy of the interpreter gets its own
-- setting, so nothing else running in the prefix sees another version.
local versions = {
  -- Wine name, major, minor, build, service pack, names with WinNT, with a server type,
  -- with no ProductType value (the extended record's product type decides)
  { "win2k", 5, 0, 2195, "Service Pack 4", "2000 Professional", "2000 Server", "2000 Professional" },
  { "winxp", 5, 1, 2600, "Service Pack 3", "XP Professional", ".NET Server", "XP Professional" },
  { "win2003", 5, 2, 3790, "Service Pack 2", "NT Professional", "NT Server", "NT Server" },
  { "vista", 6, 0, 6002, "Service Pack 2", "NT Professional", "NT Server", "NT Professional" },
  -- Wine's win7 record carries product type 3 (server).
  { "win7", 6, 1, 7601, "Service Pack 1", "NT Professional", "NT Server", "NT Server" },
  -- Without a manifest that claims Windows 10, the system answers 6.2, as Windows does.
  { "win10", 6, 2, 9200, "", "NT Professional", "NT Server", "NT Professional" },
  { "nt40", 4, 0, 1381, "Service Pack 6a", "NT Workstation", "NT Server", "NT Workstation" },
}
-- ProductType value (false: none) and the column of the names it gives.
local product_types = { { "WinNT", 6 }, { "winnt", 6 }, { "ServerNT", 7 }, { "LanmanNT", 7 }, { false, 8 } }

local options_key = [[HKLM\SYSTEM\CurrentControlSet\Control\ProductOptions]]
local app = "karvo_version_probe.exe"
local app_key = [[HKCU\Software\Wine\AppDefaults\]] .. app

local function run(command)
  local p = assert(io.popen(command .. " 2>NUL"))
  local out = p:read("*a")
  p:close()
  return out
end

local function reg(args) run("reg " .. args .. " >NUL") end

local function product_type_now()
  return run(('reg query "%s" /v ProductType'):format(options_key)):match("ProductType%s+REG_SZ%s+([^\r\n]*)")
end

local function set_product_type(value)
  if value then
    reg(('add "%s" /v ProductType /t REG_SZ /d %s /f'):format(options_key, value))
  else
    reg(('delete "%s" /v ProductType /f'):format(options_key))
  end
  lu.assertEquals(product_type_now(), value or nil)
end

local function copy_file(from, to)
  local data = assert(T.read_file(from))
  T.write_file(to, data)
end

TestVersionDetection = {}

function TestVersionDetection:test_every_version_and_product_type_combination()
  copy_file(T.bin .. "\\lua.exe", T.path(app))
  copy_file(T.bin .. "\\lua51.dll", T.path("lua51.dll"))
  T.write_file(T.path("child.lua"), [[
    package.cpath = os.getenv("KARVO_BIN") .. "\\?.dll;" .. package.cpath
    local karvo = require("karvo")
    local o = karvo.os()
    io.write(karvo.version(), "\n", o.system, "|", o.type, "|", o.major, "|", o.minor, "|", o.build, "|",
      o.service, "\n")
  ]])
  local saved = product_type_now()
  lu.assertNotNil(saved, "the prefix has no ProductType to restore")
  local ok, err = pcall(function()
    for _, pt in ipairs(product_types) do
      set_product_type(pt[1])
      for _, v in ipairs(versions) do
        reg(('add "%s" /v Version /d %s /f'):format(app_key, v[1]))
        local out = run(('"%s" %s'):format(T.path(app), T.path("child.lua")))
        local case = v[1] .. " with " .. tostring(pt[1])
        local names = v[pt[2]]
        local line = ("Microsoft Windows %s [Version %d.%d.%d] %s"):format(names, v[2], v[3], v[4], v[5])
        local system, type_ = names:match("^(%S+) (%S+)$")
        lu.assertEquals(out, ("%s\n%s|%s|%d|%d|%d|%s\n"):format(line, system, type_, v[2], v[3], v[4], v[5]), case)
        if v[5] == "" then lu.assertEquals(line:sub(-2), "] ", case) end
      end
    end
  end)
  reg(('delete "%s" /f'):format(app_key))
  set_product_type(saved)
  if not ok then error(err, 0) end
end

TestDatetime = {}

local weekdays = { Sun = true, Mon = true, Tue = true, Wed = true, Thu = true, Fri = true, Sat = true }
local months = { Jan = 1, Feb = 2, Mar = 3, Apr = 4, May = 5, Jun = 6, Jul = 7, Aug = 8, Sep = 9, Oct = 10,
  Nov = 11, Dec = 12 }

function TestDatetime:test_format_and_agreement_with_the_clock()
  local text, expected
  -- The two readings may straddle a second; a second try cannot.
  for _ = 1, 2 do
    expected = os.date("%a %b %d %H:%M:%S %Y\n")
    text = karvo.datetime()
    if text == expected then break end
  end
  lu.assertEquals(#text, 25)
  local wd, mon, day, h, m, s, y = text:match("^(%a%a%a) (%a%a%a) (%d%d) (%d%d):(%d%d):(%d%d) (%d%d%d%d)\n$")
  lu.assertNotNil(wd, ("unexpected format %q"):format(text))
  lu.assertTrue(weekdays[wd], wd)
  lu.assertNotNil(months[mon], mon)
  lu.assertTrue(tonumber(day) >= 1 and tonumber(day) <= 31)
  lu.assertTrue(tonumber(h) <= 23 and tonumber(m) <= 59 and tonumber(s) <= 61)
  lu.assertTrue(tonumber(y) >= 2000)
  lu.assertEquals(text, expected)
end

TestNames = {}

function TestNames:test_computername_agrees_with_the_system()
  local lines, results = T.capture(karvo.computername, "ignored")
  lu.assertEquals(#lines, 0)
  lu.assertEquals(results.n, 1)
  lu.assertEquals(results[1], os.getenv("COMPUTERNAME"))
  lu.assertTrue(#results[1] >= 1 and #results[1] <= 15)
end

function TestNames:test_username_and_whoami_agree_with_the_system()
  local lines, results = T.capture(function() return karvo.username(), karvo.whoami(42) end)
  lu.assertEquals(#lines, 0)
  lu.assertEquals(results[1], os.getenv("USERNAME"))
  lu.assertEquals(results[2], results[1])
end
