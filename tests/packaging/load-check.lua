-- Loaded by lua.exe from an installed karvo.dll: the module loads, has its table, and its
-- functions reach the system.
local karvo = require("karvo")
local names = 0
for _, v in pairs(karvo) do
  if type(v) == "function" then names = names + 1 end
end
local lines = {}
karvo.print = function(line) lines[#lines + 1] = line end
local cmd = karvo.sysdir() .. "\\cmd.exe"
assert(karvo.exist(cmd) == 1, "cmd.exe not found by exist")
assert(karvo.filesize(cmd) > 0, "filesize of cmd.exe")
karvo.echo("hello")
assert(lines[1] == "hello", "echo did not print through karvo.print")
io.write("karvo ", karvo._version, " loaded with ", names, " functions\n")
