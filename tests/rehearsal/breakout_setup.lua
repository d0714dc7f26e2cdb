-- What the breakout cases find: a file whose content one of them changes with its size and
-- time kept.
local f = assert(io.open("C:\\rehearsal\\same.txt", "w"))
f:write("aaaa")
f:close()
