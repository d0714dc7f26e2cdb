-- kx.username, kx.computername, kx.token, kx.ismember and kx.password against Wine's own
-- token and the system's generator.
local kx = require "karvo.ext"

TestWhoNames = {}

function TestWhoNames:test_names_agree_with_the_classic_ones_and_print_nothing()
  local lines, r = T.capture(function() return kx.username(), kx.computername() end)
  lu.assertEquals(#lines, 0)
  lu.assertEquals(r[1], kx.fromansi(karvo.username()))
  lu.assertEquals(r[2], kx.fromansi(karvo.computername()))
  lu.assertEquals(r[2], os.getenv("COMPUTERNAME"))
end

TestWhoToken = {}

-- The groups Wine gives every token: SID -> name, kind.
local wine_groups = {
  ["S-1-1-0"] = { "Everyone", "wellknown" },
  ["S-1-2-0"] = { "LOCAL", "wellknown" },
  ["S-1-5-4"] = { "INTERACTIVE", "wellknown" },
  ["S-1-5-11"] = { "Authenticated Users", "wellknown" },
  ["S-1-5-32-544"] = { "Administrators", "alias" },
  ["S-1-5-32-545"] = { "Users", "alias" },
}

function TestWhoToken:test_the_account_and_its_groups()
  local t = T.silently(kx.token)
  lu.assertEquals(t.name, kx.username())
  lu.assertEquals(t.kind, "user")
  lu.assertStrMatches(t.sid, "S%-1%-5%-21%-[%d%-]+")
  lu.assertNil(t.enabled)
  lu.assertEquals(#t.groups, 8)
  local seen, logon = {}, 0
  for _, g in ipairs(t.groups) do
    lu.assertStrMatches(g.sid, "S%-1%-[%d%-]+")
    lu.assertEquals(g.enabled, true, g.sid)
    local known = wine_groups[g.sid]
    if known then
      lu.assertEquals(g.name, known[1])
      lu.assertEquals(g.kind, known[2])
      seen[g.sid] = true
    elseif g.kind == "logon" then
      -- the logon SID: one the system cannot name
      lu.assertStrMatches(g.sid, "S%-1%-5%-5%-%d+%-%d+")
      lu.assertNil(g.name)
      lu.assertNil(g.domain)
      logon = logon + 1
    else
      -- the machine's "None" group, of the account's own domain
      lu.assertEquals(g.sid, t.sid:gsub("%-%d+$", "-513"))
      lu.assertEquals(g.domain, t.domain)
      lu.assertEquals(g.kind, "group")
    end
  end
  lu.assertEquals(logon, 1)
  for sid in pairs(wine_groups) do lu.assertTrue(seen[sid], sid) end
end

TestWhoIsmember = {}

function TestWhoIsmember:test_every_group_of_the_token_is_a_membership_by_sid_and_by_name()
  local t = kx.token()
  for _, g in ipairs(t.groups) do
    lu.assertEquals(kx.ismember(g.sid), true, g.sid)
    if g.name then
      lu.assertEquals(kx.ismember(g.name), true, g.name)
      lu.assertEquals(kx.ismember(g.name:upper()), true, g.name)
      if g.domain ~= "" then lu.assertEquals(kx.ismember(g.domain .. "\\" .. g.name:lower()), true, g.name) end
    end
  end
end

function TestWhoIsmember:test_groups_the_token_lacks()
  local cases = {
    { "Guests", false }, { "S-1-5-32-546", false }, { "s-1-5-32-546", false }, { "BUILTIN\\Guests", false },
    { "S-1-5-18", false }, { "S-1-5-32-544", true }, { "builtin\\administrators", true },
  }
  for _, c in ipairs(cases) do
    local lines, r = T.capture(kx.ismember, c[1])
    lu.assertEquals(#lines, 0)
    lu.assertEquals(r[1], c[2], c[1])
  end
end

function TestWhoIsmember:test_a_name_the_system_does_not_know_is_a_failure()
  for _, name in ipairs({ "no such group here", "KARVOX\\nobody", "S-1-x" }) do
    local r = { kx.ismember(name) }
    lu.assertNil(r[1], name)
    lu.assertEquals(r[3], 1332, name)   -- ERROR_NONE_MAPPED
    lu.assertStrContains(r[2], name .. ": ")
  end
end

function TestWhoIsmember:test_misuse_raises()
  for _, c in ipairs({ { nil, "string expected" }, { {}, "string expected" }, { "", "group name or SID expected" },
                       { "Users\0x", "zero byte" }, { "\255", "invalid UTF-8" } }) do
    lu.assertErrorMsgContains(c[2], kx.ismember, c[1])
  end
end

TestWhoPassword = {}

local alphabets = {
  upper = "ABCDEFGHJKLMNPQRSTUVWXYZ", lower = "abcdefghijkmnpqrstuvwxyz", digit = "23456789", symbol = "!#$*+-=?@_~",
}
local function class_of(ch)
  for name, a in pairs(alphabets) do if a:find(ch, 1, true) then return name end end
end

function TestWhoPassword:test_default_is_sixteen_of_all_four_classes_without_look_alikes()
  local seen = {}
  for _ = 1, 200 do
    local p = T.silently(kx.password)
    lu.assertEquals(#p, 16)
    lu.assertNil(seen[p], "a password came twice")
    seen[p] = true
    local classes = {}
    for ch in p:gmatch(".") do
      local c = class_of(ch)
      lu.assertNotNil(c, "character " .. ch)
      classes[c] = true
    end
    for name in pairs(alphabets) do lu.assertTrue(classes[name], name .. " missing") end
    lu.assertNil(p:find("[lIO01o|`'\"%%^&<> ]"))
  end
end

function TestWhoPassword:test_chosen_classes_and_lengths()
  local cases = {
    { 1, { "digit" } }, { 4, nil }, { 2, { "upper", "lower" } }, { 30, { "symbol" } },
    { 1024, { "lower", "digit", "digit" } }, { 3, { "symbol", "upper", "digit" } },
  }
  for _, c in ipairs(cases) do
    local p = kx.password(c[1], c[2])
    lu.assertEquals(#p, c[1])
    local want, got = {}, {}
    for _, name in ipairs(c[2] or { "upper", "lower", "digit", "symbol" }) do want[name] = true end
    for ch in p:gmatch(".") do got[class_of(ch) or "?"] = true end
    lu.assertEquals(got, want, table.concat(c[2] or {}, ","))
  end
end

function TestWhoPassword:test_every_character_of_a_class_is_drawn()
  -- 3000 draws of one digit: each of the eight at least 250 times (expected 375; a fault
  -- that skips or favours one by the modulo falls far outside).
  local counts = {}
  local s = kx.password(1024, { "digit" }) .. kx.password(1024, { "digit" }) .. kx.password(952, { "digit" })
  for ch in s:gmatch(".") do counts[ch] = (counts[ch] or 0) + 1 end
  for ch in alphabets.digit:gmatch(".") do
    lu.assertTrue((counts[ch] or 0) >= 250 and counts[ch] <= 500, ch .. ": " .. tostring(counts[ch]))
  end
end

function TestWhoPassword:test_what_if_mode_answers_and_shows_nothing()
  local lines, r = T.rehearse(kx.password, 12)
  lu.assertEquals(#lines, 0)
  lu.assertEquals(#r[1], 12)
end

function TestWhoPassword:test_misuse_raises()
  local cases = {
    { "length 1..1024 expected", 0 }, { "length 1..1024 expected", 1025 }, { "length 1..1024 expected", 2.5 },
    { "length 1..1024 expected", -1 }, { "number expected", "x" }, { "table expected", 8, "upper" },
    { "at least one class expected", 8, {} }, { "expected at [2]", 8, { "upper", "Upper" } },
    { "expected at [1]", 8, { 1 } }, { "length below the number of classes", 3 },
    { "length below the number of classes", 1, { "upper", "digit" } },
  }
  for _, c in ipairs(cases) do lu.assertErrorMsgContains(c[1], kx.password, c[2], c[3]) end
end

-- kx.machine on the simulated network: the world says this machine's role and domain.
local domain = dofile(T.source .. "\\rehearsal\\domain.lua")
local N = dofile(T.source .. "\\tests\\net\\nettest.lua")
local netsim = require("netsim")

TestWhoMachine = N.class()

function TestWhoMachine:test_role_domain_and_joining_as_the_network_says()
  local cases = {
    -- this machine in the DOMAIN file (nil: the seeded network), role, domain, joined
    { nil, "workstation", "WORKGROUP", false },
    { '{ role = "workstation", domain = "KARVO" }', "workstation", "KARVO", true },
    { '{ role = "server", domain = "KARVO" }', "member server", "KARVO", true },
    { '{ role = "server" }', "server", "WORKGROUP", false },
    { '{ role = "workstation" }', "workstation", "WORKGROUP", false },
  }
  for _, c in ipairs(cases) do
    N.sim.reset()
    if c[1] then
      local path = T.path("machine-domain.lua")
      T.write_file(path, ([[return { servers = {
        { name = "DC1", role = "controller", domain = "KARVO" }, %s } }]]):format(c[1]))
      assert(netsim.query("load\n" .. domain.load_text(domain.read(path))))
    end
    local m = T.silently(kx.machine)
    local what = c[1] or "seeded"
    lu.assertEquals(m.role, c[2], what)
    lu.assertEquals(m.domain, c[3], what)
    lu.assertEquals(m.joined, c[4], what)
    lu.assertNil(m.dnsdomain, what)   -- the simulated domains have no DNS name
    lu.assertEquals(m.name, kx.computername())
    -- the DNS name is the system's: this host's, its first label the NetBIOS name
    lu.assertEquals(m.dnsname:match("^[^.]+"):upper(), m.name)
  end
end

function TestWhoMachine:test_the_service_is_asked_once_for_this_machine_at_the_basic_level()
  lu.assertNotNil(kx.machine())
  lu.assertEquals(N.sim.calls("DsRoleGetPrimaryDomainInformation"), 1)
  N.assert_record("DsRoleGetPrimaryDomainInformation", { level = 1 })
end

TestWhoWhatif = N.class()

function TestWhoWhatif:test_queries_answer_the_same_in_what_if_mode_and_show_nothing()
  local calls = {
    { kx.username }, { kx.computername }, { kx.token }, { kx.ismember, "Administrators" },
    { kx.ismember, "no such group here" }, { kx.machine }, { kx.users, "DC1", { details = true } },
  }
  for i, c in ipairs(calls) do
    local plain = { c[1](unpack(c, 2, table.maxn(c))) }
    local lines, results = T.rehearse(c[1], unpack(c, 2, table.maxn(c)))
    lu.assertEquals(#lines, 0, "call " .. i)
    lu.assertEquals({ unpack(results, 1, results.n) }, plain, "call " .. i)
  end
end

-- A logon rehearsed as a given account: the DOMAIN file's `logon` answers kx.token,
-- kx.ismember and kx.username from the simulated network in place of Wine's token.
TestWhoLogon = N.class()

local logon_domain = [[return {
  logon = "KARVO\\jdoe",
  servers = {
    { name = "DC1", role = "controller", domain = "KARVO",
      users = { { name = "jdoe" }, { name = "amy" } },
      globalgroups = { { name = "Sales", members = { "jdoe" } }, { name = "Ärzte", members = { "JDOE" } },
                       { name = "Staff", members = { "amy" } } } },
    { role = "workstation", domain = "KARVO",
      localgroups = { { name = "Printer Users", members = { "KARVO\\Sales" } },
                      { name = "Backup Operators", members = { "KARVO\\amy" } },
                      { name = "Kiosk", members = { "NT AUTHORITY\\INTERACTIVE" } },
                      { name = "Staff Local", members = { "KARVO\\Staff" } } } },
  },
}]]

local function load_logon(text)
  local path = T.path("logon-domain.lua")
  T.write_file(path, text)
  assert(netsim.query("load\n" .. domain.load_text(domain.read(path)), "utf8"))
end

function TestWhoLogon:tearDown()
  N.assert_buffers_freed()
  N.sim.reset()  -- the next class sees Wine's own token again
end

function TestWhoLogon:test_the_token_is_the_accounts_from_the_network()
  local own_classic, own = karvo.username(), kx.username()
  load_logon(logon_domain)
  local t = T.silently(kx.token)
  lu.assertEquals({ t.name, t.domain, t.kind }, { "jdoe", "KARVO", "user" })
  lu.assertStrMatches(t.sid, "S%-1%-5%-21%-%d+%-%d+%-%d+%-%d+")
  lu.assertEquals(kx.username(), "jdoe")
  -- the process itself still runs as Wine's account
  lu.assertEquals(karvo.username(), own_classic)
  lu.assertNotEquals(own, "jdoe")
  local by_name, logon = {}, {}
  for _, g in ipairs(t.groups) do
    lu.assertEquals(g.enabled, true, g.sid)
    if g.name then by_name[g.domain .. "\\" .. g.name] = g else logon[#logon + 1] = g end
  end
  local domain_sid = t.sid:gsub("%-%d+$", "")
  local computer = kx.computername()
  local expected = {
    -- name -> kind, SID (nil: the workstation's, checked by its domain)
    ["\\Everyone"] = { "wellknown", "S-1-1-0" }, ["\\LOCAL"] = { "wellknown", "S-1-2-0" },
    ["NT AUTHORITY\\INTERACTIVE"] = { "wellknown", "S-1-5-4" },
    ["NT AUTHORITY\\Authenticated Users"] = { "wellknown", "S-1-5-11" },
    ["NT AUTHORITY\\This Organization"] = { "wellknown", "S-1-5-15" },
    ["KARVO\\Domain Users"] = { "group", domain_sid .. "-513" },
    ["KARVO\\Sales"] = { "group" }, ["KARVO\\Ärzte"] = { "group" },
    ["BUILTIN\\Users"] = { "alias", "S-1-5-32-545" },
    [computer .. "\\Printer Users"] = { "alias" }, [computer .. "\\Kiosk"] = { "alias" },
  }
  for key, e in pairs(expected) do
    local g = by_name[key]
    lu.assertNotNil(g, key)
    lu.assertEquals(g.kind, e[1], key)
    if e[2] then lu.assertEquals(g.sid, e[2], key) end
    if e[1] == "group" then lu.assertStrContains(g.sid, domain_sid .. "-", false, key) end
    by_name[key] = nil
  end
  lu.assertEquals(by_name, {}, "no group beyond the expected")
  lu.assertEquals(#logon, 1)
  lu.assertEquals(logon[1].kind, "logon")
  lu.assertStrMatches(logon[1].sid, "S%-1%-5%-5%-%d+%-%d+")
end

function TestWhoLogon:test_membership_as_the_network_resolves_it()
  load_logon(logon_domain)
  local computer = kx.computername()
  local cases = {
    { "Sales", true }, { "KARVO\\sales", true }, { "SALES", true },
    { "ärzte", true },                          -- beyond ASCII, by the system's case rules
    { "KARVO\\ÄRZTE", true },
    { "Printer Users", true },                  -- a local group through a domain group
    { computer .. "\\printer users", true },
    { "Kiosk", true },                          -- a local group through a well-known one
    { "Domain Users", true }, { "KARVO\\Domain Users", true }, { "Users", true }, { "S-1-5-32-545", true },
    { "Everyone", true }, { "S-1-1-0", true }, { "INTERACTIVE", true },
    { "Staff", false }, { "KARVO\\Staff", false }, -- a group the user is not in
    { "Staff Local", false },                   -- nor a local group through it
    { "Backup Operators", false }, { "S-1-5-32-551", false },
    -- Wine's own token holds Administrators: the rehearsed account does not
    { "Administrators", false }, { "S-1-5-32-544", false }, { "BUILTIN\\Administrators", false },
  }
  for _, c in ipairs(cases) do
    local lines, r = T.capture(kx.ismember, c[1])
    lu.assertEquals(#lines, 0, c[1])
    lu.assertEquals(r[1], c[2], c[1])
  end
  -- every group of the token, by its SID
  for _, g in ipairs(kx.token().groups) do lu.assertEquals(kx.ismember(g.sid), true, g.sid) end
  -- a name no one resolves is a failure, as before
  local r, message = kx.ismember("KARVO\\nobody here")
  lu.assertNil(r)
  lu.assertStrContains(message, "KARVO\\nobody here")
end

function TestWhoLogon:test_a_local_account_and_the_network_without_a_logon()
  load_logon([[return { logon = "kiosk1", servers = {
    { role = "workstation", users = { { name = "kiosk1" } },
      localgroups = { { name = "Power Users", members = { "kiosk1" } } } } } }]])
  local t = kx.token()
  lu.assertEquals({ t.name, t.domain }, { "kiosk1", kx.computername() })
  lu.assertEquals(kx.ismember("Power Users"), true)
  lu.assertEquals(kx.ismember("S-1-5-32-547"), true)
  lu.assertEquals(kx.ismember("Guests"), false)
  lu.assertEquals(kx.ismember("Administrators"), false)
  -- a DOMAIN file without `logon`: Wine's own token, as everywhere else
  load_logon([[return { servers = { { name = "DC1", role = "controller", domain = "KARVO",
    users = { { name = "jdoe" } } } } }]])
  lu.assertEquals(#kx.token().groups, 8)
  lu.assertEquals(kx.ismember("S-1-5-32-544"), true)
  lu.assertNotEquals(kx.username(), "jdoe")
end
