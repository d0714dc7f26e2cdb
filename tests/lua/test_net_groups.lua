-- Local and global groups on the simulated network: scope, members, membership tests.
local N = dofile(T.source .. "\\tests\\net\\nettest.lua")
local sim = N.sim

TestGroupCommands = N.class()

function TestGroupCommands:test_add_get_set_rename_delete_in_each_scope()
  for _, c in ipairs({ { nil, 1, "lgrpi1" }, { "DC1", 0, "grpi1" } }) do
    local server, scope, prefix = c[1], c[2], c[3]
    N.quiet(karvo.netgroupadd, server, scope, "Printers", "print operators")
    N.assert_record(scope == 1 and "NetLocalGroupAdd" or "NetGroupAdd", {
      server = server and "\\\\" .. server or false, level = 1,
      [prefix .. "_name"] = "Printers", [prefix .. "_comment"] = "print operators",
    })
    lu.assertEquals(N.quiet(karvo.netgroupgetinfo, server, scope, "printers"), "print operators")
    N.quiet(karvo.netgroupsetinfo, server, scope, "Printers", "changed")
    lu.assertEquals(sim.record().fields.level, 1002)
    lu.assertEquals(karvo.netgroupgetinfo(server, scope, "Printers"), "changed")
    N.quiet(karvo.netgrouprename, server, scope, "Printers", "Plotters")
    lu.assertEquals(sim.record().fields.level, 0)
    lu.assertEquals(karvo.netgroupgetinfo(server, scope, "Plotters"), "changed")
    N.quiet(karvo.netgroupdel, server, scope, "Plotters")
    N.report("netgroupgetinfo", karvo.netgroupgetinfo, server, scope, "Plotters")
  end
end

function TestGroupCommands:test_comment_is_optional()
  N.quiet(karvo.netgroupadd, nil, 7, "Quiet")
  lu.assertEquals(sim.record().fields.lgrpi1_comment, false)
  lu.assertEquals(N.quiet(karvo.netgroupgetinfo, nil, 7, "Quiet"), "")  -- the system keeps an empty comment
  lu.assertEquals(N.count(karvo.netgroupgetinfo, nil, 7, "Quiet"), 1)
end

function TestGroupCommands:test_scope_never_falls_back_to_the_other_kind()
  N.quiet(karvo.netgroupadd, "DC1", 1, "LocalOnly")
  local local_calls = sim.calls("NetLocalGroupGetInfo")
  lu.assertEquals(N.report("netgroupgetinfo", karvo.netgroupgetinfo, "DC1", 0, "LocalOnly"),
    "The group name could not be found..")
  lu.assertEquals(sim.calls("NetLocalGroupGetInfo"), local_calls)
  lu.assertEquals(N.report("netgroupdel", karvo.netgroupdel, "DC1", 0, "LocalOnly"), "The group name could not be found..")
  N.quiet(karvo.netgroupadd, "DC1", 0, "GlobalOnly")
  lu.assertEquals(N.report("netgroupgetinfo", karvo.netgroupgetinfo, "DC1", 1, "GlobalOnly"), "No such local group..")
  -- A machine without global groups refuses the global scope; the local one is not tried.
  local before = sim.calls("NetLocalGroupAdd")
  lu.assertEquals(N.report("netgroupadd", karvo.netgroupadd, nil, 0, "G"),
    "This operation is only allowed on the primary domain controller of the domain..")
  lu.assertEquals(sim.calls("NetLocalGroupAdd"), before)
end

function TestGroupCommands:test_failures_carry_the_real_statuses()
  local cases = {
    { "netgroupadd", karvo.netgroupadd, { nil, 1, "Users" }, "Local group already exists.." },
    { "netgroupadd", karvo.netgroupadd, { "DC1", 0, "Domain Users" }, "The group already exists.." },
    { "netgroupadd", karvo.netgroupadd, { "OFFLINE", 1, "X" }, "Bad network path.." },
    { "netgroupdel", karvo.netgroupdel, { nil, 1, "Nope" }, "No such local group.." },
    { "netgroupdel", karvo.netgroupdel, { "DC1", 0, "Nope" }, "The group name could not be found.." },
    { "netgrouprename", karvo.netgrouprename, { nil, 1, "Users", "Guests" }, "Local group already exists.." },
    { "netgroupsetinfo", karvo.netgroupsetinfo, { "DC1", 0, "Nope", "c" }, "The group name could not be found.." },
    { "netgroupgetinfo", karvo.netgroupgetinfo, { "OFFLINE", 0, "X" }, "Bad network path.." },
  }
  for _, c in ipairs(cases) do
    lu.assertEquals(N.report(c[1], c[2], unpack(c[3], 1, 4)), c[4], c[1])
  end
