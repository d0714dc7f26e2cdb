-- Registry values: readregkey, writeregkey, writeregbin against Wine's real registry.
-- Everything written lives under HKCU\Software\karvo-test\config-registry and is deleted again.

local BASE = "Software\\karvo-test\\config-registry"
local BASE_FULL = "HKCU\\" .. BASE
local HKCU = karvo.KEY_CURRENT_USER

local function reg(command)
  return os.execute("reg " .. command .. " >NUL 2>&1")
end

-- The output of `reg query` for a key, or nil when the key does not exist.
local function reg_query(full_key)
  local out = T.path("reg-query.txt")
  local rc = os.execute(('reg query "%s" > "%s" 2>&1'):format(full_key, out))
  local text = T.read_file(out)
  os.remove(out)
  if rc ~= 0 then return nil end
  return text
end

-- The type and data that `reg query` shows for one value of a key.
local function reg_value(full_key, name)
  local text = reg_query(full_key) or ""
  for line in text:gmatch("[^\r\n]+") do
    local n, kind, data = line:match("^%s+(.-)%s%s%s%s(REG_[%u_]+)%s%s%s%s(.*)$")
    if not n then n, kind = line:match("^%s+(.-)%s%s%s%s(REG_[%u_]+)$"); data = "" end
    if n == name then return kind, data end
  end
  return nil
end

local function delete_test_key() reg(('delete "%s" /f'):format(BASE_FULL)) end

local silently, call = T.silently, T.call_named

TestRegistryValues = {}

function TestRegistryValues:setUp() delete_test_key() end
function TestRegistryValues:tearDown() delete_test_key() end

function TestRegistryValues:test_writeregkey_creates_every_missing_key_and_stores_an_expandable_string()
  local deep = BASE .. "\\one\\two\\three"
  lu.assertNil(reg_query("HKCU\\" .. BASE))
  silently(karvo.writeregkey, HKCU, deep, "text", "%PATH%;C:\\bin")
  lu.assertEquals(silently(karvo.readregkey, HKCU, deep, "text"), "%PATH%;C:\\bin")
  local kind, data = reg_value("HKCU\\" .. deep, "text")
  lu.assertEquals(kind, "REG_EXPAND_SZ")
  lu.assertEquals(data, "%PATH%;C:\\bin")
end

function TestRegistryValues:test_written_texts_read_back_as_written()
  local cases = {
    { "plain", "hello" },
    { "empty", "" },
    { "blanks and quotes", ' a "b" c ' },
    { "reference kept", "%SystemRoot%\\system32" },
    { "number as text", 42, "42" },
    { "1023 characters", string.rep("x", 1023) },
    { "cut at an embedded zero", "before\0after", "before" },
  }
  for _, c in ipairs(cases) do
    silently(karvo.writeregkey, HKCU, BASE, c[1], c[2])
    lu.assertEquals(silently(karvo.readregkey, HKCU, BASE, c[1]), c[3] or c[2], c[1])
  end
end

function TestRegistryValues:test_a_second_write_replaces_the_value()
  karvo.writeregkey(HKCU, BASE, "v", "first")
  karvo.writeregkey(HKCU, BASE, "v", "second")
  lu.assertEquals(karvo.readregkey(HKCU, BASE, "v"), "second")
end

function TestRegistryValues:test_empty_name_is_the_default_value()
  karvo.writeregkey(HKCU, BASE, "", "the default")
  karvo.writeregkey(HKCU, BASE, "named", "other")
  lu.assertEquals(karvo.readregkey(HKCU, BASE, ""), "the default")
  lu.assertEquals(karvo.readregkey(HKCU, BASE, "named"), "other")
  local kind, data = reg_value(BASE_FULL, "(Default)")
  lu.assertEquals(kind, "REG_EXPAND_SZ")
  lu.assertEquals(data, "the default")
end

