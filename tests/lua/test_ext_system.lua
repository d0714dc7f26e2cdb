-- kx.osinfo: the machine as a record, against the classic os(), the environment the system
-- gives its processes, reg.exe, and each version Wine can answer.
local kx = require "karvo.ext"

local function run(command)
  local p = assert(io.popen(command .. " 2>NUL"))
  local out = p:read("*a")
  p:close()
  return out
end

local current_version = [[HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion]]

TestOsinfoHere = {}

function TestOsinfoHere:test_fields_agree_with_os_and_with_the_system()
  local lines, results = T.capture(kx.osinfo)
  lu.assertEquals(#lines, 0)
  local m = results[1]
  local o = karvo.os()
  for _, f in ipairs({ "major", "minor", "build", "service" }) do lu.assertEquals(m[f], o[f], f) end
  lu.assertEquals(m.platform, 2)
  lu.assertEquals(type(m.spmajor), "number")
  lu.assertEquals(type(m.spminor), "number")
  local sp = m.service:match("^Service Pack (%d+)")
  lu.assertEquals(m.spmajor, sp and tonumber(sp) or 0)
  -- The product type is the version record's (each version's is checked below); the
  -- ProductType value, which another test may be changing meanwhile, does not decide it.
  lu.assertTrue(m.product == "workstation" or m.product == "server" or m.product == "domain controller")
  -- The product name is the one the system keeps.
  local name = run(('reg query "%s" /v ProductName'):format(current_version)):match("ProductName%s+REG_SZ%s+([^\r\n]*)")
  lu.assertNotNil(name)
  lu.assertEquals(m.productname, name)
  -- The system tells its processes the architecture: under WOW64 the real one is
  -- PROCESSOR_ARCHITEW6432.
  local native = os.getenv("PROCESSOR_ARCHITEW6432")
  lu.assertEquals(m.wow64, native ~= nil)
  local names = { x86 = "x86", AMD64 = "x64", IA64 = "ia64", ARM64 = "arm64" }
  lu.assertEquals(m.arch, names[native or os.getenv("PROCESSOR_ARCHITECTURE")])
  lu.assertEquals(type(m.wow64), "boolean")
end

-- Each version Wine can answer, in a private copy of the interpreter (as for os()):
-- Wine name, major, minor, build, service pack, the product type of Wine's version record.
local versions = {
  { "win2k", 5, 0, 2195, "Service Pack 4", "workstation" },
  { "winxp", 5, 1, 2600, "Service Pack 3", "workstation" },
  { "win2003", 5, 2, 3790, "Service Pack 2", "server" },
  { "vista", 6, 0, 6002, "Service Pack 2", "workstation" },
  { "win7", 6, 1, 7601, "Service Pack 1", "server" },
  { "win10", 6, 2, 9200, "", "workstation" },
  { "nt40", 4, 0, 1381, "Service Pack 6a", "workstation" },
}

local app = "karvo_osinfo_probe.exe"
local app_key = [[HKCU\Software\Wine\AppDefaults\]] .. app

TestOsinfoVersions = {}

function TestOsinfoVersions:test_every_version_wine_answers()
  T.write_file(T.path(app), assert(T.read_file(T.bin .. "\\lua.exe")))
  T.write_file(T.path("lua51.dll"), assert(T.read_file(T.bin .. "\\lua51.dll")))
  T.write_file(T.path("child.lua"), [[
    package.cpath = os.getenv("KARVO_BIN") .. "\\?.dll;" .. package.cpath
    local kx = require("karvo.ext")
    local m, o = kx.osinfo(), karvo.os()
    io.write(m.major, "|", m.minor, "|", m.build, "|", m.service, "|", m.spmajor, "|", tostring(m.product), "|",
      o.major, "|", o.minor, "|", o.build, "|", o.service, "|", o.type, "\n")
  ]])
  local ok, err = pcall(function()
    for _, v in ipairs(versions) do
      run(('reg add "%s" /v Version /d %s /f >NUL'):format(app_key, v[1]))
      local out = run(('"%s" %s'):format(T.path(app), T.path("child.lua")))
      local f = {}
      for field in (out:gsub("\n$", "") .. "|"):gmatch("([^|]*)|") do f[#f + 1] = field end
      lu.assertEquals(#f, 11, v[1] .. ": " .. out)
      local want = { tostring(v[2]), tostring(v[3]), tostring(v[4]), v[5] }
      lu.assertEquals({ f[1], f[2], f[3], f[4] }, want, v[1])
      lu.assertEquals({ f[7], f[8], f[9], f[10] }, want, v[1] .. ": the classic os agrees")
      lu.assertEquals(f[5], v[5]:match("%d+") or "0", v[1] .. ": service pack number")
      lu.assertEquals(f[6], v[6], v[1] .. ": product type")
    end
  end)
  run(('reg delete "%s" /f >NUL'):format(app_key))
  if not ok then error(err, 0) end
end
