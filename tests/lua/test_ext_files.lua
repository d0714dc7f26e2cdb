-- karvo.ext files: stat, settimes, dir, walk and match against what the classic functions
-- and the system's own search say about the same objects.
local kx = require("karvo.ext")

local filetool = T.bin .. "\\filetool.exe"

local function tool(...)
  local cmd = '"' .. filetool .. '" ' .. table.concat({ ... }, " ")
  lu.assertEquals(os.execute('"' .. cmd .. '"'), 0, cmd)
end

local build = T.build_tree

-- The text filetime gives for a stamp of os.time seconds (both are local time).
local function time_text(seconds)
  return seconds and os.date("%a %b %d %H:%M:%S %Y\n", seconds) or nil
end

local function sorted(list)
  table.sort(list)
  return list
end

local function count_handles()
  collectgarbage("collect")
  collectgarbage("collect")
  return probe.handles()
end

TestStat = {}

function TestStat:test_file_facts_agree_with_the_classic_functions()
  local cases = {
    -- name, contents, attribute letters to set
    { "empty.txt", "", nil },
    { "data.bin", ("x"):rep(70000), nil },
    { "A Long File Name.text", "long", nil },
    { "hidden.cfg", "h", "ah" },
    { "locked.dat", "r", "ar" },
    { "sys.ini", "s", "ahs" },
  }
  for _, c in ipairs(cases) do
    local p = T.path(c[1])
    T.write_file(p, c[2])
    if c[3] then karvo.attrib(p, c[3]) end
    local st = T.silently(kx.stat, p)
    lu.assertEquals(st.kind, "file", c[1])
    lu.assertEquals(st.size, karvo.filesize(p), c[1])
    lu.assertEquals(st.size, #c[2], c[1])
    lu.assertEquals(st.attributes, karvo.attrib(p), c[1])
    lu.assertEquals(st.shortname, karvo.filetitle(karvo.fileshortpath(p)), c[1])
    local created, accessed, written = karvo.filetime(p)
    lu.assertEquals(time_text(st.created), created, c[1])
    lu.assertEquals(time_text(st.accessed), accessed, c[1])
    lu.assertEquals(time_text(st.written), written, c[1])
    lu.assertNil(st.link)
    if c[3] then karvo.attrib(p, "a") end
  end
end

function TestStat:test_a_short_name_that_takes_a_search_is_read_from_the_path_stat_saw()
  -- stat by a relative name, then another current directory: the name read afterwards is
  -- still the alias of the file stat answered, and the table is a plain one from then on
  local dir = build(T.path("lazy"), { ["Quarterly Report.xlsx"] = "q", other = {} })
  local saved = karvo.getcwd()
  karvo.chdir(dir)
  local st = T.silently(kx.stat, "Quarterly Report.xlsx")
  karvo.chdir(dir .. "\\other")
  local ok, err = pcall(function()
    lu.assertNil(st.missing)
    local expected = karvo.filetitle(karvo.fileshortpath(dir .. "\\Quarterly Report.xlsx"))
    lu.assertNotEquals(expected, "Quarterly Report.xlsx")
    lu.assertEquals(st.shortname, expected)
    lu.assertNil(getmetatable(st))
    lu.assertEquals(rawget(st, "shortname"), expected)
  end)
  karvo.chdir(saved)
  if not ok then error(err, 0) end
end

-- The lazy lookup works only on the table it belongs to: called by hand on anything else
-- it raises and changes nothing (it once removed the string metatable of the whole state).
function TestStat:test_the_lazy_index_refuses_any_other_self()
  local dir = build(T.path("lazyself"), { ["Quarterly Report.xlsx"] = "q" })
  local path = dir .. "\\Quarterly Report.xlsx"
  local st = T.silently(kx.stat, path)
  local other = T.silently(kx.stat, path)
  local index = getmetatable(st).__index
  lu.assertEquals(type(index), "function")
  for _, bad in ipairs({ "any string", {}, other, 1, true }) do
    local ok, err = pcall(index, bad, "shortname")
    lu.assertFalse(ok, tostring(bad))
    lu.assertStrContains(err, "bad argument #1")
    lu.assertStrContains(err, "facts table of kx.stat expected")
  end
  lu.assertEquals(("x"):rep(2), "xx")             -- the string metatable is still there
  lu.assertNotNil(getmetatable(other))           -- and so is the other table's
  lu.assertNil(rawget(st, "shortname"))
  lu.assertEquals(index(st, "shortname"), karvo.filetitle(karvo.fileshortpath(path)))
  lu.assertNil(getmetatable(st))
  lu.assertErrorMsgContains("bad argument #1", index, st, "shortname")  -- no longer its table
  lu.assertEquals(other.shortname, st.shortname)
end

function TestStat:test_sizes_beyond_32_bits_are_exact()
  for _, n in ipairs({ "4294967295", "4294967296", "6442450945", "1099511627777" }) do
    local p = T.path("big.dat")
    tool("size", p, n)
    local st = kx.stat(p)
    lu.assertEquals(string.format("%.0f", st.size), n)
    lu.assertEquals(st.size, karvo.filesize(p))
    os.remove(p)
  end
end

function TestStat:test_directories_roots_and_trailing_separators()
  local d = build(T.path("sdir"), { inner = "x" })
  tool("stamp", d, "2001-02-03T04:05:06", "2002-03-04T05:06:07", "2003-04-05T06:07:08")
  for _, p in ipairs({ d, d .. "\\", d .. "/" }) do
    local st = T.silently(kx.stat, p)
    lu.assertEquals(st.kind, "directory", p)
    lu.assertEquals(st.attributes, karvo.attrib(d), p)
    lu.assertStrContains(st.attributes, "d")
    lu.assertEquals(st.size, 0)
    lu.assertEquals(st.accessed, os.time({ year = 2002, month = 3, day = 4, hour = 5, min = 6, sec = 7 }), p)
    lu.assertEquals(st.written, os.time({ year = 2003, month = 4, day = 5, hour = 6, min = 7, sec = 8 }), p)
    lu.assertEquals(st.shortname, "sdir", p)
  end
  local root = T.silently(kx.stat, "C:\\")
  lu.assertEquals(root.kind, "directory")
  lu.assertEquals(root.shortname, "")
end

function TestStat:test_a_file_held_open_is_still_answered()
  local p = T.path("held.log")
  local f = assert(io.open(p, "wb"))
  f:write(("line\n"):rep(100))
  f:flush()
  -- the classic filetime opens without sharing and is refused
  local lines = T.capture(karvo.filetime, p)
  lu.assertStrContains(T.assert_report(lines, "filetime"), "Sharing violation")
  local st = T.silently(kx.stat, p)
  lu.assertEquals(st.kind, "file")
  lu.assertEquals(st.size, 500)
  lu.assertNotNil(st.written)
  f:close()
end

function TestStat:test_failures_answer_nil_message_and_code_and_print_nothing()
  T.write_file(T.path("plain.txt"), "x")
  local cases = {
    -- path, code, the text the classic report shows for the same path
    { T.path("missing.txt"), 2, "filetime" },
    { T.path("nodir", "missing.txt"), 3, "filetime" },
    { T.path("wild*.txt"), 123, nil },
    { T.path("plain.txt", "below"), nil, nil },
    { "", nil, nil },
  }
  for _, c in ipairs(cases) do
    local r = { T.silently(kx.stat, c[1]) }
    lu.assertNil(r[1], c[1])
    lu.assertEquals(type(r[2]), "string", c[1])
    lu.assertEquals(type(r[3]), "number", c[1])
    if c[2] then lu.assertEquals(r[3], c[2], c[1]) end
    if c[3] then
      local lines = T.capture(karvo[c[3]], c[1])
      lu.assertEquals(T.assert_report(lines, c[3]), "\n" .. c[3] .. ": " .. r[2] .. ".")
    end
  end
end

function TestStat:test_argument_misuse_raises()
  lu.assertErrorMsgContains("string contains a zero byte", kx.stat, T.path("a\0b"))
  lu.assertErrorMsgContains("bad argument #1", kx.stat)
  lu.assertErrorMsgContains("bad argument #1", kx.stat, {})
end

TestSettimes = {}

function TestSettimes:test_times_round_trip_through_set_and_stat()
  local p = T.path("stamped.txt")
  T.write_file(p, "x")
  local cases = {
    { written = 951825600, accessed = 978307200 },  -- 2000-02-29 12:00, 2001-01-01
    { written = 0, accessed = 1 },
    -- before 1970; Wine's file system keeps nothing before 1901-12-13 (the conversion's
    -- range down to 1601 is proven by the unit tests)
    { written = -86400, accessed = -2147483648 },
    { written = -0.5, accessed = -1 },
    { written = 2147483648, accessed = 4102444800 },  -- past the 32-bit count, 2100-01-01
    { written = 1.75, accessed = 2.25 },               -- kept to 100 ns, answered in whole seconds
  }
  for _, c in ipairs(cases) do
    lu.assertEquals(T.silently(kx.settimes, p, c), true)
    local st = kx.stat(p)
    lu.assertEquals(st.written, math.floor(c.written))
    lu.assertEquals(st.accessed, math.floor(c.accessed))
  end
  -- the classic filetime reads what settimes wrote
  kx.settimes(p, { written = 951825600, accessed = 978307200 })
  local _, accessed, written = karvo.filetime(p)
  lu.assertEquals(written, "Tue Feb 29 12:00:00 2000\n")
  lu.assertEquals(accessed, "Mon Jan 01 00:00:00 2001\n")
