-- kx.users with {details = true} on the simulated network: each record is kx.user's, from
-- the same pages, at the level kx.user reads.
local kx = require "karvo.ext"
local N = dofile(T.source .. "\\tests\\net\\nettest.lua")
local domain = dofile(T.source .. "\\rehearsal\\domain.lua")
local netsim = require("netsim")

TestUsersDetails = N.class()

local function names(list)
  local t = {}
  for i, u in ipairs(list) do t[i] = u.name end
  return t
end

function TestUsersDetails:test_each_record_is_the_one_kx_user_answers_at_its_level()
  -- DC1 and SRV1 are server-class (level 3), nil the workstation (level 2); PARTIAL, which
  -- pages one entry per call, at whatever level kx.user reads it.
  for _, c in ipairs({ { "DC1", 3 }, { "SRV1", 3 }, { nil, 2 }, { "PARTIAL", false } }) do
    local server = c[1]
    local list = T.silently(kx.users, server, { details = true })
    lu.assertEquals(names(list), names(kx.users(server)), tostring(server))
    lu.assertTrue(#list >= 2, tostring(server))
    for _, u in ipairs(list) do
      if c[2] then lu.assertEquals(u.level, c[2], u.name) end
      lu.assertEquals(u, kx.user(server, u.name), u.name)
    end
  end
end

function TestUsersDetails:test_the_enumeration_asks_for_the_detailed_level()
  lu.assertNotNil(kx.users("DC1", { details = true }))
  local r = N.sim.record()
  lu.assertEquals(r.call, "NetUserEnum")
  lu.assertEquals(r.fields.level, 3)
  lu.assertNotNil(kx.users(nil, { details = true }))
  lu.assertEquals(N.sim.record().fields.level, 2)
  lu.assertNotNil(kx.users("DC1", { details = false }))
  lu.assertEquals(N.sim.record().fields.level, 20)
end

function TestUsersDetails:test_logon_figures_come_in_the_listing()
  local path = T.path("details-domain.lua")
  T.write_file(path, [[return { servers = {
    { name = "DC1", role = "controller", domain = "KARVO",
      users = { { name = "kim", lastlogon = 1700000000, logons = 42 }, { name = "lee", disabled = true } } } } }]])
  assert(netsim.query("load\n" .. domain.load_text(domain.read(path))))
  local by = {}
  for _, u in ipairs(kx.users("DC1", { details = true })) do by[u.name] = u end
  lu.assertEquals({ by.kim.lastlogon, by.kim.logons, by.kim.badpasswords }, { 1700000000, 42, 0 })
  lu.assertEquals({ by.lee.lastlogon, by.lee.logons, by.lee.disabled }, { nil, 0, true })
  lu.assertEquals(type(by.kim.passwordage), "number")
  lu.assertEquals(type(by.kim.rid), "number")
end

function TestUsersDetails:test_a_server_that_does_not_answer_is_a_failure()
  local r = { T.silently(kx.users, "NOWHERE", { details = true }) }
  lu.assertNil(r[1])
  lu.assertEquals(r[3], 53)
end

function TestUsersDetails:test_misused_options_raise()
  for _, c in ipairs({ { { detail = true }, "unknown option 'detail'" }, { { details = "yes" }, "boolean expected" },
                       { "details", "table expected" }, { { true }, "unknown option" } }) do
    lu.assertErrorMsgContains(c[2], kx.users, "DC1", c[1])
  end
end
