-- cacls through the production DLL against Wine's real descriptors. Wine keeps no DACL
-- as written (it maps it to mode bits and rebuilds one), so these tests prove the flow,
-- the messages and the argument rules; the DACLs themselves are proven byte for byte by
-- the GoogleTest programs behind the in-memory store.

local NONE_MAPPED = { "No security ID mapped.\r\n", "No mapping between account names and security IDs was done.\r\n" }
local BAD_ARGUMENTS = { "Bad arguments to DosExecPgm.\r\n", "One or more arguments are not correct.\r\n" }
local INVALID_DATA = { "Invalid data.\r\n", "The data is invalid.\r\n" }

local function one_of(text, list)
  for _, m in ipairs(list) do if text == m then return true end end
  return false
end

local function listing(path)
  local lines = T.capture(karvo.dumpacls, path, 0)
  local out = {}
  for i, l in ipairs(lines) do out[i] = l.text end
  return table.concat(out, "\n")
end

TestCacls = {}

function TestCacls:setUp()
  self.file = T.path("c" .. math.random(1000000) .. ".txt")
  T.write_file(self.file, "x")
end

function TestCacls:test_an_empty_deny_table_makes_the_vector_malformed_and_nothing_happens()
  local before = listing(self.file)
  local lines = T.capture(karvo.cacls, self.file, 0, 0, 1, { Everyone = "F" }, nil, nil, {})
  lu.assertEquals(#lines, 0)
  lu.assertEquals(listing(self.file), before)
end

function TestCacls:test_malformed_words_print_nothing_and_change_nothing()
  local before = listing(self.file)
  local cases = {
    { { Everyone = "Q" }, nil, nil, nil },        -- a letter that is not in the table
    { { Everyone = "N" }, nil, nil, nil },        -- no access is no grant
    { { Everyone = "F:x" }, nil, nil, nil },      -- a second colon
    { nil, {}, nil, nil },                        -- an empty replace table
    { nil, nil, {}, nil },                        -- an empty revoke table
  }
  for i, c in ipairs(cases) do
    local lines = T.capture(karvo.cacls, self.file, 0, 0, 0, c[1], c[2], c[3], c[4])
    lu.assertEquals(#lines, 0, "case " .. i .. ": " .. tostring(lines[1] and lines[1].text))
  end
  lu.assertEquals(listing(self.file), before)
end

function TestCacls:test_replacing_with_a_grant_and_a_deny_succeeds_silently_and_changes_the_dacl()
  local before = listing(self.file)
  local lines = T.capture(karvo.cacls, self.file, 0, 0, 1, { Everyone = "F" }, nil, nil, { "Users" })
  lu.assertEquals(#lines, 0)
  lu.assertNotEquals(listing(self.file), before)
end

function TestCacls:test_editing_a_dacl_with_a_deny_after_an_allow_fails_with_invalid_data()
  -- Wine rebuilds the replaced DACL from mode bits with the owner's deny after SYSTEM's
  -- allow: an order the merge refuses.
  T.capture(karvo.cacls, self.file, 0, 0, 1, { Everyone = "F" }, nil, nil, { "Users" })
  local rebuilt = listing(self.file)
  if not rebuilt:find("(DENY)", 1, true) then return lu.skip("Wine kept no deny entry") end
  local lines = T.capture(karvo.cacls, self.file, 0, 0, 0, nil, nil, { "Everyone" }, nil)
  lu.assertEquals(#lines, 1)
  lu.assertEquals(lines[1].state, 2)
  lu.assertTrue(one_of(lines[1].text, INVALID_DATA), lines[1].text)
end

function TestCacls:test_editing_with_a_revoke_only_keeps_the_other_entries()
  local before = listing(self.file)
  local lines = T.capture(karvo.cacls, self.file, 0, 0, 0, nil, nil, { "Users" }, nil)
  lu.assertEquals(#lines, 0)
  lu.assertEquals(listing(self.file), before)
end

function TestCacls:test_editing_with_nothing_rewrites_every_file_of_a_tree()
  os.execute(('mkdir "%s" 2>NUL'):format(T.path("t", "u")))
  T.write_file(T.path("t", "u", "v.txt"), "v")
  local before = listing(T.path("t", "u", "v.txt"))
  local lines = T.capture(karvo.cacls, T.path("t"), 1, 1, 0, nil, nil, nil, nil)
  lu.assertEquals(#lines, 0)
  lu.assertEquals(listing(T.path("t", "u", "v.txt")), before)
end

function TestCacls:test_an_unknown_account_prints_none_mapped_and_changes_nothing()
  local before = listing(self.file)
  local lines = T.capture(karvo.cacls, self.file, 0, 0, 0, { ["no-such-account-karvo"] = "F" }, nil, nil, nil)
  lu.assertEquals(#lines, 1)
  lu.assertEquals(lines[1].state, 2)
  lu.assertTrue(one_of(lines[1].text, NONE_MAPPED), lines[1].text)
  lu.assertEquals(listing(self.file), before)
end

function TestCacls:test_long_names_and_many_words_fit()
  -- Longer than a 49-character word, and more words than 50 slots: room is made.
  local long = string.rep("n", 300)
  local lines = T.capture(karvo.cacls, self.file, 0, 0, 0, { [long] = "R" }, nil, nil, nil)
  lu.assertEquals(#lines, 1)
  lu.assertTrue(one_of(lines[1].text, NONE_MAPPED), lines[1].text)
  local many = {}
  for i = 1, 80 do many[i] = "nobody-" .. i end
  lines = T.capture(karvo.cacls, self.file, 0, 0, 0, nil, nil, many, nil)
  lu.assertEquals(#lines, 1)
  lu.assertTrue(one_of(lines[1].text, NONE_MAPPED), lines[1].text)
end

function TestCacls:test_the_same_account_twice_fails()
  local before = listing(self.file)
  local lines = T.capture(karvo.cacls, self.file, 0, 0, 0, { Everyone = "R" }, nil, nil, { "everyone" })
  lu.assertEquals(#lines, 1)
  lu.assertEquals(lines[1].state, 2)
  lu.assertTrue(one_of(lines[1].text, BAD_ARGUMENTS), lines[1].text)
  lu.assertEquals(listing(self.file), before)
end

function TestCacls:test_a_missing_file_prints_file_not_found()
  local lines = T.capture(karvo.cacls, T.path("missing.none"), 0, 0, 0, { Everyone = "R" }, nil, nil, nil)
  lu.assertEquals(#lines, 1)
  lu.assertEquals(lines[1].state, 2)
  lines = T.capture(karvo.cacls, T.path("missing.none"), 1, 0, 0, { Everyone = "R" }, nil, nil, nil)
  lu.assertEquals(#lines, 0)  -- a recursing walk without matches is no failure when editing
end

function TestCacls:test_argument_errors_come_before_anything_is_done()
  local f = self.file
  local before = listing(f)
  local cases = {
    { function() karvo.cacls(f, 0, 0, 1, { Everyone = "F" }, { Users = "R" }, nil, { "Users" }) end,
      "bad argument #6 to 'cacls' (nil expected, got table)" },
    { function() karvo.cacls(f, 0, 0, 0, nil) end, "bad argument #6 to 'cacls'" },
    { function() karvo.cacls(f, 0, 0, 1, nil, nil, nil, { "Users" }) end, "bad argument #5 to 'cacls'" },
    { function() karvo.cacls(f, 0, 0, 1, { Everyone = "F" }, nil, nil, nil) end, "bad argument #8 to 'cacls'" },
    { function() karvo.cacls(f, 0, 0, 0, nil, nil, { "Users" }) end, "bad argument #8 to 'cacls'" },
    { function() karvo.cacls(f, 0, 0, 0, nil, nil, "Users", nil) end, "bad argument #7 to 'cacls'" },
    { function() karvo.cacls(f, 0, 0, 0, { Everyone = true }, nil, nil, nil) end, "bad argument #5 to 'cacls'" },
    { function() karvo.cacls(f, 0, 0, 0, nil, nil, nil, { {} }) end, "bad argument #8 to 'cacls'" },
    { function() karvo.cacls(f, 0, 0, 0, nil, nil, nil, { "Every\0one" }) end, "bad argument #8 to 'cacls'" },
    { function() karvo.cacls(f, "x", 0, 0, nil, nil, nil, nil) end, "bad argument #2 to 'cacls'" },
    { function() karvo.cacls(f, 0, 0) end, "bad argument #4 to 'cacls'" },
    { function() karvo.cacls() end, "bad argument #1 to 'cacls'" },
  }
  for _, c in ipairs(cases) do
    local lines = T.capture(function() lu.assertErrorMsgContains(c[2], c[1]) end)
    lu.assertEquals(#lines, 0)
  end
  lu.assertEquals(listing(f), before)
end

function TestCacls:test_the_runtime_locale_is_code_page_437_during_a_call_and_restored_after()
  os.setlocale("C")
  local during
  local saved = karvo.print
  karvo.print = function() during = os.setlocale() end
  karvo.cacls(self.file, 0, 0, 0, { ["no-such-account-karvo"] = "F" }, nil, nil, nil)
  karvo.print = saved
  lu.assertStrMatches(during, ".*%.437")
  lu.assertEquals(os.setlocale(), "C")
end

function TestCacls:test_a_failing_print_raises_after_the_tool_unwound()
  local saved = karvo.print
  karvo.print = function() error("no printing") end
  local ok, err = pcall(karvo.cacls, self.file, 0, 0, 0, { ["no-such-account-karvo"] = "F" }, nil, nil, nil)
  karvo.print = saved
  lu.assertFalse(ok)
  lu.assertStrContains(err, "error running function: ")
  lu.assertStrContains(err, "no printing")
end
