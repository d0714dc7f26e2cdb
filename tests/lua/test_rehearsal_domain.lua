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
    -- the account the scripts run as must be one the file lists
    { "return { logon = 7, servers = { {} } }", "domain: logon must be a string" },
    { "return { logon = 'KARVO\\\\nobody', servers = { { name = 'DC1', role = 'controller', domain = 'KARVO', " ..
      "users = { { name = 'jdoe' } } } } }", "domain: logon KARVO\\nobody names no account the file has" },
    { "return { logon = 'KARVO\\\\Sales', servers = { { name = 'DC1', role = 'controller', domain = 'KARVO', " ..
      "globalgroups = { { name = 'Sales' } } } } }", "domain: logon KARVO\\Sales names no account the file has" },
    { "return { logon = 'ELSEWHERE\\\\jdoe', servers = { { name = 'DC1', role = 'controller', domain = 'KARVO', " ..
      "users = { { name = 'jdoe' } } } } }", "domain: logon ELSEWHERE\\jdoe names no account the file has" },
    { "return { logon = 'jdoe', servers = { { name = 'DC1', role = 'controller', domain = 'KARVO', " ..
      "users = { { name = 'jdoe' } } }, {} } }", "domain: logon jdoe names no account the file has" },
    { "return { logon = 'KARVO\\\\j:doe', servers = { {} } }", 'domain: logon holds ":", which names refuse' },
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
    -- the logon account must be one of the network's: not a group, not another domain's
    { "server\tDC1\tKARVO\tcontroller\t0\nuser\tjdoe\nlogon\tKARVO\\amy\n", "logon KARVO\\amy names no account" },
    { "server\tDC1\tKARVO\tcontroller\t0\nglobalgroup\tSales\nlogon\tKARVO\\Sales\n", "names no account" },
    { "logon\tOTHER\\jdoe\nserver\tDC1\tKARVO\tcontroller\t0\nuser\tjdoe\n", "names no account" },
  }
  for _, c in ipairs(cases) do
    local ok, reason = netsim.query("load\n" .. c[1])
    lu.assertNil(ok)
    lu.assertStrContains(tostring(reason), c[2])
  end
  lu.assertNotNil(netsim.query("load\nserver\tDC1\tKARVO\tcontroller\t0\nuser\tjdoe\nlogon\tkarvo\\JDOE\n"))
  N.sim.reset()
end

