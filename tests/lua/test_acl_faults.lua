-- Faults of the ACL tool's bindings seen from scripts: words that would become options,
-- and the locale a run leaves behind (which ifmember's comparison must not depend on).
local kx = require("karvo.ext")
local N = dofile(T.source .. "\\tests\\net\\nettest.lua")

local function listing(path)
  local out = {}
  for i, l in ipairs(T.capture(karvo.dumpacls, path, 0)) do out[i] = l.text end
  return table.concat(out, "\n")
end

TestAclOptionWords = {}

function TestAclOptionWords:setUp()
  self.dir = T.path("ow" .. math.random(1000000))
  os.execute(('mkdir "%s" 2>NUL'):format(self.dir .. "\\sub"))
  self.inner = self.dir .. "\\sub\\f.txt"
  T.write_file(self.inner, "x")
end

function TestAclOptionWords:test_a_table_word_beginning_with_a_slash_raises_and_nothing_changes()
  local d = self.dir
  local cases = {
    { 8, { d, 0, 0, 1, { Everyone = "R" }, nil, nil, { "Users", "/T" } } },   -- a tree walk
    { 7, { d, 0, 0, 0, nil, nil, { "Everyone", "/G", "Users:F" }, nil } },   -- a grant of its own
    { 5, { d, 0, 0, 0, { ["/T"] = "R" }, nil, nil, nil } },
    { 5, { d, 0, 0, 0, { Users = "/T" }, nil, nil, nil } },
    { 6, { d, 0, 0, 0, nil, { ["/C"] = "R" }, nil, nil } },
    { 6, { d, 0, 0, 0, nil, { Users = "/D" }, nil, nil } },
    { 8, { d, 0, 0, 0, nil, nil, nil, { "/E" } } },
    { 7, { d, 0, 0, 0, nil, nil, { ["/T"] = "Users" }, nil } },   -- an unused key
    { 8, { d, 0, 0, 1, { Everyone = "R" }, nil, nil, { ["/x"] = "Users" } } },
  }
  local before_dir, before_inner = listing(d), listing(self.inner)
  for i, c in ipairs(cases) do
    local lines = T.capture(function()
      lu.assertErrorMsgContains(("bad argument #%d to 'cacls' (string in table begins with '/')"):format(c[1]),
        function() karvo.cacls(unpack(c[2], 1, 8)) end)
    end)
    lu.assertEquals(#lines, 0, "case " .. i)
  end
  lu.assertEquals(listing(d), before_dir)
  lu.assertEquals(listing(self.inner), before_inner)
end

function TestAclOptionWords:test_numeric_keys_of_the_lists_are_as_before()
  local lines = T.capture(karvo.cacls, self.dir, 0, 0, 0, nil, nil, { [7] = "Users", [-1] = "Everyone" }, nil)
  lu.assertEquals(#lines, 0)
end

function TestAclOptionWords:test_a_slash_inside_a_word_is_only_a_name()
  -- Not an option: the account simply does not exist.
  local lines = T.capture(karvo.cacls, self.dir, 0, 0, 0, nil, nil, { "Users/T" }, nil)
  lu.assertEquals(#lines, 1)
  lu.assertEquals(lines[1].state, 2)
end

-- The path argument is a path whatever it begins with: "/" never makes it an option.
-- Wine takes a path that begins with "/" for a Unix path (drive Z:), so the paths here are
-- this file's sandbox written that way; where no drive leads there, they name nothing.
TestAclSlashPath = {}

local function slash_form(windows_path)
  local unix = os.getenv("KARVO_SANDBOX_UNIX")
  lu.assertNotNil(unix, "KARVO_SANDBOX_UNIX")
  return unix .. windows_path:sub(#T.sandbox + 1):gsub("\\", "/")
end

local function texts(lines)
  local out = {}
  for i, l in ipairs(lines) do out[i] = l.text .. "|" .. l.state end
  return out
end

function TestAclSlashPath:test_a_missing_slash_path_reports_as_any_missing_path()
  local plain = T.path("slash_missing", "sl.txt")
  local slash = slash_form(plain)
  lu.assertEquals(slash:sub(1, 1), "/")
  local calls = {
    { karvo.dumpacls, 0 }, { karvo.dumpacls, 1 },
    { karvo.cacls, 0, 0, 0, { Everyone = "R" }, nil, nil, nil },
    { karvo.cacls, 0, 1, 0, nil, nil, { "Everyone" }, nil },
  }
  for i, c in ipairs(calls) do
    local got = texts(T.capture(c[1], slash, unpack(c, 2, 8)))
    lu.assertEquals(got, texts(T.capture(c[1], plain, unpack(c, 2, 8))), "call " .. i)
    lu.assertEquals(#got, 1, "call " .. i)
    lu.assertStrContains(got[1], "|2", "call " .. i)
  end
  local ok, message, code = kx.try(karvo.cacls, slash, 0, 0, 0, { Everyone = "R" }, nil, nil, nil)
  lu.assertNil(ok)
  lu.assertEquals(code, 3)
  lu.assertStrContains(message, "not found")
end

function TestAclSlashPath:test_an_existing_slash_path_is_listed_and_edited()
  local plain = T.path("slash_there", "f.txt")
  T.build_tree(T.path("slash_there"), { ["f.txt"] = "x" })
  local slash = slash_form(plain)
  if not karvo.exist(slash) then lu.skip("no drive leads to the sandbox's Unix path") end
  local lines = T.capture(karvo.dumpacls, slash, 0)
  lu.assertTrue(#lines > 1)
  lu.assertEquals(lines[1].state, 0)
  lu.assertStrContains(lines[1].text, "slash_there")
  -- a rehearsed edit names the DACL it would write
  local rehearsed = T.rehearse(karvo.cacls, slash, 0, 0, 0, { Everyone = "F" }, nil, nil, nil)
  lu.assertEquals(#rehearsed, 2)
  lu.assertStrContains(rehearsed[2].text, "slash_there")
end

TestAclLocale = N.class()

-- A local group whose name has a letter outside ASCII, with one member.
local function group_with_umlaut()
  N.quiet(karvo.netgroupadd, nil, 1, "\196rzte")
  N.quiet(karvo.netgroupadduser, nil, 1, "\196rzte", "Administrator")
end

function TestAclLocale:test_ifmember_compares_without_case_whatever_the_locale()
  group_with_umlaut()
  local situations = {
    { "the C locale", function() os.setlocale("C") end },
    { "after a listing", function() T.capture(karvo.dumpacls, T.sandbox, 0) end },
    { "code page 437", function() os.setlocale(".437") end },
    { "code page 1252", function() os.setlocale(".1252") end },
  }
  for _, s in ipairs(situations) do
    s[2]()
    lu.assertEquals(N.quiet(karvo.ifmember, nil, "Administrator", 1, "\228rzte"), 1, s[1])
    lu.assertEquals(N.quiet(karvo.ifmember, nil, "administrator", 1, "\196RZTE"), 1, s[1])
    lu.assertNil(N.quiet(karvo.ifmember, nil, "Administrator", 1, "\228rzt"), s[1])
    lu.assertNil(N.quiet(karvo.ifmember, nil, "Administrator", 1, "arzte"), s[1])
  end
  os.setlocale("C")
end

function TestAclLocale:test_a_run_leaves_the_process_locale_as_it_found_it()
  for _, locale in ipairs({ "C", ".1252" }) do
    local set = os.setlocale(locale)
    T.capture(karvo.dumpacls, T.sandbox, 0)
    T.capture(karvo.dumpacls, T.path("*.none"), 0)
    T.capture(karvo.cacls, T.sandbox, 0, 0, 0, nil, nil, { "no-such-account-karvo" }, nil)
    T.capture(karvo.cacls, T.sandbox, 0, 0, 0, { Users = "Q" }, nil, nil, nil)
    lu.assertEquals(os.setlocale(), set)
  end
  os.setlocale("C")
end
