-- karvo.ext's changing network functions on the simulated network: what each writes is
-- read back through kx.user / kx.groups / kx.shares / kx.connections and through the
-- classic functions; failures answer nil, message, code and print nothing; misuse raises.
local N = dofile(T.source .. "\\tests\\net\\nettest.lua")
local sim = N.sim
local kx = require("karvo.ext")

-- The classic report's text for the same failure, without the final stop.
local function classic_text(name, f, ...)
  return (N.report(name, f, ...)):gsub("%.$", "")
end

local function names(list)
  local t = {}
  for i, r in ipairs(list) do t[i] = r.name end
  return t
end

local function contains(list, value)
  for _, v in ipairs(list) do if v == value then return true end end
  return false
end

local function connection(drive)
  for _, c in ipairs(sim.connections()) do
    if c.localname:upper() == drive:upper() then return c.remote end
  end
  return nil
end

local function raises(pattern, f, ...)
  local ok, err = pcall(f, ...)
  lu.assertFalse(ok, "expected an argument error matching " .. pattern)
  lu.assertStrContains(tostring(err), pattern)
end

TestExtNetAccounts = N.class()

function TestExtNetAccounts:test_useradd_writes_what_user_and_the_classic_functions_read_back()
  lu.assertEquals(N.quiet(kx.useradd, nil, { name = "alice", fullname = "Alice Archer", comment = "first user",
    password = "Pw-alice-1", scriptpath = "logon.cmd", homepath = "C:\\home\\alice" }), true)
  -- the record goes to the system at the workstation's level, with the password present
  N.assert_record("NetUserAdd", { server = false, level = 2, usri2_name = "alice", usri2_password = true,
    usri2_priv = 1, usri2_home_dir = "C:\\home\\alice", usri2_comment = "first user", usri2_flags = 1,
    usri2_script_path = "logon.cmd", usri2_full_name = "Alice Archer", usri2_acct_expires = 0xFFFFFFFF,
    usri2_max_storage = 0xFFFFFFFF })
  local r = kx.user(nil, "alice")
  lu.assertEquals({ r.name, r.fullname, r.comment, r.scriptpath, r.homepath, r.disabled },
    { "alice", "Alice Archer", "first user", "logon.cmd", "C:\\home\\alice", false })
  local full, comment, _, script, _, home = N.quiet(karvo.netusergetinfo, nil, "alice")
  lu.assertEquals({ full, comment, script, home }, { "Alice Archer", "first user", "logon.cmd", "C:\\home\\alice" })
  lu.assertTrue(sim.password_is(nil, "alice", "Pw-alice-1"))
  lu.assertFalse(sim.state_contains("Pw-alice-1"))
end

function TestExtNetAccounts:test_a_record_read_from_one_server_is_written_to_another()
  N.quiet(kx.useradd, "DC1", { name = "bob", fullname = "Bob Baker", comment = "second", password = "long-password",
    profilepath = "\\\\fs\\bob", homedrive = "P:", homepath = "\\\\fs\\home", disabled = true })
  local r = kx.user("DC1", "bob")
  lu.assertTrue(r.disabled)
  lu.assertEquals(N.quiet(kx.useradd, "SRV1", r), true)
  local copy = kx.user("SRV1", "bob")
  for _, f in ipairs({ "name", "fullname", "comment", "profilepath", "scriptpath", "homedrive", "homepath", "flags",
                       "disabled" }) do
    lu.assertEquals(copy[f], r[f], f)
  end
end

