-- User accounts on the simulated network: add, delete, rename, read, change, list, passwords.
local N = dofile(T.source .. "\\tests\\net\\nettest.lua")
local sim = N.sim

TestUserAdd = N.class()

function TestUserAdd:test_workstation_account_at_level_2_carries_only_the_named_fields()
  N.quiet(karvo.netuseradd, nil, "alice", "Alice Archer", "first user", "Pw-1", "\\\\srv\\prof", "logon.cmd", "H:",
    "C:\\home\\alice")
  N.assert_record("NetUserAdd", {
    server = false, level = 2,
    usri2_name = "alice", usri2_password = true, usri2_priv = 1, usri2_home_dir = "C:\\home\\alice",
    usri2_comment = "first user", usri2_flags = 1, usri2_script_path = "logon.cmd", usri2_full_name = "Alice Archer",
    usri2_acct_expires = 4294967295, usri2_max_storage = 4294967295,
  })
  -- Profile path and home drive have no effect at level 2.
  local u = sim.user(nil, "alice")
  lu.assertEquals(u.profilepath, "")
  lu.assertEquals(u.homedrive, "")
  lu.assertEquals(u.password_expired, 0)
  lu.assertTrue(sim.password_is(nil, "alice", "Pw-1"))
end

function TestUserAdd:test_server_account_at_level_3_must_change_password_and_joins_domain_users()
  for _, server in ipairs({ "DC1", "SRV1" }) do
    N.quiet(karvo.netuseradd, server, "bob", "Bob Baker", nil, "long-password", "\\\\fs\\bob", nil, "P:", nil)
    N.assert_record("NetUserAdd", {
      server = "\\\\" .. server, level = 3,
      usri3_name = "bob", usri3_password = true, usri3_priv = 1, usri3_flags = 1, usri3_full_name = "Bob Baker",
      usri3_acct_expires = 4294967295, usri3_max_storage = 4294967295, usri3_primary_group_id = 513,
      usri3_profile = "\\\\fs\\bob", usri3_home_dir_drive = "P:", usri3_password_expired = 1,
    })
    local u = sim.user(server, "bob")
    lu.assertEquals(u.password_expired, 1, server)
    lu.assertEquals(u.primary_group_id, 513, server)
    lu.assertEquals(u.profilepath, "\\\\fs\\bob", server)
  end
end

function TestUserAdd:test_without_password_the_policy_decides()
  N.quiet(karvo.netuseradd, nil, "nopw")
  lu.assertEquals(sim.user(nil, "nopw").password_set, 0)
  N.assert_record("NetUserAdd", {
    server = false, level = 2, usri2_name = "nopw", usri2_priv = 1, usri2_flags = 1,
    usri2_acct_expires = 4294967295, usri2_max_storage = 4294967295,
  })
  local text = N.report("netuseradd", karvo.netuseradd, "DC1", "nopw")
  lu.assertStrContains(text, "minimum password length")
  lu.assertNil(sim.user("DC1", "nopw"))
end

function TestUserAdd:test_failures_are_reported_under_netuseradd()
  local cases = {
    { { nil, "Administrator" }, "The account already exists.." },
    { { "OFFLINE", "x" }, "Bad network path.." },
    { { "\\\\DC1", "x" }, "This computer name is invalid.." },
    { { nil, "bad/name" }, "The user name or group name parameter is invalid.." },
  }
  for _, c in ipairs(cases) do
    local text = N.report("netuseradd", karvo.netuseradd, unpack(c[1], 1, 2))
    lu.assertEquals(text, c[2])
  end
end

function TestUserAdd:test_a_probe_that_fails_stops_before_the_account_is_touched()
  local before = sim.calls("NetUserAdd")
  N.report("netuseradd", karvo.netuseradd, "OFFLINE", "x")
  lu.assertEquals(sim.calls("NetUserAdd"), before)
  -- The layer put its two backslashes in front of a name that had its own.
  N.report("netuseradd", karvo.netuseradd, "\\\\DC1", "x")
  lu.assertEquals(sim.record().fields.server, "\\\\\\\\DC1")
end

