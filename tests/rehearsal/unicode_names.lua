-- Names beyond ASCII, made through karvo.ext (UTF-8): the change report shows them in UTF-8.
local kx = require "karvo.ext"
assert(kx.useradd("DC1", { name = "Jürgen", fullname = "Jürgen Müller", password = "Long-enough-1" }))
assert(kx.groupadd("DC1", "Büro", { scope = "global", comment = "Ärger und Ödnis" }))
assert(kx.addmembers("DC1", "Büro", "JÜRGEN", { scope = "global" }))
assert(kx.shareadd("SRV1", { name = "Daten-Ω", path = "D:\\Daten-Ω", remark = "Πάτρα" }))
-- File contents through karvo.ext under names beyond ASCII: each write is a change the
-- report lists, and so is the transcript's file.
assert(kx.mkdir("C:\\Büro"))
assert(kx.writefile("C:\\Büro\\Grüße.txt", "Grüß dich\r\n"))
assert(kx.writefile("C:\\Büro\\Grüße.txt", "Servus\r\n"))  -- replaced: 8 bytes, no temporary left
assert(kx.writecsv("C:\\Büro\\Ärger.csv", { { "Ödnis", 1 } }))                 -- mark, 6 + 1 + 1, CR LF
assert(kx.writefile("C:\\windows\\win.ini", "; Grüße\r\n", { append = true }))  -- 16 + 11 bytes
assert(kx.transcript("C:\\Büro\\Protokoll.log"))                               -- its mark alone
assert(kx.transcript(nil))
