-- karvo.ext's registry and environment in UTF-8: names and text beyond ASCII written
-- through karvo.ext and read back by it, by reg.exe's export (UTF-16) and by another
-- process through the W functions (textprobe, which writes what it sees as UTF-8); a
-- value name that is no valid UTF-16; the classic functions keep their ANSI form.
local kx = require "karvo.ext"

local base = [[Software\karvo-test-utf8]]
local textprobe = T.bin .. "\\textprobe.exe"

local work_path = T.path

local names = require "textnames"

local function run(command)
  local p = assert(io.popen('"' .. command .. '" 2>&1'))
  local out = p:read("*a")
  p:close()
  return out
end

local function probe(...)
  local out = run('"' .. textprobe .. '" ' .. table.concat({ ... }, " "))
  lu.assertEquals(out, "", "textprobe " .. table.concat({ ... }, " "))
end

-- "name=value" lines of a UTF-8 file as a table.
local function pairs_file(path)
  local t = {}
  for line in (T.read_file(path) or ""):gmatch("[^\n]+") do
    local name, value = line:match("^(.-)=(.*)$")
    if name then t[name] = value end
  end
  return t
end

-- UTF-16LE bytes (a BOM first) as UTF-8, written here so that nothing of karvo's converts.
local function utf16_to_utf8(s)
  local out, i = {}, 1
  if s:sub(1, 2) == "\255\254" then i = 3 end
  local function char(c)
    if c < 0x80 then return string.char(c) end
    if c < 0x800 then return string.char(0xC0 + math.floor(c / 64), 0x80 + c % 64) end
    if c < 0x10000 then
      return string.char(0xE0 + math.floor(c / 4096), 0x80 + math.floor(c / 64) % 64, 0x80 + c % 64)
    end
    return string.char(0xF0 + math.floor(c / 262144), 0x80 + math.floor(c / 4096) % 64,
      0x80 + math.floor(c / 64) % 64, 0x80 + c % 64)
  end
  while i + 1 <= #s do
    local u = s:byte(i) + 256 * s:byte(i + 1)
    i = i + 2
    if u >= 0xD800 and u <= 0xDBFF and i + 1 <= #s then
      local low = s:byte(i) + 256 * s:byte(i + 1)
      if low >= 0xDC00 and low <= 0xDFFF then
        u = 0x10000 + (u - 0xD800) * 1024 + (low - 0xDC00)
        i = i + 2
      end
    end
    out[#out + 1] = char(u)
  end
  return table.concat(out)
end

-- The key as reg.exe exports it, in UTF-8.
local function reg_export(key)
  local file = work_path("export.reg")
  os.remove(file)
  run(('reg export "HKEY_CURRENT_USER\\%s" "%s" /y'):format(key, file))
  local raw = T.read_file(file) or ""
  lu.assertEquals(raw:sub(1, 2), "\255\254", "reg export writes UTF-16 with its byte order mark")
  return utf16_to_utf8(raw)
end

local function cleanup()
  local function drop(root, key)
    for _, sub in ipairs(kx.regkeys(root, key) or {}) do drop(root, key .. "\\" .. sub) end
    for _, v in ipairs(kx.regvalues(root, key) or {}) do kx.regdelete(root, key, v.name) end
    kx.regdeletekey(root, key)
  end
  drop("HKCU", base)
end

TestRegistryText = { setUp = cleanup, tearDown = cleanup }

function TestRegistryText:test_names_and_strings_round_trip_and_the_system_sees_the_same_text()
  for i, name in ipairs(names) do
    lu.assertEquals(kx.regset("HKCU", base, name, "sz " .. name, "REG_SZ"), true, name)
    lu.assertEquals(kx.regset("HKCU", base, "exp" .. i, "%TEMP%\\" .. name, "REG_EXPAND_SZ"), true, name)
    lu.assertEquals(kx.regset("HKCU", base, "multi" .. i, { name, "2 " .. name }, "REG_MULTI_SZ"), true, name)
    lu.assertEquals(kx.regset("HKCU", base .. "\\" .. name, name, i, "REG_DWORD"), true, name)
  end
  local keys = kx.regkeys("HKCU", base)
  table.sort(keys)
  local want = { unpack(names) }
  table.sort(want)
  lu.assertEquals(keys, want, "the subkeys come back as the same bytes")
  local listed = {}
  for _, v in ipairs(kx.regvalues("HKCU", base)) do listed[v.name] = v end
  local exported = reg_export(base)
  for i, name in ipairs(names) do
    lu.assertEquals({ kx.regget("HKCU", base, name) }, { "sz " .. name, "REG_SZ" }, name)
    lu.assertEquals(listed[name], { name = name, type = "REG_SZ", value = "sz " .. name }, name)
    lu.assertEquals(kx.regget("HKCU", base, "exp" .. i), "%TEMP%\\" .. name, name)
    lu.assertEquals(kx.regget("HKCU", base, "exp" .. i, { expand = true }), os.getenv("TEMP") .. "\\" .. name, name)
    lu.assertEquals(kx.regget("HKCU", base, "multi" .. i), { name, "2 " .. name }, name)
    lu.assertEquals(kx.regget("HKCU", base .. "\\" .. name, name), i, name)
    -- reg.exe reads the same UTF-16 through the system: names, data and key names.
    lu.assertStrContains(exported, '\r\n"' .. name .. '"="sz ' .. name .. '"\r\n', false, name)
    lu.assertStrContains(exported, "\r\n[HKEY_CURRENT_USER\\" .. base .. "\\" .. name .. "]\r\n", false, name)
  end
end

function TestRegistryText:test_the_classic_functions_keep_the_ansi_form_of_the_same_value()
  -- The ANSI code page holds u with diaeresis as the single byte 0xFC.
  kx.regset("HKCU", base, "name", "M\195\188ller", "REG_SZ")
  lu.assertEquals(karvo.readregkey(1, base, "name"), "M\252ller")
  T.silently(karvo.writeregkey, 1, base, "classic", "J\252rgen")
  lu.assertEquals({ kx.regget("HKCU", base, "classic") }, { "J\195\188rgen", "REG_EXPAND_SZ" })
  -- A value name the classic side writes in ANSI is the same name in UTF-8 here.
  T.silently(karvo.writeregkey, 1, base, "\198r\248", "x")
  lu.assertEquals(kx.regget("HKCU", base, "\195\134r\195\184"), "x")
  lu.assertEquals(karvo.readregkey(1, base, "\198r\248"), "x")
end

function TestRegistryText:test_a_value_name_that_is_no_valid_utf16_round_trips_as_wtf8()
  probe("surrogate", "HKCU", base)
  local name, text = "v\237\176\128w", "x\237\160\128y"  -- U+DC00 and U+D800 standing alone
  local values = kx.regvalues("HKCU", base)
  lu.assertEquals(values, { { name = name, type = "REG_SZ", value = text } })
  lu.assertEquals({ kx.regget("HKCU", base, name) }, { text, "REG_SZ" })
  -- The same bytes name the same value for every function.
  lu.assertEquals(kx.regset("HKCU", base, name, "replaced", "REG_SZ"), true)
  lu.assertEquals(#kx.regvalues("HKCU", base), 1)
  lu.assertEquals(kx.regget("HKCU", base, name), "replaced")
  lu.assertEquals(kx.regdelete("HKCU", base, name), true)
  lu.assertEquals(kx.regvalues("HKCU", base), {})
  -- A lone surrogate also goes into a key name and its data, and comes back.
  lu.assertEquals(kx.regset("HKCU", base .. "\\k" .. name, name, { text, "b" }, "REG_MULTI_SZ"), true)
  lu.assertEquals(kx.regkeys("HKCU", base), { "k" .. name })
  lu.assertEquals(kx.regget("HKCU", base .. "\\k" .. name, name), { text, "b" })
end

function TestRegistryText:test_messages_name_the_key_in_utf8()
  local key = base .. "\\" .. names[4]
  local r = { kx.regget("HKCU", key, names[1]) }
  lu.assertNil(r[1])
  lu.assertEquals(r[3], 2)
  lu.assertStrContains(r[2], "HKCU\\" .. key .. "\\" .. names[1] .. ": ", false)
end

-- ---- Environment ------------------------------------------------------------------------

local function env_cleanup()
  for i, name in ipairs(names) do
    for _, scope in ipairs({ "process", "user", "system" }) do
      kx.unsetenv("KXU_" .. i, scope, { broadcast = false })
      kx.unsetenv(name, scope, { broadcast = false })
    end
  end
end

TestEnvironmentText = { setUp = env_cleanup, tearDown = env_cleanup }

function TestEnvironmentText:test_process_variables_reach_a_child_as_the_same_text()
  for i, name in ipairs(names) do
    lu.assertEquals(kx.setenv("KXU_" .. i, "value " .. name), true, name)
    lu.assertEquals(kx.setenv(name, "named " .. i), true, name)
    lu.assertEquals(kx.getenv("KXU_" .. i), "value " .. name, name)
    lu.assertEquals(kx.getenv(name), "named " .. i, name)
  end
  local all = kx.environ()
  local out = work_path("environ.txt")
  probe("environ", out)
  local child = pairs_file(out)
  for i, name in ipairs(names) do
    lu.assertEquals(child["KXU_" .. i], "value " .. name, name)
    lu.assertEquals(child[name], "named " .. i, name)
    lu.assertEquals(all["KXU_" .. i], "value " .. name, name)
    lu.assertEquals(all[name], "named " .. i, name)
  end
  -- The classic expansion sees the process's variables in the ANSI code page.
  lu.assertEquals(karvo.expandenv("%KXU_1%"), "value M\252ller")
end

function TestEnvironmentText:test_persistent_variables_are_stored_as_the_same_text_in_every_scope()
  local where = { user = { "HKCU", "Environment" },
    system = { "HKLM", [["SYSTEM\CurrentControlSet\Control\Session Manager\Environment"]] } }
  for scope, key in pairs(where) do
    for i, name in ipairs(names) do
      lu.assertEquals(kx.setenv("KXU_" .. i, "%TEMP%\\" .. name, scope, { broadcast = false }), true, name)
      lu.assertEquals(kx.setenv(name, "named " .. i, scope, { broadcast = false }), true, name)
    end
    local out = work_path(scope .. ".txt")
    probe("regdump", key[1], key[2], out)
    local stored = pairs_file(out)
    local vars, types = kx.environ(scope)
    for i, name in ipairs(names) do
      lu.assertEquals(stored["KXU_" .. i], "%TEMP%\\" .. name, scope .. " " .. name)
      lu.assertEquals(stored[name], "named " .. i, scope .. " " .. name)
      lu.assertEquals({ kx.getenv("KXU_" .. i, scope) }, { "%TEMP%\\" .. name, "REG_EXPAND_SZ" }, name)
      lu.assertEquals(kx.getenv("KXU_" .. i, scope, { expand = true }), os.getenv("TEMP") .. "\\" .. name, name)
      lu.assertEquals(vars[name], "named " .. i, name)
      lu.assertEquals(types[name], "REG_SZ", name)
    end
    lu.assertEquals(kx.unsetenv(names[5], scope, { broadcast = false }), true)
    lu.assertNil(kx.environ(scope)[names[5]])
  end
  -- The classic reads give the ANSI form of what karvo.ext stored.
  lu.assertEquals(karvo.getusrenv("KXU_1"), "%TEMP%\\M\252ller")
  lu.assertEquals(karvo.getsysenv("KXU_1"), "%TEMP%\\M\252ller")
end

function TestEnvironmentText:test_a_missing_variable_is_named_in_utf8()
  local r = { kx.getenv(names[3], "user") }
  lu.assertEquals({ r[1], r[3] }, { nil, 2 })
  lu.assertStrContains(r[2], names[3] .. ": ", false)
  r = { kx.getenv(names[3]) }
  lu.assertEquals(r[3], 203)
  lu.assertStrContains(r[2], names[3] .. ": ", false)
end

-- ---- Invalid UTF-8 ---------------------------------------------------------------------

TestInvalidText = { setUp = function() cleanup() env_cleanup() end, tearDown = cleanup }

function TestInvalidText:test_every_name_and_text_that_is_not_utf8_raises_and_nothing_is_stored()
  -- A lone continuation byte, an ANSI byte, an overlong slash, and a pair spelled as two
  -- three-byte surrogates (WTF-8 spells a pair in four bytes).
  local bad = { "\128", "M\252ller", "\192\175", "\237\160\128\237\176\128" }
  for _, b in ipairs(bad) do
    local cases = {
      { kx.regget, { "HKCU", base .. b, "x" } },
      { kx.regget, { "HKCU", base, b } },
      { kx.regset, { "HKCU", base .. b, "x", "v", "REG_SZ" } },
      { kx.regset, { "HKCU", base, b, "v", "REG_SZ" } },
      { kx.regset, { "HKCU", base, "x", b, "REG_SZ" } },
      { kx.regset, { "HKCU", base, "x", b, "REG_EXPAND_SZ" } },
      { kx.regset, { "HKCU", base, "x", { "ok", b }, "REG_MULTI_SZ" }, "invalid UTF-8 in the string at [2]" },
      { kx.regdelete, { "HKCU", base, b } },
      { kx.regdeletekey, { "HKCU", base .. b } },
      { kx.regkeys, { "HKCU", base .. b } },
      { kx.regvalues, { "HKCU", base .. b } },
      { kx.getenv, { b } },
      { kx.getenv, { b, "user" } },
      { kx.setenv, { b, "v" } },
      { kx.setenv, { "KXU_1", b } },
      { kx.setenv, { "KXU_1", b, "user" } },
      { kx.unsetenv, { b, "system" } },
    }
    for i, c in ipairs(cases) do
      local ok, err = pcall(c[1], unpack(c[2], 1, 5))
      lu.assertFalse(ok, "case " .. i)
      lu.assertStrContains(err, c[3] or "invalid UTF-8", false, "case " .. i)
      lu.assertStrContains(err, "bad argument #", false, "case " .. i)
    end
  end
  -- Binary data is bytes, as it stands.
  lu.assertEquals(kx.regset("HKCU", base, "bin", "\128\252", "REG_BINARY"), true)
  lu.assertEquals(kx.regvalues("HKCU", base), { { name = "bin", type = "REG_BINARY", value = "\128\252" } })
  lu.assertNil(kx.getenv("KXU_1"))
end
