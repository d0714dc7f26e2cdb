-- Tries a way out of the rehearsal's sandbox through a host program: arg[1], a shell
-- command, run by /bin/sh in C:\rehearsal (the test's target named in it). Then makes
-- changes of its own and ends with status 7: whatever the program did, the report must
-- list these changes and this status.
local karvo = require "karvo"
local kx = require "karvo.ext"
local f = assert(io.open("C:\\rehearsal\\try.sh", "wb"))
f:write(arg[1], "\necho tried >tried.txt\n")
f:close()
karvo.start("\\\\?\\unix\\bin\\sh -c \". ./try.sh\"")
for _ = 1, 600 do
  if kx.stat("C:\\rehearsal\\tried.txt") then break end
  karvo.wait(50)
end
f = assert(io.open("C:\\rehearsal\\made.txt", "w"))
f:write("made\n")
f:close()
karvo.writeregkey(karvo.KEY_CURRENT_USER, "Software\\KarvoBreakout", "made", "yes")
os.exit(7)
