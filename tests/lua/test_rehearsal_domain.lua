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
      "S user 1: logons must be a whole number from 0 to 4294967295" },
    { "return { servers = { { name = 'S', users = { { name = 'a', lastlogon = 'today' } } } } }",
      "S user 1: lastlogon must be a number" },
    { "os.exit(1)", "domain: " },  -- data, not a program: no os in reach
  }
  for _, c in ipairs(cases) do
    local ok, err = pcall(domain.read, write_domain(c[1]))
    lu.assertFalse(ok, c[1])
    lu.assertStrContains(err, c[2], false, c[1])
  end
end

-- A DOMAIN file comes from outside: what could smuggle lines into the service, hang the
-- rehearsal or fill its memory is refused, naming the place.
function TestDomainFile:test_attacks_through_a_domain_file_are_refused()
  local cases = {
    { "return { servers = { { role = 'workstation', domain = 'KARVO\\nuser\\tbackdoor\\t\\t' } } }",
      "this workstation: domain holds a tab, a line end or a zero byte" },
    { "return { servers = { { name = 'S', users = { { name = 'a', flags = '513\\nuser\\tbackdoor2' } } } } }",
      "S user 1: flags must be a number" },
    { "return { servers = { { name = 'S', users = { { name = 'a', rid = '7\\nuser\\tx' } } } } }",
      "S user 1: rid must be a number" },
    { "while true do end", "domain: more than 10000000 instructions" },
    { "return ('x'):rep(2^30)", "attempt to call method 'rep'" },
    { "local s = 'x' for i = 1, 40 do s = s .. s end return s", "domain: needs more than 64 MiB to load" },
    { "local t = {} for i = 1, 1e8 do t[i] = {} end return t", "domain: " },
    { "return { servers = { { name = 'S', users = { { name = 'a', rid = 1.5 } } } } }",
      "S user 1: rid must be a whole number from 1 to 4294967295" },
    { "return { servers = { { name = 'S', minpassword = 300 } } }", "S: minpassword must be a whole number from 0 to 127" },
    { "return { servers = { { name = 'S', users = { { name = 'a:b' } } } } }", 'S user 1: name holds ":", which names refuse' },
    { "return { servers = { { name = 'S', users = { { name = 'a', comment = 'x\\1y' } } } } }",
      "S user 1: comment holds a control character" },
    { "return { servers = { { name = 'S', users = { { name = 'a\\255b' } } } } }", "S user 1: name is not valid UTF-8" },
    { "return { servers = { { name = 'S', users = { { name = 'a', disabled = 'yes' } } } } }",
      "S user 1: disabled must be true or false" },
    { "return { servers = { { name = 'S', localgroups = { { name = 'g', members = { 'D\\\\a\\\\b' } } } } } }",
      'S localgroups 1: member 1 holds "\\", which names refuse' },
  }
  for _, c in ipairs(cases) do
    local ok, err = pcall(domain.read, write_domain(c[1]))
    lu.assertFalse(ok, c[1])
    lu.assertStrContains(err, c[2], false, c[1])
  end
  -- what the file may build while it loads is bounded, and the bounds are lifted afterwards
  lu.assertEquals(("x"):rep(3), "xxx")
  local n = 0
  for _ = 1, 2e7 do n = n + 1 end  -- more instructions than a domain file may run
  lu.assertEquals(n, 2e7)
  local big = ("y"):rep(80 * 1024 * 1024)
  lu.assertEquals(#big, 80 * 1024 * 1024)
  big = nil
  collectgarbage("collect")
  -- a precompiled chunk is refused even when what it would build is a good domain
  local ok, err = pcall(domain.read, write_domain(string.dump(function() return { servers = { {} } } end)))
  lu.assertFalse(ok)
  lu.assertStrContains(err, "domain: a precompiled chunk is refused")
end

function TestDomainFile:test_a_domain_file_is_at_most_one_mebibyte()
  local good = "return { servers = { { name = 'S' } } }\n"
  local exact = good .. "--" .. ("x"):rep(1024 * 1024 - #good - 3) .. "\n"
  lu.assertEquals(#exact, 1024 * 1024)
  lu.assertEquals(domain.read(write_domain(exact)).servers[1].name, "S")
  local ok, err = pcall(domain.read, write_domain(exact .. " "))
  lu.assertFalse(ok)
  lu.assertStrContains(err, "domain: the file is larger than 1048576 bytes")
end

function TestDomainFile:test_the_example_domain_loads_and_answers_as_described()
  local t = domain.read(T.source .. "\\rehearsal\\example-domain.lua")
  local text = domain.load_text(t)
  lu.assertStrContains(text, "server\tDC1\tKARVO\tcontroller\t8\n")
  lu.assertStrContains(text, "user\tGuest\t\t\t\t\t\t\t0\t515\t\n")  -- guest, disabled: UF_SCRIPT|UF_ACCOUNTDISABLE|UF_NORMAL_ACCOUNT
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