function TestRegistryValues:test_other_types_read_as_their_leading_bytes_up_to_a_zero()
  local cases = {
    { "dword 65", "/t REG_DWORD /d 65", "A" },
    { "dword 0", "/t REG_DWORD /d 0", "" },
    { "dword 0x434241", "/t REG_DWORD /d 0x434241", "ABC" },
    { "multi-string", '/t REG_MULTI_SZ /d "first\\0second"', "first" },
    { "plain string", "/t REG_SZ /d plain", "plain" },
    { "binary without zero", "/t REG_BINARY /d 4b4c4d", "KLM" },
    { "empty binary", "/t REG_BINARY", "" },
  }
  for i, c in ipairs(cases) do
    lu.assertEquals(reg(('add "%s" /v v%d %s /f'):format(BASE_FULL, i, c[2])), 0, c[1])
    lu.assertEquals(silently(karvo.readregkey, HKCU, BASE, "v" .. i), c[3], c[1])
  end
end

function TestRegistryValues:test_writeregbin_stores_exactly_the_given_bytes()
  local cases = {
    { "zero in the middle", "ab\0c", 4, "61620063", "ab" },
    { "leading part only", "abcdef", 3, "616263", "abc" },
    { "zero size", "abc", 0, "", "" },
    { "all byte values", "\255\1\128", 3, "FF0180", "\255\1\128" },
  }
  for i, c in ipairs(cases) do
    silently(karvo.writeregbin, HKCU, BASE, "b" .. i, c[2], c[3])
    local kind, data = reg_value(BASE_FULL, "b" .. i)
    lu.assertEquals(kind, "REG_BINARY", c[1])
    lu.assertEquals(data:upper(), c[4], c[1])
    lu.assertEquals(silently(karvo.readregkey, HKCU, BASE, "b" .. i), c[5], c[1])
  end
end

function TestRegistryValues:test_1024_bytes_are_read_and_1025_are_not()
  karvo.writeregbin(HKCU, BASE, "bin1024", string.rep("a", 1024), 1024)
  karvo.writeregbin(HKCU, BASE, "bin1025", string.rep("a", 1025), 1025)
  karvo.writeregkey(HKCU, BASE, "text1023", string.rep("t", 1023))  -- 1024 bytes with its zero
  karvo.writeregkey(HKCU, BASE, "text1024", string.rep("t", 1024))
  lu.assertEquals(silently(karvo.readregkey, HKCU, BASE, "bin1024"), string.rep("a", 1024))
  lu.assertNil(silently(karvo.readregkey, HKCU, BASE, "bin1025"))
  lu.assertEquals(karvo.readregkey(HKCU, BASE, "text1023"), string.rep("t", 1023))
  lu.assertNil(karvo.readregkey(HKCU, BASE, "text1024"))
end

function TestRegistryValues:test_missing_keys_and_values_read_as_nil_without_a_report()
  karvo.writeregkey(HKCU, BASE, "present", "x")
  lu.assertNil(silently(karvo.readregkey, HKCU, BASE, "absent"))
  lu.assertNil(silently(karvo.readregkey, HKCU, BASE .. "\\missing", "present"))
  lu.assertNil(silently(karvo.readregkey, HKCU, "\\" .. BASE, "present"))
end

function TestRegistryValues:test_every_root_index_selects_its_own_root()
  -- Well-known values of Wine's registry for the two machine roots.
  lu.assertEquals(karvo.readregkey(karvo.KEY_CLASSES_ROOT, "exefile", ""), "Application")
  lu.assertEquals(karvo.readregkey(karvo.KEY_LOCAL_MACHINE,
    "SYSTEM\\CurrentControlSet\\Control\\ProductOptions", "ProductType"), "WinNT")
  -- The current user's hive is one of the subkeys of HKEY_USERS.
  karvo.writeregkey(HKCU, BASE, "mine", "seen through KEY_USERS")
  local users = reg_query("HKU") or ""
  local found = false
  for sid in users:gmatch("HKEY_USERS\\(S%-1%-5%-21[%d%-]+)") do
    if karvo.readregkey(karvo.KEY_USERS, sid .. "\\" .. BASE, "mine") == "seen through KEY_USERS" then found = true end
  end
  lu.assertTrue(found, "the value was not found below any user's hive of KEY_USERS")
  lu.assertNil(karvo.readregkey(karvo.KEY_LOCAL_MACHINE, BASE, "mine"))
