-- Predicted failures of the what-if mode: where a read shows that the real call would
-- fail, the rehearsed call prints "what if: <name> <arguments> (predicted: <system text>)"
-- at state 0, then fails exactly as the real call does (the classic report at state 2 and
-- the classic result; karvo.ext's nil, message, code), and changes nothing. Every case runs
-- in a fresh sandbox: the rehearsal first (snapshot unchanged), then the real call, whose
-- report and results must be the very ones the rehearsal gave.
local kx = require "karvo.ext"
local S = dofile(T.source .. "\\tests\\support\\state.lua")

-- A case: fn ("karvo.<name>" or "kx.<name>"), name (announced name; by default the
-- classic name, or "kx.<name>"), setup(box) with the mode off, args(box), snapshot(box)
-- (default: the box's tree), ext = true for a function of karvo.ext.
local CASES = {}
local function add(list) for _, c in ipairs(list) do CASES[#CASES + 1] = c end end

local function tree(box) return S.tree(box) end

local function files(shape, readonly)
  return function(box)
    T.build_tree(box, shape)
    for _, name in ipairs(readonly or {}) do karvo.attrib(box .. "\\" .. name, "r") end
  end
end

-- ---- files ----------------------------------------------------------------------------

local base = { f = "file", d = { inner = "x", s = {} }, empty = {}, ro = "read only" }
local with_base = files(base, { "ro" })

add({
  { label = "del of a missing file", fn = "karvo.del", setup = with_base, args = function(b) return b .. "\\missing" end },
  { label = "del in a missing directory", fn = "karvo.rm", name = "del", setup = with_base,
    args = function(b) return b .. "\\nodir\\f" end },
  { label = "del of a read-only file", fn = "karvo.erase", name = "del", setup = with_base,
    args = function(b) return b .. "\\ro" end },
  { label = "del of a directory", fn = "karvo.del", setup = with_base, args = function(b) return b .. "\\empty" end },
  { label = "mkdir of an existing directory", fn = "karvo.md", name = "mkdir", setup = with_base,
    args = function(b) return b .. "\\d" end },
  { label = "mkdir over a file", fn = "karvo.mkdir", setup = with_base, args = function(b) return b .. "\\f" end },
  { label = "mkdir without its parent", fn = "karvo.mkdir", setup = with_base,
    args = function(b) return b .. "\\nodir\\new" end },
  { label = "mkdir of the Windows directory", fn = "karvo.mkdir", args = function() return karvo.windir() end,
    snapshot = function() return karvo.attrib(karvo.windir()) end },
  { label = "rmdir of a missing directory", fn = "karvo.rd", name = "rmdir", setup = with_base,
    args = function(b) return b .. "\\missing" end },
  { label = "rmdir of a directory with contents", fn = "karvo.rmdir", setup = with_base,
    args = function(b) return b .. "\\d" end },
  { label = "rmdir of a file", fn = "karvo.rmdir", setup = with_base, args = function(b) return b .. "\\f" end },
  { label = "copy of a missing file", fn = "karvo.cp", name = "copy", setup = with_base,
    args = function(b) return b .. "\\missing", b .. "\\g" end },
  { label = "copy into a missing directory", fn = "karvo.copy", setup = with_base,
    args = function(b) return b .. "\\f", b .. "\\nodir\\g" end },
  { label = "copy onto a directory", fn = "karvo.copy", setup = with_base,
    args = function(b) return b .. "\\f", b .. "\\empty" end },
  { label = "copy of a directory", fn = "karvo.copy", setup = with_base,
    args = function(b) return b .. "\\d", b .. "\\g" end },
  { label = "copy onto a read-only file", fn = "karvo.copy", setup = with_base,
    args = function(b) return b .. "\\f", b .. "\\ro" end },
  { label = "move of a missing file", fn = "karvo.mv", name = "move", setup = with_base,
    args = function(b) return b .. "\\missing", b .. "\\g" end },
  { label = "move onto an existing file", fn = "karvo.rename", name = "move", setup = with_base,
    args = function(b) return b .. "\\f", b .. "\\ro" end },
  { label = "move into a missing directory", fn = "karvo.move", setup = with_base,
    args = function(b) return b .. "\\f", b .. "\\nodir\\g" end },
  { label = "deltree of a missing directory", fn = "karvo.prune", name = "deltree", setup = with_base,
    args = function(b) return b .. "\\missing" end },
  { label = "copydir of a missing source", fn = "karvo.copydir", setup = with_base,
    args = function(b) return b .. "\\missing", b .. "\\copy" end },
  { label = "copy of a file onto itself", fn = "karvo.copy", setup = with_base,
    args = function(b) return b .. "\\f", b .. "\\f" end },
  { label = "move of a directory into its own subdirectory", fn = "karvo.move", setup = with_base,
    args = function(b) return b .. "\\d", b .. "\\d\\s\\d" end },
  { label = "copydir into a missing parent", fn = "karvo.copydir", setup = with_base,
    args = function(b) return b .. "\\d", b .. "\\nodir\\e" end },
  { label = "copy to a missing name with a trailing separator", fn = "karvo.copy", setup = with_base,
    args = function(b) return b .. "\\f", b .. "\\t\\" end },
  { label = "del of a file named with a trailing separator", fn = "karvo.del", setup = with_base,
    args = function(b) return b .. "\\f\\" end },
  { label = "kx.copy onto a read-only file with overwrite", fn = "kx.copy", ext = true, setup = with_base,
    args = function(b) return b .. "\\f", b .. "\\ro", { overwrite = true } end },
  { label = "kx.copy of a file onto itself", fn = "kx.copy", ext = true, setup = with_base,
    args = function(b) return b .. "\\f", b .. "\\f", { overwrite = true } end },
  { label = "kx.move of a directory into its own subdirectory", fn = "kx.move", ext = true, setup = with_base,
    args = function(b) return b .. "\\d", b .. "\\d\\s\\d" end },
  { label = "kx.copy to a missing name with a trailing separator", fn = "kx.copy", ext = true, setup = with_base,
    args = function(b) return b .. "\\f", b .. "\\t\\" end },
  { label = "kx.mkdir with parents below a file", fn = "kx.mkdir", ext = true, setup = with_base,
    args = function(b) return b .. "\\f\\b", { parents = true } end },
  { label = "kx.remove of a file named with a trailing separator", fn = "kx.remove", ext = true, setup = with_base,
    args = function(b) return b .. "\\f\\" end },
  { label = "kx.copytree onto a tree that holds one of its files", fn = "kx.copytree", ext = true,
    setup = files({ src = { y = "new", z = "q", sub = { w = "w" } }, e = { y = "old" } }),
    args = function(b) return b .. "\\src", b .. "\\e" end },
  { label = "kx.copytree into a missing parent", fn = "kx.copytree", ext = true, setup = with_base,
    args = function(b) return b .. "\\d", b .. "\\nodir\\e" end },
})

add({
  { label = "writeinikey of a new file in a missing directory", fn = "karvo.writeinikey", setup = with_base,
    args = function(b) return b .. "\\nodir\\new.ini", "s", "k", "v" end },
  { label = "execute of a missing file", fn = "karvo.execute", setup = with_base,
    args = function(b) return b .. "\\missing.txt" end },
})

-- ---- network: the simulated service --------------------------------------------------

local sim = S.sim()

-- A fresh network: the workstation's account victim in its Users group and in a group
-- Staff, DC1's account jdoe (in Domain Users, as every new domain account), the share docs, the drive P: connected.
local function quietly(f, ...)
  local lines = T.capture(f, ...)
  assert(#lines == 0, "fixture: " .. tostring(lines[1] and lines[1].text))
end
local function network()
  sim.reset()
  quietly(karvo.netuseradd, nil, "victim", "Vic Tim", nil, "Start-Pw-1")
  quietly(karvo.netgroupadd, nil, 1, "Staff", "people")
  quietly(karvo.netgroupadduser, nil, 1, "Users", "victim")
  quietly(karvo.netuseradd, "DC1", "jdoe", "John Doe", nil, "Start-Pw-1")
  quietly(karvo.netshareadd, nil, "docs", T.sandbox, "team documents")
  quietly(karvo.netuse, "P:", "\\\\SRV1\\public")
end
local function net_case(c)
  c.setup, c.snapshot, c.teardown = network, function() return S.network() end, function() sim.reset() end
  return c
end

add({
  net_case({ label = "netuseradd of an existing account", fn = "karvo.netuseradd",
    args = function() return nil, "victim" end }),
  net_case({ label = "netuseradd of an existing domain account", fn = "karvo.netuseradd",
    args = function() return "DC1", "jdoe", "John Doe" end }),
  net_case({ label = "netuseradd with a group's name", fn = "karvo.netuseradd",
    args = function() return nil, "Staff" end }),
  net_case({ label = "netuseradd on a server that does not answer", fn = "karvo.netuseradd",
    args = function() return "NOSUCHSERVER", "bob" end }),
  net_case({ label = "netuserdel of a missing account", fn = "karvo.netuserdel",
    args = function() return nil, "nobody" end }),
  net_case({ label = "netuserrename of a missing account", fn = "karvo.netuserrename",
    args = function() return nil, "nobody", "somebody" end }),
  net_case({ label = "netuserrename onto an existing account", fn = "karvo.netuserrename",
    args = function() return nil, "victim", "Administrator" end }),
  net_case({ label = "netusersetinfo of a missing account", fn = "karvo.netusersetinfo",
    args = function() return nil, "nobody", "comment", "x" end }),
  net_case({ label = "netgroupadd of an existing local group", fn = "karvo.netgroupadd",
    args = function() return nil, 1, "Staff" end }),
  net_case({ label = "netgroupadd of an existing global group", fn = "karvo.netgroupadd",
    args = function() return "DC1", 0, "Domain Users" end }),
  net_case({ label = "netgroupadd of a global group on a workstation", fn = "karvo.netgroupadd",
    args = function() return nil, 0, "Crew" end }),
  net_case({ label = "netgroupdel of a missing local group", fn = "karvo.netgroupdel",
    args = function() return nil, 1, "Nobody" end }),
  net_case({ label = "netgroupdel of a missing global group", fn = "karvo.netgroupdel",
    args = function() return "DC1", 0, "Nobody" end }),
  net_case({ label = "netgrouprename of a missing group", fn = "karvo.netgrouprename",
    args = function() return nil, 1, "Nobody", "Crew" end }),
  net_case({ label = "netgrouprename onto an existing group", fn = "karvo.netgrouprename",
    args = function() return nil, 1, "Staff", "Users" end }),
  net_case({ label = "netgroupsetinfo of a missing group", fn = "karvo.netgroupsetinfo",
    args = function() return nil, 1, "Nobody", "x" end }),
  net_case({ label = "netgroupadduser to a missing group", fn = "karvo.netgroupadduser",
    args = function() return nil, 1, "Nobody", "victim" end }),
  net_case({ label = "netgroupadduser of a member already in the global group", fn = "karvo.netgroupadduser",
    args = function() return "DC1", 0, "Domain Users", "jdoe" end }),
  net_case({ label = "netgroupadduser of a missing account to a global group", fn = "karvo.netgroupadduser",
    args = function() return "DC1", 0, "Domain Users", "nobody" end }),
  net_case({ label = "netgroupdeluser of a non-member of a global group", fn = "karvo.netgroupdeluser",
    args = function() return "DC1", 0, "Domain Admins", "jdoe" end }),
  net_case({ label = "netgroupdeluser from a missing group", fn = "karvo.netgroupdeluser",
    args = function() return nil, 1, "Nobody", "victim" end }),
  net_case({ label = "netshareadd of an existing share", fn = "karvo.netshareadd",
    args = function(b) return nil, "docs", b end }),
  net_case({ label = "netsharedel of a missing share", fn = "karvo.netsharedel",
    args = function() return "SRV1", "nothing" end }),
  net_case({ label = "netuse of a letter already connected", fn = "karvo.netuse",
    args = function() return "P:", "\\\\SRV1\\public" end }),
  net_case({ label = "netuse of a missing share", fn = "karvo.netuse",
    args = function() return "Q:", "\\\\SRV1\\nothing" end }),
  net_case({ label = "netuse of a server that does not answer", fn = "karvo.netuse",
    args = function() return "Q:", "\\\\NOSUCHSERVER\\x" end }),
  net_case({ label = "netdel of a letter not connected", fn = "karvo.netdel",
    args = function() return "Q:" end }),
  net_case({ label = "netdel of a remote name not connected", fn = "karvo.netdel",
    args = function() return "\\\\SRV1\\nothing" end }),
  net_case({ label = "netgroupadd with an account's name", fn = "karvo.netgroupadd",
    args = function() return nil, 1, "Administrator" end }),
  net_case({ label = "netgroupadduser of a member already in the local group", fn = "karvo.netgroupadduser",
    args = function() return nil, 1, "Users", "victim" end }),
  net_case({ label = "netgroupdeluser of a non-member of a local group", fn = "karvo.netgroupdeluser",
    args = function() return nil, 1, "Staff", "victim" end }),
  net_case({ label = "netgroupadduser of a missing account to a local group", fn = "karvo.netgroupadduser",
    args = function() return nil, 1, "Users", "nobody" end }),
  net_case({ label = "netgroupdeluser of a missing account from a local group", fn = "karvo.netgroupdeluser",
    args = function() return nil, 1, "Users", "nobody" end }),
  net_case({ label = "kx.groupadd with an account's name", fn = "kx.groupadd", ext = true,
    args = function() return nil, "Administrator" end }),
  net_case({ label = "kx.connect to a share the server lacks", fn = "kx.connect", ext = true,
    args = function() return { drive = "Q:", remote = "\\\\SRV1\\nothing" } end }),
  net_case({ label = "kx.connect without a letter to a share the server lacks", fn = "kx.connect", ext = true,
    args = function() return { remote = "\\\\SRV1\\nothing" } end }),
  net_case({ label = "kx.disconnect of a remote name not connected", fn = "kx.disconnect", ext = true,
    args = function() return "\\\\SRV1\\nothing" end }),
  net_case({ label = "kx.addmembers of a missing account to a local group", fn = "kx.addmembers", ext = true,
    args = function() return nil, "Users", { "nobody" } end }),
  net_case({ label = "kx.removemembers of a missing account from a local group", fn = "kx.removemembers", ext = true,
    args = function() return nil, "Users", { "nobody" } end }),
})

-- ---- karvo.ext: registry, times, ACLs; cacls -----------------------------------------

local KEY = [[Software\karvo-whatif-predicted]]
local function registry_setup()
  kx.regset("HKCU", KEY, "kept", 7, "REG_DWORD")
  kx.regset("HKCU", KEY .. "\\full\\sub", "x", "y", "REG_SZ")
  kx.regset("HKCU", KEY .. "\\valued", "v", "w", "REG_SZ")
end
local function registry_teardown()
  kx.regdeletekey("HKCU", KEY .. "\\full\\sub") -- its value keeps it; reg.exe clears the rest
  os.execute(('reg delete "HKCU\\%s" /f >NUL 2>&1'):format(KEY))
end
local function registry_state()
  local out = {}
  for _, k in ipairs({ KEY, KEY .. "\\full", KEY .. "\\valued" }) do
    out[k] = { keys = kx.regkeys("HKCU", k) or false, values = #(kx.regvalues("HKCU", k) or {}) }
  end
  return out
end
local function registry_case(c)
  c.ext, c.setup, c.teardown, c.snapshot = true, registry_setup, registry_teardown, registry_state
  return c
end

-- The ACL tool's snapshot: the listing of everything in the box.
local function listing(box) return T.texts((T.capture(karvo.dumpacls, box, 1))) end

add({
  registry_case({ label = "kx.regdelete of a missing value", fn = "kx.regdelete",
    args = function() return "HKCU", KEY, "missing" end }),
  registry_case({ label = "kx.regdelete in a missing key", fn = "kx.regdelete",
    args = function() return "HKCU", KEY .. "\\nokey", "kept" end }),
  registry_case({ label = "kx.regdeletekey of a missing key", fn = "kx.regdeletekey",
    args = function() return "HKCU", KEY .. "\\nokey" end }),
  registry_case({ label = "kx.regdeletekey of a key with subkeys", fn = "kx.regdeletekey",
    args = function() return "HKCU", KEY .. "\\full" end }),
  registry_case({ label = "kx.regdeletekey of a key with values", fn = "kx.regdeletekey",
    args = function() return "HKCU", KEY .. "\\valued" end }),
  { label = "kx.settimes of a missing file", fn = "kx.settimes", ext = true, setup = with_base,
    args = function(b) return b .. "\\missing", { written = 5 } end },
  { label = "kx.editacl of a missing file", fn = "kx.editacl", ext = true, setup = with_base,
    args = function(b) return b .. "\\missing", { grant = { Everyone = "R" } } end, snapshot = listing },
  { label = "kx.editacl for an unknown account", fn = "kx.editacl", ext = true, setup = with_base,
    args = function(b) return b .. "\\f", { grant = { ["no-such-account-here"] = "R" } } end, snapshot = listing },
  { label = "cacls for an unknown account", fn = "karvo.cacls", tool = true, setup = with_base,
    args = function(b) return b .. "\\f", 0, 0, 1, { ["no-such-account-here"] = "F" }, nil, nil, { "Users" } end,
    snapshot = listing },
  { label = "cacls of a missing file", fn = "karvo.cacls", tool = true, setup = with_base,
    args = function(b) return b .. "\\missing", 0, 0, 1, { Everyone = "F" }, nil, nil, { "Users" } end,
    snapshot = listing },
})

-- ---- the run --------------------------------------------------------------------------

local function pack(...) return { n = select("#", ...), ... } end

local function call(qualified, args)
  local prefix, name = qualified:match("^(%a+)%.(.+)$")
  local f = (prefix == "kx" and kx or karvo)[name]
  return (function(...) return f(...) end)(unpack(args, 1, args.n))
end

-- The arguments as the what-if line shows them, up to the first table (whose entries are
-- shown in an order of their own): the line must begin with this.
local function quoted(args)
  local parts = {}
  for i = 1, args.n do
    local v = args[i]
    if type(v) == "table" then return table.concat(parts, ", ") .. (i > 1 and ", " or "") end
    parts[i] = type(v) == "string" and ('"' .. v .. '"') or tostring(v)
  end
  return table.concat(parts, ", ") .. " "
end

local boxes = 0
local function fresh_box()
  boxes = boxes + 1
  local box = T.path(("predicted_%d"):format(boxes))
  karvo.mkdir(box)
  return box
end

-- The system text inside a classic report "\n<name>: <text>.".
local function report_text(line, name)
  return line:match("^\n" .. name:gsub("%p", "%%%0") .. ": (.*)%.$")
end

local function run_case(c)
  local box = fresh_box()
  if c.setup then c.setup(box) end
  local snapshot = c.snapshot or tree
  local args = pack(c.args(box))
  local short = c.fn:match("%.(.+)$")
  local name = c.name or (c.fn:match("^kx%.") and c.fn or short)
  local before = snapshot(box)

  local lines, results = T.rehearse(call, c.fn, args)
  lu.assertEquals(snapshot(box), before, c.label .. ": the rehearsal changed something")
  lu.assertTrue(#lines >= 1, c.label .. ": nothing printed")
  lu.assertEquals(lines[1].state, 0, c.label)
  local prefix = "what if: " .. name .. " " .. quoted(args)
  lu.assertEquals(lines[1].text:sub(1, #prefix), prefix, c.label)
  local predicted = lines[1].text:match(" %(predicted: (.*)%)$")
  lu.assertNotNil(predicted, c.label .. ": " .. lines[1].text)
  local rehearsed_reports = {}
  for i = 2, #lines do rehearsed_reports[#rehearsed_reports + 1] = lines[i] end

  local real_lines, real_results = T.capture(call, c.fn, args)
  lu.assertEquals(rehearsed_reports, real_lines, c.label .. ": the reports differ from the real call's")
  lu.assertEquals(results, real_results, c.label .. ": the results differ from the real call's")
  if c.ext then
    lu.assertNil(real_results[1], c.label .. ": the real call did not fail")
    -- the message may name its subject first: "<subject>: <system text>"
    lu.assertEquals(real_results[2]:sub(-#predicted), predicted, c.label)
  elseif c.tool then
    -- the ACL tool's own error line holds the system's text
    local found = false
    for _, l in ipairs(real_lines) do
      found = found or (l.state == 2 and l.text:find(predicted:gsub("%.$", ""), 1, true) ~= nil)
    end
    lu.assertTrue(found, c.label .. ": no error line holds " .. predicted)
  else
    lu.assertTrue(#real_lines >= 1, c.label .. ": the real call did not fail")
    lu.assertEquals(predicted, report_text(real_lines[1].text, c.name or short), c.label)
  end
  if c.teardown then c.teardown(box) end
  karvo.deltree(box)
end

TestWhatifPredicted = {}

function TestWhatifPredicted:tearDown() kx.whatif(false) end

function TestWhatifPredicted:test_every_predicted_failure_is_the_real_failure_and_changes_nothing()
  local failures = {}
  for _, c in ipairs(CASES) do
    local ok, err = pcall(run_case, c)
    kx.whatif(false)
    if not ok then failures[#failures + 1] = tostring(err) end
  end
  lu.assertEquals(failures, {})
end

-- What no read can foresee stays a plain announcement: a file that is there and writable.
function TestWhatifPredicted:test_a_call_that_nothing_stops_is_announced_as_before()
  local box = fresh_box()
  T.write_file(box .. "\\f", "x")
  local lines = T.rehearse(karvo.del, box .. "\\f")
  lu.assertEquals(#lines, 1)
  lu.assertEquals(lines[1].text, 'what if: del "' .. box .. '\\f"')
  lu.assertEquals(T.read_file(box .. "\\f"), "x")
  karvo.deltree(box)
end

-- A failing karvo.print while the predicted line is printed raises, as every print does.
function TestWhatifPredicted:test_a_failing_print_raises_error_running_function()
  local saved = karvo.print
  kx.whatif(true)
  karvo.print = function() error("printer jammed") end
  local ok, message = pcall(function() return (karvo.del(T.path("no-such-file"))) end)
  karvo.print = saved
  kx.whatif(false)
  lu.assertFalse(ok)
  lu.assertStrContains(message, "error running function: ")
  lu.assertStrContains(message, "printer jammed")
end
