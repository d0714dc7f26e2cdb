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
  local r = { N.quiet(kx.ensureuser, nil, { name = "mmeyer", password = "S3cret!x", groups = { "Users", "Nobody" } }) }
  lu.assertNil(r[1])
  lu.assertEquals(r[3], 1376)
  lu.assertEquals(r[4], { "+ account mmeyer", "+ mmeyer in Users" })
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

function TestEnsureDirectory:test_a_dacl_lacking_one_entry_gets_that_entry()
  local path = T.path("ensure-dirs") .. "\\shared"
  assert(kx.mkdir(path, { parents = true }))
  assert(kx.editacl(path, { grant = { ["KARVO\\asmith"] = "R" } }))
  check_case({ "one entry missing", kx.ensuredir,
               A(path, { acl = { grant = { ["KARVO\\asmith"] = "R", ["KARVO\\Support"] = "C" } } }),
               { "~ " .. path .. " acl" }, dir_snapshot(path) })
end