end

function TestRegistryValues:test_a_key_that_cannot_be_created_gets_the_fixed_report()
  local cases = {
    { "leading backslash", "\\" .. BASE .. "\\x" },
    { "name over 255 characters", BASE .. "\\" .. string.rep("k", 300) },
  }
  for _, c in ipairs(cases) do
    local lines, results = T.capture(karvo.writeregkey, HKCU, c[2], "v", "x")
    T.assert_report(lines, "writeregkey")
    lu.assertEquals(lines[1].text, "\nwriteregkey: can not write registry key.", c[1])
    lu.assertEquals(karvo._state, 2)
    lu.assertEquals(results.n, 0)
    lines, results = T.capture(karvo.writeregbin, HKCU, c[2], "v", "x", 1)
    lu.assertEquals(#lines, 1, c[1])
    lu.assertEquals(lines[1].text, "\nwriteregbin: can not write registry key.", c[1])
    lu.assertEquals(lines[1].state, 2)
    lu.assertEquals(results.n, 0)
  end
  lu.assertNil(reg_query(BASE_FULL .. "\\" .. string.rep("k", 300)))
end

function TestRegistryValues:test_a_value_that_cannot_be_set_is_reported_and_the_key_stays()
  local key = BASE .. "\\kept"
  local long_name = string.rep("n", 20000)  -- beyond the registry's limit for value names
  local lines = T.capture(karvo.writeregkey, HKCU, key, long_name, "x")
  lu.assertEquals(#lines, 1)
  lu.assertEquals(lines[1].text, "\nwriteregkey: can not write registry key.")
  lines = T.capture(karvo.writeregbin, HKCU, key, long_name, "x", 1)
  lu.assertEquals(#lines, 1)
  lu.assertEquals(lines[1].text, "\nwriteregbin: can not write registry key.")
  lu.assertNotNil(reg_query("HKCU\\" .. key), "the key was created before the value failed")
end

function TestRegistryValues:test_a_root_index_outside_0_to_3_is_an_argument_error()
  for _, root in ipairs({ -1, 4, 100, 0x80000001 }) do
    local calls = {
      { "readregkey", root, BASE, "v" },
      { "writeregkey", root, BASE, "v", "x" },
      { "writeregbin", root, BASE, "v", "x", 1 },
    }
    for _, c in ipairs(calls) do
      local ok, err = call(unpack(c))
      lu.assertFalse(ok)
      lu.assertStrContains(err, ("bad argument #1 to '%s' (root key index 0..3 expected)"):format(c[1]))
    end
  end
  lu.assertNil(reg_query(BASE_FULL), "nothing may be written for a refused root")
end

function TestRegistryValues:test_writeregbin_never_reads_past_its_data()
  for _, size in ipairs({ -1, 4, 1000, -2147483648 }) do
    local ok, err = call("writeregbin", HKCU, BASE, "v", "abc", size)
    lu.assertFalse(ok, "size " .. size)
    lu.assertStrContains(err, "bad argument #5 to 'writeregbin' (size out of the data's range)")
  end
  lu.assertNil(reg_query(BASE_FULL))
end

function TestRegistryValues:test_argument_types_are_checked()
  local cases = {
    { "readregkey", "#1", "x", BASE, "v" },
    { "readregkey", "#2", HKCU, nil, "v" },
    { "readregkey", "#3", HKCU, BASE },
    { "writeregkey", "#4", HKCU, BASE, "v" },
    { "writeregkey", "#4", HKCU, BASE, "v", {} },
    { "writeregbin", "#5", HKCU, BASE, "v", "abc" },
    { "writeregbin", "#4", HKCU, BASE, "v", true, 1 },
  }
  for _, c in ipairs(cases) do
    local ok, err = call(c[1], unpack(c, 3, 7))
    lu.assertFalse(ok, c[1] .. " " .. c[2])
    lu.assertStrContains(err, ("bad argument %s to '%s'"):format(c[2], c[1]))
  end
  lu.assertNil(reg_query(BASE_FULL))
end
