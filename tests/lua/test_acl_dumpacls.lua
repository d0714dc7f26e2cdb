-- dumpacls through the production DLL against Wine's real descriptors.

-- Wine's (or Windows') texts for the codes these tests meet.
local MESSAGES = {
  [2] = { "File not found.\r\n", "The system cannot find the file specified.\r\n" },
  [18] = { "No more files.\r\n", "There are no more files.\r\n" },
}

local function is_message(text, code)
  for _, m in ipairs(MESSAGES[code]) do if text == m then return true end end
  return false
end

local function texts(lines)
  local out = {}
  for i, l in ipairs(lines) do out[i] = l.text end
  return out
end

TestDumpacls = {}

function TestDumpacls:setUp()
  T.write_file(T.path("f.txt"), "x")
end

function TestDumpacls:test_a_file_lists_path_lettered_entries_and_a_blank_line()
  local lines = T.capture(karvo.dumpacls, T.path("f.txt"), 0)
  lu.assertEquals(#lines, 5)
  lu.assertEquals(lines[1].text, T.path("f.txt"))
  lu.assertEquals(lines[2].text, "  NT AUTHORITY\\SYSTEM:F ")
  -- The owner, the current user, whose domain is the computer's name.
  lu.assertStrMatches(lines[3].text, "  [^\\ ]+\\[^:]+:F ")
  local user = os.getenv("USERNAME")
  if user then lu.assertStrContains(lines[3].text, "\\" .. user .. ":F ") end
  -- A well-known group without a domain starts with one blank.
  lu.assertEquals(lines[4].text, " Everyone:R ")
  lu.assertEquals(lines[5].text, " ")
  for _, l in ipairs(lines) do lu.assertEquals(l.state, 0) end
  lu.assertEquals(karvo._state, 0)
end

function TestDumpacls:test_a_tree_walks_the_directory_then_its_contents_with_inheritance_flags()
  os.execute(('mkdir "%s" 2>NUL'):format(T.path("d", "s")))
  T.write_file(T.path("d", "s", "g.txt"), "y")
  local lines = texts(T.capture(karvo.dumpacls, T.path("d"), 1))
  lu.assertEquals(#lines, 15)
  lu.assertEquals(lines[1], T.path("d"))
  lu.assertEquals(lines[2], "  NT AUTHORITY\\SYSTEM:(OI)(CI)F ")
  lu.assertEquals(lines[4], " Everyone:(OI)(CI)R ")
  lu.assertEquals(lines[6], T.path("d", "s"))
  lu.assertEquals(lines[11], T.path("d", "s", "g.txt"))
  lu.assertEquals(lines[12], "  NT AUTHORITY\\SYSTEM:F ")
  -- Without recursion only the directory itself.
  lu.assertEquals(#T.capture(karvo.dumpacls, T.path("d"), 0), 5)
end

function TestDumpacls:test_a_pattern_without_matches_prints_only_the_system_message()
  local lines = T.capture(karvo.dumpacls, T.path("*.none"), 0)
  lu.assertEquals(#lines, 1)
  lu.assertEquals(lines[1].state, 2)
  lu.assertTrue(is_message(lines[1].text, 2), lines[1].text)
  lu.assertEquals(karvo._state, 2)
  lines = T.capture(karvo.dumpacls, T.path("*.none"), 1)
  lu.assertEquals(#lines, 1)
  lu.assertEquals(lines[1].state, 2)
  lu.assertTrue(is_message(lines[1].text, 18), lines[1].text)
end

function TestDumpacls:test_a_recursing_pattern_finds_matches_below_a_directory_without_any()
  os.execute(('mkdir "%s" 2>NUL'):format(T.path("p", "q")))
  T.write_file(T.path("p", "q", "deep.log"), "z")
  local lines = texts(T.capture(karvo.dumpacls, T.path("p", "*.log"), 1))
  lu.assertEquals(lines[1], T.path("p", "q", "deep.log"))
  lu.assertEquals(#lines, 5)
end

function TestDumpacls:test_a_drive_root_is_one_item()
  local lines = texts(T.capture(karvo.dumpacls, "C:\\", 0))
  lu.assertEquals(lines[1], "C:\\")
  lu.assertEquals(lines[#lines], " ")
  lu.assertStrContains(lines[2], "(OI)(CI)")
end

function TestDumpacls:test_a_specification_that_looks_like_an_option_is_a_path()
  -- By position it is the path, never an option: a missing one reports as any missing
  -- path does. (Wine reads "/..." as a Unix path: this one is inside the sandbox.)
  local slash = os.getenv("KARVO_SANDBOX_UNIX") .. "/T"
  local lines = T.capture(karvo.dumpacls, slash, 0)
  lu.assertEquals(texts(lines), texts(T.capture(karvo.dumpacls, T.path("T"), 0)))
  lu.assertEquals(#lines, 1)
  lu.assertEquals(lines[1].state, 2)
end

function TestDumpacls:test_argument_errors()
  local cases = {
    { function() karvo.dumpacls() end, "bad argument #1 to 'dumpacls'" },
    { function() karvo.dumpacls(T.path("f.txt")) end, "bad argument #2 to 'dumpacls'" },
    { function() karvo.dumpacls(T.path("f.txt"), "yes") end, "bad argument #2 to 'dumpacls'" },
    { function() karvo.dumpacls({}, 0) end, "bad argument #1 to 'dumpacls'" },
    { function() karvo.dumpacls(T.path("f.txt") .. "\0.none", 0) end, "bad argument #1 to 'dumpacls'" },
  }
  for _, c in ipairs(cases) do
    local lines = T.capture(function() lu.assertErrorMsgContains(c[2], c[1]) end)
    lu.assertEquals(#lines, 0)
  end
end

function TestDumpacls:test_a_failing_print_ends_the_call_with_its_error_after_one_line()
  local calls = 0
  local saved = karvo.print
  karvo.print = function() calls = calls + 1; error("print refused") end
  local ok, err = pcall(karvo.dumpacls, T.sandbox, 1)
  karvo.print = saved
  lu.assertFalse(ok)
  lu.assertStrContains(err, "error running function: ")
  lu.assertStrContains(err, "print refused")
  lu.assertEquals(calls, 1)
end

function TestDumpacls:test_the_runtime_locale_is_code_page_437_during_a_call_and_restored_after()
  for _, spec in ipairs({ T.path("f.txt"), T.path("*.none") }) do  -- a failing run too
    os.setlocale("C")
    local during = {}
    local saved = karvo.print
    karvo.print = function() during[#during + 1] = os.setlocale() end
    karvo.dumpacls(spec, 0)
    karvo.print = saved
    lu.assertTrue(#during > 0)
    for _, l in ipairs(during) do lu.assertStrMatches(l, ".*%.437") end
    lu.assertEquals(os.setlocale(), "C")
  end
end

function TestDumpacls:test_many_lines_leave_the_stack_balanced()
  for i = 1, 40 do T.write_file(T.path("m" .. i .. ".dat"), "") end
  local count = 0
  local saved = karvo.print
  karvo.print = function() count = count + 1 end
  -- Lua's API checks are on: a line that left a value on the stack would overflow it.
  local before, after = probe.call_depth(function() karvo.dumpacls(T.path("m*.dat"), 0) end)
  karvo.print = saved
  lu.assertEquals(count, 40 * 5)
  lu.assertEquals(after, before)
end

function TestDumpacls:test_a_print_that_runs_the_tool_again_leaves_the_outer_run_whole()
  local outer = T.capture(karvo.dumpacls, T.path("f.txt"), 0)
  local seen, nested = {}, 0
  local saved = karvo.print
  karvo.print = function(s)
    seen[#seen + 1] = s
    if nested == 0 then
      nested = 1
      karvo.dumpacls(T.path("*.none"), 0)  -- its message arrives inside this print
    end
  end
  karvo.dumpacls(T.path("f.txt"), 0)
  karvo.print = saved
  lu.assertEquals(#seen, #outer + 1)
  lu.assertEquals(seen[1], outer[1].text)
  for i = 2, #outer do lu.assertEquals(seen[i + 1], outer[i].text) end
end