function TestExtNetAccounts:test_userset_changes_only_the_fields_given()
  N.quiet(kx.useradd, "DC1", { name = "carol", fullname = "Carol C", comment = "keep", password = "long-password",
    homedrive = "H:" })
  lu.assertEquals(N.quiet(kx.userset, "DC1", "carol", { fullname = "Carol Cole", profilepath = "\\\\fs\\carol" }), true)
  local r = kx.user("DC1", "carol")
  lu.assertEquals({ r.fullname, r.comment, r.profilepath, r.homedrive }, { "Carol Cole", "keep", "\\\\fs\\carol", "H:" })
  -- disabled changes that flag alone; the others stay
  local flags = r.flags
  N.quiet(kx.userset, "DC1", "carol", { disabled = true })
  lu.assertEquals(kx.user("DC1", "carol").flags, flags + 2)
  N.quiet(kx.userset, "DC1", "carol", { disabled = false })
  lu.assertEquals(kx.user("DC1", "carol").flags, flags)
  -- password resets it; no old password is asked, and none is kept in the clear
  lu.assertEquals(N.quiet(kx.userset, "DC1", "carol", { password = "Reset-pw-22" }), true)
  lu.assertTrue(sim.password_is("DC1", "carol", "Reset-pw-22"))
  lu.assertFalse(sim.state_contains("Reset-pw-22"))
  N.assert_record("NetUserSetInfo", { server = "\\\\DC1", username = "carol", level = 1003, usri1003_password = true })
end

function TestExtNetAccounts:test_userset_renames_and_memberships_follow()
  N.quiet(kx.useradd, nil, { name = "dave" })
  N.quiet(kx.addmembers, nil, "Users", "dave")
  lu.assertEquals(N.quiet(kx.userset, nil, "dave", { name = "david", comment = "renamed" }), true)
  lu.assertNil(kx.user(nil, "dave"))
  local r = kx.user(nil, "david")
  lu.assertEquals({ r.name, r.comment }, { "david", "renamed" })
  lu.assertEquals(names(kx.usergroups(nil, "david")), { "Users" })
  lu.assertEquals(N.quiet(karvo.ifmember, nil, "david", 1, "Users"), 1)
end

function TestExtNetAccounts:test_userdel_and_changepassword()
  N.quiet(kx.useradd, nil, { name = "erin", password = "Old-pw-1" })
  lu.assertEquals(N.quiet(kx.changepassword, nil, "erin", "Old-pw-1", "New-pw-2"), true)
  lu.assertTrue(sim.password_is(nil, "erin", "New-pw-2"))
  local ok, message, code = N.quiet(kx.changepassword, nil, "erin", "wrong", "Other-pw-3")
  lu.assertEquals({ ok, code }, { nil, 86 })
  lu.assertEquals(message, classic_text("netuserchangepassword", karvo.netuserchangepassword, nil, "erin", "wrong", "x"))
  lu.assertEquals(N.quiet(kx.userdel, nil, "erin"), true)
  lu.assertNil(kx.user(nil, "erin"))
end

function TestExtNetAccounts:test_unicode_names_are_utf8_and_compared_as_the_system_compares()
  lu.assertEquals(N.quiet(kx.useradd, nil, { name = "Jürgen", fullname = "Jürgen Müller" }), true)
  local r = kx.user(nil, "JÜRGEN")
  lu.assertEquals({ r.name, r.fullname }, { "Jürgen", "Jürgen Müller" })
  lu.assertTrue(contains(names(kx.users()), "Jürgen"))
  -- the same name spelled upper case is the same account
  local ok, _, code = N.quiet(kx.useradd, nil, { name = "JÜRGEN" })
  lu.assertEquals({ ok, code }, { nil, 2224 })
  -- the classic functions speak the ANSI code page: the same account, by its ANSI bytes
  lu.assertEquals((N.quiet(karvo.netusergetinfo, nil, "J\252rgen")), "J\252rgen M\252ller")
  N.quiet(karvo.netuseradd, nil, "m\252ller")
  lu.assertEquals(N.report("netuseradd", karvo.netuseradd, nil, "M\220LLER"), "The account already exists..")
  lu.assertEquals(kx.user(nil, "MÜLLER").name, "müller")
end

TestExtNetFailures = N.class()

function TestExtNetFailures:setUp()
  sim.reset()
  N.quiet(kx.useradd, nil, { name = "frank" })
  N.quiet(kx.addmembers, nil, "Users", "frank")
  N.quiet(kx.connect, { drive = "P:", remote = "\\\\SRV1\\public" })
