-- Prints what the script was given: "..." and arg, as lua.exe gives them to "lua.exe args.lua ARGS".
local n = select("#", ...)
print("varargs: " .. n)
for i = 1, n do print(("... %d: %q"):format(i, (select(i, ...)))) end
print("arg: " .. #arg)
for i = 1, #arg do print(("arg %d: %q"):format(i, arg[i])) end
print("arg 0: " .. tostring(arg[0]):match("[^\\]*$"))
print("arg -1: " .. tostring(arg[-1]):match("[^\\]*$"))
