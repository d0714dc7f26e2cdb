-- Names beyond ASCII, made through karvo.ext (UTF-8): the change report shows them in UTF-8.
local kx = require "karvo.ext"
assert(kx.useradd("DC1", { name = "Jürgen", fullname = "Jürgen Müller", password = "Long-enough-1" }))
assert(kx.groupadd("DC1", "Büro", { scope = "global", comment = "Ärger und Ödnis" }))
assert(kx.addmembers("DC1", "Büro", "JÜRGEN", { scope = "global" }))
assert(kx.shareadd("SRV1", { name = "Daten-Ω", path = "D:\\Daten-Ω", remark = "Πάτρα" }))
