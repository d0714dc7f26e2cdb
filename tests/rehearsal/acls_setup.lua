-- What the ACL rehearsal finds: an account helper on this machine and a file whose DACL
-- grants it, a domain account and a built-in group access, for the script to revoke.
local karvo = require "karvo"
local kx = require "karvo.ext"
assert(kx.try(karvo.netuseradd, nil, "helper", "Help Er", nil, "Helper-pw-1"))
karvo.md("C:\\shared")
local f = assert(io.open("C:\\shared\\revoke.txt", "w"))
f:write("revoke\n")
f:close()
assert(kx.editacl("C:\\shared\\revoke.txt", { grant = { ["KARVO\\jdoe"] = "F", helper = "R", Users = "C" } }))
