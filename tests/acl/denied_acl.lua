-- Run as an ordinary user over T.sandbox\d, which holds a.txt, open\b.txt and locked\,
-- a directory that Wine refuses (mode 000).

local function texts(lines)
  local out = {}
  for i, l in ipairs(lines) do out[i] = { l.text, l.state } end
  return out
end

local function index_of(lines, text)
  for i, l in ipairs(lines) do if l[1] == text then return i end end
  return nil
end

TestRefused = {}

function TestRefused:test_a_listing_names_a_refused_search_and_goes_on()
  local lines = texts(T.capture(karvo.dumpacls, T.path("d"), 1))
  -- The refused search: its search path, "Access Denied" as an error line, a closing line.
  local i = index_of(lines, T.path("d", "locked", "*.*"))
  lu.assertNotNil(i)
  lu.assertEquals(lines[i][2], 0)
  lu.assertEquals(lines[i + 1], { "Access Denied", 2 })
  lu.assertEquals(lines[i + 2], { " ", 0 })
  -- The unreadable directory itself is listed without entries: path and closing line.
  local j = index_of(lines, T.path("d", "locked"))
  lu.assertNotNil(j)
  lu.assertEquals(lines[j + 1], { " ", 0 })
  -- Its sibling's contents are still walked.
  lu.assertNotNil(index_of(lines, T.path("d", "open", "b.txt")))
end

function TestRefused:test_an_edit_with_continue_writes_two_error_lines_per_refusal_and_goes_on()
  local lines = texts(T.capture(karvo.cacls, T.path("d"), 1, 1, 0, nil, nil, nil, nil))
  lu.assertEquals(#lines, 4)
  local pairs_seen = {}
  for k = 1, #lines, 2 do
    lu.assertEquals(lines[k], { "Access Denied", 2 })
    lu.assertEquals(lines[k + 1][2], 2)
    pairs_seen[lines[k + 1][1]] = true
  end
  lu.assertTrue(pairs_seen[T.path("d", "locked")])
  lu.assertTrue(pairs_seen[T.path("d", "locked", "*.*")])
end

function TestRefused:test_an_edit_without_continue_ends_with_access_denied()
  local lines = texts(T.capture(karvo.cacls, T.path("d"), 1, 0, 0, nil, nil, nil, nil))
  lu.assertEquals(#lines, 1)
  lu.assertEquals(lines[1][2], 2)
  lu.assertTrue(lines[1][1] == "Access denied.\r\n" or lines[1][1] == "Access is denied.\r\n", lines[1][1])
end

function TestRefused:test_a_refused_first_match_ends_the_run_even_with_continue()
  local lines = texts(T.capture(karvo.dumpacls, T.path("d", "locked", "*.txt"), 0))
  lu.assertEquals(#lines, 1)
  lu.assertEquals(lines[1][2], 2)
end

function TestRefused:test_a_rehearsal_meets_the_same_refusals_and_lists_only_what_it_could_read()
  local real = texts(T.capture(karvo.cacls, T.path("d"), 1, 1, 0, nil, nil, nil, nil))
  local lines = texts(T.rehearse(karvo.cacls, T.path("d"), 1, 1, 0, nil, nil, nil, nil))
  lu.assertStrContains(lines[1][1], "what if: cacls ")
  local i = index_of(lines, T.path("d", "locked", "*.*"))
  lu.assertNotNil(i)
  lu.assertEquals(lines[i - 1], { "Access Denied", 2 })
  lu.assertEquals(lines[i][2], 2)
  local dacl_lines, errors = {}, 0
  for k = 2, #lines do
    if lines[k][2] == 2 then
      errors = errors + 1
    else
      local path = lines[k][1]:match('^  dacl "(.-)": ')
      lu.assertNotNil(path, lines[k][1])
      dacl_lines[path] = true
    end
  end
  -- Every readable item gets its line; what the real run refused on writing cannot be
  -- foreseen, so the rehearsal shows at most the real run's error lines.
  for _, p in ipairs({ T.path("d"), T.path("d", "a.txt"), T.path("d", "open"), T.path("d", "open", "b.txt") }) do
    lu.assertTrue(dacl_lines[p], p)
  end
  lu.assertTrue(errors <= #real)
end

function TestRefused:test_the_strict_edit_fails_naming_the_refused_path()
  local kx = require "karvo.ext"
  local ok, msg, code = T.silently(kx.editacl, T.path("d"), { tree = true, grant = { Everyone = "R" } })
  lu.assertNil(ok)
  lu.assertEquals(code, 5)
  lu.assertStrContains(msg, T.path("d", "locked"))
end

-- kx.try over the refusals: the ACL tool's fixed "Access Denied" line and its final message
-- both carry ERROR_ACCESS_DENIED, as does a classic command refused by the system.
TestTryRefused = {}

function TestTryRefused:test_refusals_answer_code_5()
  local kx = require "karvo.ext"
  local cases = {
    { "the tool's fixed line, the walk going on", karvo.cacls, { T.path("d"), 1, 1, 0, nil, nil, nil, nil }, "cacls",
      "Access Denied\n" },
    { "the tool's final message", karvo.cacls, { T.path("d"), 1, 0, 0, nil, nil, nil, nil }, "cacls" },
    { "a listing refused at its first match", karvo.dumpacls, { T.path("d", "locked", "*.txt"), 0 }, "dumpacls" },
    { "a classic command", karvo.md, { T.path("d", "locked", "new") }, "mkdir", "mkdir: " },
  }
  for _, c in ipairs(cases) do
    local lines, r = T.capture(kx.try, c[2], unpack(c[3], 1, 8))
    lu.assertEquals(#lines, 0, c[1])
    lu.assertNil(r[1], c[1])
    lu.assertEquals(r[3], 5, c[1])
    lu.assertEquals(r[4], c[4], c[1])
    if c[5] then lu.assertEquals(r[2]:sub(1, #c[5]), c[5], c[1]) end
  end
end