end

function TestGroupCommands:test_probe_failure_stops_add_and_getinfo_before_the_group_call()
  local adds, gets = sim.calls("NetLocalGroupAdd"), sim.calls("NetLocalGroupGetInfo")
  N.report("netgroupadd", karvo.netgroupadd, "GHOST", 1, "X")
  N.report("netgroupgetinfo", karvo.netgroupgetinfo, "GHOST", 1, "Users")
  lu.assertEquals(sim.calls("NetLocalGroupAdd"), adds)
  lu.assertEquals(sim.calls("NetLocalGroupGetInfo"), gets)
end

function TestGroupCommands:test_scope_must_be_an_integer()
  lu.assertStrContains(N.raises("netgroupadd", nil, "local", "X"), "bad argument #2 to 'netgroupadd'")
  lu.assertStrContains(N.raises("netgroupenum", nil, nil), "bad argument #2 to 'netgroupenum'")
  lu.assertStrContains(N.raises("ifmember", nil, "x", {}, "g"), "bad argument #3 to 'ifmember'")
end

TestGroupMembers = N.class()

function TestGroupMembers:test_local_members_by_name_and_by_domain_name()
  N.quiet(karvo.netuseradd, "DC1", "jill", nil, nil, "long-password")
  N.quiet(karvo.netgroupadduser, "SRV1", 1, "Users", "KARVO\\jill")
  N.assert_record("NetLocalGroupAddMembers",
    { server = "\\\\SRV1", groupname = "Users", level = 3, totalentries = 1, lgrmi3_domainandname = "KARVO\\jill" })
  N.quiet(karvo.netgroupadduser, "SRV1", 1, "Users", "Administrator")
  lu.assertEquals(sim.members("SRV1", 1, "Users"), { "KARVO\\Domain Users", "KARVO\\jill", "SRV1\\Administrator" })
  lu.assertEquals(N.report("netgroupadduser", karvo.netgroupadduser, "SRV1", 1, "Users", "karvo\\JILL"),
    "User already in local group..")
  N.quiet(karvo.netgroupdeluser, "SRV1", 1, "Users", "KARVO\\jill")
  lu.assertEquals(N.report("netgroupdeluser", karvo.netgroupdeluser, "SRV1", 1, "Users", "KARVO\\jill"),
    "User not in local group..")
  lu.assertEquals(N.report("netgroupadduser", karvo.netgroupadduser, "SRV1", 1, "Nope", "Administrator"),
    "No such local group..")
  lu.assertEquals(N.report("netgroupadduser", karvo.netgroupadduser, "SRV1", 1, "Users", "KARVO\\nobody"),
    "No such member..")
end

function TestGroupMembers:test_global_members()
  N.quiet(karvo.netuseradd, "DC1", "kim", nil, nil, "long-password")
  N.quiet(karvo.netgroupadduser, "DC1", 0, "Domain Admins", "kim")
  N.assert_record("NetGroupAddUser", { server = "\\\\DC1", groupname = "Domain Admins", username = "kim" })
  local cases = {
    { karvo.netgroupadduser, "netgroupadduser", { "Domain Admins", "kim" }, "The user already belongs to this group.." },
    { karvo.netgroupadduser, "netgroupadduser", { "Nope", "kim" }, "The group name could not be found.." },
    { karvo.netgroupadduser, "netgroupadduser", { "Domain Admins", "ghost" }, "The username could not be found.." },
    { karvo.netgroupdeluser, "netgroupdeluser", { "Domain Users", "Guest" }, "The user does not belong to this group.." },
  }
  for _, c in ipairs(cases) do
    lu.assertEquals(N.report(c[2], c[1], "DC1", 0, c[3][1], c[3][2]), c[4])
  end
  N.quiet(karvo.netgroupdeluser, "DC1", 0, "Domain Admins", "kim")
  lu.assertNil(karvo.ifmember("DC1", "kim", 0, "Domain Admins"))
end

function TestGroupMembers:test_absent_member_is_the_systems_to_refuse()
  for _, scope in ipairs({ 1, 0 }) do
    local before = sim.members("DC1", scope, scope == 1 and "Users" or "Domain Users")
    lu.assertEquals(N.report("netgroupadduser", karvo.netgroupadduser, "DC1", scope,
      scope == 1 and "Users" or "Domain Users"), "Invalid parameter..")
    lu.assertEquals(sim.members("DC1", scope, scope == 1 and "Users" or "Domain Users"), before)
  end
  lu.assertEquals(sim.record().fields.username, false)
