-- ACL edits for the accounts the rehearsal simulates: a grant, a deny and a revoke, each for
-- a domain account, an account of this machine and a built-in group, by qualified and by
-- bare names, with karvo.ext and with the classic cacls. The report's acls section shows
-- each file's DACL before and after, its path in UTF-8; a DACL stays as written when
-- something is written into the file or directory, or its times are set, afterwards.
local karvo = require "karvo"
local kx = require "karvo.ext"
karvo.print = function() end  -- the script's own output is not part of the check

assert(kx.try(karvo.netuseradd, nil, "temp", "Temp Orary", nil, "Temp-pw-1"))   -- made here, now
for _, name in ipairs({ "grant.txt", "deny.txt" }) do
  local f = assert(io.open("C:\\shared\\" .. name, "w"))
  f:write(name, "\n")
  f:close()
end
assert(kx.editacl("C:\\shared\\grant.txt", { grant = { ["KARVO\\jdoe"] = "F", temp = "R", Users = "C" } }))
assert(kx.try(karvo.cacls, "C:\\shared\\deny.txt", 0, 0, 0, nil, nil, nil, { "jdoe", "temp", "BUILTIN\\Users" }))
assert(kx.editacl("C:\\shared\\revoke.txt", { revoke = { "jdoe", "helper", "Users" } }))
-- read back as written: the grant to the domain account is there
local seen = false
for _, e in ipairs(assert(kx.acl("C:\\shared\\grant.txt"))) do
  seen = seen or (e.domain == "KARVO" and e.name == "jdoe" and e.letter == "F")
end
assert(seen, "the grant to KARVO\\jdoe did not read back")
-- A directory beyond ASCII, its DACL replaced (protected, with a new owner), then a file made in it; the grant's file
-- appended to and stamped: the report's "after" is what was written.
local projects = "C:\\shared\\Projekte f\195\188r Zo\195\171"   -- Projekte für Zoë
assert(kx.mkdir(projects))
-- Protected, and owned by Administrators: the report names both changes.
assert(kx.editacl(projects, { replace = true, protected = true, owner = "Administrators",
                              grant = { ["KARVO\\jdoe"] = "C", Administrators = "F" } }))
assert(kx.copy("C:\\shared\\grant.txt", projects .. "\\readme.txt"))
local f = assert(io.open("C:\\shared\\grant.txt", "a"))
f:write("more\n")
f:close()
assert(kx.settimes("C:\\shared\\grant.txt", { written = 1000000000 }))
assert(kx.settimes(projects, { written = 1000000000 }))
