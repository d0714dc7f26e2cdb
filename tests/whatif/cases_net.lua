-- What-if cases of network administration, on the simulated network service. Every
-- snapshot holds the service's own count of the changing calls that reached it and its
-- whole state: in what-if mode no changing call may reach it (reads may: they predict
-- failures), and a real call always does.
local S = dofile(T.source .. "\\tests\\support\\state.lua")
local sim = S.sim()

-- A fresh network with an account `victim` in the workstation's Users group and the
-- drive P: connected; made with the mode off.
local function fixture()
  sim.reset()
  T.silently(karvo.netuseradd, nil, "victim", "Vic Tim", nil, "Start-Pw-1")
  T.silently(karvo.netgroupadduser, nil, 1, "Users", "victim")
  T.silently(karvo.netgroupadd, nil, 1, "Staff", "people")
  T.silently(karvo.netuse, "P:", "\\\\SRV1\\public")
end

local function teardown() sim.reset() end

-- The service's record plus the state the case names.
local function network(extra)
  return function()
    local t = S.network()
    t.victim = S.account(nil, "victim")
    t.users = S.members(nil, 1, "Users")
    t.staff = S.members(nil, 1, "Staff")
    if extra then extra(t) end
    return t
  end
end

local function case(args, more)
  local c = { setup = fixture, teardown = teardown, snapshot = network(), real = true }
  c.args = args
  for k, v in pairs(more or {}) do c[k] = v end
  return c
end

return {
  ["karvo.netuseradd"] = {
    case(function() return nil, "bob", "Bob Baker", "new hire", "Pw-secret-1", nil, "logon.cmd", nil, "C:\\home\\bob" end,
      { secret = { 5 }, snapshot = network(function(t) t.bob = S.account(nil, "bob") end) }),
    case(function() return "DC1", "carol" end,
      { snapshot = network(function(t) t.carol = S.account("DC1", "carol") end) }),
  },
  ["karvo.netuserdel"] = case(function() return nil, "victim" end),
  ["karvo.netuserrename"] = case(function() return nil, "victim", "survivor" end,
    { snapshot = network(function(t) t.survivor = S.account(nil, "survivor") end) }),
  ["karvo.netusersetinfo"] = {
    case(function() return nil, "victim", "fullname", "Someone Else" end),
    case(function() return nil, "victim", "homepath", "C:\\home\\victim" end),
  },
  ["karvo.netuserchangepassword"] = case(function() return nil, "victim", "Start-Pw-1", "Next-Pw-2" end,
    { secret = { 3, 4 },
      snapshot = network(function(t) t.old_password = sim.password_is(nil, "victim", "Start-Pw-1") end) }),
  ["karvo.netgroupadd"] = case(function() return nil, 1, "Auditors", "read the logs" end,
    { snapshot = network(function(t) t.auditors = S.members(nil, 1, "Auditors") end) }),
  ["karvo.netgroupdel"] = case(function() return nil, 1, "Staff" end),
  ["karvo.netgrouprename"] = case(function() return nil, 1, "Staff", "Crew" end,
    { snapshot = network(function(t) t.crew = S.members(nil, 1, "Crew") end) }),
  ["karvo.netgroupsetinfo"] = case(function() return nil, 1, "Staff", "everyone who works here" end),
  ["karvo.netgroupadduser"] = case(function() return nil, 1, "Staff", "victim" end),
  ["karvo.netgroupdeluser"] = case(function() return nil, 1, "Users", "victim" end),
  ["karvo.netshareadd"] = case(function(box) return nil, "docs", box, "team documents" end),
  ["karvo.netsharedel"] = case(function() return "SRV1", "public" end),
  ["karvo.netuse"] = case(function() return "Q:", "\\\\SRV1\\public" end),
  ["karvo.netdel"] = case(function() return "P:" end),
  ["karvo.netsend"] = case(function() return nil, "victim", "the server restarts at noon" end),
}
