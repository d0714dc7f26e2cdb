-- karvo.ext registry and environment: typed values against the classic functions, the
-- system's own reg.exe and child processes; failures as nil, message, code.
local kx = require "karvo.ext"

local base = [[Software\karvo-test-ext]]

local function run(command)
  local p = assert(io.popen(command .. " 2>NUL"))
  local out = p:read("*a")
  p:close()
  return out
end

-- What a child process sees of a variable.
local function child_echo(name)
  return (run("cmd /c echo %" .. name .. "%"):gsub("%s+$", ""))
end

-- What reg.exe says of a value: its type name and data text.
local function reg_query(root, key, name)
  local out = run(('reg query "%s\\%s" /v "%s"'):format(root, key, name))
  return out:match("\n%s+" .. name:gsub("%p", "%%%0") .. "%s+(REG_[%u_]+)%s+([^\r\n]*)")
end

-- The data of a value as reg.exe exports it ("hex(b):00,01,...").
local function reg_export(root, key, name)
  local file = T.path("export.reg")
  os.remove(file)
  run(('reg export "%s\\%s" "%s" /y'):format(root, key, file))
  local text = (T.read_file(file) or ""):gsub("%z", "")
  return text:match('\n"' .. name:gsub("%p", "%%%0") .. '"=([^\r\n]*)')
end