-- Reading a file is bounded in its total work, not only in what it keeps: copying a long
-- string again and again, or comparing long strings, ends with a refusal.
function TestDomainFile:test_work_without_growth_is_bounded()
  local mib = "local s = 'x' for _ = 1, 20 do s = s .. s end "  -- a 1 MiB string
  local ok, err = pcall(domain.read, write_domain(mib .. "for i = 1, 100000 do local t = s .. i end return {}"))
  lu.assertFalse(ok)
  lu.assertStrContains(err, "domain: allocates more than 256 MiB in all to load")
  local saved = domain.max_seconds
  domain.max_seconds = 1
  ok, err = pcall(domain.read, write_domain("local s = 'x' for _ = 1, 23 do s = s .. s end " ..
    "local a, b = s .. 'a', s .. 'b' for i = 1, 1000000 do local _ = a < b end return {}"))
  domain.max_seconds = saved
  lu.assertFalse(ok)
  lu.assertStrContains(err, "domain: more than 1 second")
  -- the bounds are lifted afterwards: the same work outside a file runs to its end
  local s = ("x"):rep(1024 * 1024)
  for i = 1, 300 do lu.assertEquals(#(s .. i), 1024 * 1024 + #tostring(i)) end
end

-- One table reached from two places would be loaded twice (twenty servers sharing 100,000
-- accounts ran the service out of memory): a table stands in one place only, and what a
-- file describes is counted against a maximum.
function TestDomainFile:test_a_table_stands_in_one_place_and_entries_are_bounded()
  local cases = {
    { "local u = {} for i = 1, 1000 do u[i] = { name = 'u' .. i } end " ..
      "local s = {} for i = 1, 20 do s[i] = { name = 'S' .. i, users = u } end return { servers = s }",
      "S2 users: the table of S1 users again; each place needs a table of its own" },
    { "local u = { name = 'a' } return { servers = { { name = 'S', users = { u, u } } } }",
      "S user 2: the table of S user 1 again" },
    { "local d = { servers = { { name = 'S' } } } d.servers[1].users = d return d",
      "S users: the table of domain again" },
    { "local m = { 'a' } return { servers = { { name = 'S', users = { { name = 'a' } }, " ..
      "localgroups = { { name = 'g', members = m }, { name = 'h', members = m } } } } }",
      "S localgroups 2 members: the table of S localgroups 1 members again" },
    -- the case that ended the service (300 bytes of text an account): refused by its size
    -- before anything is loaded, and so are 2,000 servers sharing the table
    { "local c = 'a comment of 30 bytes of text, ' c = c .. c .. c .. c .. c .. c .. c .. c .. c .. c " ..
      "local u = {} for i = 1, 100000 do u[i] = { name = 'user' .. i, comment = c } end " ..
      "local s = {} for i = 1, 20 do s[i] = { name = 'S' .. i, users = u } end return { servers = s }",
      "domain: more than 8388608 bytes of text in all" },
    { "local u = {} for i = 1, 100 do u[i] = { name = 'user' .. i } end " ..
      "local s = {} for i = 1, 2000 do s[i] = { name = 'S' .. i, users = u } end return { servers = s }",
      "S2 users: the table of S1 users again" },
    { "local u = {} for i = 1, 50000 do u[i] = { name = 'u' .. i } end " ..
      "return { servers = { { name = 'S', users = u } } }",
      "domain: more than 50000 entries (servers, accounts, groups, members and shares)" },
    -- one string shared by many fields is counted at each: the text the service would load
    { "local s = 'x' for _ = 1, 20 do s = s .. s end local u = {} " ..
      "for i = 1, 9 do u[i] = { name = 'u' .. i, comment = s } end return { servers = { { name = 'S', users = u } } }",
      "domain: more than 8388608 bytes of text in all" },
  }
  for _, c in ipairs(cases) do
    local ok, err = pcall(domain.read, write_domain(c[1]))
    lu.assertFalse(ok, c[2])
    lu.assertStrContains(err, c[2], false, c[2])
  end
  -- the largest domain accepted is read in full
  local t = domain.read(write_domain("local u = {} for i = 1, 49999 do u[i] = { name = 'u' .. i } end " ..
    "return { servers = { { name = 'S', users = u } } }"))
  lu.assertEquals(#t.servers[1].users, 49999)
end

-- Within a server names are compared as the service compares them (without case, by the
-- system's casing table), RIDs are the service's, and each member is one the file has.
function TestDomainFile:test_names_rids_and_members_are_checked_per_server()
  local function server(fields) return "return { servers = { { name = 'S', " .. fields .. " } } }" end
  local dc = "return { servers = { { name = 'DC1', role = 'controller', domain = 'KARVO', "
  local cases = {
    { server "users = { { name = 'jdoe' }, { name = 'JDOE' } }",
      "S user 2: name JDOE is taken by user 1 (jdoe): names are compared without case" },
    { server "users = { { name = 'a' }, { name = 'a' } }", "S user 2: name a is taken by user 1 (a)" },
    -- beyond ASCII, as the account database folds: one account
    { server "users = { { name = 'm\\195\\188ller' }, { name = 'M\\195\\156LLER' } }",
      "S user 2: name M\195\156LLER is taken by user 1 (m\195\188ller)" },
    { server "users = { { name = 'sales' } }, localgroups = { { name = 'Sales' } }",
      "S localgroups 1: name Sales is taken by user 1 (sales)" },
    { server "localgroups = { { name = 'g' }, { name = 'G' } }", "S localgroups 2: name G is taken by localgroups 1 (g)" },
    { dc .. "globalgroups = { { name = 'g' }, { name = 'G' } } } } }",
      "DC1 globalgroups 2: name G is taken by globalgroups 1 (g)" },
    { server "shares = { { name = 'data' }, { name = 'DATA' } }", "S share 2: name DATA is taken by share 1 (data)" },
    { server "users = { { name = 'a', rid = 500 }, { name = 'b', rid = 500 } }", "S user 2: rid 500 is already user 1's (a)" },
    -- Administrator has 500 without saying so; an account without a rid takes the next one
    { server "users = { { name = 'Administrator' }, { name = 'b', rid = 500 } }",
      "S user 2: rid 500 is already user 1's (Administrator)" },
    { server "users = { { name = 'a' }, { name = 'b', rid = 1000 } }", "S user 2: rid 1000 is already user 1's (a)" },
    { dc .. "users = { { name = 'x', rid = 513 } }, globalgroups = { { name = 'Domain Users' } } } } }",
      "DC1 globalgroups 1: rid 513 is already user 1's (x)" },
    { server "users = { { name = 'a', rid = 4294967295 }, { name = 'b' } }",
      "S user 2: no RID left after 4294967295 for b: give it a rid" },
    { server "users = { { name = 'a' } }, localgroups = { { name = 'g', members = { 'a', 'A' } } }",
      "S localgroups 1: member 2 (A) is member 1 again" },
    { server "users = { { name = 'a' } }, localgroups = { { name = 'g', members = { 'a', 's\\\\A' } } }",
      "S localgroups 1: member 2 (s\\A) is member 1 again" },
    { dc .. "users = { { name = 'a' } }, globalgroups = { { name = 'g', members = { 'a', 'a' } } } } } }",
      "DC1 globalgroups 1: member 2 (a) is member 1 again" },
    { server "localgroups = { { name = 'g', members = { 'nobody' } } }",
      "S localgroups 1: member 1 (nobody) names no account or global group the file has" },
    { dc .. "globalgroups = { { name = 'g', members = { 'nobody' } } } } } }",
      "DC1 globalgroups 1: member 1 (nobody) names no account the file has" },
    { dc .. "globalgroups = { { name = 'g', members = { 'Everyone' } } } } } }",
      "DC1 globalgroups 1: member 1 (Everyone) names no account the file has" },
    { dc .. "users = { { name = 'a' } } }, { name = 'SRV1', domain = 'KARVO', " ..
      "localgroups = { { name = 'g', members = { 'KARVO\\\\b' } } } } } }",
      "SRV1 localgroups 1: member 1 (KARVO\\b) names no account or global group the file has" },
    { server "localgroups = { { name = 'g', members = { 'ELSEWHERE\\\\a' } } }",
      "S localgroups 1: member 1 (ELSEWHERE\\a) names a domain or server the file does not have" },
    -- a member server's bare name is its own account, never its domain's global group
    { dc .. "globalgroups = { { name = 'Sales' } } }, { name = 'SRV1', domain = 'KARVO', " ..
      "localgroups = { { name = 'g', members = { 'Sales' } } } } } }",
      "SRV1 localgroups 1: member 1 (Sales) names no account or global group the file has" },
  }
  for _, c in ipairs(cases) do
    local ok, err = pcall(domain.read, write_domain(c[1]))
    lu.assertFalse(ok, c[2])
    lu.assertStrContains(err, c[2], false, c[2])
  end
  -- what a real domain holds is accepted: accounts and groups of the file by every spelling,
  -- another server's or domain's, the built-in accounts and the system's own principals
  local t = domain.read(write_domain([[return { servers = {
    { name = "DC1", role = "controller", domain = "KARVO", users = { { name = "jdoe" }, { name = "ann", rid = 2000 } },
      globalgroups = { { name = "Sales", members = { "jdoe", "ANN", "Administrator" } }, { name = "Domain Admins" } },
      localgroups = { { name = "Administrators", members = { "Administrator", "KARVO\\Domain Admins", "Sales",
        "NT AUTHORITY\\SYSTEM", "Everyone" } }, { name = "Sales" } } },
    { name = "SRV1", domain = "KARVO", users = { { name = "svc" } },
      localgroups = { { name = "Users", members = { "svc", "KARVO\\jdoe", "karvo\\sales", "DC1\\ann", "SRV1\\Guest",
        "BUILTIN\\Users", "NT AUTHORITY\\Authenticated Users" } } } },
    { domain = "ELSEWHERE", localgroups = { { name = "Users", members = { "ELSEWHERE\\anyone" } } } } } }]]))
  lu.assertEquals(#t.servers, 3)
  assert(netsim.query("load\n" .. domain.load_text(t), "utf8"))
  local members = {}
  for _, m in ipairs(assert(kx.members("SRV1", "Users"))) do members[#members + 1] = m.name end
  lu.assertEquals(members, { "SRV1\\svc", "KARVO\\jdoe", "karvo\\sales", "DC1\\ann", "SRV1\\Guest", "BUILTIN\\Users",
    "NT AUTHORITY\\Authenticated Users" })
  N.sim.reset()
end

-- A message quotes at most 80 bytes of a name, then its length, and shows the characters
-- that could hide or turn text around escaped.
function TestDomainFile:test_messages_quote_names_short_and_escaped()
  local ok, err = pcall(domain.read, write_domain(
    "local k = 'x' for _ = 1, 22 do k = k .. k end return { servers = { { name = 'S', [k] = 1 } } }"))
  lu.assertFalse(ok)
  lu.assertEquals(err, "server 1: unknown field " .. ("x"):rep(80) .. "... (4194304 bytes)")
  ok, err = pcall(domain.read, write_domain(
    "return { servers = { { name = 'S', users = { { name = 'a\\226\\128\\174b' }, { name = 'A\\226\\128\\174B' } } } } }"))
  lu.assertFalse(ok)
  lu.assertEquals(err, "S user 2: name A<U+202E>B is taken by user 1 (a<U+202E>b): names are compared without case")
  -- cut where a character begins: 79 ASCII bytes and a two-byte character are not split
  ok, err = pcall(domain.read, write_domain(("return { servers = { { name = 'S', ['%s\\195\\169zz'] = 1 } } }")
    :format(("y"):rep(79))))
  lu.assertFalse(ok)
  lu.assertEquals(err, "server 1: unknown field " .. ("y"):rep(79) .. "... (83 bytes)")
end

-- The report's texts: every control and format character escaped, the rest as it is.
function TestDomainFile:test_printable_escapes_control_and_format_characters()
  local p = domain.printable
  local cases = {
    { "plain DC1\\jdoe", "plain DC1\\jdoe" },
    { "M\195\188ller \226\130\172 \230\151\165\230\156\172", "M\195\188ller \226\130\172 \230\151\165\230\156\172" },
    { "a\tb\nc\rd\0e\27[2J\127", "a<U+0009>b<U+000A>c<U+000D>d<U+0000>e<U+001B>[2J<U+007F>" },
    { "\194\128\194\155\194\159\194\160", "<U+0080><U+009B><U+009F>\194\160" },  -- C1; U+00A0 is no control
    { "\226\128\138\226\128\139\226\128\143\226\128\144", "\226\128\138<U+200B><U+200F>\226\128\144" },
    { "\226\128\168\226\128\169\226\128\170\226\128\174\226\128\175", "<U+2028><U+2029><U+202A><U+202E>\226\128\175" },
    { "\226\129\165\226\129\166\226\129\169\226\129\170", "\226\129\165<U+2066><U+2069>\226\129\170" },
    { "\239\187\191x", "<U+FEFF>x" },
    { "bad \255 \192\175 \237\160\128 \226\128", "bad <0xFF> <0xC0><0xAF> <0xED><0xA0><0x80> <0xE2><0x80>" },
  }
  for _, c in ipairs(cases) do lu.assertEquals(p(c[1]), c[2]) end
  lu.assertEquals(p(p(cases[6][1])), cases[6][2])  -- escaping twice changes nothing more
end

-- An allocation the simulated network cannot make refuses the request with a reason; the
-- process and the service go on.
function TestDomainFile:test_the_service_refuses_what_it_has_no_memory_for()
  local before = #assert(kx.users("DC1"))
  local ok, reason = netsim.query("add_users\tDC1\t4294967295\tx")
  lu.assertNil(ok)
  lu.assertEquals(reason, "the simulated network ran out of memory for this request")
  lu.assertEquals(#assert(kx.users("DC1")), before)  -- nothing was added
  lu.assertEquals(netsim.query("computer"), karvo.computername())
  N.sim.reset()
end
