-- INI files through the system's profile-string calls, all inside this file's sandbox.

-- A file whose sections and keys show the list rules: a repeated section, a repeated key,
-- keys differing only in case, an empty value, a section without keys.
local FIXTURE = table.concat({
  "[one]",
  "a=1",
  "A=2",
  "empty=",
  "b=x y",
  "a=3",
  "[two]",
  "k=v",
  "[one]",
  "z=9",
  "[three]",
  "",
}, "\r\n")

local n_files = 0
local function fresh(contents)
  n_files = n_files + 1
  local path = T.path(("f%d.ini"):format(n_files))
  if contents then T.write_file(path, contents) end
  return path
end

local silently, call = T.silently, T.call_named

local function count(t)
  local n = 0
  for _ in pairs(t) do n = n + 1 end
  return n
end

TestIniRead = {}

function TestIniRead:test_sections_are_a_name_table_of_positions_not_an_array()
  local t = silently(karvo.readinisections, fresh("[one]\r\n[two]\r\n[three]\r\n"))
  lu.assertEquals(t, { one = 1, two = 2, three = 3 })
  lu.assertNil(t[1])
  lu.assertEquals(#t, 0)
end

function TestIniRead:test_repeated_names_keep_their_last_position()
  local file = fresh(FIXTURE)
  lu.assertEquals(karvo.readinisections(file), { one = 3, two = 2, three = 4 })
  -- The system lists the keys of the first [one] section; "a" appears at 1 and 5.
  lu.assertEquals(karvo.readinikeys(file, "one"), { a = 5, A = 2, empty = 3, b = 4 })
end

function TestIniRead:test_table_keys_are_case_sensitive_while_system_lookups_are_not()
  local file = fresh(FIXTURE)
  local keys = karvo.readinikeys(file, "ONE")
  lu.assertNotNil(keys.a)
  lu.assertNotNil(keys.A)
  lu.assertNil(keys.B)
  lu.assertEquals(karvo.readinikey(file, "ONE", "B"), "x y")
  lu.assertEquals(karvo.readinisection(file, "One").b, "x y")
end

function TestIniRead:test_an_empty_value_is_nil_missing_from_the_section_but_listed_as_a_key()
  local file = fresh(FIXTURE)
  lu.assertNil(silently(karvo.readinikey, file, "one", "empty"))
  local section = silently(karvo.readinisection, file, "one")
  lu.assertNil(section.empty)
  lu.assertEquals(karvo.readinikeys(file, "one").empty, 3)
  lu.assertEquals(section, { a = "1", A = "1", b = "x y" })  -- the system reads the first "a"
end

function TestIniRead:test_single_values()
  local file = fresh(FIXTURE)
  local cases = {
    { "first of a repeated key", "one", "a", "1" },
    { "value with a blank", "one", "b", "x y" },
    { "other section", "two", "k", "v" },
    { "missing key", "two", "nope", nil },
    { "missing section", "four", "k", nil },
    { "key of the repeated section", "one", "z", nil },
  }
  for _, c in ipairs(cases) do
    lu.assertEquals(silently(karvo.readinikey, file, c[2], c[3]), c[4], c[1])
  end
end

-- What the file holds after the "=" and what a script gets: blanks around the value go, and
-- so does one pair of quotes (double or single) around it; a lone quote stays.
function TestIniRead:test_values_come_back_trimmed_and_without_surrounding_quotes()
  local cases = {
    { "  spaced  ", "spaced" },
    { '"quoted value"', "quoted value" },
    { '  " both "  ', " both " },
    { "'single'", "single" },
    { "' x '", " x " },
    { '"only start', '"only start' },
    { 'it\'s "in" side', 'it\'s "in" side' },
  }
  local lines = { "[s]" }
  for i, c in ipairs(cases) do lines[#lines + 1] = ("k%d=%s"):format(i, c[1]) end
  local file = fresh(table.concat(lines, "\r\n") .. "\r\n")
  local section = silently(karvo.readinisection, file, "s")
  for i, c in ipairs(cases) do
    lu.assertEquals(silently(karvo.readinikey, file, "s", "k" .. i), c[2], c[1])
    lu.assertEquals(section["k" .. i], c[2], c[1])
  end
end

function TestIniRead:test_what_does_not_exist_reads_as_nil()
  local missing = T.path("missing.ini")
  local empty = fresh("")
  local file = fresh(FIXTURE)
  local cases = {
    { "sections of a missing file", "readinisections", missing },
    { "sections of an empty file", "readinisections", empty },
    { "keys of a missing file", "readinikeys", missing, "one" },
    { "keys of a missing section", "readinikeys", file, "four" },
    { "keys of a section without keys", "readinikeys", file, "three" },
    { "section of a missing file", "readinisection", missing, "one" },
    { "a section without keys", "readinisection", file, "three" },
    { "key of a missing file", "readinikey", missing, "one", "a" },
  }
  for _, c in ipairs(cases) do
    lu.assertNil(silently(karvo[c[2]], unpack(c, 3, 5)), c[1])
  end
  lu.assertNil(T.read_file(missing), "reading must not create the file")
end

function TestIniRead:test_a_long_value_is_cut_to_1023_characters()
  local long = string.rep("v", 3000)
  local file = fresh("[s]\r\nlong=" .. long .. "\r\nexact=" .. string.rep("e", 1023) .. "\r\n")
  lu.assertEquals(karvo.readinikey(file, "s", "long"), string.rep("v", 1023))
  lu.assertEquals(karvo.readinikey(file, "s", "exact"), string.rep("e", 1023))
  lu.assertEquals(karvo.readinisection(file, "s"), { long = string.rep("v", 1023), exact = string.rep("e", 1023) })
end

function TestIniRead:test_a_list_longer_than_4096_bytes_holds_the_names_that_fit()
  local keys, sections = { "[many]" }, {}
  for i = 1, 400 do
    keys[#keys + 1] = ("key_number_%04d=%d"):format(i, i)
    sections[#sections + 1] = ("[section_number_%04d]"):format(i)
  end
  local file = fresh(table.concat(keys, "\r\n") .. "\r\n" .. table.concat(sections, "\r\n") .. "\r\n")
  for _, list in ipairs({
    { "keys", karvo.readinikeys(file, "many"), "key_number_%04d" },
    { "sections", karvo.readinisections(file), "section_number_%04d", 1 },
    { "section values", karvo.readinisection(file, "many"), "key_number_%04d" },
  }) do
    local what, t, format, shift = list[1], list[2], list[3], list[4] or 0
    local n = count(t)
    if what == "sections" then
      lu.assertEquals(t.many, 1)
      n = n - 1
    end
    lu.assertTrue(n > 150 and n < 400, what .. ": " .. n .. " names")
    -- Every name but the last that fit is whole and in its place.
    local whole = 0
    for i = 1, 400 do
      local name = format:format(i)
      if t[name] ~= nil then
        whole = whole + 1
        if what == "section values" then
          lu.assertEquals(t[name], tostring(i), what)
        else
          lu.assertEquals(t[name], i + shift, what)
        end
      end
    end
    lu.assertTrue(whole >= n - 1, what .. ": only the last name may be cut short")
  end
end

-- Arguments beyond what the profile calls can hold never reach them (Wine overflows a stack
-- buffer on a long bare file name and reads garbage for a text beyond 32K characters).
function TestIniRead:test_names_the_system_cannot_hold_read_as_nil_and_are_not_written()
  local file = fresh(FIXTURE)
  local huge = string.rep("s", 40000)
  -- what, file, section, key; the lists are refused too unless only the key is too long
  local cases = {
    { "bare file name of 1000 characters", string.rep("n", 1000), "one", "a" },
    { "bare file name that cannot join the Windows directory", string.rep("n", 250), "one", "a" },
    { "path of 300 characters", T.path(string.rep("p", 300 - #T.sandbox - 1)), "one", "a" },
    { "section beyond 32K", file, huge, "a" },
    { "key beyond 32K", file, "one", huge, lists = true },
  }
  for _, c in ipairs(cases) do
    lu.assertNil(silently(karvo.readinikey, c[2], c[3], c[4]), c[1])
    if not c.lists then
      lu.assertNil(silently(karvo.readinikeys, c[2], c[3]), c[1])
      lu.assertNil(silently(karvo.readinisection, c[2], c[3]), c[1])
    end
    if c[2] ~= file then lu.assertNil(silently(karvo.readinisections, c[2]), c[1]) end
    local lines = T.capture(karvo.writeinikey, c[2], c[3], c[4], "v")
    lu.assertEquals(#lines, 1, c[1])
    lu.assertEquals(lines[1].text, "\nwriteinikey: can not write ini key.", c[1])
  end
  local lines = T.capture(karvo.writeinikey, file, "one", "a", huge)
  lu.assertEquals(#lines, 1, "value beyond 32K")
  lu.assertEquals(T.read_file(file), FIXTURE)
  -- A bare name that fits is looked up in the Windows directory, as the system does.
  lu.assertNil(karvo.readinikey("karvo-test-absent.ini", "one", "a"))
end

TestIniWrite = {}

function TestIniWrite:test_writeinikey_creates_the_file_and_the_section()
  local file = T.path("new.ini")
  lu.assertNil(T.read_file(file))
  lu.assertEquals(select("#", silently(karvo.writeinikey, file, "made", "key", "value")), 0)
  lu.assertEquals(karvo.readinikey(file, "made", "key"), "value")
  lu.assertEquals(karvo.readinisections(file), { made = 1 })
  lu.assertStrContains(T.read_file(file), "[made]")
  lu.assertStrContains(T.read_file(file), "key=value")
end

function TestIniWrite:test_values_written_read_back()
  local file = fresh(FIXTURE)
  local cases = {
    { "replace", "two", "k", "new", "new" },
    { "number as text", "two", "n", 42, "42" },
    { "fraction as text", "two", "f", 1.5, "1.5" },
    { "blanks inside", "two", "b", "a b c", "a b c" },
    { "equals sign in the value", "two", "e", "x=y", "x=y" },
    { "new section", "four", "k", "v", "v" },
  }
  for _, c in ipairs(cases) do
    silently(karvo.writeinikey, file, c[2], c[3], c[4])
    lu.assertEquals(karvo.readinikey(file, c[2], c[3]), c[5], c[1])
  end
  lu.assertStrContains(T.read_file(file), "n=42")
end

function TestIniWrite:test_an_omitted_or_nil_value_deletes_the_key()
  local file = fresh(FIXTURE)
  silently(karvo.writeinikey, file, "two", "k")
  lu.assertNil(karvo.readinikey(file, "two", "k"))
  lu.assertNil(karvo.readinikeys(file, "two"))
  silently(karvo.writeinikey, file, "one", "b", nil)
  lu.assertNil(karvo.readinikey(file, "one", "b"))
  lu.assertNil(karvo.readinikeys(file, "one").b)
  lu.assertEquals(karvo.readinikey(file, "one", "a"), "1", "other keys stay")
  -- Deleting what is not there is no failure.
  silently(karvo.writeinikey, file, "two", "never")
end

function TestIniWrite:test_a_failed_write_gets_the_fixed_report()
  local lines, results = T.capture(karvo.writeinikey, T.path("no-such-dir", "x.ini"), "s", "k", "v")
  T.assert_report(lines, "writeinikey")
  lu.assertEquals(lines[1].text, "\nwriteinikey: can not write ini key.")
  lu.assertEquals(karvo._state, 2)
  lu.assertEquals(results.n, 0)
end

function TestIniWrite:test_a_line_break_cannot_add_sections_or_keys_of_its_own()
  local file = fresh("[s]\r\nk=v\r\n")
  local before = T.read_file(file)
  local cases = {
    { "value", "s", "k", "x\r\n[evil]\r\nq=1" },
    { "value with a line feed", "s", "k", "x\n[evil]" },
    { "key", "s", "k\r\nq", "1" },
    { "section", "s]\r\n[evil", "k", "1" },
    { "key to delete", "s", "k\nq", nil },
  }
  for _, c in ipairs(cases) do
    local lines = T.capture(karvo.writeinikey, file, c[2], c[3], c[4])
    lu.assertEquals(#lines, 1, c[1])
    lu.assertEquals(lines[1].text, "\nwriteinikey: can not write ini key.", c[1])
    lu.assertEquals(lines[1].state, 2, c[1])
  end
  lu.assertEquals(T.read_file(file), before)
  lu.assertEquals(karvo.readinisections(file), { s = 1 })
end

function TestIniWrite:test_argument_errors()
  local file = fresh(FIXTURE)
  local cases = {
    { "readinikey", "#3", { n = 2, file, "one" } },
    { "readinikey", "#1", { n = 3, {}, "one", "a" } },
    { "readinisections", "#1", { n = 0 } },
    { "readinikeys", "#2", { n = 2, file, nil } },
    { "readinisection", "#2", { n = 2, file, true } },
    { "writeinikey", "#3", { n = 2, file, "s" } },
    { "writeinikey", "#4", { n = 4, file, "s", "k", {} } },
  }
  for _, c in ipairs(cases) do
    local ok, err = call(c[1], unpack(c[3], 1, c[3].n))
    lu.assertFalse(ok, c[1] .. " " .. c[2])
    lu.assertStrContains(err, ("bad argument %s to '%s'"):format(c[2], c[1]))
  end
  lu.assertEquals(T.read_file(file), FIXTURE, "a refused call must not write")
end
