-- karvo.ext's ACL functions against Wine's real descriptors: kx.acl compared entry by
-- entry with what dumpacls lists for the same object, the strict edit's refusals and
-- failures, and the rehearsal of cacls and editacl. Wine keeps no DACL as written (it
-- rebuilds one from mode bits), so the DACLs an edit writes are proven byte for byte by
-- the GoogleTest programs; here it is the flow, the answers and the lines.
local kx = require "karvo.ext"

local function texts(lines)
  local out = {}
  for i, l in ipairs(lines) do out[i] = l.text end
  return out
end

local function listing(path, tree)
  return table.concat(texts(T.capture(karvo.dumpacls, path, tree or 0)), "\n")
end

local function flags_of(e)
  return (e.object_inherit and "(OI)" or "") .. (e.container_inherit and "(CI)" or "") ..
    (e.no_propagate and "(NP)" or "") .. (e.inherit_only and "(IO)" or "")
end

-- Checks kx.acl(path) against the listing lines of that path (without the path line):
-- each entry's account, flags and letter in DACL order, special access where no letter of
-- the listing fits, and the closing line.
local function assert_agrees(path, lines)
  local acl = assert(kx.acl(path))
  local text = table.concat(lines)
  local pos = 1
  local function take(s)
    lu.assertEquals(text:sub(pos, pos + #s - 1), s, path)
    pos = pos + #s
  end
  if acl.null then take("(null DACL)") end
  for _, e in ipairs(acl) do
    lu.assertNotNil(e.account, path)  -- Wine's entries all name accounts
    lu.assertEquals(e.account, e.domain == "" and e.name or e.domain .. "\\" .. e.name)
    lu.assertStrMatches(e.sid, "S%-1%-[%d%-]+")
    lu.assertEquals(type(e.mask), "number")
    take((e.domain ~= "" and "  " .. e.domain .. "\\" or " ") .. e.name .. ":" .. flags_of(e))
    if e.letter and e.letter ~= "W" then
      take(e.letter .. " ")
    else
      take((e.type == "deny" and "(DENY)" or "") .. "(special access:)")
      while true do
        local name = text:match("^        [A-Z_]+", pos)
        if not name then break end
        pos = pos + #name
      end
    end
  end
  take(" ")
  lu.assertEquals(pos, #text + 1, path)
end

-- dumpacls's lines split by item: { {path, lines...}, ... } in walk order.
local function items_of(spec, tree)
  local out, cur = {}, nil
  for _, l in ipairs(T.capture(karvo.dumpacls, spec, tree)) do
    if cur == nil or (cur.closed and l.state == 0) then
      cur = { path = l.text, lines = {} }
      out[#out + 1] = cur
    else
      cur.lines[#cur.lines + 1] = l.text
      if l.text:sub(-1) == " " and l.text:sub(1, 1) ~= " " or l.text == " " then cur.closed = true end
    end
  end
  return out
end

TestExtAcl = {}

function TestExtAcl:setUp()
  self.root = T.path("x" .. math.random(1000000))
  os.execute(('mkdir "%s" 2>NUL'):format(self.root .. "\\sub"))
  self.file = self.root .. "\\f.txt"
  T.write_file(self.file, "x")
  T.write_file(self.root .. "\\sub\\g.txt", "y")
end

function TestExtAcl:test_a_dacl_as_a_table_agrees_with_the_listing_for_every_item_of_a_tree()
  local items = items_of(self.root, 1)
  lu.assertEquals(#items, 4)
  for _, item in ipairs(items) do assert_agrees(item.path, item.lines) end
  local d = kx.acl(self.root)
  lu.assertFalse(d.null)
  lu.assertFalse(d.protected)
  lu.assertTrue(d[1].object_inherit and d[1].container_inherit)
  lu.assertFalse(d[1].inherited)
  local f = kx.acl(self.file)
  lu.assertEquals(f[1].flags, 0)
  lu.assertEquals(f[1].type, "allow")
  lu.assertEquals(f[1].ace_type, 0)
end

function TestExtAcl:test_well_known_accounts_carry_their_sids_and_letters()
  local by_account = {}
  for _, e in ipairs(kx.acl(self.file)) do by_account[e.account] = e end
  lu.assertEquals(by_account["NT AUTHORITY\\SYSTEM"].sid, "S-1-5-18")
  lu.assertEquals(by_account["NT AUTHORITY\\SYSTEM"].letter, "F")
  lu.assertEquals(by_account["NT AUTHORITY\\SYSTEM"].mask, 0x1F01FF)
  lu.assertEquals(by_account.Everyone.sid, "S-1-1-0")
  lu.assertEquals(by_account.Everyone.domain, "")
  lu.assertEquals(by_account.Everyone.letter, "R")
  lu.assertEquals(by_account.Everyone.mask, 0x1200A9)
end

function TestExtAcl:test_special_access_and_deny_entries_agree_with_the_listing()
  -- Wine rebuilds a replaced DACL from mode bits: special access and deny entries.
  T.capture(karvo.cacls, self.file, 0, 0, 1, { Everyone = "F" }, nil, nil, { "Users" })
  local acl = kx.acl(self.file)
  local special = 0
  for _, e in ipairs(acl) do if not e.letter then special = special + 1 end end
  if special == 0 then return lu.skip("Wine rebuilt no special-access entry") end
  local items = items_of(self.file, 0)
  assert_agrees(items[1].path, items[1].lines)
end

function TestExtAcl:test_a_drive_root_agrees_too()
  local items = items_of("C:\\", 0)
  assert_agrees("C:\\", items[1].lines)
end

function TestExtAcl:test_failures_answer_nil_a_message_naming_the_path_and_the_code()
  local cases = {
    { self.root .. "\\none.txt", 2 },
    { self.root .. "\\none\\f.txt", 3 },
  }
  for _, c in ipairs(cases) do
    local r, msg, code = T.silently(kx.acl, c[1])
    lu.assertNil(r)
    lu.assertEquals(code, c[2])
    lu.assertStrContains(msg, c[1] .. ": ")
  end
  lu.assertErrorMsgContains("bad argument #1 to 'acl'", function() return (kx.acl()) end)
  lu.assertErrorMsgContains("bad argument #1 to 'acl' (string contains a zero byte)",
    function() return (kx.acl(self.file .. "\0x")) end)
end

-- ---- the strict edit ------------------------------------------------------------------

function TestExtAcl:test_a_malformed_request_raises_naming_what_is_wrong_and_nothing_changes()
  local f = self.file
  local many = {}
  for i = 1, 65 do many[i] = "account" .. i end
  local cases = {
    { { grant = { Users = "X" } }, "grant: invalid rights for 'Users' (F, R, C, W or N, or a mask)" },
    { { grant = { Users = "R:x" } }, "grant: invalid rights for 'Users'" },
    { { grant = { "Users:R" } }, "grant: account name expected, got number" },
    { { grant = { Users = "N" } }, "grant: N for 'Users' is no grant (deny it instead)" },
    { { grant = { Users = 0 } }, "grant: invalid mask for 'Users'" },
    { { grant = { Users = 1.5 } }, "grant: invalid mask for 'Users'" },
    { { grant = { Users = true } }, "grant: invalid rights for 'Users'" },
    { { set = { Users = "Q" } }, "set: invalid rights for 'Users'" },
    { { grants = { Users = "R" } }, "unknown field 'grants'" },
    { { "Users" }, "unknown field '1'" },
    { { deny = "Users" }, "deny: table expected, got string" },
    { { deny = { x = "Users" } }, "deny: a list of account names expected" },
    { { revoke = { true } }, "revoke: account name expected, got boolean" },
    { { deny = { "" } }, "deny: empty account name" },
    { { deny = { "Us\0ers" } }, "deny: account name contains a zero byte" },
    { { replace = true }, "replace needs grant or deny entries" },
    { { replace = true, grant = { Users = "R" }, revoke = { "Everyone" } }, "revoke has no meaning with replace" },
    { { replace = true, set = { Users = "R" } }, "set has no meaning with replace (use grant)" },
    { { tree = 1 }, "tree: boolean expected, got number" },
    { { replace = "yes", grant = { Users = "R" } }, "replace: boolean expected, got string" },
    { { deny = many }, "more than 64 accounts" },
  }
  local before = listing(f)
  for _, c in ipairs(cases) do
    local lines = T.capture(function()
      lu.assertErrorMsgContains("bad argument #2 to 'editacl' (" .. c[2], function() return (kx.editacl(f, c[1])) end)
    end)
    lu.assertEquals(#lines, 0, c[2])
  end
  lu.assertErrorMsgContains("bad argument #2 to 'editacl' (table expected, got no value)",
    function() return (kx.editacl(f)) end)
  lu.assertErrorMsgContains("bad argument #1 to 'editacl'", function() return (kx.editacl(nil, {})) end)
  lu.assertEquals(listing(f), before)
end

function TestExtAcl:test_failures_name_the_account_or_the_path_and_print_nothing()
  local before = listing(self.root, 1)
  local cases = {
    { self.file, { grant = { ["no-such-account-karvo"] = "R" } }, "no%-such%-account%-karvo: .+", 1332 },
    { self.file, { deny = { "Users" }, grant = { Everyone = "R" }, revoke = { "everyone" } }, "Everyone: account named twice", 160 },
    { self.root .. "\\none.txt", { grant = { Users = "R" } }, ".*\\none%.txt: .+", 2 },
    { self.root .. "\\*.none", { grant = { Users = "R" }, tree = true }, ".*\\%*%.none: .+", 2 },
  }
  for _, c in ipairs(cases) do
    local r, msg, code = T.silently(kx.editacl, c[1], c[2])
    lu.assertNil(r)
    lu.assertStrMatches(msg, c[3])
    lu.assertEquals(code, c[4])
  end
  lu.assertEquals(listing(self.root, 1), before)
end

function TestExtAcl:test_a_successful_edit_answers_how_many_dacls_it_wrote()
  local function written(...)
    local ok, n = T.silently(kx.editacl, ...)
    lu.assertTrue(ok)
    return n
  end
  lu.assertEquals(written(self.file, { grant = { Users = "r" } }), 1)
  lu.assertEquals(written(self.file, {}), 1)  -- rewritten as it is
  lu.assertEquals(written(self.root .. "\\*.txt", { revoke = { "Users" }, tree = true }), 2)
  lu.assertEquals(written(self.root, { deny = { "Users" }, tree = true }), 4)
  -- A replace with allow entries only, which cacls cannot do in one call, is written.
  local before = listing(self.file)
  lu.assertEquals(written(self.file, { replace = true, grant = { Everyone = "F" } }), 1)
  lu.assertNotEquals(listing(self.file), before)
end

-- ---- rehearsals ------------------------------------------------------------------------

-- The rehearsal line of one item: its present entries (as kx.acl gives them) and extra.
local function entry_text(e)
  local rights = e.letter or ((e.type == "deny" and "(DENY)" or "") .. ("0x%X"):format(e.mask))
  return e.account .. ":" .. flags_of(e) .. rights
end

local function expected_line(path, extra)
  local parts = {}
  for _, e in ipairs(kx.acl(path)) do parts[#parts + 1] = entry_text(e) end
  parts[#parts + 1] = extra
  return '  dacl "' .. path .. '": ' .. table.concat(parts, ", ")
end

local rehearse = T.rehearse

function TestExtAcl:test_a_rehearsed_cacls_lists_every_dacl_it_would_write_and_writes_none()
  local before = listing(self.root, 1)
  local want = { ('what if: cacls "%s", 1, 0, 0, {Users="R"}, nil, nil, nil'):format(self.root) }
  for _, item in ipairs(items_of(self.root, 1)) do
    local dir = kx.acl(item.path)[1].container_inherit
    want[#want + 1] = expected_line(item.path, dir and "BUILTIN\\Users:(OI)(CI)R" or "BUILTIN\\Users:R")
  end
  local lines, results = rehearse(karvo.cacls, self.root, 1, 0, 0, { Users = "R" }, nil, nil, nil)
  lu.assertEquals(texts(lines), want)
  for _, l in ipairs(lines) do lu.assertEquals(l.state, 0) end
  lu.assertEquals(results.n, 0)
  lu.assertEquals(listing(self.root, 1), before)
end

function TestExtAcl:test_a_rehearsal_still_shows_what_the_run_would_refuse()
  local lines = rehearse(karvo.cacls, self.file, 0, 0, 0, nil, nil, { "no-such-account-karvo" }, nil)
  lu.assertEquals(#lines, 2)
  lu.assertStrContains(lines[1].text, "what if: cacls ")
  lu.assertEquals(lines[2].state, 2)
  -- A malformed vector says nothing in a rehearsal either, beyond the announce line.
  lines = rehearse(karvo.cacls, self.file, 0, 0, 0, { Users = "Q" }, nil, nil, nil)
  lu.assertEquals(#lines, 1)
end

function TestExtAcl:test_a_rehearsed_editacl_answers_as_on_success_and_writes_nothing()
  local before = listing(self.root, 1)
  local lines, results = rehearse(kx.editacl, self.file, { replace = true, grant = { Everyone = "F" }, deny = { "Users" } })
  lu.assertEquals(results.n, 2)
  lu.assertEquals(results[1], true)
  lu.assertEquals(results[2], 1)
  lu.assertEquals(#lines, 2)
  -- The request table's fields are shown in the order of its traversal.
  lu.assertStrContains(lines[1].text, ('what if: kx.editacl "%s", {'):format(self.file))
  for _, field in ipairs({ 'deny={"Users"}', 'grant={Everyone="F"}', "replace=true" }) do
    lu.assertStrContains(lines[1].text, field)
  end
  lu.assertEquals(lines[2].text, '  dacl "' .. self.file .. '": BUILTIN\\Users:N, Everyone:F')
  lu.assertEquals(listing(self.root, 1), before)
  -- Its failures are those of the real run.
  local _, failed = rehearse(kx.editacl, self.file, { grant = { ["no-such-account-karvo"] = "F" } })
  lu.assertNil(failed[1])
  lu.assertEquals(failed[3], 1332)
end

function TestExtAcl:test_a_failing_print_during_a_rehearsal_raises_after_the_run_unwound()
  local saved = karvo.print
  local calls = 0
  karvo.print = function(s)
    calls = calls + 1
    if s:find("^  dacl ") then error("no printing") end
  end
  kx.whatif(true)
  local ok, err = pcall(kx.editacl, self.root, { deny = { "Users" }, tree = true })
  local ok2, err2 = pcall(karvo.cacls, self.root, 1, 0, 0, nil, nil, nil, { "Users" })
  kx.whatif(false)
  karvo.print = saved
  lu.assertFalse(ok)
  lu.assertStrContains(err, "no printing")
  lu.assertFalse(ok2)
  lu.assertStrContains(err2, "no printing")
  lu.assertEquals(calls, 4)  -- each stopped at its first item line, which failed
end
