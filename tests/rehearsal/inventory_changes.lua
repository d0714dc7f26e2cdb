-- Changes for the inventory's compare run to see: an account added, one changed, a member
-- gone, a share added.
local karvo = require "karvo"
local kx = require "karvo.ext"
assert(kx.try(karvo.netuseradd, "DC1", "newbie", "New Bie", nil, "Long-enough-1"))
assert(kx.try(karvo.netusersetinfo, "DC1", "asmith", "comment", "Support lead"))
assert(kx.try(karvo.netgroupdeluser, "DC1", 0, "Sales", "jdoe"))
assert(kx.try(karvo.netshareadd, "SRV1", "interns", "D:\\interns", "Intern files"))