end

-- Each failure: its arguments and the code the system answers; every one is silent and
-- changes nothing.
local failures = {
  { "existing account", kx.useradd, { nil, { name = "FRANK" } }, 2224 },
  { "missing account (userset)", kx.userset, { nil, "ghost", { comment = "x" } }, 2221 },
  { "missing account (userdel)", kx.userdel, { nil, "ghost" }, 2221 },
  { "rename onto an existing account", kx.userset, { nil, "frank", { name = "Administrator" } }, 2224 },
  { "server that does not answer", kx.useradd, { "OFFLINE", { name = "x" } }, 53 },
  { "a reset password shorter than the controller takes", kx.userset, { "DC1", "Administrator", { password = "short" } },
    2245 },
  { "existing local group", kx.groupadd, { nil, "Users" }, 1379 },
  { "existing global group", kx.groupadd, { "DC1", "Domain Users", { scope = "global" } }, 2223 },
  { "missing local group", kx.groupdel, { nil, "Nobody" }, 1376 },
  { "missing global group", kx.groupdel, { "DC1", "Nobody", { scope = "global" } }, 2220 },
  { "members of a missing group", kx.addmembers, { nil, "Nobody", "frank" }, 1376 },
  { "a member that does not exist", kx.addmembers, { nil, "Users", "ghost" }, 1387 },
  { "global groups off a controller", kx.groupadd, { "SRV1", "Ops", { scope = "global" } }, 2226 },
  { "duplicate share", kx.shareadd, { "SRV1", { name = "PUBLIC", path = "D:\\other" } }, 2118 },
  { "missing share (shareset)", kx.shareset, { "SRV1", "nothing", { remark = "x" } }, 2310 },
  { "missing share (sharedel)", kx.sharedel, { "SRV1", "nothing" }, 2310 },
  { "bad network name", kx.connect, { { drive = "Q:", remote = "\\\\SRV1\\nothing" } }, 67 },
  { "letter in use", kx.connect, { { drive = "P:", remote = "\\\\DC1\\NETLOGON" } }, 85 },
  { "not connected", kx.disconnect, { "Z9:" }, 2250 },
}

