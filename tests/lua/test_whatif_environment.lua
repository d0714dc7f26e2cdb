-- KARVO_WHATIF in the environment: every Lua state that loads karvo starts in what-if mode,
-- and says so once, before its first what-if line. Each case starts a child lua.exe with
-- the variable set (in this process's environment, which the child inherits) on a script
-- of its own in the sandbox, and checks what it printed and that nothing changed.
local kx = require "karvo.ext"

local ANNOUNCEMENT = "what if: KARVO_WHATIF is set, nothing will be changed"
local VARIABLE = "KARVO_WHATIF"

-- Runs `body` (Lua source) in a child lua.exe with KARVO_WHATIF set to `value` (nil: unset);
-- answers its output lines (stdout and stderr) and its exit status as os.execute's.
local function child(value, body)
  local script = T.path("child.lua")
  T.write_file(script, ("package.cpath = %q .. [[\\?.dll]]\n"):format(T.bin) .. body)
  local out = T.path("child.out")
  if value then assert(kx.setenv(VARIABLE, value)) else assert(kx.unsetenv(VARIABLE)) end
  local command = ('"%s\\lua.exe" "%s" >"%s" 2>&1'):format(T.bin, script, out)
  local status = os.execute('"' .. command .. '"')  -- cmd takes the outer quotes off
  assert(kx.unsetenv(VARIABLE))
  local lines = {}
  for line in (T.read_file(out) or ""):gmatch("([^\r\n]*)\r?\n") do lines[#lines + 1] = line end
  return lines, status
end

local function count(lines, text)
  local n = 0
  for _, l in ipairs(lines) do if l == text then n = n + 1 end end
  return n
end

TestWhatifEnvironment = {}

function TestWhatifEnvironment:setUp()
  self.box = T.path("env_box")
  karvo.deltree(self.box)
  assert(kx.mkdir(self.box))
  T.write_file(self.box .. "\\keep.txt", "kept")
end

function TestWhatifEnvironment:tearDown()
  kx.unsetenv(VARIABLE)
  karvo.deltree(self.box)
end

-- Classic and karvo.ext changes, an ensure function and a tree removal: each announced,
-- the announcement once and first, nothing made, nothing removed, the answers a success's.
function TestWhatifEnvironment:test_the_variable_starts_the_state_in_what_if_mode()
  local b = self.box
  local lines, status = child("1", ([[
local kx = require "karvo.ext"
print("mode", tostring(kx.whatif()))
karvo.mkdir(%q)
print("mkdir", tostring(kx.mkdir(%q)))
local ok, changes = kx.ensuredir(%q)
print("ensuredir", tostring(ok), changes and #changes)
print("remove", tostring(kx.remove(%q)))
karvo.del(%q)
]]):format(b .. "\\classic", b .. "\\ext", b .. "\\ensured", b .. "\\keep.txt", b .. "\\keep.txt"))
  lu.assertEquals(status, 0, table.concat(lines, "\n"))
  lu.assertEquals(lines, {
    "mode\ttrue",
    ANNOUNCEMENT,
    ('what if: mkdir "%s\\classic"'):format(b),
    ('what if: kx.mkdir "%s\\ext"'):format(b),
    "mkdir\ttrue",
    ("what if: + directory %s\\ensured"):format(b),
    "ensuredir\ttrue\t1",
    ('what if: kx.remove "%s\\keep.txt"'):format(b),
    "remove\ttrue",
    ('what if: del "%s\\keep.txt"'):format(b),
  })
  for _, name in ipairs({ "classic", "ext", "ensured" }) do
    lu.assertNil(kx.stat(b .. "\\" .. name), name .. " was made")
  end
  lu.assertEquals(T.read_file(b .. "\\keep.txt"), "kept")
end

-- The classic table alone (no karvo.ext) starts in the mode too; a predicted failure is
-- the first what-if line, the announcement still before it.
function TestWhatifEnvironment:test_the_classic_table_alone_and_a_predicted_failure()
  local b = self.box
  local lines, status = child("1", ([[
require "karvo"
karvo.rmdir(%q)
karvo.md(%q)
]]):format(b .. "\\missing", b .. "\\made"))
  lu.assertEquals(status, 0, table.concat(lines, "\n"))
  lu.assertEquals(count(lines, ANNOUNCEMENT), 1)
  lu.assertEquals(lines[1], ANNOUNCEMENT)
  lu.assertStrMatches(lines[2], ('what if: rmdir "%s\\missing" %%(predicted: .+%%)'):format(b:gsub("%p", "%%%0")))
  lu.assertEquals(lines[#lines], ('what if: mkdir "%s\\made"'):format(b))
  lu.assertNil(kx.stat(b .. "\\made"))
end

-- Unset, empty or "0": the mode stays off, nothing is announced, the changes are made.
-- A script that turns the mode off before its first change is not announced either.
function TestWhatifEnvironment:test_off_unless_set_and_a_script_may_turn_it_off()
  local b = self.box
  for i, value in ipairs({ false, "", "0", "1" }) do
    local dir = ("%s\\made%d"):format(b, i)
    local lines, status = child(value or nil, ([[
local kx = require "karvo.ext"
kx.whatif(false)
require "karvo"
print("mode", tostring(kx.whatif()), tostring(kx.mkdir(%q)))
]]):format(dir))
    local label = "KARVO_WHATIF=" .. tostring(value)
    lu.assertEquals(status, 0, label .. ": " .. table.concat(lines, "\n"))
    lu.assertEquals(lines, { "mode\tfalse\ttrue" }, label)
    lu.assertNotNil(kx.stat(dir), label .. ": the directory was not made")
  end
end
