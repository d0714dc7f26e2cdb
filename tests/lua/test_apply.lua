-- karvo.apply, the desired-state runner: a document applied in order on the simulated
-- network, its what-if run against the real one, failures, passwords, JSON and the
-- command line.
local kx = require "karvo.ext"
local apply = require "karvo.apply"
local N = dofile(T.source .. "\\tests\\net\\nettest.lua")
local sim = N.sim
local raw = require "netsim"
local domain = dofile(T.source .. "\\rehearsal\\domain.lua")

local top = T.path("apply")
local regbase = [[Software\karvo-test-apply]]
local secret = "Pw-S3cret-apply"

local function drop_registry()
  kx.whatif(false)
  for _, v in ipairs(kx.regvalues("HKCU", regbase) or {}) do kx.regdelete("HKCU", regbase, v.name) end
  kx.regdeletekey("HKCU", regbase)
end

-- The provisioning document of the tests: a group, an account joining it, the account's
-- home with an ACL naming it, a share on that home, a drive, a registry value and a
-- process variable.
local function document()
  local home = top .. "\\home\\jmueller"
  return {
    { kind = "group", name = "Sales", comment = "sales team" },
    { kind = "user", name = "jmueller", fullname = "Jürgen Müller", password = secret, groups = { "Users", "Sales" } },
    { kind = "dir", path = home, acl = { grant = { jmueller = "F", Administrators = "F" } } },
    { kind = "share", name = "jhome", path = home, remark = "home of Jürgen" },
    { kind = "drive", drive = "T:", remote = "\\\\SRV1\\sales" },
    { kind = "reg", root = "HKCU", key = regbase, name = "Level", value = 3, type = "REG_DWORD" },
    { kind = "env", name = "KARVO_APPLY_TEST", value = "on" },
  }, home
end

