-- ACLs in the tests' simulated world: every account and group of the simulated network
-- resolves to its SID and back wherever the ACL tool maps names (kx.editacl, kx.acl, cacls,
-- dumpacls), qualified and bare as Windows resolves a bare name, and DACLs read back as
-- they were written (Wine alone keeps only mode bits). The world is the rehearsal kit's
-- example domain, in which this workstation belongs to KARVO.
local kx = require "karvo.ext"
local raw = require "netsim"
local sim = dofile(T.source .. "\\tests\\net\\netsim_api.lua")
local domain = dofile(T.source .. "\\rehearsal\\domain.lua")

local computer = sim.computer()
local function load_example()
  local ok, why = raw.query("load\n" .. domain.load_text(domain.read(T.source .. "\\rehearsal\\example-domain.lua")))
  assert(ok, why)
end

local function new_file(name)
  local p = T.path(name)
  T.write_file(p, name)
  return p
end

-- kx.acl's entry for the account, or nil.
local function entry_for(path, dom, name)
  for _, e in ipairs(assert(kx.acl(path))) do
    if e.domain == dom and e.name == name then return e end
  end
end

local function listing(path) return T.texts((T.capture(karvo.dumpacls, path, 0))) end

TestAclSimulated = {}

function TestAclSimulated:setUp()
  load_example()
  T.silently(karvo.netuseradd, nil, "helper", "Help Er", nil, "Helper-pw-1")
  T.silently(karvo.netgroupadd, nil, 1, "Crew", "people of this machine")
end

function TestAclSimulated:tearDown() sim.reset() end