end

function TestSettimes:test_fields_left_out_keep_their_stamps()
  local p = T.path("partial.txt")
  T.write_file(p, "x")
  kx.settimes(p, { written = 1000000000, accessed = 1100000000 })
  kx.settimes(p, { written = 1200000000 })
  local st = kx.stat(p)
  lu.assertEquals(st.written, 1200000000)
  lu.assertEquals(st.accessed, 1100000000)
  kx.settimes(p, { accessed = 1300000000 })
  st = kx.stat(p)
  lu.assertEquals(st.written, 1200000000)
  lu.assertEquals(st.accessed, 1300000000)
  -- Wine keeps no creation stamp of its own; where the system keeps one it round-trips
  kx.settimes(p, { created = 900000000, written = 900000000 })
  lu.assertEquals(kx.stat(p).created, 900000000)
end

function TestSettimes:test_directories_and_files_held_open_can_be_stamped()
  local d = build(T.path("tdir"), { f = "x" })
  lu.assertEquals(T.silently(kx.settimes, d, { written = 1234567890, accessed = 1234567891 }), true)
  local st = kx.stat(d)
  lu.assertEquals(st.written, 1234567890)
  lu.assertEquals(st.accessed, 1234567891)
  local p = T.path("tdir", "f")
  local f = assert(io.open(p, "ab"))
  lu.assertEquals(T.silently(kx.settimes, p, { written = 1111111111 }), true)
  f:close()
  lu.assertEquals(kx.stat(p).written, 1111111111)