-- The state the document touches, for the before/after comparisons.
local function snapshot()
  local home = top .. "\\home\\jmueller"
  local acl = {}
  for i, e in ipairs(kx.acl(home) or {}) do acl[i] = { e.domain, e.name, e.mask, e.type } end
  local conns = {}
  for _, c in ipairs(sim.connections()) do conns[#conns + 1] = { c.localname, c.remote } end
  return {
    user = sim.user(nil, "jmueller") or false,
    sales = kx.members(nil, "Sales") or false,
    users = kx.members(nil, "Users") or false,
    home = kx.stat(home) and true or false,
    acl = acl,
    share = kx.share(nil, "jhome") or false,
    conns = conns,
    reg = { kx.regget("HKCU", regbase, "Level") },
    env = (kx.getenv("KARVO_APPLY_TEST")) or false,
  }
end

local function quiet_run(doc, opts)
  local lines = {}
  opts = opts or {}
  opts.output = function(l) lines[#lines + 1] = l end
  local printed, packed = T.capture(apply.run, doc, opts)
  lu.assertEquals(T.texts(printed), {}, "the run prints nothing through karvo.print")
  return packed[1], lines, packed[2]
end

local function all_changes(result)
  local t = {}
  for _, r in ipairs(result.resources) do
    for _, l in ipairs(r.changes) do t[#t + 1] = l end
  end
  return t
end

TestApply = {}

function TestApply:setUp()
  sim.reset()
  local ok, why = raw.query("load\n" .. domain.load_text(domain.read(T.source .. "\\rehearsal\\example-domain.lua")))
  assert(ok, why)
  drop_registry()
  kx.unsetenv("KARVO_APPLY_TEST")
  kx.unsetenv("KARVO_APPLY_TEST", "user", { broadcast = false })
  assert(kx.mkdir(top, { parents = true }))
end

function TestApply:tearDown()
  kx.whatif(false)
  kx.disconnect("T:")
  kx.rmtree(top)
  drop_registry()
  kx.unsetenv("KARVO_APPLY_TEST")
  kx.unsetenv("KARVO_APPLY_TEST", "user", { broadcast = false })
  N.assert_buffers_freed()
  sim.reset()
end

-- The what-if run predicts the real run line for line, also where a resource needs what an
-- earlier one would make (the group the account joins, the account the ACL names, the
-- folder the share needs), and changes nothing; the real run makes it; a second run
-- changes nothing.
function TestApply:test_whatif_predicts_the_real_run_and_a_second_run_changes_nothing()
  local doc, home = document()
  local before = snapshot()
  local predicted, wlines = quiet_run(doc, { whatif = true })
  lu.assertEquals(snapshot(), before, "what-if changes nothing")
  local expected = {
    "+ group Sales",
    "+ account jmueller", "+ jmueller in Users", "+ jmueller in Sales",
    "+ directory " .. home, "~ " .. home .. " acl",
    "+ share jhome " .. home,
    "+ T: \\\\SRV1\\sales",
    "+ HKCU\\" .. regbase .. "\\Level = 3 (REG_DWORD)",
    "+ env process KARVO_APPLY_TEST = \"on\"",
  }
  lu.assertEquals(all_changes(predicted), expected)
  lu.assertEquals({ predicted.changed, predicted.unchanged, predicted.failed }, { 7, 0, 0 })
  lu.assertTrue(predicted.whatif)

  local real, lines = quiet_run(doc)
  lu.assertEquals(all_changes(real), expected)
  lu.assertEquals(wlines, lines, "what-if prints the lines the real run prints")
  lu.assertEquals(lines[#lines], "7 resources: 7 changed, 0 unchanged, 0 failed")
  lu.assertTrue(sim.password_is(nil, "jmueller", secret))
  lu.assertEquals(assert(kx.user(nil, "jmueller")).fullname, "Jürgen Müller")
  lu.assertEquals(assert(kx.share(nil, "jhome")).path, home)
  lu.assertEquals(kx.regget("HKCU", regbase, "Level"), 3)
  lu.assertEquals((kx.getenv("KARVO_APPLY_TEST")), "on")
  local granted
  for _, e in ipairs(assert(kx.acl(home))) do granted = granted or e.name == "jmueller" end
  lu.assertTrue(granted, "the ACL names the new account")
  for i, r in ipairs(real.resources) do
    lu.assertEquals(r.kind, doc[i].kind)
    lu.assertTrue(r.changed, r.kind)
  end
  lu.assertEquals(real.resources[3].name, home)
  lu.assertEquals(real.resources[5].name, "T:")
  lu.assertEquals(real.resources[6].name, "HKCU\\" .. regbase .. "\\Level")

  local after = snapshot()
  local again, lines2 = quiet_run(doc)
  lu.assertEquals(all_changes(again), {})
  lu.assertEquals(lines2, { "7 resources: 0 changed, 7 unchanged, 0 failed" })
  lu.assertEquals(snapshot(), after)
  local rehearsed = quiet_run(doc, { whatif = true })
  lu.assertEquals(all_changes(rehearsed), {}, "what-if of the made state: nothing to do")
end

-- A failed resource is reported with its message and code, the rest still run; with
-- stop_on_failure (the document's or the caller's) the rest are skipped.
function TestApply:test_a_failure_is_reported_and_the_rest_still_run_unless_told_to_stop()
  local doc = {
    { kind = "user", name = "anna", password = "Pw-anna-1", groups = { "NoSuchGroup" } },
    { kind = "env", name = "KARVO_APPLY_TEST", value = "after" },
  }
  local r, lines = quiet_run(doc)
  lu.assertEquals({ r.changed, r.unchanged, r.failed, r.skipped }, { 1, 0, 1, 0 })
  lu.assertEquals(r.resources[1].code, 1376)
  lu.assertStrContains(r.resources[1].message, "group NoSuchGroup: ")
  lu.assertTrue(r.resources[1].failed)
  lu.assertEquals(lines[1], "! " .. r.resources[1].message .. " (1376)")
  lu.assertEquals(lines[2], "+ env process KARVO_APPLY_TEST = \"after\"")
  lu.assertEquals(lines[3], "2 resources: 1 changed, 0 unchanged, 1 failed")
  lu.assertNil(sim.user(nil, "anna"), "nothing half made")

  kx.unsetenv("KARVO_APPLY_TEST")
  kx.unsetenv("KARVO_APPLY_TEST", "user", { broadcast = false })
  for _, how in ipairs({ "document", "caller", "object" }) do
    local d, opts = { doc[1], doc[2] }, {}
    if how == "document" then d.stop_on_failure = true end
    if how == "caller" then opts.stop_on_failure = true end
    if how == "object" then d = { stop_on_failure = true, resources = { doc[1], doc[2] } } end
    local s, slines = quiet_run(d, opts)
    lu.assertEquals({ s.changed, s.failed, s.skipped }, { 0, 1, 1 }, how)
    lu.assertTrue(s.resources[2].skipped, how)
    lu.assertEquals(slines[#slines], "2 resources: 0 changed, 0 unchanged, 1 failed, 1 skipped", how)
    lu.assertNil((kx.getenv("KARVO_APPLY_TEST")), how .. ": the resource after the failure did not run")
  end
end

-- A document that is no array of known resources is refused before anything runs, with
-- the place of the fault.
function TestApply:test_a_malformed_document_is_refused_with_its_place_before_anything_runs()
  local cases = {
    { "not a table", 5, "document: an array of resources expected" },
    { "unknown kind", { { kind = "env", name = "KARVO_APPLY_TEST", value = "x" }, { kind = "printer" } },
      "document: resource 2: unknown kind 'printer'" },
    { "unknown field", { { kind = "env", name = "KARVO_APPLY_TEST", value = "x" }, { kind = "user", name = "a", pasword = "x" } },
      "document: resource 2 (user): unknown field 'pasword'" },
    { "stop_on_failure", { stop_on_failure = "yes" }, "document: stop_on_failure must be a boolean" },
  }
  for _, c in ipairs(cases) do
    local r, message = apply.run(c[2])
    lu.assertNil(r, c[1])
    lu.assertStrContains(message, c[3], false)
  end
  lu.assertNil((kx.getenv("KARVO_APPLY_TEST")), "nothing ran")
  -- A misuse only the ensure function sees (a value of the wrong type) fails that resource.
  local r = quiet_run({ { kind = "group", name = "Sales", scope = "world" } })
  lu.assertEquals(r.failed, 1)
  lu.assertStrContains(r.resources[1].message, "bad argument #2 to 'ensuregroup'")
end

-- The document's passwords appear nowhere: not in the lines, the JSON, the transcript, or
-- a failure's message.
function TestApply:test_passwords_never_appear_in_output_json_or_transcript()
  local transcript = T.path("apply-transcript.txt")
  -- A password the controller refuses (too short) fails at its step; the drive's password
  -- is the caller's.
  local weak = "ab7"
  local doc = {
    { kind = "user", server = "DC1", name = "mmeyer", fullname = "M", password = secret },
    { kind = "user", server = "DC1", name = "mmeyer", fullname = "Maria", password = weak, update_password = "always" },
    { kind = "drive", drive = "T:", remote = "\\\\SRV1\\sales", user = "KARVO\\asmith", password = secret .. "2" },
    { kind = "user", name = secret, password = secret },
  }
  for _, whatif in ipairs({ true, false }) do
    local r, lines = quiet_run(doc, { whatif = whatif, transcript = transcript })
    local text = table.concat(lines, "\n") .. apply.encode(r) .. assert(T.read_file(transcript))
    lu.assertNotStrContains(text, secret)
    lu.assertNotStrContains(text, weak)
    lu.assertStrContains(text, "***")
    lu.assertStrContains(assert(T.read_file(transcript)), "== user mmeyer")
  end
  lu.assertTrue(sim.password_is("DC1", "mmeyer", secret))
end

-- JSON: UTF-8 in and out; a lone surrogate (WTF-8) is written as a \udXXX escape and read
-- back as the same bytes.
function TestApply:test_json_keeps_utf8_and_writes_a_lone_surrogate_as_an_escape()
  local lone = "x\237\160\128y"  -- U+D800 alone between x and y
  local text = apply.encode({ changed = 0, resources = { { kind = "env", name = lone, changes = {} } } })
  lu.assertStrContains(text, '"name":"x\\ud800y"')
  lu.assertNil(text:find("\237", 1, true))
  lu.assertStrContains(text, '"changes":[]')
  lu.assertEquals(apply.decode(text).resources[1].name, lone)
  lu.assertStrContains(apply.encode({ name = "Jürgen" }), '"Jürgen"')
  -- A real name: a registry value whose name holds the lone unit.
  local doc = { { kind = "reg", root = "HKCU", key = regbase, name = lone, value = "v", type = "REG_SZ" } }
  local r = quiet_run(doc)
  lu.assertEquals(r.changed, 1)
  local json = apply.encode(r)
  lu.assertStrContains(json, "\\ud800")
  lu.assertEquals(apply.decode(json).resources[1].changes[1], r.resources[1].changes[1])
  lu.assertEquals(kx.regget("HKCU", regbase, lone), "v")
end

-- The command line, as a separate lua.exe: text, --json, --whatif, --transcript and the
-- exit status (0, 1, 2 with the place of the error).
local function cli(args)
  local out = T.path("apply-out.txt")
  local bat = T.path("apply-cli.bat")
  T.write_file(bat, table.concat({
    "@echo off",
    "set LUA_PATH=" .. os.getenv("KARVO_LUA_PATH") .. ";;",
    "set LUA_CPATH=" .. T.bin .. "\\?.dll;;",
    '"' .. T.bin .. '\\lua.exe" "' .. T.source .. '\\src\\apply\\karvo-apply.lua" ' .. args .. ' > "' .. out .. '" 2>&1',
    "exit /b %errorlevel%", "" }, "\r\n"))
  local status = os.execute('"' .. bat .. '"')
  return status, ((T.read_file(out) or ""):gsub("\r\n", "\n"))
end

function TestApply:test_the_command_line_prints_lines_json_and_answers_its_status()
  local doc = T.path("doc.json")
  T.write_file(doc, [[
[ {"kind": "env", "name": "KARVO_APPLY_TEST", "value": "Jürgen", "scope": "user", "broadcast": false},
  {"kind": "group", "name": "Sales", "members": ["nobody-here"]} ]
]])
  local status, text = cli('"' .. doc .. '" --whatif')
  lu.assertEquals(status, 1, text)
  lu.assertStrContains(text, '+ env user KARVO_APPLY_TEST = "Jürgen"\n')
  lu.assertStrContains(text, "! account nobody-here: ")
  lu.assertStrContains(text, "2 resources: 1 changed, 0 unchanged, 1 failed\n")
  lu.assertNil((kx.getenv("KARVO_APPLY_TEST", "user")), "what-if changed nothing")

  local transcript = T.path("cli-transcript.txt")
  status, text = cli('"' .. doc .. '" --json --transcript "' .. transcript .. '"')
  lu.assertEquals(status, 1, text)
  local r = assert(apply.decode(text), text)
  lu.assertEquals({ r.changed, r.failed, #r.resources }, { 1, 1, 2 })
  lu.assertEquals(r.resources[1], { kind = "env", name = "KARVO_APPLY_TEST", changed = true,
                                    changes = { '+ env user KARVO_APPLY_TEST = "Jürgen"' } })
  lu.assertEquals(r.resources[2].code, 1387)
  lu.assertFalse(r.resources[2].changed)
  lu.assertStrContains(assert(T.read_file(transcript)), "2 resources: 1 changed, 0 unchanged, 1 failed")
  lu.assertEquals((kx.getenv("KARVO_APPLY_TEST", "user")), "Jürgen")
  kx.unsetenv("KARVO_APPLY_TEST", "user", { broadcast = false })

  local ok_doc = T.path("doc.lua")
  T.write_file(ok_doc, 'return { { kind = "reg", root = "HKCU", key = [[' .. regbase .. ']], name = "x", value = "1", type = "REG_SZ" } }')
  status, text = cli('"' .. ok_doc .. '"')
  lu.assertEquals(status, 0, text)
  lu.assertEquals(text, "+ HKCU\\" .. regbase .. '\\x = "1" (REG_SZ)\n1 resources: 1 changed, 0 unchanged, 0 failed\n')

  -- Documents that cannot be read: exit 2, the place named.
  local cases = {
    { "broken.json", '[ {"kind": "env",\n  "name": } ]', "broken.json:2:11: " },
    { "broken.lua", "return { {kind = 'env' }\n", "broken.lua:2: " },
    { "raises.lua", "error('no such thing')", "raises.lua:1: no such thing" },
    { "kind.json", '[{"kind": "env", "name": "A", "value": "1"}, {"kind": "nope"}]', "resource 2: unknown kind 'nope'" },
  }
  for _, c in ipairs(cases) do
    local p = T.path(c[1])
    T.write_file(p, c[2])
    status, text = cli('"' .. p .. '"')
    lu.assertEquals(status, 2, c[1] .. ": " .. text)
    lu.assertStrContains(text, c[3], false)
  end
  status, text = cli('"' .. T.path("missing.json") .. '"')
  lu.assertEquals(status, 2, text)
  status, text = cli("")
  lu.assertEquals(status, 2, text)
  lu.assertStrContains(text, "usage: ")
end
