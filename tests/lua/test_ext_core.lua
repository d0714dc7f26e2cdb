-- kx.try: the outcome of a classic function as values, its reports captured.
local kx = require "karvo.ext"
local N = dofile(T.source .. "\\tests\\net\\nettest.lua")

-- Runs f with karvo.print recording; answers the lines and f's results with their count.
local function run(f, ...)
  return T.capture(f, ...)
end

-- kx.try(f, ...) run with karvo.print recording: answers its results packed and the lines.
local function try(...)
  local lines, results = run(kx.try, ...)
  return results, lines
end

TestTryReports = N.class()

-- The message try gives for a report line: the line without its leading line feed, its
-- trailing CR and LF, and the period the report form adds after a text ending in one.
local function message_of(line)
  return (line:gsub("^\n", ""):gsub("[\r\n]+$", ""):gsub("%.%.$", "."))
end

-- Each case: a call that reports, and the message, code and name that try must answer.
function TestTryReports:test_a_report_becomes_nil_message_code_name_and_prints_nothing()
  local dir = T.path("exists")
  lu.assertTrue(karvo.exist(T.sandbox) ~= nil)
  T.silently(karvo.md, dir)
  local cases = {
    { "system text", { karvo.mkdir, dir }, "mkdir: File already exists.", 183, "mkdir" },
    { "an alias reports under its group's first name", { karvo.md, dir }, nil, 183, "mkdir" },
    { "a file command", { karvo.cp, T.path("none"), T.path("x") }, nil, 2, "copy" },
    { "fixed sentence", { karvo.filesize, T.path("missing.txt") }, "filesize: cannot find file.", nil, "filesize" },
    { "network status", { karvo.netuserdel, nil, "nobody" }, nil, 2221, "netuserdel" },
    { "router status", { karvo.netuse, "Y:", "\\\\SRV1\\nothing" }, "netuse: Bad network name.", 67, "netuse" },
    { "provider's code behind an extended error", { karvo.netuse, "Y:", "\\\\SRV1\\sealed" },
      "netuse: Karvo Simulated Network failed with code 5;\nThe share is sealed for maintenance.", 5, "netuse" },
    { "an ACL tool line", { karvo.dumpacls, T.path("missing.txt"), 0 }, nil, 2, "dumpacls" },
  }
  for _, c in ipairs(cases) do
    local label, call, message, code, name = c[1], c[2], c[3], c[4], c[5]
    do
      -- What the classic function reports without try, for comparison.
      local plain = run(unpack(call))
      lu.assertEquals(#plain, 1, label)
      local r, lines = try(unpack(call))
      lu.assertEquals(#lines, 0, label .. ": nothing printed")
      lu.assertEquals(r.n, 4, label)
      lu.assertNil(r[1], label)
      lu.assertEquals(r[2], message_of(plain[1].text), label .. ": the report's text by the one rule")
      lu.assertNil(r[2]:find("^\n") or r[2]:find("[\r\n]$") or r[2]:find("%.%.$"), label)
      if message then
        lu.assertEquals(r[2], message, label)
        -- the report line itself keeps the form "\n<name>: <text>."
        lu.assertTrue(plain[1].text == "\n" .. message or plain[1].text == "\n" .. message .. ".", label)
      end
      lu.assertEquals(r[3], code, label)
      lu.assertEquals(r[4], name, label)
      lu.assertEquals(karvo._state, 2, label .. ": _state tells a report was made")
    end
  end
end

function TestTryReports:test_several_reports_join_and_the_first_names_code_and_function()
  T.silently(karvo.md, T.path("d"))
  local r, lines = try(function()
    karvo.filesize(T.path("none"))
    karvo.md(T.path("d"))
  end)
  lu.assertEquals(#lines, 0)
  lu.assertEquals({ r[1], r[2], r[3], r[4] }, {
    nil, "filesize: cannot find file.\nmkdir: File already exists.", nil, "filesize" })
end

-- A report that names an item keeps the name's bytes of the ANSI code page on its line,
-- but try's message carries the UTF-8 form (code page 1252 here: "\252" is U+00FC).
function TestTryReports:test_a_reported_name_comes_back_in_utf8()
  local src, dst = T.path("src"), T.path("dst")
  T.silently(karvo.md, src)
  T.silently(karvo.md, dst)
  local f = assert(io.open(src .. "\\m\252ller.txt", "wb"))
  f:write("x")
  f:close()
  -- a directory stands where the copied file must land
  T.silently(karvo.md, dst .. "\\m\252ller.txt")
  local plain = run(karvo.copydir, src, dst)
  lu.assertEquals(#plain, 1)
  lu.assertStrContains(plain[1].text, "m\252ller.txt")
  local r, lines = try(karvo.copydir, src, dst)
  lu.assertEquals(#lines, 0)
  lu.assertNil(r[1])
  lu.assertEquals(r[4], "copydir")
  lu.assertStrContains(r[2], "m\195\188ller.txt")
  lu.assertNil(r[2]:find("m\252ller", 1, true))
  lu.assertEquals(r[2], kx.fromansi(message_of(plain[1].text)))
  lu.assertNil(r[2]:find("^\n") or r[2]:find("[\r\n]$") or r[2]:find("%.%.$"))
end

TestTrySilent = N.class()

function TestTrySilent:test_results_pass_through_and_ordinary_lines_still_print()
  T.write_file(T.path("f.txt"), "12345")
  local r, lines = try(karvo.filesize, T.path("f.txt"))
  lu.assertEquals(#lines, 0)
  lu.assertEquals({ n = r.n, r[1] }, { n = 1, 5 })
  -- A query's silent nil stays a single nil: no message, so not a report.
  r = try(karvo.readregkey, karvo.KEY_CURRENT_USER, "Software\\karvo-test-none", "x")
  lu.assertEquals(r.n, 1)
  lu.assertNil(r[1])
  -- Several results all pass.
  r = try(function() return 1, nil, "three" end)
  lu.assertEquals({ n = r.n, r[1], r[2], r[3] }, { n = 3, 1, nil, "three" })
  -- A command answers nothing; try answers true for it.
  r, lines = try(karvo.echo, "hello")
  lu.assertEquals({ n = r.n, r[1] }, { n = 1, true })
  lu.assertEquals(#lines, 1)
  lu.assertEquals(lines[1].text, "hello")
  lu.assertEquals(lines[1].state, 0)
end

function TestTrySilent:test_a_report_after_try_prints_again()
  T.silently(karvo.md, T.path("again"))
  try(karvo.md, T.path("again"))
  local lines = run(karvo.md, T.path("again"))
  T.assert_report(lines, "mkdir")
end

TestTryNested = N.class()

function TestTryNested:test_an_inner_try_captures_for_itself()
  T.silently(karvo.md, T.path("n"))
  local inner
  local r, lines = try(function()
    inner = { kx.try(karvo.md, T.path("n")) }
    karvo.filesize(T.path("none"))
  end)
  lu.assertEquals(#lines, 0)
  lu.assertEquals(inner[3], 183)
  lu.assertEquals(inner[4], "mkdir")
  -- The outer try sees only its own report.
  lu.assertEquals({ r[2], r[3], r[4] }, { "filesize: cannot find file.", nil, "filesize" })
  -- An inner try that succeeds does not hide the outer report.
  r = try(function()
    karvo.md(T.path("n"))
    return kx.try(karvo.echo, "x")
  end)
  lu.assertEquals(r[3], 183)
end

function TestTryNested:test_errors_propagate_and_the_capture_ends()
  local ok, err = pcall(kx.try, function() error("boom", 0) end)
  lu.assertFalse(ok)
  lu.assertEquals(err, "boom")
  -- A table as the error value is the same table.
  local e = {}
  ok, err = pcall(kx.try, function() error(e) end)
  lu.assertIs(err, e)
  -- An argument error inside the call is raised, not returned.
  ok, err = pcall(kx.try, karvo.md)
  lu.assertFalse(ok)
  lu.assertStrContains(err, "bad argument #1")
  -- After each, reports print again.
  T.silently(karvo.md, T.path("p"))
  T.assert_report(run(karvo.md, T.path("p")), "mkdir")
  -- Inside a try inside a failing try, the outer capture is given back before the raise.
  ok = pcall(kx.try, function()
    kx.try(function() error("inner") end)
  end)
  lu.assertFalse(ok)
  T.assert_report(run(karvo.md, T.path("p")), "mkdir")
end

function TestTryNested:test_only_callables_are_accepted()
  local ok, err = pcall(function() return (kx.try()) end)
  lu.assertFalse(ok)
  lu.assertStrContains(err, "bad argument #1 to 'try'")
  ok, err = pcall(kx.try, 12)
  lu.assertStrContains(err, "function expected, got number")
  local callable = setmetatable({}, { __call = function(self, a) return a * 2 end })
  lu.assertEquals(kx.try(callable, 21), 42)
end

TestTryAcl = N.class()

function TestTryAcl:test_the_acl_tools_error_lines_are_captured_with_its_code()
  local missing = T.path("no-such-file")
  -- Without try, the tool writes the system's message as an error line.
  local plain = run(karvo.dumpacls, missing, 0)
  lu.assertEquals(#plain, 1)
  lu.assertEquals(plain[1].state, 2)
  local r, lines = try(karvo.dumpacls, missing, 0)
  lu.assertEquals(#lines, 0)
  -- the tool's line without its CR LF; the line itself keeps them
  lu.assertStrMatches(plain[1].text, ".*%.\r\n")
  lu.assertEquals({ r.n, r[1], r[2], r[3], r[4] }, { 4, nil, plain[1].text:sub(1, -3), 2, "dumpacls" })
  -- An account that does not map: the tool's code 1332.
  T.write_file(T.path("acl.txt"), "x")
  r, lines = try(karvo.cacls, T.path("acl.txt"), 0, 0, 0, { ["no-such-account-x"] = "R" }, nil, nil, nil)
  lu.assertEquals(#lines, 0)
  lu.assertNil(r[1])
  lu.assertEquals(r[3], 1332)
  lu.assertEquals(r[4], "cacls")
  -- A listing that works: its ordinary lines still print, and try answers true.
  r, lines = try(karvo.dumpacls, T.path("acl.txt"), 0)
  lu.assertEquals(r[1], true)
  lu.assertTrue(#lines > 1)
  for _, l in ipairs(lines) do lu.assertEquals(l.state, 0) end
end

TestTryPrint = N.class()

function TestTryPrint:test_a_script_print_keeps_working_inside_and_after()
  local seen = {}
  local saved = karvo.print
  karvo.print = function(text) seen[#seen + 1] = { text, karvo._state } end
  local ok, a, b, c, d = pcall(kx.try, function()
    karvo.echo("before")
    karvo.filesize(T.path("none"))
    karvo.echo("after")
  end)
  -- A print replaced inside the call stays replaced after it.
  local replaced = {}
  local ok2, r2 = pcall(kx.try, function()
    karvo.print = function(text) replaced[#replaced + 1] = text end
    karvo.echo("to the new print")
    karvo.filesize(T.path("none"))
    return "done"
  end)
  karvo.filesize(T.path("none"))
  karvo.print = saved
  lu.assertTrue(ok)
  lu.assertEquals({ a, b, c, d }, { nil, "filesize: cannot find file.", nil, "filesize" })
  lu.assertEquals(seen, { { "before", 0 }, { "after", 0 } })
  lu.assertTrue(ok2)
  lu.assertNil(r2)
  lu.assertEquals(replaced, { "to the new print", "\nfilesize: cannot find file." })
end

function TestTryPrint:test_a_print_that_uses_try_itself()
  T.silently(karvo.md, T.path("q"))
  local inner = {}
  local saved = karvo.print
  karvo.print = function(text)
    if karvo._state == 0 then inner[#inner + 1] = { kx.try(karvo.md, T.path("q")) } end
  end
  local ok, a, b, c = pcall(kx.try, function()
    karvo.echo("line")
    karvo.filesize(T.path("none"))
  end)
  karvo.print = saved
  lu.assertTrue(ok)
  lu.assertEquals({ a, b, c }, { nil, "filesize: cannot find file.", nil })
  lu.assertEquals(#inner, 1)
  lu.assertEquals(inner[1][3], 183)
end

function TestTryPrint:test_a_failing_print_still_raises_through_try()
  local saved = karvo.print
  karvo.print = function() error("print broke", 0) end
  local ok, err = pcall(kx.try, karvo.echo, "x")
  -- A report is captured, so it does not reach the broken print.
  local ok2, r = pcall(kx.try, karvo.filesize, T.path("none"))
  karvo.print = saved
  lu.assertFalse(ok)
  lu.assertEquals(err, "error running function: print broke")
  lu.assertTrue(ok2)
  lu.assertNil(r)
end
