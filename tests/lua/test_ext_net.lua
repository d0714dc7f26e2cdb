-- karvo.ext's network records on the simulated network: each answer compared with what
-- the classic function says of the same object; failures as nil, message, code, silent.
local N = dofile(T.source .. "\\tests\\net\\nettest.lua")
local sim = N.sim
local kx = require("karvo.ext")

-- What a classic enumeration hands its callback, as an array of first arguments (or of
-- all arguments when all is set).
local function classic_list(f, ...)
  local seen = {}
  local args = { n = select("#", ...), ... }
  args.n = args.n + 1
  args[args.n] = function(...)
    seen[#seen + 1] = { ... }
    return 1
  end
  N.quiet(f, unpack(args, 1, args.n))
  return seen
end

local function field(list, name)
  local t = {}
  for i, r in ipairs(list) do t[i] = r[name] end
  return t
end

local function first(list)
  local t = {}
  for i, r in ipairs(list) do t[i] = r[1] end
  return t
end

-- The classic report's text for the same failure: "name: <text>." without the final stop.
local function classic_text(name, f, ...)
  return (N.report(name, f, ...)):gsub("%.$", "")
end

TestExtNetUsers = N.class()

function TestExtNetUsers:setUp()
  sim.reset()
  N.quiet(karvo.netuseradd, nil, "alice", "Alice Archer", "first user", "Pw-1", nil, "logon.cmd", nil, "C:\\home\\alice")
  N.quiet(karvo.netuseradd, "DC1", "bob", "Bob Baker", "second", "long-password", "\\\\fs\\bob", nil, "P:", "\\\\fs\\home")
end

function TestExtNetUsers:test_users_lists_what_netuserenum_lists()
  for _, server in ipairs({ false, "DC1", "SRV1" }) do
    server = server or nil
    local records = N.quiet(kx.users, server)
    lu.assertEquals(field(records, "name"), first(classic_list(karvo.netuserenum, server)), tostring(server))
    for _, r in ipairs(records) do
      local stored = sim.user(server, r.name)
      lu.assertEquals(r.fullname, stored.fullname)
      lu.assertEquals(r.comment, stored.comment)
      lu.assertEquals(r.flags, stored.flags)
      lu.assertEquals(r.disabled, stored.flags % 4 >= 2)
      lu.assertEquals(type(r.rid), "number")
    end
  end
  -- The trust account of the controller is not a normal account.
  for _, r in ipairs(kx.users("DC1")) do lu.assertNotEquals(r.name, "SRV1$") end
end

function TestExtNetUsers:test_user_record_holds_netusergetinfos_fields_by_name()
  local fields = { "fullname", "comment", "profilepath", "scriptpath", "homedrive", "homepath" }
  for _, c in ipairs({ { nil, "alice", 2 }, { "DC1", "bob", 3 }, { nil, "Guest", 2 }, { "SRV1", "Administrator", 3 } }) do
    local server, name, level = c[1], c[2], c[3]
    local r = N.quiet(kx.user, server, name)
    local classic = { N.quiet(karvo.netusergetinfo, server, name) }
    for i, f in ipairs(fields) do lu.assertEquals(r[f], classic[i], name .. "." .. f) end
    lu.assertEquals(r.name, name)
    lu.assertEquals(r.level, level)
    local stored = sim.user(server, name)
    lu.assertEquals(r.flags, stored.flags)
    lu.assertEquals(r.privilege, ({ [0] = "guest", "user", "admin" })[stored.priv])
    if level == 3 then
      lu.assertEquals(r.primarygroup, stored.primary_group_id)
      lu.assertEquals(r.passwordexpired, stored.password_expired == 1)
    else
      lu.assertNil(r.rid)
      lu.assertNil(r.passwordexpired)
    end
  end
  -- Workstation: profile path and home drive are not exchanged at level 2.
  local alice = kx.user(nil, "alice")
  lu.assertNil(alice.profilepath)
  lu.assertNil(alice.homedrive)
  lu.assertEquals(alice.homepath, "C:\\home\\alice")
  lu.assertEquals(kx.user("DC1", "bob").homedrive, "P:")
  lu.assertTrue(kx.user(nil, "Guest").disabled)
end

function TestExtNetUsers:test_user_never_carries_a_password()
  for _, r in ipairs({ kx.user(nil, "alice"), kx.users()[1] }) do
    lu.assertNil(r.password)
    for k, v in pairs(r) do lu.assertNotStrContains(tostring(v), "Pw-1", false, k) end
  end
end

function TestExtNetUsers:test_a_missing_account_is_nil_without_a_report()
  local r, message, code = N.quiet(kx.user, nil, "ghost")
  lu.assertNil(r)
  lu.assertEquals(code, 2221)
  lu.assertEquals(message, classic_text("netusergetinfo", karvo.netusergetinfo, nil, "ghost"))
  lu.assertTrue(kx.user(nil, "alice") ~= nil)
  lu.assertFalse(kx.user(nil, "ghost") ~= nil)
end

TestExtNetGroups = N.class()

function TestExtNetGroups:setUp()
  sim.reset()
  N.quiet(karvo.netuseradd, "DC1", "carol", nil, nil, "long-password")
  N.quiet(karvo.netgroupadd, "DC1", 0, "Ops", "operators")
  N.quiet(karvo.netgroupadduser, "DC1", 0, "Ops", "carol")
  N.quiet(karvo.netgroupadd, "DC1", 1, "Backup", "backup operators")
  N.quiet(karvo.netgroupadduser, "DC1", 1, "Backup", "KARVO\\Ops")
  N.quiet(karvo.netgroupadduser, "DC1", 1, "Backup", "carol")
end

function TestExtNetGroups:test_groups_of_each_scope_match_netgroupenum_and_their_comments()
  for _, c in ipairs({ { nil, "local", 1 }, { "DC1", "local", 1 }, { "DC1", "global", 0 }, { "SRV1", 1, 1 } }) do
    local server, scope, flag = c[1], c[2], c[3]
    local groups = N.quiet(kx.groups, server, scope)
    lu.assertEquals(field(groups, "name"), first(classic_list(karvo.netgroupenum, server, flag)))
    for _, g in ipairs(groups) do
      lu.assertEquals(g.comment, N.quiet(karvo.netgroupgetinfo, server, flag, g.name), g.name)
      lu.assertEquals(g.scope, flag == 1 and "local" or "global")
    end
  end
  -- Absent scope: local groups, which every machine has.
  lu.assertEquals(field(kx.groups(nil), "name"), field(kx.groups(nil, "local"), "name"))
end

function TestExtNetGroups:test_members_match_the_service_and_ifmember()
  local global = N.quiet(kx.members, "DC1", "Ops", "global")
  lu.assertEquals(field(global, "name"), sim.members("DC1", 0, "Ops"))
  lu.assertEquals(field(kx.members("DC1", "Domain Users", 0), "name"), sim.members("DC1", 0, "Domain Users"))
  for _, m in ipairs(global) do lu.assertEquals(karvo.ifmember("DC1", m.name, 0, "Ops"), 1) end
  local locals = N.quiet(kx.members, "DC1", "Backup")
  lu.assertEquals(field(locals, "name"), sim.members("DC1", 1, "Backup"))
  lu.assertEquals(locals[1], { name = "KARVO\\Ops", domain = "KARVO", account = "Ops" })
  lu.assertEquals(locals[2], { name = "KARVO\\carol", domain = "KARVO", account = "carol" })
  lu.assertEquals(karvo.ifmember("DC1", "carol", 1, "Backup"), 1)
  -- An empty group is an empty array.
  N.quiet(karvo.netgroupadd, nil, 1, "Empty")
  lu.assertEquals(N.quiet(kx.members, nil, "Empty"), {})
end

function TestExtNetGroups:test_usergroups_match_netusergroupsenum()
  for _, c in ipairs({ { "DC1", "carol", 0 }, { "DC1", "carol", 1 }, { nil, "Administrator", 1 }, { "DC1", "Guest", 0 } }) do
    local server, user, scope = c[1], c[2], c[3]
    local mine = N.quiet(kx.usergroups, server, user, scope == 1 and "local" or "global")
    lu.assertEquals(field(mine, "name"), first(classic_list(karvo.netusergroupsenum, server, user, scope)))
  end
  -- Local scope includes Users, joined only through Domain Users.
  local names = field(kx.usergroups("DC1", "carol"), "name")
  lu.assertEquals(names, { "Users", "Backup" })
end

TestExtNetShares = N.class()

function TestExtNetShares:test_shares_match_netshareenum_with_remark_and_numbers()
  N.quiet(karvo.netshareadd, nil, "logs", T.sandbox, "the test's logs")
  for _, server in ipairs({ false, "SRV1", "DC1" }) do
    server = server or nil
    local shares = N.quiet(kx.shares, server)
    local classic = classic_list(karvo.netshareenum, server)
    lu.assertEquals(#shares, #classic)
    for i, s in ipairs(shares) do
      lu.assertEquals({ s.name, s.path, s.type }, classic[i])
      lu.assertEquals(N.quiet(kx.share, server, s.name), s, s.name)
    end
  end
  local logs = kx.share(nil, "LOGS")
  lu.assertEquals(logs.remark, "the test's logs")
  lu.assertEquals(logs.path, T.sandbox)
  lu.assertEquals(logs.typecode, 0)
  lu.assertFalse(logs.special)
  lu.assertEquals(logs.access, 0x7F)
  lu.assertNil(logs.permissions)  -- made without a descriptor: the system keeps none of its own
  lu.assertNil(logs.maxuses, "unlimited")
  local ipc = kx.share(nil, "IPC$")
  lu.assertEquals(ipc.type, "IPC")
  lu.assertTrue(ipc.special)
  lu.assertEquals(kx.share("SRV1", "odd").type, "UNKNOWN")
  lu.assertEquals(kx.share("SRV1", "LaserJet").type, "PRINTER")
end

TestExtNetServer = N.class()

function TestExtNetServer:test_server_role_and_class_follow_the_type()
  local cases = {
    { nil, "workstation", false, 0x1003 },
    { "DC1", "domaincontroller", true, 0x100B },
    { "SRV1", "server", true, 0x9003 },
  }
  for _, c in ipairs(cases) do
    local s = N.quiet(kx.server, c[1])
    lu.assertEquals(s.role, c[2], tostring(c[1]))
    lu.assertEquals(s.serverclass, c[3])
    lu.assertEquals(s.type, c[4])
    lu.assertEquals(s.platform, 500)
    lu.assertEquals(s.name, c[1] or sim.computer())
  end
end

function TestExtNetServer:test_domain_controller_names_match_netgetpdc()
  lu.assertEquals(N.quiet(kx.dcname, nil, "KARVO"), karvo.netgetpdc(nil, "KARVO"))
  lu.assertEquals(N.quiet(kx.dcname, "SRV1"), "DC1")
  lu.assertEquals(N.quiet(kx.dcname, "SRV1", nil, true), "DC1")
  lu.assertEquals(N.quiet(kx.dcname, "SRV1", "KARVO", true), "DC1")
  lu.assertEquals(sim.record().call, "NetGetAnyDCName")
  lu.assertEquals(N.quiet(kx.domain), karvo.netgetdomain())
end

TestExtNetFailures = N.class()

-- Every failure path: nil, the same text the classic report carries, the status; silent.
function TestExtNetFailures:test_failures_answer_nil_message_code_and_print_nothing()
  local cases = {
    { kx.users, { "OFFLINE" }, 53, "netuserenum", karvo.netuserenum, { "OFFLINE" } },
    { kx.user, { "OFFLINE", "x" }, 53, "netusergetinfo", karvo.netusergetinfo, { "OFFLINE", "x" } },
    { kx.user, { "\\\\DC1", "x" }, 2351, "netusergetinfo", karvo.netusergetinfo, { "\\\\DC1", "x" } },
    { kx.groups, { nil, "global" }, 2226, "netgroupenum", karvo.netgroupenum, { nil, 0 } },
    { kx.groups, { "OFFLINE" }, 53, "netgroupenum", karvo.netgroupenum, { "OFFLINE", 1 } },
    { kx.members, { nil, "Nope" }, 1376, "netgroupgetinfo", karvo.netgroupgetinfo, { nil, 1, "Nope" } },
    { kx.members, { "DC1", "Nope", "global" }, 2220, "netgroupgetinfo", karvo.netgroupgetinfo, { "DC1", 0, "Nope" } },
    { kx.usergroups, { nil, "ghost" }, 2221, "netusergroupsenum", karvo.netusergroupsenum, { nil, "ghost", 1 } },
    { kx.usergroups, { "PARTIAL", "Administrator" }, 234, "netusergroupsenum", karvo.netusergroupsenum,
      { "PARTIAL", "Administrator", 1 } },
    { kx.shares, { "OFFLINE" }, 53, "netshareenum", karvo.netshareenum, { "OFFLINE" } },
    { kx.share, { nil, "nope" }, 2310, "netsharedel", karvo.netsharedel, { nil, "nope" } },
    { kx.server, { "OFFLINE" }, 53, "netgetpdc", karvo.netgetpdc, { "OFFLINE" } },
    { kx.dcname, {}, 2453, "netgetpdc", karvo.netgetpdc, {} },
    { kx.dcname, { nil, nil, true }, 1355, nil },
  }
  for i, c in ipairs(cases) do
    local f, args, code = c[1], c[2], c[3]
    local lines, results = T.capture(f, unpack(args, 1, table.maxn(args)))
    lu.assertEquals(#lines, 0, "case " .. i .. " printed")
    lu.assertEquals(results.n, 3, "case " .. i)
    lu.assertNil(results[1], "case " .. i)
    lu.assertEquals(results[3], code, "case " .. i)
    lu.assertEquals(type(results[2]), "string")
    lu.assertNotEquals(results[2], "")
    if c[4] then
      lu.assertEquals(results[2], classic_text(c[4], c[5], unpack(c[6], 1, table.maxn(c[6]))), "case " .. i)
    end
  end
end

function TestExtNetFailures:test_argument_misuse_raises()
  local cases = {
    { function() return kx.groups(nil, "site") end, "scope must be" },
    { function() return kx.members(nil, "Users", "both") end, "scope must be" },
    { function() return kx.user(nil) end, "string expected" },
    { function() return kx.user(nil, "ali\0ce") end, "zero byte" },
    { function() return kx.users("DC1\0x") end, "zero byte" },
    { function() return kx.share(nil, {}) end, "string expected" },
    -- a scope word with a zero byte is refused, not read up to the zero
    { function() return (kx.groups(nil, "local\0")) end, "bad argument #2 to 'groups' (string contains a zero byte)" },
    { function() return kx.members(nil, "Users", "global\0x") end, "string contains a zero byte" },
  }
  for _, c in ipairs(cases) do
    local ok, err = pcall(c[1])
    lu.assertFalse(ok)
    lu.assertStrContains(tostring(err), c[2])
  end
end

TestExtNetPaging = N.class()

-- PARTIAL answers one entry per call: the classic one-call walk fails, karvo.ext pages.
function TestExtNetPaging:test_a_server_that_pages_is_listed_whole()
  N.report("netuserenum", karvo.netuserenum, "PARTIAL", function() return 1 end)
  lu.assertEquals(field(N.quiet(kx.users, "PARTIAL"), "name"), { "Administrator", "Guest" })
  lu.assertEquals(field(kx.groups("PARTIAL"), "name"), { "Administrators", "Users" })
  lu.assertEquals(field(kx.shares("PARTIAL"), "name"), { "C$", "IPC$" })
  lu.assertEquals(sim.record().fields.resume_handle, 1)
end

function TestExtNetPaging:test_hundred_thousand_accounts_of_a_controller_each_once()
  assert(sim.add_users("DC1", 100000, "m"))
  local before = sim.calls("NetUserEnum")
  local users = N.quiet(kx.users, "DC1")
  lu.assertEquals(#users, 100002)
  local seen = {}
  for _, u in ipairs(users) do
    lu.assertNil(seen[u.name], u.name)
    seen[u.name] = true
  end
  for i = 1, 100000, 9999 do lu.assertTrue(seen["m" .. i]) end
  lu.assertTrue(sim.calls("NetUserEnum") - before > 10, "the controller answered in pages")
  -- tearDown: every buffer of every page freed.
end

TestExtNetWhatif = N.class()

-- The network records are queries: in what-if mode they answer the same and print nothing.
function TestExtNetWhatif:test_queries_answer_the_same_in_what_if_mode()
  local calls = {
    { kx.users, "DC1" }, { kx.user, "DC1", "Administrator" }, { kx.groups, "DC1", "global" },
    { kx.members, "DC1", "Domain Users", "global" }, { kx.usergroups, "DC1", "Administrator", "local" },
    { kx.shares, "SRV1" }, { kx.share, "SRV1", "public" }, { kx.server, "SRV1" }, { kx.dcname, "SRV1" },
    { kx.domain }, { kx.user, nil, "ghost" },
  }
  for i, c in ipairs(calls) do
    local plain = { c[1](unpack(c, 2, table.maxn(c))) }
    kx.whatif(true)
    local ok, lines, results = pcall(T.capture, c[1], unpack(c, 2, table.maxn(c)))
    kx.whatif(false)
    assert(ok, lines)
    lu.assertEquals(#lines, 0, "call " .. i)
    lu.assertEquals({ unpack(results, 1, results.n) }, plain, "call " .. i)
  end
end
