-- karvo.ext's ensure functions: each spec run twice on a fresh state; the first call
-- answers the expected change lines and leaves the state as the description asks, the second
-- answers false and an empty array and changes nothing; what-if answers the same lines
-- and leaves the state alone.
local kx = require "karvo.ext"
local state = dofile(T.source .. "\\tests\\support\\state.lua")

local base = [[Software\karvo-test-ensure]]

-- Calls f in what-if mode or for real, with output captured; answers the lines printed and
-- f's results packed.
-- Arguments packed with their count, so that nil among them survives unpack.
local function A(...) return { n = select("#", ...), ... } end

local function call(whatif, f, ...)
  if whatif then return T.rehearse(f, ...) end
  return T.capture(f, ...)
end

local function texts(lines)
  local t = {}
  for i, l in ipairs(lines) do t[i] = l.text end
  return t
end

local function prefixed(changes)
  local t = {}
  for i, c in ipairs(changes) do t[i] = "what if: " .. c end
  return t
end

-- The contract every ensure case keeps. `c` is {label, f, args, expected, snapshot}:
-- f(unpack(args, 1, args.n)) is the call, expected its change lines, snapshot() the state it changes.
local function check_case(c)
  local label = c[1]
  local f, args, expected, snapshot = c[2], c[3], c[4], c[5]
  -- What-if: the same lines, printed as what-if lines, and nothing changed.
  local before = snapshot()
  local lines, r = call(true, f, unpack(args, 1, args.n))
  lu.assertEquals(r[1], #expected > 0, label .. " (what if)")
  lu.assertEquals(r[2], expected, label .. " (what if)")
  lu.assertEquals(texts(lines), prefixed(expected), label .. " (what-if lines)")
  lu.assertEquals(snapshot(), before, label .. " (what if changes nothing)")
  -- For real: the lines, and nothing printed.
  lines, r = call(false, f, unpack(args, 1, args.n))
  lu.assertEquals(#lines, 0, label .. ": nothing printed")
  lu.assertEquals(r.n, 2, label)
  lu.assertEquals(r[1], #expected > 0, label)
  lu.assertEquals(r[2], expected, label)
  local after = snapshot()
  if #expected > 0 then lu.assertNotEquals(after, before, label .. " changed the state") end
  -- Again: no change, and the state is as it was after the first call.
  lines, r = call(false, f, unpack(args, 1, args.n))
  lu.assertEquals(#lines, 0, label .. ": nothing printed the second time")
  lu.assertEquals({ r[1], r[2] }, { false, {} }, label .. " (second call)")
  lu.assertEquals(snapshot(), after, label .. " (second call changes nothing)")
  if c.check then c.check(label) end
end

local function drop_registry()
  kx.whatif(false)
  local function drop(key)
    for _, sub in ipairs(kx.regkeys("HKCU", key) or {}) do drop(key .. "\\" .. sub) end
    for _, v in ipairs(kx.regvalues("HKCU", key) or {}) do kx.regdelete("HKCU", key, v.name) end
    kx.regdeletekey("HKCU", key)
  end
  drop(base)
end

TestEnsureRegistry = { setUp = drop_registry, tearDown = drop_registry }

local function reg_snapshot()
  local t = {}
  for _, v in ipairs(kx.regvalues("HKCU", base) or {}) do t[v.name] = { kx.regget("HKCU", base, v.name) } end
  return t
end

function TestEnsureRegistry:test_each_spec_changes_once_and_then_nothing()
  local where = "HKCU\\" .. base .. "\\"
  local cases = {
    { "new string", kx.ensurereg, A("HKCU", base, "S", "one", "REG_SZ"), { "+ " .. where .. "S = \"one\" (REG_SZ)" } },
    { "changed string", kx.ensurereg, A("HKCU", base, "S", "two", "REG_SZ"),
      { "~ " .. where .. "S: \"one\" -> \"two\"" } },
    { "changed type only", kx.ensurereg, A("HKCU", base, "S", "two", "REG_EXPAND_SZ"),
      { "~ " .. where .. "S: \"two\" (REG_SZ) -> \"two\" (REG_EXPAND_SZ)" } },
    { "number", kx.ensurereg, A("HKCU", base, "N", 42, "REG_DWORD"), { "+ " .. where .. "N = 42 (REG_DWORD)" } },
    { "list", kx.ensurereg, A("HKCU", base, "M", { "a", "b" }, "REG_MULTI_SZ"),
      { "+ " .. where .. "M = {\"a\", \"b\"} (REG_MULTI_SZ)" } },
    { "list item changed", kx.ensurereg, A("HKCU", base, "M", { "a", "c" }, "REG_MULTI_SZ"),
      { "~ " .. where .. "M: {\"a\", \"b\"} -> {\"a\", \"c\"}" } },
    { "default value", kx.ensurereg, A("HKCU", base, "", "d", "REG_SZ"), { "+ " .. where .. "(default) = \"d\" (REG_SZ)" } },
    { "absent", kx.ensurereg, A("HKCU", base, "N", nil, nil, { state = "absent" }), { "- " .. where .. "N" } },
    { "absent when absent", kx.ensurereg, A("HKCU", base, "never", nil, nil, { state = "absent" }), {} },
  }
  for _, c in ipairs(cases) do
    c[5] = reg_snapshot
    check_case(c)
  end
  -- The values as described, read back through the classic function too.
  lu.assertEquals({ kx.regget("HKCU", base, "S") }, { "two", "REG_EXPAND_SZ" })
  lu.assertEquals(karvo.readregkey(1, base, "S"), "two")
  lu.assertEquals(kx.regget("HKCU", base, "M"), { "a", "c" })
  lu.assertNil(kx.regget("HKCU", base, "N"))
end

function TestEnsureRegistry:test_a_failure_answers_the_message_code_and_the_changes_before_it()
  -- A key name longer than the registry takes: the system's refusal (Wine: 234), nothing
  -- changed before it.
  local long = base .. "\\" .. ("x"):rep(300)
  local ok, message, code, changes = kx.ensurereg("HKCU", long, "x", "1", "REG_SZ")
  lu.assertNil(ok)
  lu.assertStrContains(message, "HKCU\\" .. long .. "\\x: ", false)
  lu.assertEquals(type(code), "number")
  lu.assertEquals(changes, {})
end

function TestEnsureRegistry:test_misuse_raises()
  local bad = {
    { "value expected", { "HKCU", base, "x", nil, "REG_SZ" } },
    { "type expected", { "HKCU", base, "x", "1" } },
    { "no value with state 'absent'", { "HKCU", base, "x", "1", "REG_SZ", { state = "absent" } } },
    { "state must be", { "HKCU", base, "x", "1", "REG_SZ", { state = "gone" } } },
    -- false is no type, in either state, and raises before the key is read (an unreadable
    -- key, too long for the registry, must not answer its failure first)
    { "type expected", { "HKCU", base, "x", "1", false } },
    { "type expected", { "HKCU", base, "x", nil, false, { state = "absent" } } },
    { "type expected", { "HKCU", base, "x", "1", {} } },
    { "type expected", { "HKCU", base .. "\\" .. ("x"):rep(300), "x", "1", false } },
    { "value expected", { "HKCU", base .. "\\" .. ("x"):rep(300), "x", nil, "REG_SZ" } },
  }
  for _, b in ipairs(bad) do
    local ok, err = pcall(kx.ensurereg, unpack(b[2], 1, 6))
    lu.assertFalse(ok, b[1])
    lu.assertStrContains(err, b[1], false)
    lu.assertStrContains(err, "ensurereg", false)
  end
end

local env_names = { "KARVO_ENSURE_A", "KARVO_ENSURE_B" }
local function drop_env()
  kx.whatif(false)
  for _, n in ipairs(env_names) do
    kx.unsetenv(n, "user", { broadcast = false })
    kx.unsetenv(n, "system", { broadcast = false })
    kx.unsetenv(n, "process")
  end
end

TestEnsureEnvironment = { setUp = drop_env, tearDown = drop_env }

function TestEnsureEnvironment:test_each_spec_changes_once_and_then_nothing()
  local quiet = { broadcast = false }
  -- The values as the classic view sees them, and their types.
  local function user_snapshot()
    local t = state.user_env(env_names)
    for _, n in ipairs(env_names) do t[n .. " type"] = select(2, kx.getenv(n, "user")) or false end
    return t
  end
  local function process_snapshot() return { kx.getenv("KARVO_ENSURE_A") or false } end
  local cases = {
    { "new user variable", kx.ensureenv, A("KARVO_ENSURE_A", "one", "user", quiet),
      { "+ env user KARVO_ENSURE_A = \"one\"" }, user_snapshot },
    { "changed value", kx.ensureenv, A("KARVO_ENSURE_A", "two", "user", quiet),
      { "~ env user KARVO_ENSURE_A: \"one\" -> \"two\"" }, user_snapshot },
    { "type asked for", kx.ensureenv, A("KARVO_ENSURE_A", "two", "user", { broadcast = false, type = "REG_EXPAND_SZ" }),
      { "~ env user KARVO_ENSURE_A type: REG_SZ -> REG_EXPAND_SZ" }, user_snapshot },
    { "absent", kx.ensureenv, A("KARVO_ENSURE_A", nil, "user", { state = "absent", broadcast = false }),
      { "- env user KARVO_ENSURE_A" }, user_snapshot },
    { "absent when absent", kx.ensureenv, A("KARVO_ENSURE_B", nil, "user", { state = "absent", broadcast = false }),
      {}, user_snapshot },
    { "process scope", kx.ensureenv, A("KARVO_ENSURE_A", "p"), { "+ env process KARVO_ENSURE_A = \"p\"" },
      process_snapshot },
  }
  for _, c in ipairs(cases) do check_case(c) end
  lu.assertEquals(kx.getenv("KARVO_ENSURE_A"), "p")
  lu.assertNil(kx.getenv("KARVO_ENSURE_A", "user"))
end

function TestEnsureEnvironment:test_machine_names_the_system_scope()
  local quiet = { broadcast = false }
  local function system_snapshot() return { karvo.getsysenv("KARVO_ENSURE_B") or false } end
  check_case({ "machine", kx.ensureenv, A("KARVO_ENSURE_B", "m", "machine", quiet),
               { "+ env machine KARVO_ENSURE_B = \"m\"" }, system_snapshot })
  lu.assertEquals(karvo.getsysenv("KARVO_ENSURE_B"), "m")
  -- The same variable through the other name: already as described.
  lu.assertEquals({ kx.ensureenv("KARVO_ENSURE_B", "m", "system", quiet) }, { false, {} })
  check_case({ "machine absent", kx.ensureenv, A("KARVO_ENSURE_B", nil, "machine", { state = "absent", broadcast = false }),
               { "- env machine KARVO_ENSURE_B" }, system_snapshot })
end

-- Misuse, whether the ensure function finds it or a function it calls: the message names
-- the ensure function and its own argument.
function TestEnsureEnvironment:test_misuse_names_the_ensure_function_and_its_argument()
  local dir = T.path("ensure-misuse")
  local cases = {
    { "#3 to 'ensureenv'", "invalid option 'bogus'", kx.ensureenv, A("KARVO_ENSURE_A", "v", "bogus") },
    { "#4 to 'ensureenv'", "REG_SZ", kx.ensureenv, A("KARVO_ENSURE_A", "v", "user", { type = "REG_DWORD" }) },
    { "#4 to 'ensureenv'", "a type applies", kx.ensureenv, A("KARVO_ENSURE_A", "v", nil, { type = "REG_SZ" }) },
    { "#1 to 'ensureenv'", "'='", kx.ensureenv, A("KARVO_ENSURE_A=x", "v", "user") },
    { "#1 to 'ensurereg'", "", kx.ensurereg, A("HKNOWHERE", base, "x", "1", "REG_SZ") },
    { "#2 to 'ensuredir'", "", kx.ensuredir, A(dir, { acl = { grant = 5 } }) },
    { "#1 to 'ensuredrive'", "'user'", kx.ensuredrive, A({ drive = "Q:", remote = "\\\\SRV1\\public", user = 5 }) },
    { "#1 to 'ensuregroup'", "'scope'", kx.ensuregroup, A({ name = "Sales", scope = "world" }) },
    { "#2 to 'ensureuser'", "'groups_scope'", kx.ensureuser, A(nil, { name = "x", groups_scope = "world" }) },
  }
  for _, c in ipairs(cases) do
    for _, whatif in ipairs({ false, true }) do
      kx.whatif(whatif)
      local ok, err = pcall(c[3], unpack(c[4], 1, c[4].n))
      kx.whatif(false)
      lu.assertFalse(ok, c[1])
      lu.assertStrContains(err, "bad argument " .. c[1] .. " (", false)
      lu.assertStrContains(err, c[2], false)
    end
  end
  lu.assertNil(kx.stat(dir))
  lu.assertNil(karvo.getusrenv("KARVO_ENSURE_A"))
end

------------------------------------------------------------------------------------------
-- Accounts, groups, shares and drives on the simulated network

local N = dofile(T.source .. "\\tests\\net\\nettest.lua")
local sim = N.sim

-- The simulated world's whole state as the service keeps it, for the before/after checks.
local function net_snapshot()
  local u = {}
  for _, name in ipairs({ "mmeyer", "anna", "frank" }) do u[name] = sim.user(nil, name) or false end
  local s = {}
  for _, r in ipairs(assert(kx.shares("SRV1"))) do s[#s + 1] = { r.name, r.path, r.remark, r.maxuses } end
  local c = {}
  for _, r in ipairs(sim.connections()) do c[#c + 1] = { r.localname, r.remote } end
  local g = {}
  for _, r in ipairs(assert(kx.groups(nil, "local"))) do g[r.name] = r.comment end
  return { users = u, pw = sim.password_is(nil, "mmeyer", "0ther!pw"), sales = kx.members(nil, "Sales") or false, users_group = kx.members(nil, "Users"),
           groups = g, shares = s, connections = c }
end

TestEnsureNetwork = N.class()

function TestEnsureNetwork:test_each_spec_changes_once_and_then_nothing()
  local cases = {
    { "new account with groups", kx.ensureuser,
      A(nil, { name = "mmeyer", fullname = "Maria Meyer", password = "S3cret!x", groups = { "Users" } }),
      { "+ account mmeyer", "+ mmeyer in Users" }, net_snapshot,
      check = function(label)
        local u = assert(kx.user(nil, "mmeyer"))
        lu.assertEquals(u.fullname, "Maria Meyer", label)
        lu.assertTrue(sim.password_is(nil, "mmeyer", "S3cret!x"), label)
      end },
    { "full name differs", kx.ensureuser, A({ name = "mmeyer", fullname = "M. Meyer" }),
      { '~ mmeyer fullname: "Maria Meyer" -> "M. Meyer"' }, net_snapshot },
    { "new group with members", kx.ensuregroup, A(nil, { name = "Sales", comment = "sales team", members = { "mmeyer" } }),
      { "+ group Sales", "+ mmeyer in Sales" }, net_snapshot },
    { "group comment differs", kx.ensuregroup, A(nil, { name = "Sales", comment = "Sales department" }),
      { '~ group Sales comment: "sales team" -> "Sales department"' }, net_snapshot,
      check = function(label)
        local comment
        for _, g in ipairs(assert(kx.groups(nil, "local"))) do
          if g.name == "Sales" then comment = g.comment end
        end
        lu.assertEquals(comment, "Sales department", label)
      end },
    { "share", kx.ensureshare, A("SRV1", { name = "team", path = "D:\\team", remark = "team files" }),
      { "+ share team D:\\team" }, net_snapshot },
    { "share remark differs", kx.ensureshare, A("SRV1", { name = "team", path = "D:\\team", remark = "the team" }),
      { '~ share team remark: "team files" -> "the team"' }, net_snapshot },
    { "drive", kx.ensuredrive, A({ drive = "T:", remote = "\\\\SRV1\\team" }), { "+ T: \\\\SRV1\\team" }, net_snapshot },
    { "drive on the wrong remote", kx.ensuredrive, A({ drive = "T:", remote = "\\\\SRV1\\public" }),
      { "~ T: \\\\SRV1\\team -> \\\\SRV1\\public" }, net_snapshot },
    { "drive absent", kx.ensuredrive, A({ drive = "T:", state = "absent" }), { "- T: \\\\SRV1\\public" }, net_snapshot },
    { "share absent", kx.ensureshare, A("SRV1", { name = "team", state = "absent" }), { "- share team" }, net_snapshot },
    { "account absent", kx.ensureuser, A(nil, { name = "mmeyer", state = "absent" }), { "- account mmeyer" }, net_snapshot },
    { "absent account stays absent", kx.ensureuser, A(nil, { name = "nobody", state = "absent" }), {}, net_snapshot },
    { "absent group stays absent", kx.ensuregroup, A(nil, { name = "Nogroup", state = "absent" }), {}, net_snapshot },
  }
  for _, c in ipairs(cases) do check_case(c) end
end

function TestEnsureNetwork:test_a_group_missing_one_member_and_holding_an_extra_one_changes_only_those()
  N.quiet(kx.useradd, nil, { name = "anna", password = "Pw-anna-1" })
  N.quiet(kx.useradd, nil, { name = "frank", password = "Pw-frank-1" })
  assert(N.quiet(kx.groupadd, nil, "Sales"))
  assert(N.quiet(kx.addmembers, nil, "Sales", { "anna" }))
  check_case({ "replace members", kx.ensuregroup, A(nil, { name = "Sales", members = { "frank" }, members_action = "replace" }),
               { "+ frank in Sales", "- " .. assert(kx.members(nil, "Sales"))[1].name .. " in Sales" }, net_snapshot })
end

function TestEnsureNetwork:test_a_failure_in_the_middle_answers_the_changes_before_it()
  -- The controller's password policy, which no read tells: the full name is changed, then
  -- the password is refused, and the failure names the account.
  assert(N.quiet(kx.ensureuser, "DC1", { name = "mmeyer", fullname = "M", password = "S3cret!x" }))
  local r = { N.quiet(kx.ensureuser, "DC1", { name = "mmeyer", fullname = "Maria", password = "ab",
                                              update_password = "always" }) }
  lu.assertNil(r[1])
  lu.assertEquals(r[3], 2245)
  lu.assertStrMatches(r[2], "account mmeyer: [^%d].*")
  lu.assertEquals(r[4], { '~ mmeyer fullname: "M" -> "Maria"' })
  lu.assertEquals(assert(kx.user("DC1", "mmeyer")).fullname, "Maria")
end

-- Everything a read can check is checked before the first change: each case fails with
-- its object named, the system's text and code, no change made, and the state as it was.
function TestEnsureNetwork:test_what_a_read_foresees_fails_before_any_change()
  local home = T.path("ensure-share")
  assert(kx.mkdir(home, { parents = true }))
  assert(N.quiet(kx.shareadd, nil, { name = "homes", path = home }))
  assert(N.quiet(kx.connect, { drive = "T:", remote = "\\\\SRV1\\public" }))
  local missing = T.path("ensure-share-missing")
  local cases = {
    { "a group that does not exist", kx.ensureuser,
      A(nil, { name = "mmeyer", password = "S3cret!x", groups = { "Users", "NoSuchGroup" } }),
      "group NoSuchGroup: ", 1376 },
    { "a global group that does not exist", kx.ensureuser,
      A("DC1", { name = "mmeyer", password = "S3cret!x", groups = "NoSuchGroup", groups_scope = "global" }),
      "group NoSuchGroup: ", 2220 },
    { "a member that does not exist", kx.ensuregroup, A(nil, { name = "Sales", members = { "nosuchuser" } }),
      "account nosuchuser: ", 1387 },
    { "a share's folder that does not exist", kx.ensureshare, A({ name = "docs", path = missing }), "share docs: ", 2116 },
    { "a share moved to a folder that does not exist", kx.ensureshare, A({ name = "homes", path = missing }),
      "share homes: ", 2116 },
    { "a drive to a share the server lacks", kx.ensuredrive, A({ drive = "U:", remote = "\\\\SRV1\\nothing" }),
      "connection \\\\SRV1\\nothing: ", 67 },
    { "a drive replaced by a share the server lacks", kx.ensuredrive,
      A({ drive = "T:", remote = "\\\\SRV1\\nothing" }), "connection \\\\SRV1\\nothing: ", 67 },
    { "a drive to a server that does not answer", kx.ensuredrive, A({ drive = "U:", remote = "\\\\OFFLINE\\x" }),
      "connection \\\\OFFLINE\\x: ", 53 },
  }
  for _, c in ipairs(cases) do
    for _, whatif in ipairs({ true, false }) do
      local before = net_snapshot()
      local lines, r = call(whatif, c[2], unpack(c[3], 1, c[3].n))
      local label = c[1] .. (whatif and " (what if)" or "")
      lu.assertEquals({ r[1], r[3], r[4] }, { nil, c[5], {} }, label)
      lu.assertEquals(r[2]:sub(1, #c[4]), c[4], label)
      local text = r[2]:sub(#c[4] + 1)
      lu.assertNotEquals(text, "", label)
      lu.assertNil(text:match("^%d+$"), label .. ": the system's text, not a code")
      lu.assertEquals(#lines, 0, label .. ": nothing announced")
      lu.assertEquals(net_snapshot(), before, label .. ": nothing changed")
    end
  end
  lu.assertNil(sim.user(nil, "mmeyer"))
  lu.assertEquals(assert(kx.share(nil, "homes")).path, home)
  N.quiet(kx.sharedel, nil, "homes")
  kx.rmtree(home)
end

function TestEnsureNetwork:test_a_local_drive_letter_fails_85_and_names_it()
  local ok, message, code, changes = N.quiet(kx.ensuredrive, { drive = "c:", remote = "\\\\SRV1\\public" })
  lu.assertEquals({ ok, code, changes }, { nil, 85, {} })
  lu.assertStrMatches(message, "C: %a.*")
  lu.assertEquals(sim.connections(), {})
end

-- What the system holds is compared as the system compares it, and the lines spell it as
-- the system does.
function TestEnsureNetwork:test_names_are_compared_and_spelt_as_the_system_does()
  local home = T.path("ensure-share")
  assert(kx.mkdir(home, { parents = true }))
  assert(N.quiet(kx.useradd, nil, { name = "mmeyer", password = "Pw-mmeyer-1" }))
  assert(N.quiet(kx.groupadd, nil, "Sales", { comment = "a" }))
  check_case({ "a drive on the same remote with a trailing separator", kx.ensuredrive,
               A({ drive = "T:", remote = "\\\\SRV1\\public" }), { "+ T: \\\\SRV1\\public" }, net_snapshot })
  local calls = sim.calls("WNetAddConnection2W")
  lu.assertEquals({ N.quiet(kx.ensuredrive, { drive = "t:", remote = "\\\\srv1\\PUBLIC\\" }) }, { false, {} })
  lu.assertEquals(sim.calls("WNetAddConnection2W"), calls)
  local cases = {
    { "unlimited users", kx.ensureshare, A("SRV1", { name = "team", path = "D:\\team", maxuses = false }),
      { "+ share team D:\\team" }, net_snapshot },
    { "a limit, then unlimited again", kx.ensureshare, A("SRV1", { name = "team", path = "D:\\team", maxuses = 5 }),
      { "~ share team maxuses: nil -> 5" }, net_snapshot },
    { "unlimited again", kx.ensureshare, A("SRV1", { name = "team", path = "D:\\team", maxuses = false }),
      { "~ share team maxuses: 5 -> false" }, net_snapshot },
    { "the path with a trailing separator and another case", kx.ensureshare,
      A("SRV1", { name = "TEAM", path = "d:\\TEAM\\" }), {}, net_snapshot },
    { "an account named in another case", kx.ensureuser, A(nil, { name = "MMeyer", fullname = "J. Doe" }),
      { '~ mmeyer fullname: "" -> "J. Doe"' }, net_snapshot },
    { "a group named in another case", kx.ensuregroup, A(nil, { name = "SALES", members = { "MMEYER" } }),
      { "+ mmeyer in Sales" }, net_snapshot },
    { "a connection without a letter", kx.ensuredrive, A({ remote = "\\\\SRV1\\team" }),
      { "+ connection \\\\SRV1\\team" }, net_snapshot },
    { "a connection without a letter, gone", kx.ensuredrive, A({ remote = "\\\\srv1\\team\\", state = "absent" }),
      { "- connection \\\\SRV1\\team" }, net_snapshot },
    { "a group gone", kx.ensuregroup, A(nil, { name = "SALES", state = "absent" }), { "- group Sales" }, net_snapshot },
    { "an account gone", kx.ensureuser, A(nil, { name = "MMeyer", state = "absent" }), { "- account mmeyer" }, net_snapshot },
  }
  for _, c in ipairs(cases) do check_case(c) end
  -- A share's path on this machine, as the system compares it.
  assert(N.quiet(kx.shareadd, nil, { name = "homes", path = home }))
  lu.assertEquals({ N.quiet(kx.ensureshare, { name = "homes", path = home:lower() .. "\\" }) }, { false, {} })
  N.quiet(kx.sharedel, nil, "homes")
  kx.rmtree(home)
end

function TestEnsureNetwork:test_a_group_comment_outside_the_ansi_code_page()
  assert(N.quiet(kx.groupadd, nil, "Sales", { comment = "a" }))
  local comment = "V\195\162nz\196\131ri \200\153"  -- Vânzări ș
  check_case({ "comment in UTF-8", kx.ensuregroup, A(nil, { name = "Sales", comment = comment }),
               { '~ group Sales comment: "a" -> "' .. comment .. '"' }, net_snapshot })
  local found
  for _, g in ipairs(assert(kx.groups(nil, "local"))) do
    if g.name == "Sales" then found = g.comment end
  end
  lu.assertEquals(found, comment)
end

function TestEnsureNetwork:test_no_password_in_the_changes()
  local _, changes = N.quiet(kx.ensureuser, nil, { name = "mmeyer", password = "S3cret!x" })
  local _, again = N.quiet(kx.ensureuser, nil, { name = "mmeyer", password = "N3w-one!", update_password = "always" })
  for _, line in ipairs({ changes[1], again[1] }) do lu.assertNotStrContains(line, "S3cret") end
  lu.assertEquals(again, { "~ mmeyer password" })
end

------------------------------------------------------------------------------------------
-- Directories in the sandbox, their DACLs in the simulated store with the example domain's
-- accounts

local raw = require "netsim"
local domain = dofile(T.source .. "\\rehearsal\\domain.lua")

local function dir_snapshot(path)
  return function()
    local st = kx.stat(path)
    if not st then return false end
    local entries = {}
    for i, e in ipairs(assert(kx.acl(path))) do entries[i] = { e.domain, e.name, e.mask, e.type } end
    return { st.kind, st.attributes, entries }
  end
end

TestEnsureDirectory = {}

function TestEnsureDirectory:setUp()
  local ok, why = raw.query("load\n" .. domain.load_text(domain.read(T.source .. "\\rehearsal\\example-domain.lua")))
  assert(ok, why)
end

function TestEnsureDirectory:tearDown()
  kx.rmtree(T.path("ensure-dirs"))
  sim.reset()
end

function TestEnsureDirectory:test_each_spec_changes_once_and_then_nothing()
  local top = T.path("ensure-dirs")
  local home = top .. "\\home\\asmith"
  local cases = {
    { "directory with its parents", kx.ensuredir, A(home), { "+ directory " .. home }, dir_snapshot(home) },
    { "hidden", kx.ensuredir, A(home, { attributes = { hidden = true } }), { "~ " .. home .. " hidden: false -> true" },
      dir_snapshot(home) },
    { "acl", kx.ensuredir, A(home, { acl = { grant = { ["KARVO\\asmith"] = "C" } } }), { "~ " .. home .. " acl" },
      dir_snapshot(home),
      check = function(label)
        local found
        for _, e in ipairs(assert(kx.acl(home))) do found = found or (e.domain == "KARVO" and e.name == "asmith") end
        lu.assertTrue(found, label)
      end },
    { "absent", kx.ensuredir, A(top, { state = "absent" }), { "- directory " .. top }, dir_snapshot(top) },
    { "absent stays absent", kx.ensuredir, A(top, { state = "absent" }), {}, dir_snapshot(top) },
  }
  for _, c in ipairs(cases) do check_case(c) end
end

function TestEnsureDirectory:test_an_account_that_does_not_map_fails_before_the_directory_is_made()
  local home = T.path("ensure-dirs") .. "\\home\\nobody"
  for _, whatif in ipairs({ true, false }) do
    local lines, r = call(whatif, kx.ensuredir, home, { acl = { replace = true, grant = { ["KARVO\\nosuchone"] = "F" } } })
    lu.assertEquals({ r[1], r[3], r[4] }, { nil, 1332, {} })
    lu.assertNotEquals(r[2], "")
    lu.assertNil(r[2]:match(": 1332$"))
    lu.assertEquals(#lines, 0)
    lu.assertNil(kx.stat(T.path("ensure-dirs")), "nothing made")
  end
end

function TestEnsureDirectory:test_an_existing_directory_keeps_its_attributes_when_its_acl_cannot_be_made()
  local home = T.path("ensure-dirs") .. "\\home"
  assert(kx.mkdir(home, { parents = true }))
  local before = dir_snapshot(home)()
  local ok, _, code, changes = N.quiet(kx.ensuredir, home, { attributes = { hidden = true },
                                                            acl = { grant = { ["KARVO\\nosuchone"] = "F" } } })
  lu.assertEquals({ ok, code, changes }, { nil, 1332, {} })
  lu.assertEquals(dir_snapshot(home)(), before)
end

function TestEnsureDirectory:test_a_file_in_the_way_fails_with_the_systems_text()
  local top = T.path("ensure-dirs")
  assert(kx.mkdir(top))
  local file = top .. "\\jdoe"
  local f = assert(io.open(file, "w"))
  f:close()
  local ok, message, code, changes = kx.ensuredir(file)
  lu.assertEquals({ ok, code, changes }, { nil, 267, {} })
  lu.assertEquals(message, file .. ": " .. select(2, kx.rmdir(file)))
  lu.assertNotEquals(message, file .. ": 267")
end

-- The entries of a DACL as sorted text, for comparing two reads.
local function entries_of(path)
  local t = {}
  for _, e in ipairs(assert(kx.acl(path))) do t[#t + 1] = tostring(e.domain) .. "\\" .. e.name .. " " .. e.type .. " " .. e.mask end
  table.sort(t)
  return t
end

local function write_file(path, text, mode)
  local f = assert(io.open(path, mode or "w"))
  f:write(text)
  f:close()
end

function TestEnsureDirectory:test_a_written_dacl_stays_until_the_file_goes()
  local home = T.path("ensure-dirs") .. "\\jdoe"
  local acl = { replace = true, grant = { ["KARVO\\asmith"] = "F", Administrators = "F", SYSTEM = "F" } }
  assert(kx.ensuredir(home, { acl = acl }))
  local written = entries_of(home)
  -- Something written into the directory, and its times: the DACL as written.
  write_file(home .. "\\readme.txt", "read me\n")
  lu.assertEquals(entries_of(home), written)
  assert(kx.settimes(home, { written = 1000000000, created = 1000000000 }))
  lu.assertEquals(entries_of(home), written)
  lu.assertEquals({ kx.ensuredir(home, { acl = acl }) }, { false, {} })
  -- A file's grant after an append and new times.
  local wine_made = entries_of(home .. "\\readme.txt")  -- a new file's DACL as Wine makes it
  local notes = home .. "\\notes.txt"
  write_file(notes, "one\n")
  assert(kx.editacl(notes, { grant = { ["KARVO\\asmith"] = "R" } }))
  local granted = entries_of(notes)
  lu.assertNotEquals(granted, wine_made)
  write_file(notes, "two\n", "a")
  lu.assertEquals(entries_of(notes), granted)
  assert(kx.settimes(notes, { written = 1000000000, accessed = 1000000000 }))
  lu.assertEquals(entries_of(notes), granted)
  -- Deleted and made again (the new file may get the freed index): Wine's DACL, not the old one.
  for _ = 1, 3 do
    assert(kx.remove(notes))
    write_file(notes, "new\n")
    lu.assertEquals(entries_of(notes), wine_made)
    assert(kx.editacl(notes, { grant = { ["KARVO\\asmith"] = "R" } }))
    lu.assertEquals(entries_of(notes), granted)
  end
end

function TestEnsureDirectory:test_a_dacl_lacking_one_entry_gets_that_entry()
  local path = T.path("ensure-dirs") .. "\\shared"
  assert(kx.mkdir(path, { parents = true }))
  assert(kx.editacl(path, { grant = { ["KARVO\\asmith"] = "R" } }))
  check_case({ "one entry missing", kx.ensuredir,
               A(path, { acl = { grant = { ["KARVO\\asmith"] = "R", ["KARVO\\Support"] = "C" } } }),
               { "~ " .. path .. " acl" }, dir_snapshot(path) })
end

-- Protection and owner are compared too: each spec changes once, then holds; what-if
-- answers the same and writes nothing; an owner the caller may not give fails in what-if
-- as for real, with nothing made.
function TestEnsureDirectory:test_protection_and_owner_change_once_and_then_hold()
  local home = T.path("ensure-dirs") .. "\\home\\asmith"
  assert(kx.mkdir(home, { parents = true }))
  local function snapshot()
    local a = assert(kx.acl(home))
    return { a.protected, a.owner, dir_snapshot(home)() }
  end
  local owner = assert(kx.acl(home)).owner
  local only = { replace = true, grant = { Administrators = "F", SYSTEM = "F", ["KARVO\\asmith"] = "C" } }
  local function spec(extra)
    local t = {}
    for k, v in pairs(only) do t[k] = v end
    for k, v in pairs(extra) do t[k] = v end
    return { acl = t }
  end
  local cases = {
    { "the entries", kx.ensuredir, A(home, spec({})), { "~ " .. home .. " acl" }, snapshot },
    { "protected", kx.ensuredir, A(home, spec({ protected = true })), { "~ " .. home .. " acl" }, snapshot,
      check = function(label) lu.assertTrue(assert(kx.acl(home)).protected, label) end },
    { "protected, keeping inherited entries: already so", kx.ensuredir,
      A(home, spec({ protected = true, keep_inherited = true })), {}, snapshot },
    { "owner", kx.ensuredir, A(home, spec({ protected = true, owner = "Administrators" })), { "~ " .. home .. " acl" },
      snapshot,
      check = function(label) lu.assertEquals(assert(kx.acl(home)).owner, "BUILTIN\\Administrators", label) end },
    { "the owner as it is named otherwise", kx.ensuredir,
      A(home, spec({ protected = true, owner = "BUILTIN\\administrators" })), {}, snapshot },
    { "inheriting again", kx.ensuredir, A(home, spec({ protected = false })), { "~ " .. home .. " acl" }, snapshot,
      check = function(label) lu.assertFalse(assert(kx.acl(home)).protected, label) end },
    { "the first owner back", kx.ensuredir, A(home, spec({ protected = false, owner = owner })),
      { "~ " .. home .. " acl" }, snapshot },
  }
  for _, c in ipairs(cases) do check_case(c) end
  local before = snapshot()
  for _, whatif in ipairs({ true, false }) do
    local lines, r = call(whatif, kx.ensuredir, home, spec({ owner = "KARVO\\asmith" }))
    lu.assertEquals({ r[1], r[3], r[4] }, { nil, 1307, {} }, tostring(whatif))
    lu.assertEquals(#lines, 0)
    lu.assertEquals(snapshot(), before)
  end
end