-- Calls f and asserts nothing was printed; answers its results packed.
local function quiet(f, ...)
  local lines, results = T.capture(f, ...)
  lu.assertEquals(#lines, 0, lines[1] and ("unexpected line: " .. tostring(lines[1].text)) or nil)
  return results
end

-- Asserts the failure triple: nil, a message holding `subject`, the code.
local function assert_failure(results, code, subject, label)
  lu.assertEquals(results.n, 3, label)
  lu.assertNil(results[1], label)
  lu.assertEquals(type(results[2]), "string", label)
  if subject then lu.assertStrContains(results[2], subject, false, label) end
  lu.assertEquals(results[3], code, label)
end

local function argument_error(pattern, f, ...)
  local ok, err = pcall(f, ...)
  lu.assertFalse(ok, pattern)
  lu.assertStrContains(err, pattern, false)
end

local function cleanup()
  kx.whatif(false)
  for _, root in ipairs({ "HKCU", "HKLM" }) do
    local function drop(key)
      for _, sub in ipairs(kx.regkeys(root, key) or {}) do drop(key .. "\\" .. sub) end
      for _, v in ipairs(kx.regvalues(root, key) or {}) do kx.regdelete(root, key, v.name) end
      kx.regdeletekey(root, key)
    end
    drop(base)
  end
end

TestRegistryValues = { setUp = cleanup, tearDown = cleanup }

-- type, value written, value read back (nil: the same), reg.exe's text of the data, the
-- data as reg.exe exports it (its query shows no QWORD)
local round_trips = {
  { "REG_SZ", "plain text", nil, "plain text" },
  { "REG_SZ", "", nil, "" },
  { "REG_EXPAND_SZ", "%SystemRoot%\\x;%PATH%", nil, "%SystemRoot%\\x;%PATH%" },
  { "REG_MULTI_SZ", { "one", "two words", "3" }, nil, "one\\0two words\\03" },
  { "REG_MULTI_SZ", {}, nil },
  { "REG_DWORD", 0, nil, "0x0" },
  { "REG_DWORD", 65, nil, "0x41" },
  { "REG_DWORD", 256, nil, "0x100" },
  { "REG_DWORD", 4294967295, nil, "0xffffffff" },
  { "REG_DWORD_BIG_ENDIAN", 16909060, nil },
  { "REG_QWORD", 0, nil },
  { "REG_QWORD", 4294967296, nil, nil, "hex(b):00,00,00,00,01,00,00,00" },
  { "REG_QWORD", 2 ^ 53 - 1, nil },
  { "REG_QWORD", 2 ^ 53, nil, nil, "hex(b):00,00,00,00,00,00,20,00" },
  { "REG_QWORD", 2 ^ 60 + 2 ^ 12, nil, nil, "hex(b):00,10,00,00,00,00,00,10" },
  { "REG_BINARY", "\0\1\2\0\255", nil, "00010200FF" },
  { "REG_BINARY", "", nil },
  { "REG_NONE", "ab\0c", nil },
  { 0x12345, "unknown type, bytes kept\0!", nil },
}

function TestRegistryValues:test_each_type_round_trips_with_its_type_and_the_system_agrees()
  for i, c in ipairs(round_trips) do
    local type_, value, back, reg_text, exported = c[1], c[2], c[3], c[4], c[5]
    local name = "v" .. i
    local label = tostring(type_) .. " #" .. i
    local r = quiet(kx.regset, "HKCU", base, name, value, type_)
    lu.assertEquals(r[1], true, label)
    r = quiet(kx.regget, "HKCU", base, name)
    lu.assertEquals(r.n, 2, label)
    lu.assertEquals(r[1], back == nil and value or back, label)
    lu.assertEquals(r[2], type_, label)
    if reg_text then
      local t, data = reg_query("HKCU", base, name)
      lu.assertEquals(t, type_, label .. " per reg.exe")
      lu.assertEquals(data, reg_text, label .. " per reg.exe")
    end
    if exported then lu.assertEquals(reg_export("HKCU", base, name), exported, label .. " as exported") end
  end
  -- The QWORD round trip is exact at 2^53 and at 2^53 - 1.
  lu.assertEquals(kx.regget("HKCU", base, "v13") + 1, kx.regget("HKCU", base, "v14"))
end

function TestRegistryValues:test_typed_reads_recover_what_readregkey_loses()
  -- readregkey sees a DWORD as its leading bytes: 65 as "A", 256 (first byte zero) as "".
  kx.regset("HKCU", base, "n65", 65, "REG_DWORD")
  kx.regset("HKCU", base, "n256", 256, "REG_DWORD")
  kx.regset("HKCU", base, "multi", { "first", "second" }, "REG_MULTI_SZ")
  lu.assertEquals(karvo.readregkey(1, base, "n65"), "A")
  lu.assertEquals(karvo.readregkey(1, base, "n256"), "")
  lu.assertEquals(karvo.readregkey(1, base, "multi"), "first")
  lu.assertEquals(kx.regget(1, base, "n256"), 256)
  lu.assertEquals(kx.regget(1, base, "multi"), { "first", "second" })
  -- Strings agree with the classic read, which also leaves references unexpanded.
  T.silently(karvo.writeregkey, 1, base, "s", "%SystemRoot%\\y")
  lu.assertEquals({ kx.regget(1, base, "s") }, { karvo.readregkey(1, base, "s"), "REG_EXPAND_SZ" })
  -- With expand, against the process environment, as expandenv does.
  lu.assertEquals(kx.regget(1, base, "s", { expand = true }), karvo.expandenv("%SystemRoot%\\y"))
  lu.assertNotEquals(kx.regget(1, base, "s", { expand = true }), "%SystemRoot%\\y")
  -- expand leaves other types alone.
  lu.assertEquals(kx.regget(1, base, "n65", { expand = true }), 65)
  -- Binary data of a classic writeregbin comes back whole, zeros included.
  T.silently(karvo.writeregbin, 1, base, "bin", "a\0b\0", 4)
  lu.assertEquals({ kx.regget(1, base, "bin") }, { "a\0b\0", "REG_BINARY" })
end

function TestRegistryValues:test_values_of_any_size()
  local big = {}
  for i = 1, 40000 do big[i] = string.char(i % 256) end
  big = table.concat(big)
  kx.regset("HKCU", base, "big", big, "REG_BINARY")
  lu.assertEquals(kx.regget("HKCU", base, "big"), big)
  local text = string.rep("0123456789", 500)
  kx.regset("HKCU", base, "long", text, "REG_SZ")
  lu.assertEquals(kx.regget("HKCU", base, "long"), text)
  lu.assertNil(karvo.readregkey(1, base, "long"), "the classic read stops at 1024 bytes")
  local many = {}
  for i = 1, 300 do many[i] = "item " .. i end
  kx.regset("HKCU", base, "many", many, "REG_MULTI_SZ")
  lu.assertEquals(kx.regget("HKCU", base, "many"), many)
  -- regvalues reads them whole too.
  local seen = {}
  for _, v in ipairs(kx.regvalues("HKCU", base)) do seen[v.name] = v.value end
  lu.assertEquals(seen.big, big)
  lu.assertEquals(seen.many, many)
end

function TestRegistryValues:test_the_default_value_and_every_name_of_a_root()
  kx.regset("HKCU", base, "", "default text", "REG_SZ")
  lu.assertEquals(karvo.readregkey(1, base, ""), "default text")
  for _, root in ipairs({ 1, "HKCU", "hkcu", "HKEY_CURRENT_USER", "hkey_current_user" }) do
    lu.assertEquals(kx.regget(root, base, ""), "default text", tostring(root))
  end
  lu.assertEquals({ kx.regget("HKLM", [[SOFTWARE\Microsoft\Windows NT\CurrentVersion]], "CurrentVersion") },
    { karvo.readregkey(2, [[SOFTWARE\Microsoft\Windows NT\CurrentVersion]], "CurrentVersion"), "REG_SZ" })
  for index, name in pairs({ [0] = "HKCR", "HKCU", "HKLM", "HKU" }) do
    lu.assertEquals(kx.regkeys(index, ""), kx.regkeys(name, ""), name)
  end
end

TestRegistryKeys = { setUp = cleanup, tearDown = cleanup }

function TestRegistryKeys:test_keys_and_values_are_listed_as_set()
  kx.regset("HKCU", base .. "\\b", "x", "1", "REG_SZ")
  kx.regset("HKCU", base .. "\\a", "x", "1", "REG_SZ")
  kx.regset("HKCU", base .. "\\c\\deep", "x", "1", "REG_SZ")
  kx.regset("HKCU", base, "num", 7, "REG_DWORD")
  kx.regset("HKCU", base, "text", "t", "REG_SZ")
  local keys = quiet(kx.regkeys, "HKCU", base)[1]
  table.sort(keys)
  lu.assertEquals(keys, { "a", "b", "c" })
  local values = quiet(kx.regvalues, "HKCU", base)[1]
  table.sort(values, function(p, q) return p.name < q.name end)
  lu.assertEquals(values, { { name = "num", type = "REG_DWORD", value = 7 }, { name = "text", type = "REG_SZ", value = "t" } })
  lu.assertEquals(kx.regvalues("HKCU", base .. "\\a\\"), { { name = "x", type = "REG_SZ", value = "1" } })
  lu.assertEquals(kx.regkeys("HKCU", base .. "\\a"), {})
  lu.assertEquals(kx.regvalues("HKCU", base .. "\\c"), {})
end

function TestRegistryKeys:test_delete_a_value_and_only_an_empty_key()
  kx.regset("HKCU", base .. "\\k", "x", "1", "REG_SZ")
  kx.regset("HKCU", base .. "\\k\\sub", "", "", "REG_SZ")
  -- A key with a subkey stays, and so does one with only values.
  assert_failure(quiet(kx.regdeletekey, "HKCU", base .. "\\k"), 145, "HKCU\\" .. base .. "\\k")
  lu.assertEquals(kx.regget("HKCU", base .. "\\k", "x"), "1")
  assert_failure(quiet(kx.regdeletekey, "HKCU", base .. "\\k\\sub"), 145)
  lu.assertEquals(quiet(kx.regdelete, "HKCU", base .. "\\k\\sub", "")[1], true)
  lu.assertEquals(quiet(kx.regdeletekey, "HKCU", base .. "\\k\\sub")[1], true)
  lu.assertEquals(kx.regkeys("HKCU", base .. "\\k"), {})
  lu.assertEquals(quiet(kx.regdelete, "HKCU", base .. "\\k", "x")[1], true)
  lu.assertNil(karvo.readregkey(1, base .. "\\k", "x"))
  lu.assertEquals(quiet(kx.regdeletekey, "HKCU", base .. "\\k")[1], true)
  assert_failure(quiet(kx.regkeys, "HKCU", base .. "\\k"), 2)
end

function TestRegistryKeys:test_every_failure_answers_nil_message_code_and_prints_nothing()
  kx.regset("HKCU", base, "x", "1", "REG_SZ")
  local missing = base .. "\\missing"
  local long = base .. "\\" .. string.rep("k", 300)
  local cases = {
    { "value missing", kx.regget, { "HKCU", base, "nope" }, 2, "HKCU\\" .. base .. "\\nope: " },
    { "key missing", kx.regget, { "HKCU", missing, "x" }, 2, "HKCU\\" .. missing .. "\\x: " },
    { "default of a missing key", kx.regget, { "HKCU", missing, "" }, 2, "\\(default): " },
    { "delete a missing value", kx.regdelete, { "HKCU", base, "nope" }, 2 },
    { "delete in a missing key", kx.regdelete, { "HKCU", missing, "x" }, 2 },
    { "delete a missing key", kx.regdeletekey, { "HKCU", missing }, 2, "HKCU\\" .. missing .. ": " },
    { "list a missing key", kx.regkeys, { "HKCU", missing }, 2 },
    { "values of a missing key", kx.regvalues, { "HKCU", missing }, 2 },
    -- A key name of more than 255 characters: the system refuses it as a parameter.
    { "a key name too long", kx.regset, { "HKCU", long, "x", 1, "REG_DWORD" }, 87 },
  }
  for _, c in ipairs(cases) do
    local r = quiet(c[2], unpack(c[3], 1, 6))
    assert_failure(r, c[4], c[5], c[1])
    -- After what failed, the system's text.
    lu.assertTrue(#r[2]:match(": (.*)$") > 0, c[1])
  end
  lu.assertEquals(karvo._state, 0, "no report was made")
end

-- Wine cut a key path or value name past 32,766 units to its first units, so a path that
-- begins with an existing key named that key: a read answered its value, a write would
-- have changed it. Such names now reach no call and fail as a bad parameter (87).
function TestRegistryKeys:test_a_name_past_the_systems_limit_names_no_other_key()
  local victim = base .. "\\victim"
  kx.regset("HKCU", victim, "v", "kept", "REG_SZ")
  local beyond = victim .. ("\\"):rep(33000) .. "other"
  local long_name = "v" .. ("x"):rep(32766)
  local cases = {
    { "read", kx.regget, { "HKCU", beyond, "v" } },
    { "write", kx.regset, { "HKCU", beyond, "v", "changed", "REG_SZ" } },
    { "delete a value", kx.regdelete, { "HKCU", beyond, "v" } },
    { "delete a key", kx.regdeletekey, { "HKCU", beyond } },
    { "list keys", kx.regkeys, { "HKCU", beyond } },
    { "list values", kx.regvalues, { "HKCU", beyond } },
    { "a value name past the limit", kx.regset, { "HKCU", victim, long_name, "changed", "REG_SZ" } },
    { "delete by a value name past the limit", kx.regdelete, { "HKCU", victim, long_name } },
  }
  for _, c in ipairs(cases) do
    assert_failure(quiet(c[2], unpack(c[3], 1, 5)), 87, nil, c[1])
  end
  -- the classic read and write take the same way
  lu.assertNil(karvo.readregkey(1, beyond, "v"))
  local lines = T.capture(karvo.writeregkey, 1, beyond, "v", "changed")
  lu.assertEquals(#lines, 1)
  karvo._state = 0  -- the state its report left, which other tests read as their own
  lu.assertEquals(kx.regvalues("HKCU", victim), { { name = "v", type = "REG_SZ", value = "kept" } })
end

function TestRegistryKeys:test_argument_misuse_raises()
  local cases = {
    { "root key 0..3", kx.regget, { 4, base, "x" } },
    { "root key 0..3", kx.regget, { "HKXX", base, "x" } },
    { "root key expected, got table", kx.regget, { {}, base, "x" } },
    { "string contains a zero byte", kx.regget, { 1, base .. "\0x", "x" } },
    { "string contains a zero byte", kx.regget, { 1, base, "x\0y" } },
    { "view \"32\" or \"64\" expected", kx.regget, { 1, base, "x", "16" } },
    { "view \"32\" or \"64\" expected", kx.regkeys, { 1, base, { view = true } } },
    { "unknown option 'expnad'", kx.regget, { 1, base, "x", { expnad = true } } },
    { "unknown option 'expand'", kx.regset, { 1, base, "x", "v", "REG_SZ", { expand = true } } },
    { "unknown registry type 'REG_TEXT'", kx.regset, { 1, base, "x", "v", "REG_TEXT" } },
    { "bad argument #5", kx.regset, { 1, base, "x", "v" } },
    { "whole number 0..4294967295", kx.regset, { 1, base, "x", -1, "REG_DWORD" } },
    { "whole number 0..4294967295", kx.regset, { 1, base, "x", 2 ^ 32, "REG_DWORD" } },
    { "whole number 0..4294967295", kx.regset, { 1, base, "x", 1.5, "REG_DWORD" } },
    { "whole number 0..2^64", kx.regset, { 1, base, "x", 2 ^ 64, "REG_QWORD" } },
    { "number expected, got string", kx.regset, { 1, base, "x", "a", "REG_QWORD" } },
    { "empty string at [2]", kx.regset, { 1, base, "x", { "a", "", "c" }, "REG_MULTI_SZ" } },
    { "zero byte in the string at [1]", kx.regset, { 1, base, "x", { "a\0b" }, "REG_MULTI_SZ" } },
    { "string expected at [1]", kx.regset, { 1, base, "x", { true }, "REG_MULTI_SZ" } },
    { "string contains a zero byte", kx.regset, { 1, base, "x", "a\0b", "REG_SZ" } },
    { "key path expected", kx.regdeletekey, { 1, "" } },
    -- option words with a zero byte are refused as names are, not read up to the zero
    { "string contains a zero byte", kx.regget, { 1, base, "x", "32\0" } },
    { "string contains a zero byte", kx.regget, { 1, base, "x", { view = "64\0" } } },
    { "string contains a zero byte", kx.regget, { 1, base, "x", { ["view\0x"] = "64" } } },
    { "string contains a zero byte", kx.regkeys, { 1, base, { ["expand\0"] = true } } },
    { "string contains a zero byte", kx.regset, { 1, base, "x", "v", "REG_SZ\0" } },
    { "string contains a zero byte", kx.regset, { 1, base, "x", "v", "REG_SZ", "64\0x" } },
  }
  for _, c in ipairs(cases) do argument_error(c[1], c[2], unpack(c[3], 1, 6)) end
  -- Nothing of the refused calls was stored.
  assert_failure(quiet(kx.regvalues, "HKCU", base), 2)
end

TestRegistryViews = { setUp = cleanup, tearDown = cleanup }

function TestRegistryViews:test_views_reach_the_32_and_64_bit_registry()
  local m = kx.osinfo()
  local key = [[SOFTWARE\karvo-test-ext]]
  local r = quiet(kx.regset, "HKLM", key, "where", "64-bit view", "REG_SZ", "64")
  lu.assertEquals(r[1], true)
  lu.assertEquals(kx.regget("HKLM", key, "where", { view = 64 }), "64-bit view")
  if m.arch ~= "x86" then
    -- On 64-bit Windows the 32-bit view of SOFTWARE is another key; a program sees its
    -- own view by default.
    assert_failure(quiet(kx.regget, "HKLM", key, "where", "32"), 2)
    if m.wow64 then
      assert_failure(quiet(kx.regget, "HKLM", key, "where"), 2)
    else
      lu.assertEquals(kx.regget("HKLM", key, "where"), "64-bit view")
    end
    lu.assertEquals(quiet(kx.regset, "HKLM", key, "where", "32-bit view", "REG_SZ", "32")[1], true)
    lu.assertEquals(kx.regget("HKLM", key, "where", "32"), "32-bit view")
    lu.assertEquals(kx.regget("HKLM", key, "where", "64"), "64-bit view")
    lu.assertEquals(quiet(kx.regdelete, "HKLM", key, "where", "32")[1], true)
    lu.assertEquals(quiet(kx.regdeletekey, "HKLM", key, "32")[1], true)
  else
    -- A 32-bit system has one registry: both views reach it, as the default does.
    lu.assertFalse(m.wow64)
    lu.assertEquals(kx.regget("HKLM", key, "where", "32"), "64-bit view")
    lu.assertEquals(kx.regget("HKLM", key, "where"), "64-bit view")
    lu.assertEquals(karvo.readregkey(2, key, "where"), "64-bit view")
  end
  lu.assertEquals(kx.regkeys("HKLM", key, "64"), {})
  lu.assertEquals(#kx.regvalues("HKLM", key, { view = "64" }), 1)
  lu.assertEquals(quiet(kx.regdelete, "HKLM", key, "where", "64")[1], true)
  lu.assertEquals(quiet(kx.regdeletekey, "HKLM", key, "64")[1], true)
  assert_failure(quiet(kx.regkeys, "HKLM", key, "64"), 2)
end

-- ---- Environment ------------------------------------------------------------------------

local user_key, system_key = "Environment", [[SYSTEM\CurrentControlSet\Control\Session Manager\Environment]]

local function env_cleanup()
  kx.whatif(false)
  for _, name in ipairs({ "KX_PLAIN", "KX_EXP", "KX_KEEP", "KX_SYS", "KX_PROC", "KX_BIG" }) do
    kx.unsetenv(name, "user", { broadcast = false })
    kx.unsetenv(name, "system", { broadcast = false })
    kx.unsetenv(name)
  end
end

TestEnvironment = { setUp = env_cleanup, tearDown = env_cleanup }

function TestEnvironment:test_process_variables_agree_with_the_environment_a_child_gets()
  lu.assertEquals(kx.getenv("PATH"), os.getenv("PATH"))
  lu.assertEquals(select("#", kx.getenv("PATH")), 1)
  local all = quiet(kx.environ)[1]
  local count = 0
  for name, value in pairs(all) do
    count = count + 1
    lu.assertEquals(os.getenv(name), value, name)
    lu.assertNotEquals(name:sub(1, 1), "=", "the drive directories are no variables")
  end
  lu.assertTrue(count > 5)
  lu.assertEquals(all.PATH, os.getenv("PATH"))
  -- A variable set in the process is seen by the processes it starts.
  lu.assertEquals(quiet(kx.setenv, "KX_PROC", "from the parent")[1], true)
  lu.assertEquals(kx.getenv("KX_PROC"), "from the parent")
  lu.assertEquals(child_echo("KX_PROC"), "from the parent")
  lu.assertEquals(kx.environ().KX_PROC, "from the parent")
  lu.assertEquals(quiet(kx.unsetenv, "KX_PROC")[1], true)
  assert_failure(quiet(kx.getenv, "KX_PROC"), 203, "KX_PROC: ")
  lu.assertEquals(child_echo("KX_PROC"), "%KX_PROC%")
  -- Unsetting what is not set is no failure.
  lu.assertEquals(quiet(kx.unsetenv, "KX_PROC")[1], true)
  -- An empty value is a value.
  kx.setenv("KX_PROC", "")
  lu.assertEquals({ kx.getenv("KX_PROC") }, { "" })
end

function TestEnvironment:test_persistent_variables_agree_with_the_classic_functions()
  lu.assertEquals(quiet(kx.setenv, "KX_PLAIN", "no references", "user")[1], true)
  lu.assertEquals(karvo.getusrenv("KX_PLAIN"), "no references")
  lu.assertEquals({ kx.getenv("KX_PLAIN", "user") }, { "no references", "REG_SZ" })
  lu.assertEquals(select(2, kx.regget("HKCU", user_key, "KX_PLAIN")), "REG_SZ")
  -- A value with a reference is stored expandable, as the system's dialog does.
  kx.setenv("KX_EXP", "%SystemRoot%\\tools", "user")
  lu.assertEquals({ kx.getenv("KX_EXP", "user") }, { "%SystemRoot%\\tools", "REG_EXPAND_SZ" })
  lu.assertEquals(kx.getenv("KX_EXP", "user", { expand = true }), karvo.expandenv("%SystemRoot%\\tools"))
  lu.assertEquals(karvo.getusrenv("KX_EXP"), "%SystemRoot%\\tools")
  -- Machine scope, read by getsysenv and not by getusrenv.
  kx.setenv("KX_SYS", "machine", "system", { broadcast = false })
  lu.assertEquals(karvo.getsysenv("KX_SYS"), "machine")
  lu.assertNil(karvo.getusrenv("KX_SYS"))
  lu.assertEquals(kx.environ("system").KX_SYS, "machine")
  -- "machine" names the same scope, in every function that takes one.
  lu.assertEquals({ kx.getenv("KX_SYS", "machine") }, { kx.getenv("KX_SYS", "system") })
  lu.assertEquals(kx.environ("machine").KX_SYS, "machine")
  assert(kx.setenv("KX_SYS", "by machine", "machine", { broadcast = false }))
  lu.assertEquals(karvo.getsysenv("KX_SYS"), "by machine")
  assert(kx.unsetenv("KX_SYS", "machine", { broadcast = false }))
  lu.assertNil(karvo.getsysenv("KX_SYS"))
  local vars, types = kx.environ("user")
  lu.assertEquals(vars.KX_EXP, "%SystemRoot%\\tools")
  lu.assertEquals(types.KX_EXP, "REG_EXPAND_SZ")
  lu.assertEquals(types.KX_PLAIN, "REG_SZ")
  -- Every user variable that environ lists reads the same through getusrenv.
  for name, value in pairs(vars) do
    if #value < 1024 then lu.assertEquals(karvo.getusrenv(name), value, name) end
  end
  -- Persistent variables are not the process's.
  assert_failure(quiet(kx.getenv, "KX_SYS"), 203)
  -- Unset removes the registry value; again is no failure.
  lu.assertEquals(quiet(kx.unsetenv, "KX_SYS", "system")[1], true)
  lu.assertNil(karvo.getsysenv("KX_SYS"))
  lu.assertEquals(quiet(kx.unsetenv, "KX_SYS", "system")[1], true)
  assert_failure(quiet(kx.getenv, "KX_SYS", "system"), 2, "KX_SYS: ")
end

function TestEnvironment:test_the_stored_type_is_kept_unless_one_is_chosen()
  -- Stored plain; a new value with a reference keeps it plain.
  kx.setenv("KX_KEEP", "first", "user")
  kx.setenv("KX_KEEP", "%TEMP%\\x", "user")
  lu.assertEquals({ kx.getenv("KX_KEEP", "user") }, { "%TEMP%\\x", "REG_SZ" })
  lu.assertEquals(kx.getenv("KX_KEEP", "user", { expand = true }), "%TEMP%\\x")
  -- Chosen expandable, and kept so for a value without references.
  kx.setenv("KX_KEEP", "%TEMP%\\x", "user", { type = "REG_EXPAND_SZ" })
  kx.setenv("KX_KEEP", "plain now", "user")
  lu.assertEquals({ kx.getenv("KX_KEEP", "user") }, { "plain now", "REG_EXPAND_SZ" })
  -- The classic setenv stores expandable, always; the structured one keeps that.
  kx.setenv("KX_KEEP", "x", "user", { type = "REG_SZ" })
  T.silently(karvo.setenv, "KX_KEEP", "classic")
  lu.assertEquals({ kx.getenv("KX_KEEP", "user") }, { "classic", "REG_EXPAND_SZ" })
  lu.assertEquals(reg_query("HKCU", user_key, "KX_KEEP"), "REG_EXPAND_SZ")
  -- A value of another type under the key is no variable.
  kx.regset("HKCU", user_key, "KX_BIG", 5, "REG_DWORD")
  assert_failure(quiet(kx.getenv, "KX_BIG", "user"), 203)
  lu.assertNil(kx.environ("user").KX_BIG)
  kx.regdelete("HKCU", user_key, "KX_BIG")
  -- Values of any length.
  local long = string.rep("abcdefghij", 700)
  kx.setenv("KX_BIG", long, "user", { broadcast = false })
  lu.assertEquals(kx.getenv("KX_BIG", "user"), long)
  kx.setenv("KX_BIG", long)
  lu.assertEquals(kx.getenv("KX_BIG"), long)
end

function TestEnvironment:test_broadcast_with_a_timeout_returns()
  -- No window here hangs; the call with a short timeout answers like the one without.
  lu.assertEquals(quiet(kx.setenv, "KX_PLAIN", "b", "user", { broadcast = true, timeout = 50 })[1], true)
  lu.assertEquals(quiet(kx.unsetenv, "KX_PLAIN", "user", { timeout = 0 })[1], true)
  lu.assertNil(karvo.getusrenv("KX_PLAIN"))
end

function TestEnvironment:test_argument_misuse_raises()
  local cases = {
    { "variable name without '=' expected", kx.getenv, { "" } },
    { "variable name without '=' expected", kx.setenv, { "A=B", "v" } },
    { "string contains a zero byte", kx.setenv, { "KX_PLAIN", "a\0b", "user" } },
    { "invalid option 'computer'", kx.getenv, { "PATH", "computer" } },
    { "invalid option 'users'", kx.environ, { "users" } },
    { "a type applies to the user and system scopes", kx.setenv, { "KX_PROC", "v", "process", { type = "REG_SZ" } } },
    { "type \"REG_SZ\" or \"REG_EXPAND_SZ\" expected", kx.setenv, { "KX_PLAIN", "v", "user", { type = "REG_DWORD" } } },
    { "timeout in milliseconds expected", kx.setenv, { "KX_PLAIN", "v", "user", { timeout = -1 } } },
    { "unknown option 'expand'", kx.setenv, { "KX_PLAIN", "v", "user", { expand = true } } },
    { "unknown option 'broadcast'", kx.getenv, { "KX_PLAIN", "user", { broadcast = true } } },
    { "bad argument #2", kx.setenv, { "KX_PLAIN" } },
    -- option words with a zero byte are refused as names are, not read up to the zero
    { "string contains a zero byte", kx.getenv, { "PATH", "user\0" } },
    { "string contains a zero byte", kx.environ, { "user\0x" } },
    { "string contains a zero byte", kx.setenv, { "KX_PLAIN", "v", "user\0" } },
    { "string contains a zero byte", kx.unsetenv, { "KX_PLAIN", "system\0" } },
    { "string contains a zero byte", kx.setenv, { "KX_PLAIN", "v", "user", { type = "REG_SZ\0" } } },
    { "string contains a zero byte", kx.setenv, { "KX_PLAIN", "v", "user", { ["type\0x"] = "REG_SZ" } } },
    { "string contains a zero byte", kx.setenv, { "KX_PLAIN", "v", "user", { ["broadcast\0"] = false } } },
    -- a scope that is not a string raises under every host, never reads as the default
    { "string expected, got boolean", kx.environ, { true } },
    { "string expected, got table", kx.environ, { {} } },
    { "string expected, got table", kx.getenv, { "PATH", {} } },
    { "string expected, got boolean", kx.getenv, { "PATH", false } },
    { "string expected, got table", kx.setenv, { "KX_PROC", "v", {} } },
    { "string expected, got boolean", kx.unsetenv, { "KX_PROC", true } },
    { "invalid option '1'", kx.environ, { 1 } },
  }
  for _, c in ipairs(cases) do argument_error(c[1], c[2], unpack(c[3], 1, 4)) end
  lu.assertNil(karvo.getusrenv("KX_PLAIN"))
  lu.assertNil(kx.getenv("KX_PROC"))
end


TestWhatif = { setUp = function() cleanup() env_cleanup() end, tearDown = function() cleanup() env_cleanup() end }

-- Each changing function in what-if mode: its exact announce line, success, nothing changed.
function TestWhatif:test_changing_functions_only_announce_themselves()
  kx.regset("HKCU", base, "kept", 7, "REG_DWORD")
  kx.regset("HKCU", base .. "\\empty", "x", "", "REG_SZ")
  kx.regdelete("HKCU", base .. "\\empty", "x")
  kx.setenv("KX_PLAIN", "before", "user", { broadcast = false })
  kx.setenv("KX_PROC", "before")
  local function state()
    return { kx.regvalues("HKCU", base), kx.regkeys("HKCU", base), { kx.getenv("KX_PLAIN", "user") },
      { kx.getenv("KX_PROC") } }
  end
  local cases = {
    { kx.regset, { "HKCU", base, "kept", 8, "REG_DWORD" }, ('what if: kx.regset "HKCU", "%s", "kept", 8, "REG_DWORD"') },
    { kx.regset, { 1, base, "new", { "a", "b" }, "REG_MULTI_SZ", "64" },
      ('what if: kx.regset 1, "%s", "new", {"a", "b"}, "REG_MULTI_SZ", "64"') },
    { kx.regdelete, { "HKCU", base, "kept" }, 'what if: kx.regdelete "HKCU", "%s", "kept"' },
    { kx.regdeletekey, { "HKCU", base .. "\\empty" }, 'what if: kx.regdeletekey "HKCU", "%s\\empty"' },
    { kx.setenv, { "KX_PLAIN", "after", "user" }, 'what if: kx.setenv "KX_PLAIN", "after", "user"' },
    { kx.setenv, { "KX_PROC", "after" }, 'what if: kx.setenv "KX_PROC", "after"' },
    { kx.unsetenv, { "KX_PLAIN", "user", { broadcast = false } },
      'what if: kx.unsetenv "KX_PLAIN", "user", {broadcast=false}' },
    { kx.unsetenv, { "KX_PROC" }, 'what if: kx.unsetenv "KX_PROC"' },
  }
  local before = state()
  kx.whatif(true)
  for _, c in ipairs(cases) do
    local want = c[3]:format(base)
    local lines, results = T.capture(c[1], unpack(c[2], 1, #c[2]))
    lu.assertEquals(#lines, 1, want)
    lu.assertEquals(lines[1].text, want)
    lu.assertEquals(lines[1].state, 0, want)
    lu.assertEquals({ n = results.n, results[1] }, { n = 1, true }, want)
  end
  -- Argument misuse still raises in what-if mode, and queries still answer.
  argument_error("whole number 0..4294967295", kx.regset, "HKCU", base, "kept", -1, "REG_DWORD")
  lu.assertEquals(kx.regget("HKCU", base, "kept"), 7)
  kx.whatif(false)
  lu.assertEquals(state(), before)
end