-- Each name, as a script may write it, maps to the account it names; the SID is the
-- domain's or machine's SID and the account's RID, and maps back to the same names.
function TestAclSimulated:test_every_simulated_account_and_group_maps_to_its_sid_and_back()
  local cases = {
    { "KARVO\\jdoe", "KARVO", "jdoe" },
    { "jdoe", "KARVO", "jdoe" },             -- bare: not this machine's, so its domain's
    { "DC1\\jdoe", "KARVO", "jdoe" },        -- a controller's accounts are its domain's
    { "KARVO\\Sales", "KARVO", "Sales" },    -- a global group
    { "Sales", "KARVO", "Sales" },
    { computer .. "\\helper", computer, "helper" },
    { "helper", computer, "helper" },        -- made by this test on this machine
    { "Crew", computer, "Crew" },            -- a local group of this machine
    { "Users", "BUILTIN", "Users" },
    { "BUILTIN\\Administrators", "BUILTIN", "Administrators" },
    { "SRV1\\Administrator", "SRV1", "Administrator" },
    { "Everyone", "", "Everyone" },          -- the system's own, as before
  }
  local sids = {}
  for _, c in ipairs(cases) do
    local path = new_file("map_" .. #sids + 1)
    local ok, err = kx.editacl(path, { grant = { [c[1]] = "R" } })
    lu.assertTrue(ok, c[1] .. ": " .. tostring(err))
    local e = entry_for(path, c[2], c[3])
    lu.assertNotNil(e, c[1] .. " does not read back as " .. c[2] .. "\\" .. c[3])
    lu.assertEquals(e.letter, "R", c[1])
    sids[c[2] .. "\\" .. c[3]] = sids[c[2] .. "\\" .. c[3]] or e.sid
    lu.assertEquals(e.sid, sids[c[2] .. "\\" .. c[3]], c[1] .. ": another SID than the same account's")
    karvo.del(path)
  end
  local jdoe, sales, helper = sids["KARVO\\jdoe"], sids["KARVO\\Sales"], sids[computer .. "\\helper"]
  lu.assertStrMatches(jdoe, "S%-1%-5%-21%-%d+%-%d+%-%d+%-%d+")
  lu.assertEquals(jdoe:match("^(.*)%-%d+$"), sales:match("^(.*)%-%d+$"), "one domain, one SID")
  lu.assertNotEquals(jdoe:match("^(.*)%-%d+$"), helper:match("^(.*)%-%d+$"), "this machine is not the domain")
  lu.assertEquals(sids["BUILTIN\\Users"], "S-1-5-32-545")
  lu.assertEquals(sids["BUILTIN\\Administrators"], "S-1-5-32-544")
  lu.assertEquals(sids["SRV1\\Administrator"]:match("%-(%d+)$"), "500")
end

-- The SIDs belong to the DOMAIN file: loaded again, in a fresh partition state, the same
-- accounts have the same SIDs.
function TestAclSimulated:test_the_sids_are_the_same_for_every_load_of_a_domain()
  local function sids()
    local path = new_file("stable")
    assert(kx.editacl(path, { grant = { ["KARVO\\asmith"] = "R", ["KARVO\\Support"] = "C" } }))
    local out = { entry_for(path, "KARVO", "asmith").sid, entry_for(path, "KARVO", "Support").sid }
    karvo.del(path)
    return out
  end
  local first = sids()
  sim.reset()  -- the store goes with the rest of the world
  load_example()
  lu.assertEquals(sids(), first)
end

-- A name the network does not hold is refused as the system refuses it.
function TestAclSimulated:test_a_name_no_one_holds_does_not_map()
  local path = new_file("nobody")
  local ok, _, code = kx.editacl(path, { grant = { ["KARVO\\nobody"] = "R" } })
  lu.assertNil(ok)
  lu.assertEquals(code, 1332)
  ok, _, code = kx.editacl(path, { grant = { nobody = "R" } })
  lu.assertNil(ok)
  lu.assertEquals(code, 1332)
end

-- What was written reads back: a grant to a domain account and to Users, and a deny for
-- Everyone as a deny entry (Wine alone would show a changed mode and no deny).
function TestAclSimulated:test_dacls_read_back_as_written()
  local path = new_file("written")
  assert(kx.editacl(path, { replace = true, grant = { ["KARVO\\jdoe"] = "F" }, deny = { "Everyone" } }))
  lu.assertEquals(listing(path), { path, " Everyone:N ", "  KARVO\\jdoe:F ", " " })
  assert(kx.editacl(path, { grant = { Users = "C" } }))
  lu.assertEquals(listing(path), { path, " Everyone:N ", "  KARVO\\jdoe:F ", "  BUILTIN\\Users:C ", " " })
end

-- cacls edits the same store: a revoke takes the domain account's entry away again.
function TestAclSimulated:test_cacls_grants_and_revokes_on_the_simulated_accounts()
  local path = new_file("classic")
  T.silently(karvo.cacls, path, 0, 0, 0, { jdoe = "F", helper = "R" }, nil, nil, nil)
  lu.assertEquals(entry_for(path, "KARVO", "jdoe").letter, "F")
  lu.assertEquals(entry_for(path, computer, "helper").letter, "R")
  T.silently(karvo.cacls, path, 0, 0, 0, nil, nil, { "KARVO\\jdoe" }, nil)
  lu.assertNil(entry_for(path, "KARVO", "jdoe"))
  lu.assertEquals(entry_for(path, computer, "helper").letter, "R")
end

-- A directory's entries carry their inheritance flags, as written.
function TestAclSimulated:test_a_directory_keeps_its_inheritable_entries()
  local dir = T.path("dir")
  karvo.mkdir(dir)
  assert(kx.editacl(dir, { grant = { ["KARVO\\Sales"] = "C" } }))
  local e = entry_for(dir, "KARVO", "Sales")
  lu.assertEquals(e.letter, "C")
  lu.assertStrContains(table.concat(listing(dir), "|"), "KARVO\\Sales:(OI)(CI)C")
end

-- A file deleted and made again at the same path is another file: it has Wine's DACL, not
-- the one written to the first.
function TestAclSimulated:test_a_file_made_again_does_not_inherit_the_old_dacl()
  local path = new_file("again")
  local before = listing(path)
  assert(kx.editacl(path, { grant = { ["KARVO\\jdoe"] = "F" } }))
  lu.assertNotEquals(listing(path), before)
  karvo.del(path)
  karvo.wait(1100)  -- a creation time of its own, whatever the file system reuses
  T.write_file(path, "again")
  lu.assertNil(entry_for(path, "KARVO", "jdoe"))
  lu.assertEquals(listing(path), before)
end
