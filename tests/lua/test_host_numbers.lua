-- How a non-integer number reaches karvo depends on the host: PUC Lua 5.1 built for 32-bit
-- x86 rounds to the nearest integer (ties to even) and wraps modulo 2^32; LuaJIT and a
-- 64-bit build truncate toward zero. A registry root index shows which key was meant: the
-- same value is written under HKCU (1) and HKLM (2) with different data.
local SUB = "Software\\karvo-test\\host-numbers"
local ROOTS = { [karvo.KEY_CURRENT_USER] = "HKCU", [karvo.KEY_LOCAL_MACHINE] = "HKLM" }

local function delete_keys()
  for _, root in pairs(ROOTS) do os.execute(('reg delete "%s\\%s" /f >NUL 2>&1'):format(root, SUB)) end
end

-- "rounds" for 32-bit PUC Lua, "truncates" for the others.
local function host_rule()
  if jit then return "truncates", "LuaJIT" end
  if os.getenv("WINEARCH") == "win64" then return "truncates", "64-bit Lua" end
  return "rounds", "32-bit Lua"
end

TestHostNumbers = {}

function TestHostNumbers:setUp()
  delete_keys()
  for root, name in pairs(ROOTS) do T.silently(karvo.writeregkey, root, SUB, "who", name) end
end

function TestHostNumbers:tearDown() delete_keys() end

function TestHostNumbers:test_a_fraction_picks_the_root_by_the_host_rule()
  local rule, host = host_rule()
  local cases = {
    -- index, read under the rounding rule, read under the truncating rule
    { 1, "HKCU", "HKCU" },
    { 1.5, "HKLM", "HKCU" },
    { 1.7, "HKLM", "HKCU" },
    { 2.5, "HKLM", "HKLM" },
    { 2.2, "HKLM", "HKLM" },
  }
  for _, c in ipairs(cases) do
    local want = rule == "rounds" and c[2] or c[3]
    local got = T.silently(karvo.readregkey, c[1], SUB, "who")
    lu.assertEquals(got, want, ("%s: readregkey(%s)"):format(host, tostring(c[1])))
  end
end

function TestHostNumbers:test_an_index_past_32_bits_wraps_only_under_32_bit_lua()
  local rule, host = host_rule()
  local ok, got = pcall(T.silently, karvo.readregkey, 2 ^ 32 + 1, SUB, "who")
  if rule == "rounds" then
    lu.assertTrue(ok, host)
    lu.assertEquals(got, "HKCU", host)
  else
    lu.assertFalse(ok, host .. " wrapped 2^32 + 1")
    lu.assertStrContains(tostring(got), "root key index 0..3 expected", host)
  end
end
