-- Runs one luaunit test file against the freshly built karvo.dll, then checks that the
-- file left the process as it found it: current directory, registry, handles.
local testfile = assert(arg[1], "usage: runner.lua <test file>")

package.path = os.getenv("KARVO_LUA_PATH") .. ";" .. package.path
package.cpath = os.getenv("KARVO_BIN") .. "\\?.dll;" .. package.cpath

lu = require("luaunit")
probe = require("probe")
karvo = require("karvo")
T = require("testutil")

-- Under a loaded 64-bit Wine the shell now and then cannot be started at all: os.execute
-- answers -1 before any command ran. That is no answer of the command, so a test's
-- command is tried again after a pause (noted on stderr) instead.
do
  local execute, wait = os.execute, karvo.wait
  os.execute = function(command)
    if command == nil then return execute() end
    local rc
    for attempt = 1, 5 do
      rc = execute(command)
      if rc ~= -1 then break end
      io.stderr:write("runner: the shell could not be started for ", command, "; trying again\n")
      wait(200 * attempt)
    end
    return rc
  end
end

probe.warm()
local cwd_before = probe.getcwd()
local handles_before = probe.handles()
local kinds_before = T.handle_kinds()
collectgarbage("collect")
local registry_before = probe.registry_size()

dofile(testfile)
-- KARVO_TEST_EXCLUDE: a Lua pattern of test names to leave out (the heap check's volume cases).
local exclude = os.getenv("KARVO_TEST_EXCLUDE") or ""
local failures = exclude ~= "" and lu.LuaUnit.run("-v", "-x", exclude) or lu.LuaUnit.run("-v")

local problems = {}
karvo.print = karvo.print or print
if probe.getcwd() ~= cwd_before then
  problems[#problems + 1] = "current directory changed: " .. tostring(cwd_before) .. " -> " .. tostring(probe.getcwd())
end
collectgarbage("collect")
local registry_after = probe.registry_size()
if registry_after ~= registry_before then
  problems[#problems + 1] = ("registry entries %d -> %d"):format(registry_before, registry_after)
end
local handles_after = probe.handles()
if handles_before and handles_after and handles_after > handles_before + (T.handle_slack or 0) then
  -- Named by kind: the current directory's handle, reopened at another value when a test
  -- moved and came back, is not among them.
  local kinds_after = T.handle_kinds()
  local new = kinds_before and kinds_after and T.new_handles(kinds_before, kinds_after) or {}
  problems[#problems + 1] = ("open handles %d -> %d (new: %s)"):format(handles_before, handles_after,
    table.concat(new, ", "))
end
for _, p in ipairs(problems) do io.stderr:write("invariant broken: ", p, "\n") end
io.stdout:flush()
lu.unregisterCurrentSuite()
os.exit((failures == 0 and #problems == 0) and 0 or 1)
