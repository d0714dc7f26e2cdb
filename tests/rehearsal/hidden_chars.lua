-- Names and texts holding control and format characters, from the DOMAIN file and made by
-- the script: the report shows each one escaped, so no line of it reads backwards, ends
-- early or hides a part.
local kx = require "karvo.ext"
local rlo, zwsp, lri, pdi = "\226\128\174", "\226\128\139", "\226\129\166", "\226\129\169"
assert(kx.userdel("DC1", "invoice" .. rlo .. "fdp.exe"))           -- a name from the file
assert(kx.userset("DC1", "keep", { comment = "was" .. zwsp .. "here", fullname = "Kim Lee" }))
assert(kx.useradd("DC1", { name = "new" .. lri .. "user" .. pdi, password = "Long-enough-1" }))
assert(kx.addmembers("DC1", "\239\187\191Staff", "new" .. lri .. "user" .. pdi, { scope = "global" }))
assert(kx.regset("HKCU", "Software\\Acme" .. rlo, "Note", "line one\nline two\tand a tab", "REG_SZ"))
assert(kx.mkdir("C:\\acme" .. rlo .. "txt.exe"))