function TestExtNetFailures:test_failures_answer_nil_message_and_the_systems_code()
  for _, c in ipairs(failures) do
    local what, f, args, want = c[1], c[2], c[3], c[4]
    local before = sim.connections()
    local results = { N.quiet(f, unpack(args, 1, 3)) }
    lu.assertNil(results[1], what)
    lu.assertEquals(results[3], want, what)
    lu.assertEquals(type(results[2]), "string", what)
    lu.assertTrue(#results[2] > 0, what)
    lu.assertEquals(sim.connections(), before, what)
  end
  -- the message is the system's own text, as the classic report gives it
  local _, message = kx.userdel(nil, "ghost")
  lu.assertEquals(message, classic_text("netuserdel", karvo.netuserdel, nil, "ghost"))
  lu.assertEquals(kx.user(nil, "frank").name, "frank")
end

function TestExtNetFailures:test_argument_misuse_raises()
  raises("field 'name' is required", kx.useradd, nil, { fullname = "x" })
  raises("unknown field 'fulname'", kx.useradd, nil, { name = "x", fulname = "typo" })
  raises("invalid UTF-8", kx.useradd, nil, { name = "bad\255" })
  raises("zero byte", kx.userset, nil, "frank", { comment = "a\0b" })
  raises("must be a boolean", kx.userset, nil, "frank", { disabled = "yes" })
  raises("same field", kx.userset, nil, "frank", { homepath = "a", homedir = "b" })
  raises("invalid UTF-8", kx.userdel, nil, "\192\128")
  raises("scope", kx.groupadd, nil, "Ops", { scope = "galactic" })
  raises("no members", kx.addmembers, nil, "Users", {})
  raises("member 2", kx.addmembers, nil, "Users", { "frank", 7 })
  raises("field 'remote' is required", kx.connect, { drive = "Q:" })
  raises("field 'path' is required", kx.shareadd, "SRV1", { name = "x" })
  raises("maxuses", kx.shareset, "SRV1", "public", { maxuses = -3 })
  lu.assertEquals(sim.calls("NetUserAdd"), 1)  -- the fixture's only
end

TestExtNetGroups = N.class()

function TestExtNetGroups:setUp()
  sim.reset()
  for _, u in ipairs({ "gina", "hank", "ivy" }) do N.quiet(kx.useradd, "DC1", { name = u, password = "long-password" }) end
end

function TestExtNetGroups:test_groupadd_of_each_scope_is_listed_with_its_comment()
  lu.assertEquals(N.quiet(kx.groupadd, "DC1", "Ops", { scope = "global", comment = "operators" }), true)
  lu.assertEquals(N.quiet(kx.groupadd, "DC1", "Backup", { comment = "backup operators" }), true)
  lu.assertEquals(N.quiet(kx.groupadd, nil, "Staff"), true)
  local function find(server, scope, name)
    for _, g in ipairs(kx.groups(server, scope)) do if g.name == name then return g end end
  end
  lu.assertEquals(find("DC1", "global", "Ops").comment, "operators")
  lu.assertEquals(find("DC1", "local", "Backup").comment, "backup operators")
  lu.assertEquals(N.quiet(karvo.netgroupgetinfo, "DC1", 0, "Ops"), "operators")
  lu.assertNotNil(find(nil, "local", "Staff"))
  lu.assertEquals(N.quiet(kx.groupdel, "DC1", "Ops", { scope = "global" }), true)
  lu.assertNil(find("DC1", "global", "Ops"))
end

function TestExtNetGroups:test_addmembers_says_who_was_added_and_who_already_was()
  N.quiet(kx.groupadd, "DC1", "Ops", { scope = "global" })
  lu.assertEquals(N.quiet(kx.addmembers, "DC1", "Ops", { "gina", "hank" }, { scope = "global" }),
    { added = { "gina", "hank" }, already = {} })
  lu.assertEquals(N.quiet(kx.addmembers, "DC1", "Ops", { "HANK", "ivy" }, { scope = "global" }),
    { added = { "ivy" }, already = { "HANK" } })
  lu.assertEquals(names(kx.members("DC1", "Ops", "global")), { "gina", "hank", "ivy" })
  lu.assertEquals(N.quiet(karvo.ifmember, "DC1", "ivy", 0, "Ops"), 1)
  local ok, _, code, done = N.quiet(kx.removemembers, "DC1", "Ops", { "gina", "nobody-here" }, { scope = "global" })
  lu.assertEquals({ ok, code, done }, { nil, 2221, { removed = { "gina" }, notmembers = {} } })
end

function TestExtNetGroups:test_removemembers_says_who_was_removed_and_who_was_not_a_member()
  N.quiet(kx.addmembers, "DC1", "Users", { "KARVO\\gina", "KARVO\\hank" })
  lu.assertEquals(N.quiet(kx.removemembers, "DC1", "Users", { "KARVO\\gina", "KARVO\\ivy" }),
    { removed = { "KARVO\\gina" }, notmembers = { "KARVO\\ivy" } })
  local members = {}
  for _, m in ipairs(kx.members("DC1", "Users")) do members[#members + 1] = m.name end
  lu.assertEquals(members, { "KARVO\\Domain Users", "KARVO\\hank" })
end

function TestExtNetGroups:test_a_failing_member_stops_and_the_answer_says_what_was_done()
  local ok, message, code, done = N.quiet(kx.addmembers, nil, "Users", { "Guest", "ghost", "Administrator" })
  lu.assertEquals({ ok, code }, { nil, 1387 })
  lu.assertEquals(type(message), "string")
  lu.assertEquals(done, { added = { "Guest" }, already = {} })
  lu.assertFalse(contains(sim.members(nil, 1, "Users"), sim.computer() .. "\\Administrator"))
end

TestExtNetShares = N.class()

function TestExtNetShares:test_shareadd_shareset_sharedel_read_back()
  lu.assertEquals(N.quiet(kx.shareadd, "SRV1", { name = "docs", path = "D:\\docs", remark = "team", maxuses = 5 }), true)
  local s = kx.share("SRV1", "docs")
  lu.assertEquals({ s.name, s.path, s.remark, s.maxuses, s.type }, { "docs", "D:\\docs", "team", 5, "FOLDER" })
  local seen = N.collect(function(cb) return karvo.netshareenum("SRV1", cb) end)
  local found = false
  for _, e in ipairs(seen) do found = found or (e[1] == "docs" and e[2] == "D:\\docs") end
  lu.assertTrue(found)
  lu.assertEquals(N.quiet(kx.shareset, "SRV1", "docs", { remark = "the team's", maxuses = false }), true)
  s = kx.share("SRV1", "docs")
  lu.assertEquals({ s.remark, s.maxuses }, { "the team's", nil })
  -- a record read back may be written back: its path is the share's own
  lu.assertEquals(N.quiet(kx.shareset, "SRV1", "docs", s), true)
  local ok, message, code = N.quiet(kx.shareset, "SRV1", "docs", { path = "D:\\elsewhere" })
  lu.assertEquals({ ok, code }, { nil, 87 })
  lu.assertStrContains(message, "cannot be changed")
  lu.assertEquals(N.quiet(kx.sharedel, "SRV1", "docs"), true)
  lu.assertNil(kx.share("SRV1", "docs"))
end

TestExtNetConnections = N.class()

function TestExtNetConnections:test_a_drive_is_connected_kept_and_replaced()
  lu.assertEquals({ N.quiet(kx.connect, { drive = "S:", remote = "\\\\SRV1\\public" }) }, { true, "connected" })
  lu.assertEquals(connection("S:"), "\\\\SRV1\\public")
  -- the same remote again: success, nothing made anew
  local before = sim.calls("WNetAddConnection2W")
  lu.assertEquals({ N.quiet(kx.connect, { drive = "s:", remote = "\\\\srv1\\PUBLIC\\" }) }, { true, "already" })
  lu.assertEquals(sim.calls("WNetAddConnection2W"), before)
  -- another remote: refused unless replace is asked
  local ok, _, code = N.quiet(kx.connect, { drive = "S:", remote = "\\\\DC1\\NETLOGON" })
  lu.assertEquals({ ok, code }, { nil, 85 })
  lu.assertEquals({ N.quiet(kx.connect, { drive = "S:", remote = "\\\\DC1\\NETLOGON", replace = true }) },
    { true, "replaced" })
  lu.assertEquals(connection("S:"), "\\\\DC1\\NETLOGON")
  local listed = {}
  for _, c in ipairs(kx.connections()) do if c.drive then listed[c.drive:upper()] = c.remote end end
  lu.assertEquals(listed["S:"], "\\\\DC1\\NETLOGON")
  lu.assertEquals(N.quiet(kx.disconnect, "S:"), true)
  lu.assertNil(connection("S:"))
end

function TestExtNetConnections:test_the_letter_of_a_local_drive_answers_85()
  -- The system's text for 85, as a letter connected elsewhere gets it.
  assert(N.quiet(kx.connect, { drive = "P:", remote = "\\\\SRV1\\public" }))
  local _, in_use, code85 = N.quiet(kx.connect, { drive = "P:", remote = "\\\\DC1\\NETLOGON" })
  lu.assertEquals(code85, 85)
  assert(N.quiet(kx.disconnect, "P:"))
  for _, args in ipairs({ { drive = "C:", remote = "\\\\SRV1\\public" },
                          { drive = "c:", remote = "\\\\SRV1\\public", replace = true } }) do
    local ok, message, code = N.quiet(kx.connect, args)
    lu.assertEquals({ ok, code }, { nil, 85 }, args.drive)
    lu.assertEquals(message, in_use, args.drive)
  end
  lu.assertEquals(sim.connections(), {})
  lu.assertNotNil(kx.stat("C:\\"), "the local drive is still there")
end

function TestExtNetConnections:test_deviceless_and_persistent_connections()
  lu.assertEquals({ N.quiet(kx.connect, { remote = "\\\\SRV1\\public", persistent = true }) }, { true, "connected" })
  N.assert_record("WNetAddConnection2W", { dwType = 1, lpRemoteName = "\\\\SRV1\\public", lpPassword = false,
    lpUserName = false, dwFlags = 1, lpLocalName = false })
  lu.assertEquals(sim.connections()[1].remote, "\\\\SRV1\\public")
  lu.assertEquals(N.quiet(kx.disconnect, "\\\\SRV1\\public", { persistent = true, force = true }), true)
  N.assert_record("WNetCancelConnection2W", { lpName = "\\\\SRV1\\public", dwFlags = 1, fForce = 1 })
  lu.assertEquals(#sim.connections(), 0)
end

function TestExtNetConnections:test_a_connection_with_an_accounts_password_counts_as_its_logon()
  N.quiet(kx.useradd, "SRV1", { name = "logan", password = "Pw-logan-1" })
  local fresh = kx.user("SRV1", "logan")
  lu.assertNil(fresh.lastlogon)
  lu.assertEquals({ fresh.logons, fresh.badpasswords }, { 0, 0 })
  lu.assertNil(fresh.expires)
  lu.assertEquals(type(fresh.passwordage), "number")
  lu.assertEquals({ N.quiet(kx.connect, { drive = "L:", remote = "\\\\SRV1\\public", user = "logan",
    password = "Pw-logan-1" }) }, { true, "connected" })
  N.assert_record("WNetAddConnection2W", { dwType = 1, lpLocalName = "L:", lpRemoteName = "\\\\SRV1\\public",
    lpPassword = true, lpUserName = "logan" })
  local r = kx.user("SRV1", "logan")
  lu.assertEquals(r.logons, 1)
  lu.assertTrue(math.abs(r.lastlogon - os.time()) < 300, "lastlogon is now: " .. tostring(r.lastlogon))
  -- a wrong password: refused, counted as a bad password, nothing connected
  local ok, _, code = N.quiet(kx.connect, { drive = "M:", remote = "\\\\SRV1\\public", user = "SRV1\\logan",
    password = "wrong" })
  lu.assertEquals({ ok, code }, { nil, 1326 })
  lu.assertNil(connection("M:"))
  r = kx.user("SRV1", "logan")
  lu.assertEquals({ r.logons, r.badpasswords }, { 1, 1 })
end

TestExtNetWhatif = N.class()

function TestExtNetWhatif:tearDown()
  kx.whatif(false)
  N.assert_buffers_freed()
end

-- A password inside a record argument is shown as *** (the script's table keeps it), and
-- no line holds it; nothing reaches the service's changing calls.
function TestExtNetWhatif:test_passwords_in_records_are_never_shown()
  local fields = { name = "zed", password = "Hidden-pw-77" }
  local target = { drive = "W:", remote = "\\\\SRV1\\public", user = "zed", password = "Hidden-pw-78" }
  kx.whatif(true)
  local lines = {}
  for _, call in ipairs({
    function() return kx.useradd(nil, fields) end,
    function() return kx.userset(nil, "Administrator", { password = "Hidden-pw-79" }) end,
    function() return kx.connect(target) end,
  }) do
    for _, text in ipairs(N.lines(call)) do lines[#lines + 1] = text end
  end
  kx.whatif(false)
  lu.assertEquals(#lines, 3)
  for _, text in ipairs(lines) do
    lu.assertNil(text:find("Hidden-pw", 1, true), text)
    lu.assertStrContains(text, 'password="***"')
  end
  lu.assertStrContains(lines[1], "what if: kx.useradd nil, {")
  lu.assertEquals(fields.password, "Hidden-pw-77")
  lu.assertEquals(target.password, "Hidden-pw-78")
  lu.assertNil(kx.user(nil, "zed"))
  lu.assertEquals(#sim.connections(), 0)
end
