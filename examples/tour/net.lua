-- Network administration: accounts, groups, shares, drives, messages and the domain.
-- Run by the tour on the simulated network ("simulated": this workstation, the domain
-- KARVO with its controller DC1 and the member server SRV1) or, when asked, on this
-- machine ("local": only the account and the share, both removed again).
local karvo, work, net = ...

karvo.echo("accounts on this workstation:")
karvo.netuserenum()

-- A password of this run only, never shown: the account lives for a few lines.
math.randomseed(os.time() + math.floor(os.clock() * 1e6))
local chars = {}
for i = 1, 12 do chars[i] = string.char(math.random(97, 122)) end
local password = "Tk7#" .. table.concat(chars)

-- An account: created, read, changed, put in a group, renamed and removed again.
karvo.netuseradd(nil, "tourist", "Tour Guest", "made by the tour", password)
password = nil
local full, comment = karvo.netusergetinfo(nil, "tourist")
karvo.echo(("tourist is %s (%s)"):format(tostring(full), tostring(comment)))
karvo.netusersetinfo(nil, "tourist", "comment", "changed by the tour")
karvo.echo("its comment now: " .. tostring(select(2, karvo.netusergetinfo(nil, "tourist"))))
karvo.netgroupadduser(nil, 1, "Users", "tourist")
if karvo.ifmember(nil, "tourist", 1, "users") then karvo.echo("tourist is a member of Users") end
karvo.netuserrename(nil, "tourist", "tourist2")
karvo.netuserdel(nil, "tourist2")

-- A share of the tour's own directory, listed and removed.
karvo.netshareadd(nil, "tourshare", work, "shared by the tour")
karvo.netshareenum()
karvo.netsharedel(nil, "tourshare")

-- The process's own domain and a host's address come from the system itself.
karvo.echo("this process runs in the domain " .. tostring(karvo.netgetdomain()))
karvo.echo("localhost is " .. tostring(karvo.ipaddress("localhost")))

-- A failure is a report, not a Lua error: the account is gone already.
karvo.netuserdel(nil, "tourist2")

if net ~= "simulated" then return end

-- The simulated domain: its controller, its global groups, a member server's shares.
karvo.echo("primary controller of KARVO: " .. tostring(karvo.netgetpdc(nil, "KARVO")))
karvo.echo("global groups on DC1:")
karvo.netgroupenum("DC1", 0)
karvo.echo("folders shared by SRV1:")
karvo.netshareenum("SRV1", function(name, path, kind)
  if kind == "FOLDER" then karvo.echo("  " .. name .. " -> " .. path) end
  return 1
end)

-- A drive, connected and dropped; a message to the controller.
karvo.netuse("T:", "\\\\SRV1\\public")
karvo.netdel("T:")
karvo.netsend(nil, "DC1", "hello from the tour")