end

function TestSettimes:test_failures_and_misuse()
  local r = { T.silently(kx.settimes, T.path("nothere"), { written = 0 }) }
  lu.assertNil(r[1])
  lu.assertEquals(r[3], 2)
  lu.assertEquals(type(r[2]), "string")
  local p = T.path("misuse.txt")
  T.write_file(p, "x")
  local refusals = {
    { { modified = 0 }, "unknown time 'modified'" },
    { { [1] = 0 }, "unknown time 'number'" },
    { { written = "0" }, "written: number expected" },
    { { written = -11644473600 }, "written: time out of range" },
    { { accessed = 1e13 }, "accessed: time out of range" },
    { { written = 0 / 0 }, "written: time out of range" },
  }
  for _, c in ipairs(refusals) do lu.assertErrorMsgContains(c[2], kx.settimes, p, c[1]) end
  lu.assertErrorMsgContains("bad argument #2", kx.settimes, p)
  lu.assertErrorMsgContains("string contains a zero byte", kx.settimes, p .. "\0x", { written = 0 })
end

function TestSettimes:test_what_if_changes_nothing()
  local p = T.path("rehearsed.txt")
  T.write_file(p, "x")
  kx.settimes(p, { written = 1000000000 })
  kx.whatif(true)
  local lines, r = T.capture(kx.settimes, p, { written = 5 })
  kx.whatif(false)
  lu.assertEquals(r[1], true)
  lu.assertEquals(#lines, 1)
  lu.assertEquals(lines[1].state, 0)
  lu.assertEquals(lines[1].text, 'what if: kx.settimes "' .. p .. '", {written=5}')
  lu.assertEquals(kx.stat(p).written, 1000000000)
end

TestMatch = {}

-- Names of this directory, some with an 8.3 alias (the search tries those too).
local match_names = {
  "abc", "abc.txt", "abc.txt.bak", "a.b.c", "a.bc", "ab", "abcd", "readme.md", "x.log", "x.logold",
  "LongFileName.html", ".hidden", "a..b", "Mixed.Case.TXT", "report 2024.csv", "data.json", "z",
}

-- Patterns for which Wine's search follows the rules of Windows.
local search_patterns = {
  "*", "*.*", "*.txt", "*.TXT", "abc.*", "abc*", "a?c", "*.t?t", "a.*.c", "*.log", "*.html", "*.htm",
  ".*", "*c", "*abc*", "?b*", "a*b*.*", "abc.txt.*", "*.b*", "ABC.TXT", "*.json", "report*", "* *",
  "*.*.*", "x.log*", "[a]*", "zz", "",
}

function TestMatch:test_a_search_finds_what_match_accepts()
  local dir = T.path("names")
  os.execute(('mkdir "%s"'):format(dir))
  local short = {}
  for _, n in ipairs(match_names) do
    T.write_file(dir .. "\\" .. n, "")
    short[n] = kx.stat(dir .. "\\" .. n).shortname
  end
  for _, pattern in ipairs(search_patterns) do
    local found = {}
    if pattern ~= "" then
      T.capture(function()
        for _, n in ipairs(karvo.getdir(dir, pattern, 0)) do found[#found + 1] = n end
      end)
    end
    local accepted = {}
    for _, n in ipairs(match_names) do
      if kx.match(n, pattern) or kx.match(short[n], pattern) then accepted[#accepted + 1] = n end
    end
    lu.assertEquals(sorted(accepted), sorted(found), "pattern " .. pattern)
  end
end

function TestMatch:test_the_rules_of_question_marks_and_trailing_dots()
  -- Windows rewrites these before matching (a ? may match nothing before a dot or at the
  -- end, a final dot means "no extension", *. stops at the last dot); Wine's search reads
  -- them as plain globs, so these are checked against the rules themselves.
  local cases = {
    { "*.", { "abc", "ab", "abcd", "z" } },
    { "a*.", { "abc", "ab", "abcd" } },
    { "abc.", { "abc" } },
    { "abc..", { "abc" } },
    { "a??", { "abc", "ab" } },
    { "a?", { "ab" } },
    { "???", { "abc", "ab", "z" } },
    { "?.*", { "z", "x.log", "x.logold", "a.b.c", "a.bc", ".hidden", "a..b" } },
    { "*.??", { "abc", "ab", "abcd", "readme.md", "a.bc", "a..b", "a.b.c", "z" } },
    { "a?.*", { "ab", "a.b.c", "a.bc", "a..b" } },
    { "abc.t?t?", { "abc.txt" } },
    { "*.txt", { "abc.txt", "Mixed.Case.TXT" } },
    { "*.c", { "a.b.c" } },
    { "*b*.b*", { "abc.txt.bak" } },
  }
  for _, c in ipairs(cases) do
    local accepted = {}
    for _, n in ipairs(match_names) do
      if kx.match(n, c[1]) then accepted[#accepted + 1] = n end
    end
    lu.assertEquals(sorted(accepted), sorted(c[2]), "pattern " .. c[1])
  end
end

-- Names and patterns with the answers the matcher gave before it took one pass for a
-- pattern without stars (recorded from that build): a faster matcher answers the same.
local answer_names = {
  "", "a", "A", "ab", "abc", "ABCD", "aaa", "a.", "a..", "a.b", "a.B.c", "a..b", ".a", ".hidden", "...",
  "abc.txt", "ABC.TXT.bak", "b.txt", "ab.txt", "abc.t", "x.log", "x.logold", "file.tar.gz", "readme",
  "a b.c", "a.a.a", "aaaa.aa", "txt", "[a]b", "a*b", "a?b", "\195\132rger.txt", "m\195\188ller.TXT",
}

local answers_before = {
    { "", { "" } },
    { "*", "every name" },
    { "*.*", "every name" },
    { "**", "every name" },
    { "*.", { "", "a", "A", "ab", "abc", "ABCD", "aaa", "a.", "a..", "...", "readme", "txt", "[a]b", "a*b", "a?b" } },
    { "*..", { "", "a", "A", "ab", "abc", "ABCD", "aaa", "a.", "a..", "...", "readme", "txt", "[a]b", "a*b", "a?b" } },
    { "*.txt", { "abc.txt", "b.txt", "ab.txt", "\195\132rger.txt", "m\195\188ller.TXT" } },
    { "*.TXT", { "abc.txt", "b.txt", "ab.txt", "\195\132rger.txt", "m\195\188ller.TXT" } },
    { "*.t?t", { "abc.txt", "b.txt", "ab.txt", "\195\132rger.txt", "m\195\188ller.TXT" } },
    { "*.?", { "", "a", "A", "ab", "abc", "ABCD", "aaa", "a.", "a..", "a.b", "a.B.c", "a..b", ".a", "...", "abc.t",
      "readme", "a b.c", "a.a.a", "txt", "[a]b", "a*b", "a?b" } },
    { "*.??", { "", "a", "A", "ab", "abc", "ABCD", "aaa", "a.", "a..", "a.b", "a.B.c", "a..b", ".a", "...",
      "abc.t", "file.tar.gz", "readme", "a b.c", "a.a.a", "aaaa.aa", "txt", "[a]b", "a*b", "a?b" } },
    { "*.*.*", "every name" },
    { "*.*.", "every name" },
    { "a*", { "a", "A", "ab", "abc", "ABCD", "aaa", "a.", "a..", "a.b", "a.B.c", "a..b", "abc.txt", "ABC.TXT.bak",
      "ab.txt", "abc.t", "a b.c", "a.a.a", "aaaa.aa", "a*b", "a?b" } },
    { "*a", { "a", "A", "aaa", ".a", "a.a.a", "aaaa.aa" } },
    { "*a*", { "a", "A", "ab", "abc", "ABCD", "aaa", "a.", "a..", "a.b", "a.B.c", "a..b", ".a", "abc.txt",
      "ABC.TXT.bak", "ab.txt", "abc.t", "file.tar.gz", "readme", "a b.c", "a.a.a", "aaaa.aa", "[a]b", "a*b", "a?b" } },
    { "a*b", { "ab", "a.b", "a..b", "a*b", "a?b" } },
    { "a*.b", { "a.b", "a..b" } },
    { "a*.", { "a", "A", "ab", "abc", "ABCD", "aaa", "a.", "a..", "a*b", "a?b" } },
    { "a?", { "a", "A", "ab" } },
    { "a??", { "a", "A", "ab", "abc", "aaa", "a*b", "a?b" } },
    { "???", { "", "a", "A", "ab", "abc", "aaa", "txt", "a*b", "a?b" } },
    { "?", { "", "a", "A" } },
    { "?.*", { "", "a", "A", "a.", "a..", "a.b", "a.B.c", "a..b", ".a", ".hidden", "...", "b.txt", "x.log",
      "x.logold", "a.a.a" } },
    { "?*", "every name" },
    { "*?", "every name" },
    { "*?.*", "every name" },
    { "a?.txt", { "ab.txt" } },
    { "abc.", { "abc" } },
    { "abc..", { "abc" } },
    { "abc.*", { "abc", "abc.txt", "ABC.TXT.bak", "abc.t" } },
    { "abc.?", { "abc", "abc.t" } },
    { "abc.t?t?", { "abc.txt" } },
    { ".*", { "", ".a", ".hidden", "..." } },
    { ".", { "" } },
    { "..", { } },
    { "*.b*", { "a.b", "a.B.c", "a..b", "ABC.TXT.bak" } },
    { "*b*.b*", { "ABC.TXT.bak" } },
    { "a.*.c", { "a.B.c" } },
    { "a.*", { "a", "A", "a.", "a..", "a.b", "a.B.c", "a..b", "a.a.a" } },
    { "<.txt", { "abc.txt", "b.txt", "ab.txt", "\195\132rger.txt", "m\195\188ller.TXT" } },
    { "<", { "", "a", "A", "ab", "abc", "ABCD", "aaa", "readme", "txt", "[a]b", "a*b", "a?b" } },
    { "<.", { "", "a", "A", "ab", "abc", "ABCD", "aaa", "a.", "a..", "...", "readme", "txt", "[a]b", "a*b", "a?b" } },
    { "a<", { "a", "A", "ab", "abc", "ABCD", "aaa", "a*b", "a?b" } },
    { "a>", { "a", "A", "ab" } },
    { ">", { "", "a", "A" } },
    { ">.*", { "", "a", "A", "a.", "a..", "a.b", "a.B.c", "a..b", ".a", ".hidden", "...", "b.txt", "x.log",
      "x.logold", "a.a.a" } },
    { "abc\"", { "abc" } },
    { "\"", { "" } },
    { "a\"b", { "a.b" } },
    { "*\"*", "every name" },
    { "a\"*", { "a", "A", "a.", "a..", "a.b", "a.B.c", "a..b", "a.a.a" } },
    { "[a]*", { "[a]b" } },
    { "a*a*a", { "aaa", "a.a.a", "aaaa.aa" } },
    { "*.a", { ".a", "a.a.a" } },
    { "*a.a", { "a.a.a" } },
    { "a.a*", { "a.a.a" } },
    { "*.*?", "every name" },
    { "x.log*", { "x.log", "x.logold" } },
    { "*.tar.gz", { "file.tar.gz" } },
    { "*.gz", { "file.tar.gz" } },
    { "* *", { "a b.c" } },
    { "*b", { "ab", "a.b", "a..b", "[a]b", "a*b", "a?b" } },
    { "a*?b", { "a*b", "a?b" } },
    { "\195\164*", { "\195\132rger.txt" } },
    { "M\195\156*.txt", { "m\195\188ller.TXT" } },
    { "?\195\164*", { } },
    { "*.T*", { "abc.txt", "ABC.TXT.bak", "b.txt", "ab.txt", "abc.t", "file.tar.gz", "\195\132rger.txt",
      "m\195\188ller.TXT" } },
    { "*T", { "abc.txt", "b.txt", "ab.txt", "abc.t", "txt", "\195\132rger.txt", "m\195\188ller.TXT" } },
    { "a.?*", { "a", "A", "a.", "a..", "a.b", "a.B.c", "a..b", "a.a.a" } },
    { "*.?.?", { "", "a", "A", "ab", "abc", "ABCD", "aaa", "a.", "a..", "a.b", "a.B.c", "a..b", ".a", "...",
      "abc.t", "readme", "a b.c", "a.a.a", "txt", "[a]b", "a*b", "a?b" } },
}

function TestMatch:test_answers_as_before()
  for _, c in ipairs(answers_before) do
    local accepted = {}
    for _, n in ipairs(answer_names) do
      if kx.match(n, c[1]) then accepted[#accepted + 1] = n end
    end
    lu.assertEquals(accepted, c[2] == "every name" and answer_names or c[2], "pattern " .. c[1])
  end
end

function TestMatch:test_long_names_answer_as_before()
  local A = function(n) return string.rep("A", n) end
  local dotted = A(4000) .. "." .. A(4000)
  local cases = {
    { A(8000), A(8000), true },
    { A(8000), A(7999) .. "B", false },
    { A(8000), A(7999), false },
    { A(8000), "a" .. A(7999), true },
    { A(8000), "*" .. A(8000), true },
    { A(8000), A(8000) .. "*", true },
    { A(8000), "*" .. A(4000) .. "*", true },
    { A(8000), "?" .. A(7999), true },
    { dotted, A(4000) .. ".*", true },
    { dotted, "*." .. A(4000), true },
    { dotted, "*." .. A(4001), false },
    { A(8000), A(8000) .. ".", true },
    { A(8000), string.rep("?", 8001), true },
    { A(8000), string.rep("?", 7999), false },
  }
  for i, c in ipairs(cases) do
    lu.assertEquals(kx.match(c[1], c[2]), c[3], "case " .. i)
  end
end

function TestMatch:test_case_and_misuse()
  lu.assertTrue(kx.match("Report.TXT", "report.txt"))
  lu.assertTrue(kx.match("\195\132rger.txt", "\195\164rger.*"))  -- UTF-8: beyond ASCII letters fold too
  lu.assertTrue(kx.match("\206\160\206\172\207\132\207\129\206\177.txt", "\207\128\206\172*.TXT"))  -- Πάτρα, πά*
  lu.assertErrorMsgContains("invalid UTF-8", kx.match, "\196rger.txt", "*")
  lu.assertErrorMsgContains("invalid UTF-8", kx.match, "a", "\228*")
  lu.assertFalse(kx.match("abc", ""))
  lu.assertErrorMsgContains("string contains a zero byte", kx.match, "a\0b", "*")
  lu.assertErrorMsgContains("string contains a zero byte", kx.match, "ab", "*\0")
  lu.assertErrorMsgContains("bad argument #2", kx.match, "ab")
end

TestWalk = {}

local function sample(name)
  return build(T.path(name), {
    ["top.log"] = "1", ["top.txt"] = "22",
    sub = { ["a.log"] = "333", ["b.dat"] = "4444", deep = { ["c.log"] = "55555", ["Long Name.log"] = "6" } },
    ["dir.log"] = { ["inner.txt"] = "7" },
    empty = {},
  })
end

-- forfiles' walk as "path|kind" entries, in its order.
local function forfiles_entries(root)
  local seen = {}
  karvo.forfiles(root, "*.*", 1, function(path, event)
    if event == 0 then seen[#seen + 1] = path .. "|file" end
    if event == 1 then seen[#seen + 1] = path .. "|directory" end
    return 1
  end)
  return seen
end

function TestWalk:test_walk_gives_what_forfiles_gives_in_the_same_order()
  local root = sample("w1")
  local seen = {}
  T.silently(function()
    for path, info in kx.walk(root) do seen[#seen + 1] = path .. "|" .. info.kind end
  end)
  lu.assertEquals(seen, forfiles_entries(root))
  lu.assertEquals(#seen, 11)
end

function TestWalk:test_pattern_selects_files_and_never_directories()
  local root = sample("w2")
  local want = {}
  for _, e in ipairs(forfiles_entries(root)) do
    local path, kind = e:match("^(.*)|(%a+)$")
    if kind == "directory" or kx.match(karvo.filetitle(path), "*.log") then want[#want + 1] = e end
  end
  local seen = {}
  for path, info in kx.walk(root, { pattern = "*.log" }) do seen[#seen + 1] = path .. "|" .. info.kind end
  lu.assertEquals(seen, want)
  -- four directories (dir.log entered, its file left out) and four .log files
  lu.assertEquals(#seen, 8)
end

function TestWalk:test_entries_carry_what_stat_says()
  local root = sample("w3")
  local n = 0
  for path, info in kx.walk(root) do
    local st = kx.stat(path)
    for _, field in ipairs({ "kind", "size", "attributes", "created", "written", "shortname" }) do
      lu.assertEquals(info[field], st[field], path .. " " .. field)
    end
    if info.kind == "file" then
      lu.assertEquals(info.accessed, st.accessed, path)
    else
      -- the walk lists a directory right after its parent's search reported it, and that
      -- reading may move its access stamp on
      lu.assertTrue(info.accessed <= st.accessed, path)
    end
    lu.assertEquals(info.name, karvo.filetitle(path))
    lu.assertNil(info.error)
    n = n + 1
  end
  lu.assertEquals(n, 11)
end

function TestWalk:test_dir_lists_one_directory()
  local root = sample("w4")
  local names, kinds = {}, {}
  for name, info in kx.dir(root) do
    names[#names + 1] = name
    kinds[name] = info.kind
    lu.assertEquals(info.name, name)
  end
  local listing = karvo.getdir(root, "*.*", 0)
  local want = { "sub", "dir.log", "empty" }
  for _, f in ipairs(listing) do want[#want + 1] = f end
  lu.assertEquals(sorted(names), sorted(want))
  lu.assertEquals(kinds["sub"], "directory")
  lu.assertEquals(kinds["top.txt"], "file")
  local logs = {}
  for name in kx.dir(root, { pattern = "*.log" }) do logs[#logs + 1] = name end
  lu.assertEquals(sorted(logs), { "dir.log", "empty", "sub", "top.log" })
end

function TestWalk:test_searches_are_released_when_the_loop_ends_breaks_or_raises()
  local root = sample("w5")
  local before = count_handles()
  if not before then lu.skip("no handle count on this system") end
  -- a finished loop releases its searches at once, while the cursor is still referenced
  local iter, cursor = kx.walk(root)
  for _ in iter, cursor do end
  lu.assertEquals(probe.handles(), before)
  lu.assertEquals(tostring(cursor), "walk (closed)")
  -- inside the loop nothing is held: each directory was read whole before its first entry
  local seen = false
  for path in kx.walk(root) do
    if path:find("deep\\c.log", 1, true) then
      seen = true
      lu.assertEquals(probe.handles(), before)
    end
  end
  lu.assertTrue(seen)
  -- broken out of: the collector releases them once the loop's frame is gone (LuaJIT
  -- keeps a loop's hidden state alive in its frame's slots until the function returns)
  local function broken()
    for path in kx.walk(root) do
      if path:find("deep", 1, true) then break end
    end
  end
  broken()
  lu.assertEquals(count_handles(), before)
  -- raising inside the loop
  local ok, err = pcall(function()
    for path in kx.walk(root) do
      if path:find("deep", 1, true) then error("stop here") end
    end
  end)
  lu.assertFalse(ok)
  lu.assertStrContains(err, "stop here")
  lu.assertEquals(count_handles(), before)
  -- closed by hand: the iterator then ends, and closing again is harmless
  iter, cursor = kx.walk(root)
  lu.assertNotNil(iter(cursor))
  lu.assertEquals(tostring(cursor), "walk (open)")
  lu.assertEquals(probe.handles(), before)
  cursor:close()
  lu.assertEquals(probe.handles(), before)
  lu.assertNil(iter(cursor))
  lu.assertNil(cursor:next())
  cursor:close()
  lu.assertEquals(tostring(cursor), "walk (closed)")
  iter, cursor = kx.dir(root)
  lu.assertEquals(tostring(cursor), "dir (open)")
  iter, cursor = nil, nil
  lu.assertEquals(count_handles(), before)
end

function TestWalk:test_a_bare_drive_letter_is_that_drives_current_directory()
  local root = sample("w8")
  local drive = root:sub(1, 2)
  lu.assertStrMatches(drive, "%a:")
  local function names(dir)
    local out = {}
    for name in assert(kx.dir(dir)) do out[#out + 1] = name end
    return sorted(out)
  end
  local saved = karvo.getcwd()
  karvo.chdir(root .. "\\sub")
  local ok, err = pcall(function()
    lu.assertEquals(names(drive), names(root .. "\\sub"))
    local paths = {}
    for path in kx.walk(drive) do paths[#paths + 1] = path end
    lu.assertEquals(sorted(paths)[1], root .. "\\sub\\a.log")
  end)
  karvo.chdir(saved)
  if not ok then error(err, 0) end
end

function TestWalk:test_links_to_directories_are_entered_only_when_asked()
  local root = sample("w6")
  local unix = os.getenv("KARVO_SANDBOX_UNIX")
  if not unix then lu.skip("no Unix path of the sandbox") end
  lu.assertTrue(T.unix(('/bin/ln -s %s/w6/sub %s/w6/link'):format(unix, unix),
    function() return karvo.exist(root .. "\\link\\a.log") == 1 end), "the link was not made")
  local info = kx.stat(root .. "\\link")
  lu.assertEquals(info.kind, "directory")
  lu.assertTrue(info.link)
  local plain, followed = 0, 0
  for path, i in kx.walk(root) do
    if path:find("\\link\\", 1, true) then plain = plain + 1 end
    if path == root .. "\\link" then lu.assertTrue(i.link) end
  end
  for path in kx.walk(root, { follow = true }) do
    if path:find("\\link\\", 1, true) then followed = followed + 1 end
  end
  lu.assertEquals(plain, 0)
  lu.assertEquals(followed, 5)  -- a.log, b.dat, deep and the two files in deep
end

function TestWalk:test_failures_and_misuse()
  local file = T.path("notadir.txt")
  T.write_file(file, "x")
  for _, c in ipairs({ { T.path("absent"), 3 }, { T.path("absent", "below"), 3 }, { file, nil }, { "", 123 } }) do
    for _, f in ipairs({ kx.walk, kx.dir }) do
      local r = { T.silently(f, c[1]) }
      lu.assertNil(r[1], c[1])
      lu.assertEquals(type(r[2]), "string", c[1])
      lu.assertEquals(type(r[3]), "number", c[1])
      if c[2] then lu.assertEquals(r[3], c[2], c[1]) end
    end
  end
  -- assert turns the failure into the loop's error, as with io.lines
  local ok, err = pcall(function() for _ in assert(kx.walk(T.path("absent"))) do end end)
  lu.assertFalse(ok)
  lu.assertStrContains(err, "not found")
  local root = sample("w7")
  lu.assertErrorMsgContains("unknown option 'patern'", kx.walk, root, { patern = "*.log" })
  lu.assertErrorMsgContains("unknown option 'follow'", kx.dir, root, { follow = true })
  lu.assertErrorMsgContains("pattern: string expected", kx.walk, root, { pattern = 1 })
  lu.assertErrorMsgContains("string contains a zero byte", kx.walk, root, { pattern = "*\0" })
  lu.assertErrorMsgContains("string contains a zero byte", kx.walk, root .. "\0")
  lu.assertErrorMsgContains("bad argument #2", kx.walk, root, "*.log")
  local _, cursor = kx.walk(root)
  lu.assertErrorMsgContains("bad argument #1", cursor.next, {})
  cursor:close()
end

-- Every method and metamethod of a cursor refuses a self that is not a cursor, __gc
-- included; __gc called by hand on a cursor leaves it closed and is not run twice.
function TestWalk:test_cursor_methods_and_metamethods_refuse_any_other_self()
  local root = sample("w9")
  local iter, cursor = kx.walk(root)
  local mt = getmetatable(cursor)
  local callables = { next = cursor.next, close = cursor.close, __gc = mt.__gc, __tostring = mt.__tostring,
    iterator = iter }
  local foreign = newproxy and newproxy(true) or io.stdout
  for name, f in pairs(callables) do
    for _, bad in ipairs({ "any string", {}, 1, foreign }) do
      local ok, err = pcall(f, bad)
      lu.assertFalse(ok, name .. " " .. tostring(bad))
      lu.assertStrContains(err, "bad argument #1", name)
      lu.assertStrContains(err, "cursor expected", name)
    end
  end
  lu.assertNotNil(iter(cursor))
  local before = count_handles()
  mt.__gc(cursor)
  mt.__gc(cursor)
  -- The walk holds no handle between entries, so closing it leaves none behind either.
  if before then lu.assertTrue(count_handles() <= before) end
  lu.assertEquals(tostring(cursor), "walk (closed)")
  lu.assertNil(iter(cursor))
  cursor:close()
  cursor = nil
  collectgarbage()
  collectgarbage()
end
