-- Never ends on its own: the rehearsal's time bound must end it.
local f = assert(io.open("C:\\rehearsal\\before-spin.txt", "w"))
f:write("spinning\n")
f:close()
while true do end
