-- Share permissions on the simulated network: kx.share and kx.shares read a share's list
-- (its descriptor's DACL) as levels and raw entries; kx.shareadd (level 502), kx.shareset
-- (level 1501) and kx.ensureshare write a map of account to level that replaces the whole
-- list. Accounts resolve on the share's server: the domain's through the simulation,
-- the well-known ones as Windows names them.
local N = dofile(T.source .. "\\tests\\net\\nettest.lua")
local sim = N.sim
local kx = require("karvo.ext")

local READ, CHANGE, FULL = 0x1200A9, 0x1301BF, 0x1F01FF
local EVERYONE, USERS, GUESTS = "S-1-1-0", "S-1-5-32-545", "S-1-5-32-546"

local function A(...) return { n = select("#", ...), ... } end

-- The SID the simulation gives a domain account (the probe's own lookup).
local function domain_sid(name)
  local answer = assert(require("netsim").query("lookupname\tSRV1\t" .. name))
  return (answer:match("^([^\t]+)"))
end

-- A share's entries as {sid, type, mask}, in the list's order.
local function raw(share)
  local t = {}
  for i, e in ipairs(share.entries or {}) do t[i] = { e.sid, e.type, e.mask } end
  return t
end

local function entry_of(share, sid)
  for _, e in ipairs(share.entries or {}) do
    if e.sid == sid then return e end
  end
end

TestSharePermissions = N.class()

function TestSharePermissions:test_shareadd_writes_the_map_at_level_502_and_share_reads_it_back()
  local sales = domain_sid("KARVO\\Domain Users")
  lu.assertEquals(N.quiet(kx.shareadd, "SRV1", { name = "docs", path = "D:\\docs",
    permissions = { Everyone = "read", ["KARVO\\Domain Users"] = "change", Users = "deny" } }), true)
  N.assert_record("NetShareAdd", { server = "\\\\SRV1", level = 502, shi2_netname = "docs", shi2_type = 0,
    shi2_remark = false, shi2_permissions = 0x7F, shi2_max_uses = 0xFFFFFFFF, shi2_path = "D:\\docs",
    shi502_security_descriptor = 1 })
  local s = kx.share("SRV1", "docs")
  lu.assertEquals(s.permissions, { Everyone = "read", ["KARVO\\Domain Users"] = "change", ["BUILTIN\\Users"] = "deny" })
  -- deny entries first, the order the system checks them in; each level's generic set
  lu.assertEquals(raw(s), { { USERS, "deny", FULL }, { EVERYONE, "allow", READ }, { sales, "allow", CHANGE } })
  lu.assertEquals(entry_of(s, sales).account, "KARVO\\Domain Users")
  lu.assertEquals(entry_of(s, EVERYONE).account, "Everyone")
  -- the service keeps exactly that list
  lu.assertEquals(sim.share_permissions("SRV1", "docs"),
    "deny BUILTIN\\Users 0x1F01FF; allow Everyone 0x1200A9; allow KARVO\\Domain Users 0x1301BF")
  -- kx.shares answers the same record from its level-502 pages
  for _, r in ipairs(assert(kx.shares("SRV1"))) do
    if r.name == "docs" then lu.assertEquals(r, s) end
  end
  -- the numeric share-level bits stay beside it
  lu.assertEquals(s.access, 0x7F)
end

function TestSharePermissions:test_each_level_writes_its_generic_set_and_reads_back_as_itself()
  local cases = {
    { "read", "allow", READ }, { "change", "allow", CHANGE }, { "full", "allow", FULL }, { "deny", "deny", FULL },
  }
  for i, c in ipairs(cases) do
    local name = "lvl" .. i
    assert(N.quiet(kx.shareadd, "SRV1", { name = name, path = "D:\\" .. name, permissions = { Everyone = c[1] } }))
    local s = kx.share("SRV1", name)
    lu.assertEquals(s.permissions, { Everyone = c[1] }, c[1])
    lu.assertEquals(raw(s), { { EVERYONE, c[2], c[3] } }, c[1])
  end
end

-- Lists another tool wrote: an odd mask answers its nearest level (fewest differing bits,
-- a tie to the lesser), a deny entry of any rights is "deny", and the raw entry keeps the
-- mask as it is.
function TestSharePermissions:test_a_list_written_elsewhere_reads_as_nearest_levels_with_raw_masks()
  local cases = {
    { "full but WRITE_DAC", "allow S-1-1-0 0x1B01FF", { Everyone = "full" } },
    { "change without delete", "allow S-1-1-0 0x1201BF", { Everyone = "change" } },
    { "read without traverse", "allow S-1-1-0 0x120089", { Everyone = "read" } },
    { "only synchronize", "allow S-1-1-0 0x100000", { Everyone = "read" } },
    { "as near read as full: the lesser", "allow S-1-1-0 0x1F00AB", { Everyone = "read" } },
    { "read and change halves", "allow S-1-1-0 0x1200A9; allow S-1-1-0 0x116", { Everyone = "change" } },
    { "deny of write only, beside an allow", "allow S-1-5-32-545 0x1F01FF; deny S-1-5-32-545 0x116",
      { ["BUILTIN\\Users"] = "deny" } },
    { "a SID no one can name", "allow S-1-5-21-1-2-3-4242 0x1200A9", { ["S-1-5-21-1-2-3-4242"] = "read" } },
    { "an empty list", "", {} },
  }
  for _, c in ipairs(cases) do
    assert(sim.share_dacl("SRV1", "public", c[2]), c[1])
    local s = kx.share("SRV1", "public")
    lu.assertEquals(s.permissions, c[3], c[1])
    local written = {}
    for item in (c[2] .. ";"):gmatch("%s*([^;]+);") do
      local kind, sid, mask = item:match("^(%a+) (%S+) (%S+)$")
      written[#written + 1] = { sid, kind, tonumber(mask) }
    end
    lu.assertEquals(raw(s), written, c[1])
  end
  -- no descriptor, or a null DACL: everyone is let in, and there is no list to answer
  for _, spec in ipairs({ "-", "null" }) do
    assert(sim.share_dacl("SRV1", "public", spec))
    local s = kx.share("SRV1", "public")
    lu.assertNil(s.permissions, spec)
    lu.assertNil(s.entries, spec)
  end
end

function TestSharePermissions:test_shareset_replaces_the_whole_list_at_level_1501_and_keeps_the_rest()
  assert(sim.share_dacl("SRV1", "public", "allow S-1-1-0 0x1F01FF; allow S-1-5-32-545 0x1301BF"))
  lu.assertEquals(N.quiet(kx.shareset, "SRV1", "public", { permissions = { Everyone = "read" } }), true)
  N.assert_record("NetShareSetInfo", { server = "\\\\SRV1", netname = "public", level = 1501, shi1501_security_descriptor = 1 })
  local s = kx.share("SRV1", "public")
  lu.assertEquals(raw(s), { { EVERYONE, "allow", READ } })
  lu.assertEquals({ s.remark, s.path }, { "Files for everyone", "D:\\public" })
  -- remark and list in one call: both changed
  assert(N.quiet(kx.shareset, "SRV1", "public", { remark = "read only", permissions = { Users = "full" } }))
  s = kx.share("SRV1", "public")
  lu.assertEquals({ s.remark, s.permissions }, { "read only", { ["BUILTIN\\Users"] = "full" } })
  -- an empty map leaves an empty list: nobody is let in
  assert(N.quiet(kx.shareset, "SRV1", "public", { permissions = {} }))
  lu.assertEquals(kx.share("SRV1", "public").permissions, {})
  lu.assertEquals(sim.share_permissions("SRV1", "public"), "")
end

function TestSharePermissions:test_a_record_read_back_is_written_to_another_share_with_its_list()
  assert(N.quiet(kx.shareadd, "SRV1", { name = "docs", path = "D:\\docs", remark = "team",
    permissions = { Everyone = "read", ["KARVO\\Domain Users"] = "full" } }))
  local s = kx.share("SRV1", "docs")
  s.name, s.path = "docs2", "D:\\docs2"
  lu.assertEquals(N.quiet(kx.shareadd, "SRV1", s), true)
  local copy = kx.share("SRV1", "docs2")
  lu.assertEquals({ copy.permissions, raw(copy) }, { kx.share("SRV1", "docs").permissions, raw(kx.share("SRV1", "docs")) })
  -- and back onto the share it came from: nothing but the same list
  lu.assertEquals(N.quiet(kx.shareset, "SRV1", "docs2", copy), true)
  lu.assertEquals(raw(kx.share("SRV1", "docs2")), raw(copy))
end

-- The workstation's own accounts and Wine's well-known ones, on a folder of the test's.
function TestSharePermissions:test_a_share_of_this_machine_takes_its_local_groups()
  assert(N.quiet(kx.shareadd, nil, { name = "logs", path = T.sandbox,
    permissions = { Everyone = "read", Guests = "deny", Administrators = "full" } }))
  local s = kx.share(nil, "logs")
  lu.assertEquals(s.permissions, { Everyone = "read", ["BUILTIN\\Guests"] = "deny", ["BUILTIN\\Administrators"] = "full" })
  lu.assertEquals(raw(s)[1], { GUESTS, "deny", FULL })
end

-- An account that does not resolve fails before anything changes, with the code the real
-- call answers (1332) and the account named; what-if foresees the same.
function TestSharePermissions:test_an_account_that_does_not_resolve_changes_nothing()
  local cases = {
    { "shareadd", kx.shareadd, A("SRV1", { name = "docs", path = "D:\\docs", permissions = { Everyone = "read", nobody = "full" } }) },
    { "shareadd, another domain's name", kx.shareadd, A("SRV1", { name = "docs", path = "D:\\docs", permissions = { ["KARVO\\nobody"] = "read" } }) },
    { "shareset", kx.shareset, A("SRV1", "public", { remark = "changed", permissions = { nobody = "read" } }) },
  }
  for _, c in ipairs(cases) do
    local before = sim.dump()
    local r = { N.quiet(c[2], unpack(c[3], 1, c[3].n)) }
    lu.assertEquals({ r[1], r[3] }, { nil, 1332 }, c[1])
    lu.assertStrMatches(r[2], "[^:]*nobody: .+", nil, nil, c[1])
    lu.assertEquals(sim.dump(), before, c[1] .. ": nothing changed")
    local lines, w = T.rehearse(c[2], unpack(c[3], 1, c[3].n))
    lu.assertEquals({ w[1], w[2], w[3] }, { nil, r[2], 1332 }, c[1] .. " (what if)")
    lu.assertEquals(#lines, 1, c[1] .. " (what if)")
    lu.assertStrContains(lines[1].text, "(predicted: " .. r[2] .. ")")
    lu.assertEquals(sim.dump(), before, c[1] .. ": what-if changed nothing")
  end
  -- what-if of a list that resolves: announced, foreseen as success, nothing written
  local before = sim.dump()
  local lines, w = T.rehearse(kx.shareset, "SRV1", "public", { permissions = { Everyone = "read" } })
  lu.assertEquals(w[1], true)
  lu.assertEquals(#lines, 1)
  lu.assertStrContains(lines[1].text, "what if: kx.shareset")
  lu.assertEquals(sim.dump(), before)
end

function TestSharePermissions:test_misuse_of_the_map_raises()
  local cases = {
    { { permissions = "Everyone" }, "field 'permissions' must be a table" },
    { { permissions = { Everyone = "write" } }, 'permissions["Everyone"] must be "read", "change", "full" or "deny"' },
    { { permissions = { Everyone = true } }, 'permissions["Everyone"] must be' },
    { { permissions = { "Everyone" } }, "account names must be strings" },
    { { permissions = { [""] = "read" } }, "non-empty" },
    { { permissions = { ["a\0b"] = "read" } }, "zero bytes" },
    { { permissions = { ["\255"] = "read" } }, "UTF-8" },
    { { entries = {}, permissions = { Everyone = "fullcontrol" } }, "must be" },
  }
  local before = sim.dump()
  for _, c in ipairs(cases) do
    local spec = c[1]
    spec.name, spec.path = "docs", "D:\\docs"
    local ok, err = pcall(kx.shareadd, "SRV1", spec)
    lu.assertFalse(ok, c[2])
    lu.assertStrContains(err, "bad argument #2 ")
    lu.assertStrContains(err, c[2])
    ok, err = pcall(kx.shareset, "SRV1", "public", { permissions = spec.permissions })
    lu.assertFalse(ok, c[2])
    lu.assertStrContains(err, c[2])
  end
  lu.assertEquals(sim.dump(), before)
end

------------------------------------------------------------------------------------------
-- kx.ensureshare

local function texts(lines)
  local t = {}
  for i, l in ipairs(lines) do t[i] = l.text end
  return t
end

local function snapshot() return sim.dump() end

-- What-if answers the lines and changes nothing; the real call answers them and changes
-- the state; a second call answers false, {} and changes nothing.
local function check_case(c)
  local label, f, args, expected = c[1], c[2], c[3], c[4]
  local before = snapshot()
  local lines, r = T.rehearse(f, unpack(args, 1, args.n))
  lu.assertEquals({ r[1], r[2] }, { #expected > 0, expected }, label .. " (what if)")
  local shown = {}
  for i, e in ipairs(expected) do shown[i] = "what if: " .. e end
  lu.assertEquals(texts(lines), shown, label .. " (what-if lines)")
  lu.assertEquals(snapshot(), before, label .. " (what if changes nothing)")
  r = { N.quiet(f, unpack(args, 1, args.n)) }
  lu.assertEquals({ r[1], r[2] }, { #expected > 0, expected }, label)
  if #expected > 0 then lu.assertNotEquals(snapshot(), before, label .. " changed the state") end
  local after = snapshot()
  r = { N.quiet(f, unpack(args, 1, args.n)) }
  lu.assertEquals({ r[1], r[2] }, { false, {} }, label .. " (second call)")
  lu.assertEquals(snapshot(), after, label .. " (second call changes nothing)")
  if c.check then c.check(label) end
end

function TestSharePermissions:test_ensureshare_changes_the_list_only_when_it_differs()
  local team = { Everyone = "read", ["KARVO\\Domain Users"] = "change", Users = "deny" }
  local cases = {
    { "made with its list", kx.ensureshare, A("SRV1", { name = "team", path = "D:\\team", permissions = team }),
      { "+ share team D:\\team" },
      check = function(label)
        lu.assertEquals(kx.share("SRV1", "team").permissions,
          { Everyone = "read", ["KARVO\\Domain Users"] = "change", ["BUILTIN\\Users"] = "deny" }, label)
      end },
    { "the same list spelt otherwise", kx.ensureshare, A("SRV1", { name = "team", path = "D:\\team",
      permissions = { everyone = "read", ["karvo\\domain users"] = "change", ["BUILTIN\\Users"] = "deny" } }), {} },
    { "a level differs", kx.ensureshare, A("SRV1", { name = "team", path = "D:\\team",
      permissions = { Everyone = "full", ["KARVO\\Domain Users"] = "change", Users = "deny" } }),
      { '~ share team permissions: {BUILTIN\\Users="deny", Everyone="read", KARVO\\Domain Users="change"} -> '
        .. '{Everyone="full", KARVO\\Domain Users="change", Users="deny"}' } },
    { "an account fewer", kx.ensureshare, A("SRV1", { name = "team", path = "D:\\team", permissions = { Everyone = "full" } }),
      { '~ share team permissions: {BUILTIN\\Users="deny", Everyone="full", KARVO\\Domain Users="change"} -> '
        .. '{Everyone="full"}' },
      check = function(label) lu.assertEquals(raw(kx.share("SRV1", "team")), { { EVERYONE, "allow", FULL } }, label) end },
    { "remark and list together", kx.ensureshare, A("SRV1", { name = "team", path = "D:\\team", remark = "x",
      permissions = { Everyone = "read" } }),
      { '~ share team remark: "" -> "x"', '~ share team permissions: {Everyone="full"} -> {Everyone="read"}' } },
    { "moved, keeping its list", kx.ensureshare, A("SRV1", { name = "team", path = "D:\\team2" }),
      { '~ share team path: "D:\\team" -> "D:\\team2"' },
      check = function(label) lu.assertEquals(raw(kx.share("SRV1", "team")), { { EVERYONE, "allow", READ } }, label) end },
  }
  for _, c in ipairs(cases) do check_case(c) end
end

-- A mask that only reads as the level asked for is not that level: the list is written.
function TestSharePermissions:test_ensureshare_compares_masks_exactly_and_a_share_without_a_list()
  assert(sim.share_dacl("SRV1", "public", "allow S-1-1-0 0x1B01FF"))
  check_case({ "full but WRITE_DAC", kx.ensureshare, A("SRV1", { name = "public", path = "D:\\public",
    permissions = { Everyone = "full" } }), { '~ share public permissions: {Everyone="full"} -> {Everyone="full"}' },
    check = function(label) lu.assertEquals(raw(kx.share("SRV1", "public")), { { EVERYONE, "allow", FULL } }, label) end })
  assert(sim.share_dacl("SRV1", "public", "-"))
  check_case({ "no list of its own", kx.ensureshare, A("SRV1", { name = "public", path = "D:\\public",
    permissions = { Everyone = "full" } }), { '~ share public permissions: nil -> {Everyone="full"}' } })
  -- without permissions asked for, the list is left as it is
  assert(sim.share_dacl("SRV1", "public", "allow S-1-1-0 0x1B01FF"))
  lu.assertEquals({ N.quiet(kx.ensureshare, "SRV1", { name = "public", path = "D:\\public" }) }, { false, {} })
end

function TestSharePermissions:test_ensureshare_resolves_every_account_before_any_change()
  local before = sim.dump()
  for _, spec in ipairs({
    { name = "team", path = "D:\\team", permissions = { Everyone = "read", nobody = "full" } },
    { name = "public", path = "D:\\public", remark = "changed", permissions = { nobody = "full" } },
  }) do
    for _, whatif in ipairs({ false, true }) do
      local lines, r
      if whatif then lines, r = T.rehearse(kx.ensureshare, "SRV1", spec)
      else r = { N.quiet(kx.ensureshare, "SRV1", spec) } end
      lu.assertEquals({ r[1], r[3], r[4] }, { nil, 1332, {} }, spec.name)
      lu.assertStrMatches(r[2], "account nobody: .+", nil, nil, spec.name)
      if lines then lu.assertEquals(#lines, 0, spec.name) end
      lu.assertEquals(sim.dump(), before, spec.name)
    end
  end
  local ok, err = pcall(kx.ensureshare, "SRV1", { name = "team", path = "D:\\team", permissions = { Everyone = "all" } })
  lu.assertFalse(ok)
  lu.assertStrContains(err, "bad argument #2 to 'ensureshare'")
  ok, err = pcall(kx.ensureshare, "SRV1", { name = "team", state = "absent", permissions = { Everyone = "read" } })
  lu.assertFalse(ok)
  lu.assertStrContains(err, "no permissions with state 'absent'")
end
