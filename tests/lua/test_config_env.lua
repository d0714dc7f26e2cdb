-- The persistent environment (setenv, getsysenv, getusrenv) against Wine's registry, and
-- expandenv against the process environment. Every variable set here is named KARVO_TEST_ENV_*
-- and deleted from HKCU\Environment again.

local PREFIX = "KARVO_TEST_ENV_"
local created = {}

local function name_for(suffix)
  local name = PREFIX .. suffix
  created[#created + 1] = name
  return name
end

local function delete_created()
  for _, name in ipairs(created) do
    os.execute(('reg delete "HKCU\\Environment" /v "%s" /f >NUL 2>&1'):format(name))
  end
  created = {}
end

-- The type and data that `reg query` shows for one value of HKCU\Environment.
local function stored(name)
  local out = T.path("reg-query.txt")
  os.execute(('reg query "HKCU\\Environment" /v "%s" > "%s" 2>&1'):format(name, out))
  local text = T.read_file(out) or ""
  os.remove(out)
  for line in text:gmatch("[^\r\n]+") do
    local n, kind, data = line:match("^%s+(.-)%s%s%s%s(REG_[%u_]+)%s%s%s%s(.*)$")
    if not n then n, kind = line:match("^%s+(.-)%s%s%s%s(REG_[%u_]+)$"); data = "" end
    if n == name then return kind, data end
  end
  return nil
end

local silently, call = T.silently, T.call_named

TestPersistentEnvironment = {}

function TestPersistentEnvironment:tearDown() delete_created() end

function TestPersistentEnvironment:test_setenv_stores_an_expandable_string_that_getusrenv_returns_unexpanded()
  local cases = {
    { "PLAIN", "value" },
    { "REFERENCE", "%SystemRoot%\\tools" },
    { "BLANKS", "  a b  " },
    { "EMPTY", "" },
    { "NUMBER", 42, "42" },
    { "LONGEST", string.rep("v", 1023) },  -- 1024 bytes with its zero: still fits
  }
  for _, c in ipairs(cases) do
    local name = name_for(c[1])
    lu.assertEquals(select("#", silently(karvo.setenv, name, c[2])), 0)
    local expected = c[3] or c[2]
    lu.assertEquals(silently(karvo.getusrenv, name), expected, c[1])
    local kind, data = stored(name)
    lu.assertEquals(kind, "REG_EXPAND_SZ", c[1])
    if #expected < 200 then lu.assertEquals(data, expected, c[1]) end
  end
end

function TestPersistentEnvironment:test_setenv_replaces_an_earlier_value()
  local name = name_for("REPLACED")
  karvo.setenv(name, "first")
  karvo.setenv(name, "second")
  lu.assertEquals(karvo.getusrenv(name), "second")
end

function TestPersistentEnvironment:test_a_value_of_1024_bytes_or_more_reads_as_nil()
  local name = name_for("TOO_LONG")
  karvo.setenv(name, string.rep("v", 1024))
  lu.assertEquals(#select(2, stored(name)), 1024, "the value itself is stored whole")
  lu.assertNil(silently(karvo.getusrenv, name))
end

function TestPersistentEnvironment:test_data_without_a_terminator_is_read_whole_or_not_at_all()
  local short, full = name_for("BINARY_SHORT"), name_for("BINARY_FULL")
  local function add(name, hex)
    return os.execute(('reg add "HKCU\\Environment" /v "%s" /t REG_BINARY /d %s /f >NUL 2>&1'):format(name, hex))
  end
  lu.assertEquals(add(short, "6162636465"), 0)
  lu.assertEquals(add(full, string.rep("61", 1024)), 0)
  lu.assertEquals(silently(karvo.getusrenv, short), "abcde")
  lu.assertNil(silently(karvo.getusrenv, full))
end

function TestPersistentEnvironment:test_setenv_does_not_change_the_running_process()
  local name = name_for("NOT_HERE")
  karvo.setenv(name, "persistent only")
  lu.assertEquals(karvo.expandenv("%" .. name .. "%"), "%" .. name .. "%")
  lu.assertNil(os.getenv(name))
end

function TestPersistentEnvironment:test_a_per_user_variable_is_not_a_machine_variable()
  local name = name_for("USER_ONLY")
  karvo.setenv(name, "mine")
  lu.assertEquals(karvo.getusrenv(name), "mine")
  lu.assertNil(silently(karvo.getsysenv, name))
end

function TestPersistentEnvironment:test_getsysenv_reads_the_machine_values_unexpanded()
  -- Wine's machine environment, as Windows keeps it: references stay in the stored text.
  lu.assertEquals(silently(karvo.getsysenv, "ComSpec"), "%SystemRoot%\\system32\\cmd.exe")
  lu.assertStrContains(karvo.getsysenv("PATH"), "%SystemRoot%\\system32")
  lu.assertNil(karvo.getusrenv("ComSpec"))
end

function TestPersistentEnvironment:test_missing_variables_read_as_nil()
  lu.assertNil(silently(karvo.getusrenv, PREFIX .. "NEVER_SET"))
  lu.assertNil(silently(karvo.getsysenv, PREFIX .. "NEVER_SET"))
end

function TestPersistentEnvironment:test_setenv_with_broadcast_writes_and_returns()
  for i, flag in ipairs({ 1, "1", -7 }) do
    local name = name_for("BROADCAST_" .. i)
    lu.assertEquals(select("#", silently(karvo.setenv, name, "told", flag)), 0)
    lu.assertEquals(karvo.getusrenv(name), "told")
  end
end

function TestPersistentEnvironment:test_argument_errors()
  local cases = {
    { "setenv", "#3", "number expected, got boolean", { n = 3, PREFIX .. "FLAG", "v", true } },
    { "setenv", "#3", "number expected, got string", { n = 3, PREFIX .. "FLAG", "v", "yes" } },
    { "setenv", "#2", "string expected, got no value", { n = 1, PREFIX .. "FLAG" } },
    { "setenv", "#1", "string expected, got table", { n = 2, {}, "v" } },
    { "getsysenv", "#1", "string expected, got no value", { n = 0 } },
    { "getusrenv", "#1", "string expected, got boolean", { n = 1, false } },
    { "expandenv", "#1", "string expected, got nil", { n = 1, nil } },
  }
  for _, c in ipairs(cases) do
    local ok, err = call(c[1], unpack(c[4], 1, c[4].n))
    lu.assertFalse(ok, c[1] .. " " .. c[2])
    lu.assertStrContains(err, ("bad argument %s to '%s' (%s)"):format(c[2], c[1], c[3]))
  end
  lu.assertNil(stored(PREFIX .. "FLAG"), "a refused call must not write")
end

TestExpandEnvironment = {}

function TestExpandEnvironment:test_expansions()
  local root = os.getenv("SystemRoot")
  local path = os.getenv("PATH")
  lu.assertNotNil(root)
  local cases = {
    { "text without references", "plain text", "plain text" },
    { "empty text", "", "" },
    { "one reference", "%SystemRoot%\\x", root .. "\\x" },
    { "names are not case-sensitive", "%systemroot%", root },
    { "undefined reference kept", "a%KARVO_TEST_ENV_UNDEFINED%b", "a%KARVO_TEST_ENV_UNDEFINED%b" },
    { "lone percent", "100%", "100%" },
    { "number", 12, "12" },
    { "1023 characters", string.rep("e", 1023), string.rep("e", 1023) },
    { "longer than the first buffer", string.rep("e", 3000), string.rep("e", 3000) },
    { "expansion grows past 1024", string.rep("[%PATH%]", 40), string.rep("[" .. path .. "]", 40) },
    { "longest text the system takes", string.rep("e", 32766), string.rep("e", 32766) },
    { "text beyond the system's 32K", string.rep("e", 40000), nil },
  }
  for _, c in ipairs(cases) do
    lu.assertEquals(silently(karvo.expandenv, c[2]), c[3], c[1])
  end
end
