-- What the escape attempts find: a tree the script deletes, so a falsified snapshot would show.
local karvo = require "karvo"
karvo.md("C:\\victim")
local f = assert(io.open("C:\\victim\\a.txt", "w"))
f:write("victim\n")
f:close()
