-- A DACL's protection and a file's owner through karvo.ext: kx.acl answers them, kx.editacl
-- sets them (protecting keeps the inherited entries as explicit ones or drops them; ending
-- the protection brings in what the parent passes down), a rehearsal shows and foresees
-- them, and an owner the caller may not give is refused as the system refuses it. Wine
-- keeps neither protection nor owner: the simulated DACL store holds them, with the
-- example domain's accounts.
local kx = require "karvo.ext"
local raw = require "netsim"
local sim = dofile(T.source .. "\\tests\\net\\netsim_api.lua")
local domain = dofile(T.source .. "\\rehearsal\\domain.lua")

local function load_example()
  local ok, why = raw.query("load\n" .. domain.load_text(domain.read(T.source .. "\\rehearsal\\example-domain.lua")))
  assert(ok, why)
end

-- The entries of kx.acl as "account:inherited?" texts, in DACL order: "KARVO\Sales+" is
-- an inherited entry, "KARVO\Sales" an explicit one.
local function entries(path)
  local t = {}
  for i, e in ipairs(assert(kx.acl(path))) do t[i] = (e.account or e.sid) .. (e.inherited and "+" or "") end
  return t
end

local function with(list, ...)
  local t = {}
  for i, v in ipairs(list) do t[i] = v end
  for _, more in ipairs({ ... }) do
    for _, v in ipairs(type(more) == "table" and more or { more }) do t[#t + 1] = v end
  end
  return t
end

-- What the parent passes down to a file: each of its object-inherit entries, as inherited
-- ones; and the same entries made explicit.
local function passed_down(parent)
  local inherited, explicit = {}, {}
  for _, e in ipairs(assert(kx.acl(parent))) do
    if e.object_inherit then
      inherited[#inherited + 1] = e.account .. "+"
      explicit[#explicit + 1] = e.account
    end
  end
  return inherited, explicit
end

-- The state an edit may change: protection, owner and entries.
local function state(path)
  local a = assert(kx.acl(path))
  return { a.protected, a.owner, a.owner_sid, entries(path) }
end

TestAclProtection = {}

function TestAclProtection:setUp()
  load_example()
  self.top = T.path("prot" .. math.random(1000000))
  kx.mkdir(self.top)
  -- The parent passes KARVO\Sales down to files and directories.
  assert(kx.editacl(self.top, { grant = { ["KARVO\\Sales"] = "C" } }))
  self.file = self.top .. "\\f.txt"
  T.write_file(self.file, "x")
  self.dir = self.top .. "\\d"
  kx.mkdir(self.dir)
end

function TestAclProtection:tearDown()
  kx.whatif(false)
  kx.rmtree(self.top)
  sim.reset()
end

-- kx.acl answers the protection, the owner and the group, each name with its SID beside.
function TestAclProtection:test_acl_answers_protection_owner_and_group_with_their_sids()
  local a = assert(kx.acl(self.file))
  lu.assertFalse(a.protected)
  for _, field in ipairs({ "owner", "group" }) do
    lu.assertEquals(type(a[field]), "string", field)
    lu.assertStrMatches(a[field .. "_sid"], "S%-1%-[%d%-]+")
  end
  -- The owner's name is the account its SID names: an edit naming it changes nothing.
  local before = state(self.file)
  lu.assertEquals({ kx.editacl(self.file, { owner = a.owner }) }, { true, 1 })
  lu.assertEquals(state(self.file), before)
end

-- One file through every step of protection, each step's result read back: the explicit
-- entries stay throughout; what the parent passes down comes and goes as the request says.
function TestAclProtection:test_protection_steps_on_a_file_and_a_directory()
  local own = entries(self.file)  -- Wine's explicit entries of a new file
  for _, e in ipairs(own) do lu.assertNotStrContains(e, "+") end
  local down, made_explicit = passed_down(self.top)
  lu.assertEquals(down[#down], "KARVO\\Sales+")  -- the grant of setUp, after Wine's own
  local cases = {
    { "protect a DACL with nothing inherited", { protected = true }, true, own },
    { "end the protection: the parent's entries come in", { protected = false }, false, with(own, down) },
    { "ending it again changes nothing", { protected = false }, false, with(own, down) },
    { "protect and drop the inherited entries", { protected = true, keep_inherited = false }, true, own },
    { "protecting again changes nothing", { protected = true, keep_inherited = true }, true, own },
    { "inherit again", { protected = false }, false, with(own, down) },
    { "replace asking for inheritance: its explicit entries, the inherited stay", { replace = true,
        protected = false, grant = { Users = "R" } }, false, with({ "BUILTIN\\Users" }, down) },
    { "protect and keep them as explicit entries", { protected = true, keep_inherited = true }, true,
      with({ "BUILTIN\\Users" }, made_explicit) },
    { "protect with a grant: the grant merges into the kept entries", { protected = true,
        grant = { ["KARVO\\jdoe"] = "R" } }, true, with({ "BUILTIN\\Users" }, made_explicit, "KARVO\\jdoe") },
    { "protect and replace: only what is named", { protected = true, replace = true,
        grant = { Administrators = "F", SYSTEM = "F" } }, true, { "BUILTIN\\Administrators", "NT AUTHORITY\\SYSTEM" } },
    { "a grant alone keeps the protection", { grant = { Users = "R" } }, true,
      { "BUILTIN\\Administrators", "NT AUTHORITY\\SYSTEM", "BUILTIN\\Users" } },
    { "inherit once more", { protected = false }, false,
      with({ "BUILTIN\\Administrators", "NT AUTHORITY\\SYSTEM", "BUILTIN\\Users" }, down) },
    { "a replace that does not ask drops the inherited entries, as it always has", { replace = true,
        grant = { Everyone = "R" } }, false, { "Everyone" } },
  }
  for _, c in ipairs(cases) do
    local label, request, protected, expected = c[1], c[2], c[3], c[4]
    lu.assertEquals({ kx.editacl(self.file, request) }, { true, 1 }, label)
    local a = assert(kx.acl(self.file))
    lu.assertEquals(a.protected, protected, label)
    lu.assertEquals(entries(self.file), expected, label)
  end
  -- An edit by the classic cacls keeps a protection too.
  assert(kx.editacl(self.file, { protected = true }))
  T.silently(karvo.cacls, self.file, 0, 0, 0, { ["KARVO\\jdoe"] = "R" }, nil, nil, nil)
  lu.assertTrue(assert(kx.acl(self.file)).protected)
  -- A directory gets the parent's entry with its inheritance, to pass it on.
  assert(kx.editacl(self.dir, { protected = true, keep_inherited = false }))
  assert(kx.editacl(self.dir, { protected = false }))
  local inherited
  for _, e in ipairs(assert(kx.acl(self.dir))) do
    if e.account == "KARVO\\Sales" then inherited = e end
  end
  lu.assertNotNil(inherited)
  lu.assertEquals({ inherited.inherited, inherited.object_inherit, inherited.container_inherit, inherited.inherit_only },
                  { true, true, true, false })
  lu.assertEquals(inherited.letter, "C")
end

-- The owner: set to a group the caller may give, kept by later DACL edits; a name that
-- does not map answers 1332 and one the caller may not give the system's 1307, both with
-- nothing changed.
function TestAclProtection:test_owner_set_kept_and_refused()
  local before = state(self.file)
  local cases = {
    { "a name no one holds", { owner = "no-such-owner-karvo" }, 1332 },
    { "a domain account the caller may not give", { owner = "KARVO\\jdoe" }, 1307 },
    { "a group of the token that may not own", { owner = "Users" }, 1307 },
    { "a refused owner with a grant: nothing of it is written", { owner = "Users", grant = { Everyone = "R" } }, 1307 },
  }
  for _, c in ipairs(cases) do
    local label, request, code = c[1], c[2], c[3]
    local r = { kx.editacl(self.file, request) }
    lu.assertEquals({ r[1], r[3] }, { nil, code }, label)
    if code == 1332 then lu.assertStrContains(r[2], request.owner .. ": ") end
    lu.assertNil(r[2]:match(": " .. code .. "$"), label)
    lu.assertEquals(state(self.file), before, label .. ": nothing changed")
  end
  lu.assertEquals({ kx.editacl(self.file, { owner = "BUILTIN\\Administrators" }) }, { true, 1 })
  local a = assert(kx.acl(self.file))
  lu.assertEquals({ a.owner, a.owner_sid }, { "BUILTIN\\Administrators", "S-1-5-32-544" })
  lu.assertEquals(entries(self.file), before[4], "the entries stay")
  -- Entry edits, by both families, leave the owner as written.
  assert(kx.editacl(self.file, { grant = { Users = "R" } }))
  T.silently(karvo.cacls, self.file, 0, 0, 0, { ["KARVO\\jdoe"] = "R" }, nil, nil, nil)
  lu.assertEquals(assert(kx.acl(self.file)).owner, "BUILTIN\\Administrators")
  -- The caller's own account may own it again.
  assert(kx.editacl(self.file, { owner = before[2] }))
  lu.assertEquals(assert(kx.acl(self.file)).owner_sid, before[3])
end

-- A malformed request raises, naming what is wrong, and changes nothing.
function TestAclProtection:test_malformed_requests_raise()
  local before = state(self.file)
  local cases = {
    { { protected = "yes" }, "protected: boolean expected, got string" },
    { { keep_inherited = true }, "keep_inherited needs protected = true" },
    { { protected = false, keep_inherited = false }, "keep_inherited needs protected = true" },
    { { protected = true, keep_inherited = 1 }, "keep_inherited: boolean expected, got number" },
    { { owner = 5 }, "owner: account name expected, got number" },
    { { owner = "" }, "owner: empty account name" },
    { { owner = "a\0b" }, "owner: account name contains a zero byte" },
  }
  for _, c in ipairs(cases) do
    local ok, err = pcall(kx.editacl, self.file, c[1])
    lu.assertFalse(ok, c[2])
    lu.assertStrContains(err, "bad argument #2")
    lu.assertStrContains(err, c[2])
  end
  lu.assertEquals(state(self.file), before)
end

-- What-if shows the DACL and, where they change, the protection and the owner; writes
-- nothing; and foresees the refusals of the real run.
function TestAclProtection:test_whatif_shows_and_foresees_protection_and_owner()
  local before = state(self.file)
  local lines, r = T.rehearse(kx.editacl, self.file, { protected = true, owner = "Administrators" })
  lu.assertEquals({ r[1], r[2] }, { true, 1 })
  local texts = T.texts(lines)
  lu.assertEquals(#texts, 4, table.concat(texts, "\n"))
  lu.assertStrContains(texts[1], ('what if: kx.editacl "%s", {'):format(self.file))
  lu.assertStrMatches(texts[2], '  dacl "' .. self.file:gsub("%p", "%%%0") .. '": .+')
  lu.assertEquals(texts[3], '  protected "' .. self.file .. '": true')
  lu.assertEquals(texts[4], '  owner "' .. self.file .. '": BUILTIN\\Administrators')
  lu.assertEquals(state(self.file), before, "what-if changes nothing")
  -- What already holds shows no line of its own.
  lines = T.rehearse(kx.editacl, self.file, { protected = false, owner = before[2] })
  lu.assertEquals(#lines, 2)
  -- The refusals of the real run, foreseen.
  for _, c in ipairs({ { "KARVO\\jdoe", 1307 }, { "no-such-owner-karvo", 1332 } }) do
    local _, failed = T.rehearse(kx.editacl, self.file, { owner = c[1] })
    lu.assertEquals({ failed[1], failed[3] }, { nil, c[2] }, c[1])
  end
  lu.assertEquals(state(self.file), before)
end
