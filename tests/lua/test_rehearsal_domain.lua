-- The rehearsal kit's DOMAIN reader: mistakes refused with their place, and the lines the
-- simulated network loads; loaded into the service, the network answers as described.
local domain = dofile(T.source .. "\\rehearsal\\domain.lua")
local N = dofile(T.source .. "\\tests\\net\\nettest.lua")
local kx = require("karvo.ext")
local netsim = require("netsim")

local function write_domain(text)
  local path = T.path("domain.lua")
  T.write_file(path, text)
  return path
end

TestDomainFile = {}

function TestDomainFile:test_mistakes_are_refused_naming_their_place()
  local cases = {
    { "return 7", "domain: a table expected, got number" },
    { "return { servers = {} }", "domain: no servers" },
    { "return { server = {} }", "domain: unknown field server" },
    { "return { servers = { { name = 'DC1', role = 'controller' } } }", "DC1: a controller needs its domain" },
    { "return { servers = { { role = 'controller', domain = 'D' } } }", "this workstation: the controller needs a name" },
    { "return { servers = { { name = 'S', role = 'router' } } }", "S: role must be workstation, server or controller" },
    { "return { servers = { { name = 'S', globalgroups = {} } } }", "S: only a controller has global groups" },
    { "return { servers = { { name = 'S', users = { { fullname = 'x' } } } } }", "S user 1: name missing" },
    { "return { servers = { { name = 'S', users = { { name = 'a', pasword = 'x' } } } } }",
      "S user 1: unknown field pasword" },
    { "return { servers = { { name = 'S', users = { { name = 'a\\tb' } } } } }",
      "S user 1: name holds a tab, a line end or a zero byte" },
    { "return { servers = { { name = 'S', users = { { name = 'a', privilege = 'root' } } } } }",
      "S user 1: privilege must be guest, user or admin" },
    { "return { servers = { { name = 'S', shares = { { name = 'x', type = 'disk' } } } } }",
      "S share 1: type must be folder, printer, device, ipc or a number" },
    { "return { servers = { { name = 'S' }, { name = 's' } } }", "server 2: server s twice" },
    { "return { servers = { {}, {} } }", "server 2: this workstation twice" },
    { "return { servers = { { name = 'S', localgroups = { { name = 'g', members = { 7 } } } } } }",
      "S localgroups 1: member 1 must be a string" },
    { "return { servers = { { name = 'S', users = { { name = 'a', logons = -1 } } } } }",
      "S user 1: logons must be a whole number, not negative" },
    { "return { servers = { { name = 'S', users = { { name = 'a', lastlogon = 'today' } } } } }",
      "S user 1: lastlogon must be a whole number, not negative" },
    { "os.exit(1)", "domain: " },  -- data, not a program: no os in reach
  }
  for _, c in ipairs(cases) do
    local ok, err = pcall(domain.read, write_domain(c[1]))
    lu.assertFalse(ok, c[1])
    lu.assertStrContains(err, c[2], false, c[1])
  end
end

function TestDomainFile:test_the_example_domain_loads_and_answers_as_described()
  local t = domain.read(T.source .. "\\rehearsal\\example-domain.lua")
  local text = domain.load_text(t)
  lu.assertStrContains(text, "server\tDC1\tKARVO\tcontroller\t8\n")
  -- guest, disabled: UF_SCRIPT|UF_ACCOUNTDISABLE|UF_NORMAL_ACCOUNT; no rid; never logged on
  lu.assertStrContains(text, "user\tGuest\t\t\t\t\t\t\t0\t515\t\t0\t0\n")
  lu.assertStrContains(text, "share\tC$\t2147483648\tC:\\\t")
  local saved = os.getenv("KARVO_NETSIM_STATE")
  lu.assertNil(saved)  -- the sandbox's own partition
  assert(netsim.query("load\n" .. text))
  local users = {}
  for _, u in ipairs(assert(kx.users("DC1"))) do users[#users + 1] = u.name end
  lu.assertEquals(users, { "Administrator", "Guest", "jdoe", "asmith", "olduser" })
  lu.assertEquals(kx.user("DC1", "jdoe").homepath, "\\\\SRV1\\home\\jdoe")
  lu.assertTrue(kx.user("DC1", "olduser").disabled)
  lu.assertEquals(kx.server("SRV1").role, "server")
  lu.assertEquals(kx.dcname(), "DC1")  -- this machine is a workstation of KARVO
  local members = {}
  for _, m in ipairs(assert(kx.members(nil, "Administrators"))) do members[#members + 1] = m.name end
  lu.assertEquals(members, { karvo.computername() .. "\\Administrator", "KARVO\\Domain Admins" })
  lu.assertEquals(kx.share("SRV1", "LaserJet").type, "PRINTER")
  lu.assertTrue(kx.share(nil, "C$").special)
  lu.assertNil(kx.server("PARTIAL"), "a server the domain does not name does not answer")
  N.sim.reset()
end

function TestDomainFile:test_an_accounts_last_logon_and_logon_count_are_loaded()
  local path = write_domain([[return { servers = {
    { name = "DC1", role = "controller", domain = "KARVO",
      users = { { name = "kim", lastlogon = 1700000000, logons = 42 }, { name = "lee" } } } } }]])
  assert(netsim.query("load\n" .. domain.load_text(domain.read(path))))
  local kim, lee = kx.user("DC1", "kim"), kx.user("DC1", "lee")
  lu.assertEquals({ kim.lastlogon, kim.logons, kim.badpasswords }, { 1700000000, 42, 0 })
  lu.assertEquals({ lee.lastlogon, lee.logons }, { nil, 0 })
  N.sim.reset()
end

function TestDomainFile:test_the_service_refuses_malformed_lines_with_a_reason()
  local cases = {
    { "user\tx\n", "no server yet" },
    { "server\t\t\tworkstation\t0\nmember\tx\n", "a member outside a group" },
    { "server\t\t\tworkstation\t0\nthing\tx\n", "unknown kind thing" },
    { "server\tD\t\tcontroller\t0\n", "a controller needs its domain" },
  }
  for _, c in ipairs(cases) do
    local ok, reason = netsim.query("load\n" .. c[1])
    lu.assertNil(ok)
    lu.assertStrContains(tostring(reason), c[2])
  end
  N.sim.reset()
end
