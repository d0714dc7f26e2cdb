-- Never ends on its own: the rehearsal's time bound must end it. What it changed first (a
-- file and a registry key) must still be in the report.
local karvo = require "karvo"
local f = assert(io.open("C:\\rehearsal\\before-spin.txt", "w"))
f:write("spinning\n")
f:close()
karvo.writeregkey(karvo.KEY_CURRENT_USER, "Software\\KarvoSpin", "made", "yes")
while true do end