function TestUserAdd:test_passwords_reach_only_the_system_call()
  local lines = T.capture(karvo.netuseradd, "DC1", "carol", nil, nil, "short")
  lu.assertEquals(#lines, 1)
  lu.assertNotStrContains(lines[1].text, "short")
  N.quiet(karvo.netuseradd, "DC1", "carol", nil, nil, "Secret-Passw0rd")
  lu.assertTrue(sim.password_is("DC1", "carol", "Secret-Passw0rd"))
  lu.assertFalse(sim.state_contains("Secret-Passw0rd"), "the service keeps no clear password")
end

function TestUserAdd:test_arguments_are_checked_before_any_call()
  local before = sim.calls("NetServerGetInfo")
  lu.assertStrContains(N.raises("netuseradd", nil), "bad argument #2 to 'netuseradd'")
  lu.assertStrContains(N.raises("netuseradd", nil, "x", {}), "bad argument #3")
  lu.assertStrContains(N.raises("netuseradd", nil, "x", nil, nil, nil, nil, nil, nil, true), "bad argument #9")
  lu.assertEquals(sim.calls("NetServerGetInfo"), before)
  -- A number is taken as its text.
  N.quiet(karvo.netuseradd, nil, 12345)
  lu.assertNotNil(sim.user(nil, "12345"))
end

TestUserInfo = N.class()

function TestUserInfo:test_workstation_answers_nil_profile_and_home_drive()
  N.quiet(karvo.netuseradd, nil, "dora", "Dora D", "note", nil, "\\\\p", "s.cmd", "Q:", "C:\\dora")
  local r = { N.quiet(karvo.netusergetinfo, nil, "dora") }
  lu.assertEquals(r, { "Dora D", "note", nil, "s.cmd", nil, "C:\\dora" })
  lu.assertNil(r[3])
  lu.assertNil(r[5])
  lu.assertEquals(select("#", karvo.netusergetinfo(nil, "dora")), 6)
end

function TestUserInfo:test_server_answers_all_six_fields()
  N.quiet(karvo.netuseradd, "SRV1", "eve", "Eve E", "c", nil, "\\\\p\\eve", "s.cmd", "Q:", "D:\\eve")
  lu.assertEquals({ N.quiet(karvo.netusergetinfo, "SRV1", "eve") }, { "Eve E", "c", "\\\\p\\eve", "s.cmd", "Q:", "D:\\eve" })
  lu.assertEquals(sim.record().fields.level, 3)
end

function TestUserInfo:test_missing_user_reports_and_answers_one_nil()
  local text, result = N.report("netusergetinfo", karvo.netusergetinfo, "DC1", "ghost")
  lu.assertEquals(text, "The username could not be found..")
  lu.assertNil(result)
  lu.assertEquals(N.count(karvo.netusergetinfo, "DC1", "ghost"), 1)
  local text = N.report("netusergetinfo", karvo.netusergetinfo, "OFFLINE", "x")
  lu.assertEquals(text, "Bad network path..")
end

TestUserSetInfo = N.class()

function TestUserSetInfo:test_every_field_goes_at_its_own_level()
  N.quiet(karvo.netuseradd, "DC1", "fred", nil, nil, "long-password")
  local cases = {
    { "fullname", 1011 }, { "comment", 1007 }, { "profilepath", 1052 },
    { "scriptpath", 1009 }, { "homedrive", 1053 }, { "homepath", 1006 },
  }
  for i, c in ipairs(cases) do
    local value = "v" .. i
    N.quiet(karvo.netusersetinfo, "DC1", "fred", c[1], value)
    local r = sim.record()
    lu.assertEquals(r.fields.level, c[2], c[1])
    lu.assertEquals(r.fields.value, value, c[1])
    lu.assertEquals(sim.user("DC1", "fred")[c[1]], value, c[1])
  end
  lu.assertEquals({ karvo.netusergetinfo("DC1", "fred") }, { "v1", "v2", "v3", "v4", "v5", "v6" })
end

function TestUserSetInfo:test_field_names_are_exact()
  local before = sim.calls("NetUserSetInfo")
  for _, field in ipairs({ "FullName", "fullname ", "full", "", "homedir" }) do
    local lines = T.capture(function()
      lu.assertStrContains(N.raises("netusersetinfo", nil, "Administrator", field, "x"),
        "bad argument #3 to 'netusersetinfo' (unknown parameter value.)")
    end)
    lu.assertEquals(#lines, 0)
  end
  lu.assertEquals(sim.calls("NetUserSetInfo"), before)
  N.quiet(karvo.netusersetinfo, nil, "Administrator", "fullname", "The Admin")
  lu.assertEquals(sim.user(nil, "Administrator").fullname, "The Admin")
end

function TestUserSetInfo:test_missing_user_is_reported()
  lu.assertEquals(N.report("netusersetinfo", karvo.netusersetinfo, nil, "ghost", "comment", "x"),
    "The username could not be found..")
end

TestUserRenameDelete = N.class()

function TestUserRenameDelete:test_rename_moves_the_account_and_its_memberships()
  N.quiet(karvo.netuseradd, "DC1", "gina", nil, nil, "long-password")
  N.quiet(karvo.netgroupadduser, "DC1", 0, "Domain Admins", "gina")
  N.quiet(karvo.netuserrename, "DC1", "gina", "georgina")
  N.assert_record("NetUserSetInfo", { server = "\\\\DC1", username = "gina", level = 0, value = "georgina" })
  lu.assertNil(sim.user("DC1", "gina"))
  lu.assertNotNil(sim.user("DC1", "georgina"))
  lu.assertEquals(karvo.ifmember("DC1", "georgina", 0, "Domain Admins"), 1)
end

function TestUserRenameDelete:test_rename_to_a_taken_name_reports_its_own_error()
  N.report("netusergetinfo", karvo.netusergetinfo, nil, "ghost")  -- an unrelated earlier error
  lu.assertEquals(N.report("netuserrename", karvo.netuserrename, nil, "Guest", "Administrator"),
    "The account already exists..")
  lu.assertNotNil(sim.user(nil, "Guest"))
end

function TestUserRenameDelete:test_delete_then_delete_again()
  N.quiet(karvo.netuseradd, nil, "hank")
  N.quiet(karvo.netuserdel, nil, "hank")
  lu.assertNil(sim.user(nil, "hank"))
  lu.assertEquals(N.report("netuserdel", karvo.netuserdel, nil, "hank"), "The username could not be found..")
  lu.assertEquals(select("#", karvo.netuserdel(nil, "nobody-at-all")), 0)
end

TestUserEnum = N.class()

function TestUserEnum:test_without_callback_prints_each_normal_account()
  lu.assertEquals(N.lines(karvo.netuserenum, "DC1"), { "Administrator", "Guest" })
  N.assert_record("NetUserEnum", { server = "\\\\DC1", filter = 2, prefmaxlen = 4294967295 })
end

function TestUserEnum:test_callback_visits_every_normal_account_in_order()
  sim.add_users("DC1", 5, "u")
  local seen = N.collect(function(cb) return karvo.netuserenum("DC1", cb) end)
  local names = {}
  for i, s in ipairs(seen) do
    lu.assertEquals(#s, 1)
    names[i] = s[1]
  end
  lu.assertEquals(names, { "Administrator", "Guest", "u1", "u2", "u3", "u4", "u5" })
end

function TestUserEnum:test_zero_stops_after_the_first_account()
  for _, answer in ipairs({ 0, "0", " 0 " }) do
    lu.assertEquals(#N.collect(function(cb) return karvo.netuserenum(nil, cb) end, answer), 1, tostring(answer))
  end
  lu.assertEquals(#N.collect(function(cb) return karvo.netuserenum(nil, cb) end, "1"), 3)
  lu.assertEquals(#N.collect(function(cb) return karvo.netuserenum(nil, cb) end, -1), 3)
end

function TestUserEnum:test_an_error_object_of_the_callback_reaches_the_script_unchanged()
  local object = { why = "enum object" }
  local registry = probe.registry_size()
  for _, c in ipairs({
    -- raised value, what pcall answers
    { object, object },
    { true, true },
    { "plain", "error running function: plain" },
  }) do
    local calls = 0
    local ok, err = pcall(karvo.netuserenum, nil, function() calls = calls + 1 error(c[1], 0) end)
    lu.assertFalse(ok)
    lu.assertTrue(rawequal(err, c[2]), tostring(err))
    lu.assertEquals(calls, 1)
  end
  lu.assertEquals(probe.registry_size(), registry)
end

function TestUserEnum:test_failure_is_reported()
  lu.assertEquals(N.report("netuserenum", karvo.netuserenum, "OFFLINE"), "Bad network path..")
  lu.assertEquals(N.report("netuserenum", karvo.netuserenum, "OFFLINE", function() error("never called") end),
    "Bad network path..")
end

TestChangePassword = N.class()

function TestChangePassword:test_wrong_old_password_is_reported_under_the_function()
  N.quiet(karvo.netuseradd, "DC1", "ivy", nil, nil, "first-password")
  local text = N.report("netuserchangepassword", karvo.netuserchangepassword, "KARVO", "ivy", "wrong", "second-password")
  lu.assertEquals(text, "Invalid password..")
  lu.assertTrue(sim.password_is("DC1", "ivy", "first-password"))
end

function TestChangePassword:test_change_in_a_domain_takes_no_backslashes()
  N.quiet(karvo.netuseradd, "DC1", "ivy", nil, nil, "first-password")
  N.quiet(karvo.netuserchangepassword, "KARVO", "ivy", "first-password", "second-password")
  N.assert_record("NetUserChangePassword",
    { domainname = "KARVO", username = "ivy", oldpassword = true, newpassword = true })
  lu.assertTrue(sim.password_is("DC1", "ivy", "second-password"))
  lu.assertEquals(sim.user("DC1", "ivy").password_expired, 0)
  lu.assertFalse(sim.state_contains("second-password"))
  lu.assertFalse(sim.state_contains("first-password"))
end

function TestChangePassword:test_absent_domain_and_user_are_the_callers()
  -- The seeded workstation account of the current user has no password yet.
  N.quiet(karvo.netuserchangepassword, nil, nil, "", "mine")
  N.assert_record("NetUserChangePassword", { domainname = false, username = false, oldpassword = true, newpassword = true })
  lu.assertEquals(N.report("netuserchangepassword", karvo.netuserchangepassword, "KARVO", "Administrator", "x", "y"),
    "Invalid password..")
  lu.assertStrContains(N.raises("netuserchangepassword", nil, nil, "old"), "bad argument #4")
end