end

TestIfMember = N.class()

function TestIfMember:test_group_names_compare_without_letter_case()
  lu.assertEquals(N.quiet(karvo.ifmember, nil, "Administrator", 1, "aDMINISTRATORS"), 1)
  lu.assertEquals(karvo.ifmember("DC1", "administrator", 0, "DOMAIN ADMINS"), 1)
  lu.assertEquals(sim.record().call, "NetUserGetGroups")
end

function TestIfMember:test_local_membership_through_a_global_group()
  N.quiet(karvo.netuseradd, "DC1", "lee", nil, nil, "long-password")
  lu.assertNil(karvo.ifmember("DC1", "lee", 1, "Administrators"))
  N.quiet(karvo.netgroupadduser, "DC1", 0, "Domain Admins", "lee")
  lu.assertEquals(N.quiet(karvo.ifmember, "DC1", "lee", 1, "Administrators"), 1)
  lu.assertEquals(sim.record().fields.flags, 1)  -- LG_INCLUDE_INDIRECT
  -- And on a member server, for the domain's account.
  lu.assertEquals(karvo.ifmember("SRV1", "KARVO\\lee", 1, "Administrators"), 1)
  lu.assertNil(karvo.ifmember("SRV1", "KARVO\\lee", 1, "Guests"))
end

function TestIfMember:test_user_in_no_group_answers_nil_and_prints_nothing()
  N.quiet(karvo.netuseradd, nil, "loner")
  lu.assertNil(N.quiet(karvo.ifmember, nil, "loner", 1, "Users"))
  lu.assertEquals(N.count(karvo.ifmember, nil, "loner", 1, "Users"), 1)
end

function TestIfMember:test_missing_user_is_reported()
  local text, result = N.report("ifmember", karvo.ifmember, nil, "ghost", 1, "Users")
  lu.assertEquals(text, "The username could not be found..")
  lu.assertNil(result)
  -- A workstation has no global groups: its user belongs to none, quietly.
  lu.assertNil(N.quiet(karvo.ifmember, nil, "Administrator", 0, "Domain Admins"))
end

TestGroupEnum = N.class()

function TestGroupEnum:test_without_callback_prints_the_groups()
  lu.assertEquals(N.lines(karvo.netgroupenum, nil, 1), { "Administrators", "Users", "Guests" })
  lu.assertEquals(N.lines(karvo.netgroupenum, "DC1", 0), { "Domain Users", "Domain Admins" })
  N.assert_record("NetGroupEnum", { server = "\\\\DC1", prefmaxlen = 4294967295 })
end

function TestGroupEnum:test_callback_and_stop()
  local seen = N.collect(function(cb) return karvo.netgroupenum("DC1", 1, cb) end)
  lu.assertEquals(seen, { { "Administrators" }, { "Users" } })
  lu.assertEquals(N.collect(function(cb) return karvo.netgroupenum("DC1", 1, cb) end, 0), { { "Administrators" } })
end

function TestGroupEnum:test_failure_and_callback_errors()
  lu.assertEquals(N.report("netgroupenum", karvo.netgroupenum, nil, 0),
    "This operation is only allowed on the primary domain controller of the domain..")
  lu.assertStrContains(N.raises("netgroupenum", nil, 1, nil), "invalid function parameter")
  lu.assertStrContains(N.raises("netgroupenum", nil, 1, function() return true end), "invalid return value")
end

function TestGroupEnum:test_user_groups_in_each_scope()
  lu.assertEquals(N.lines(karvo.netusergroupsenum, "DC1", "Administrator", 1), { "Administrators", "Users" })
  lu.assertEquals(N.lines(karvo.netusergroupsenum, "DC1", "Administrator", 0), { "Domain Users", "Domain Admins" })
  local seen = N.collect(function(cb) return karvo.netusergroupsenum("DC1", "Administrator", 0, cb) end, 0)
  lu.assertEquals(seen, { { "Domain Users" } })
  lu.assertEquals(N.report("netusergroupsenum", karvo.netusergroupsenum, nil, "ghost", 1),
    "The username could not be found..")
end

function TestGroupEnum:test_user_in_no_group_prints_nothing_and_calls_nothing()
  N.quiet(karvo.netuseradd, nil, "loner")
  lu.assertEquals(N.lines(karvo.netusergroupsenum, nil, "loner", 1), {})
  N.quiet(karvo.netusergroupsenum, nil, "loner", 1, function() error("never called") end)
end
