-- Loaded by lua.exe from an installed karvo.dll: the module loads, has its table, its
-- functions reach the system, and karvo.ext comes from the same DLL.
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
local kx = require("karvo.ext")
assert(type(kx.try) == "function" and kx.osinfo().platform == 2, "karvo.ext is not the module's")
io.write("karvo ", karvo._version, " loaded with ", names, " functions and karvo.ext\n")
