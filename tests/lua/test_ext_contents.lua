-- karvo.ext file contents: kx.readfile, kx.writefile and kx.writecsv on names beyond ASCII
-- and paths past MAX_PATH; the atomic replace keeps the old file whole when it fails and
-- keeps the target's attributes; CSV quoting and the cells marked as text. On C:.
local kx = require("karvo.ext")

local ROOT = "C:\\kxfc_" .. (T.sandbox:match("([^\\]+)$") or "run")
local BOM = "\239\187\191"

local function set_up()
  if kx.stat(ROOT) then assert(kx.rmtree(ROOT)) end
  assert(kx.mkdir(ROOT))
end

local function tear_down()
  kx.whatif(false)
  if kx.stat(ROOT) then
    kx.setattributes(ROOT .. "\\ro.txt", { readonly = false })
    assert(kx.rmtree(ROOT))
  end
end

-- The names in a directory, sorted: a temporary file left behind shows here.
local function names(dir)
  local out = {}
  for name in assert(kx.dir(dir)) do out[#out + 1] = name end
  table.sort(out)
  return out
end

local function long_dir()
  local dir = ROOT
  for i = 1, 6 do dir = dir .. "\\" .. ("d%d_"):format(i) .. ("x"):rep(50) end
  assert(kx.mkdir(dir, { parents = true }))
  return dir
end

TestFileContents = { setUp = set_up, tearDown = tear_down }

function TestFileContents:test_bytes_round_trip_on_every_kind_of_name_new_and_replaced()
  local bytes = "line one\r\nline two\n\0zero\255\254" .. ("z"):rep(200000)
  local paths = {
    ROOT .. "\\plain.txt",
    ROOT .. "\\M\195\188ller \230\188\162\232\170\158.log",       -- Müller 漢語
    ROOT .. "\\\240\159\152\128 smile.txt",                        -- outside the BMP
    long_dir() .. "\\report.txt",                                   -- past MAX_PATH
  }
  lu.assertTrue(#paths[4] > 300)
  for _, path in ipairs(paths) do
    lu.assertEquals({ kx.writefile(path, "old contents") }, { true }, path)
    lu.assertEquals(kx.readfile(path), "old contents", path)
    lu.assertEquals({ kx.writefile(path, bytes) }, { true }, path)
    lu.assertEquals(kx.readfile(path), bytes, path)
    lu.assertEquals(kx.stat(path).size, #bytes, path)
    lu.assertEquals({ kx.writefile(path, "") }, { true }, path)
    lu.assertEquals(kx.readfile(path), "", path)
  end
  -- nothing but the targets is left in the directories written to
  lu.assertEquals(names(ROOT), { "M\195\188ller \230\188\162\232\170\158.log", "d1_" .. ("x"):rep(50),
                                 "plain.txt", "\240\159\152\128 smile.txt" })
end

function TestFileContents:test_bom_leads_the_file_once()
  local path = ROOT .. "\\bom.csv"
  local cases = {
    -- data, options, contents read back
    { "a;b", { bom = true }, BOM .. "a;b" },
    { BOM .. "a;b", { bom = true }, BOM .. "a;b" },   -- already there: not doubled
    { "a;b", { bom = false }, "a;b" },
    { "a;b", nil, "a;b" },
  }
  for i, c in ipairs(cases) do
    lu.assertEquals({ kx.writefile(path, c[1], c[2]) }, { true }, i)
    lu.assertEquals(kx.readfile(path), c[3], i)
  end
end

function TestFileContents:test_append_adds_at_the_end_and_makes_a_missing_file()
  local path = ROOT .. "\\\195\134r\195\184.log"  -- Ærø.log
  lu.assertEquals({ kx.writefile(path, "one\n", { append = true, bom = true }) }, { true })
  lu.assertEquals({ kx.writefile(path, "two\n", { append = true, bom = true }) }, { true })
  lu.assertEquals({ kx.writefile(path, "three\n", { append = true }) }, { true })
  lu.assertEquals(kx.readfile(path), BOM .. "one\ntwo\nthree\n")
  lu.assertEquals(names(ROOT), { "\195\134r\195\184.log" })
end

function TestFileContents:test_replace_keeps_the_targets_attributes()
  local path = ROOT .. "\\kept.cfg"
  assert(kx.writefile(path, "first"))
  assert(kx.setattributes(path, { hidden = true, system = true }))
  lu.assertEquals({ kx.writefile(path, "second") }, { true })
  lu.assertEquals(kx.readfile(path), "second")
  local attributes = kx.stat(path).attributes
  lu.assertStrContains(attributes, "h")
  lu.assertStrContains(attributes, "s")
end

function TestFileContents:test_a_failed_write_leaves_the_old_file_whole_and_no_temporary()
  local ro = ROOT .. "\\ro.txt"
  assert(kx.writefile(ro, "keep me"))
  assert(kx.setattributes(ro, { readonly = true }))
  assert(kx.mkdir(ROOT .. "\\adir"))
  local cases = {
    -- path, options, code
    { ro, nil, 5 },
    { ROOT .. "\\adir", nil, 5 },
    { ROOT .. "\\adir", { append = true }, 5 },
    { ROOT .. "\\missing\\x.txt", nil, 3 },
    { ROOT .. "\\missing\\x.txt", { append = true }, 3 },
  }
  for i, c in ipairs(cases) do
    local ok, message, code = kx.writefile(c[1], "new data", c[2])
    lu.assertNil(ok, i)
    lu.assertEquals(code, c[3], i)
    lu.assertEquals(type(message), "string", i)
    lu.assertNotEquals(message, "", i)
  end
  lu.assertEquals(kx.readfile(ro), "keep me")
  lu.assertEquals(names(ROOT), { "adir", "ro.txt" })
  lu.assertEquals(names(ROOT .. "\\adir"), {})
end

function TestFileContents:test_a_reader_holding_the_file_sees_the_old_or_the_new_never_a_mix()
  -- A replacement while another program reads the file: either it fails and leaves the
  -- file whole, or the reader keeps reading the old bytes and the new ones are there after.
  local path = ROOT .. "\\held.txt"
  assert(kx.writefile(path, ("old "):rep(1000)))
  local f = assert(io.open(kx.ansipath(path), "rb"))
  local ok, _, code = kx.writefile(path, ("new "):rep(1000))
  local seen = f:read("*a")
  f:close()
  lu.assertEquals(seen, ("old "):rep(1000))
  if ok then
    lu.assertEquals(kx.readfile(path), ("new "):rep(1000))
  else
    lu.assertEquals(kx.readfile(path), ("old "):rep(1000), code)
  end
  lu.assertEquals(names(ROOT), { "held.txt" })
end

function TestFileContents:test_readfile_failures_answer_the_systems_code()
  assert(kx.mkdir(ROOT .. "\\adir"))
  local cases = { { ROOT .. "\\none.txt", 2 }, { ROOT .. "\\nodir\\none.txt", 3 }, { ROOT .. "\\adir", 5 } }
  for _, c in ipairs(cases) do
    local ok, message, code = kx.readfile(c[1])
    lu.assertNil(ok, c[1])
    lu.assertEquals(code, c[2], c[1])
    lu.assertEquals(type(message), "string", c[1])
  end
end

function TestFileContents:test_misuse_raises()
  local path = ROOT .. "\\m.txt"
  local cases = {
    { "string expected, got table", function() kx.writefile(path, {}) end },
    { "string expected, got no value", function() kx.writefile(path) end },
    { "unknown option 'apend'", function() kx.writefile(path, "x", { apend = true }) end },
    { "bom: boolean expected, got string", function() kx.writefile(path, "x", { bom = "yes" }) end },
    { "invalid UTF-8", function() kx.writefile(ROOT .. "\\\255.txt", "x") end },
    { "zero byte", function() kx.readfile(ROOT .. "\\a\0b") end },
    { "table expected", function() kx.writecsv(path, "a,b") end },
    { "row 2: table expected, got string", function() kx.writecsv(path, { { 1 }, "x" }) end },
    { "row 1, column 2: string, number or boolean expected, got table",
      function() kx.writecsv(path, { { 1, {} } }) end },
    { "separator: one byte expected", function() kx.writecsv(path, { { 1 } }, { separator = ";;" }) end },
    { "separator: one byte expected", function() kx.writecsv(path, { { 1 } }, { separator = '"' }) end },
    { "columns[2]: string expected, got number", function() kx.writecsv(path, {}, { columns = { "a", 2 } }) end },
  }
  for _, c in ipairs(cases) do
    local ok, err = pcall(c[2])
    lu.assertFalse(ok, c[1])
    lu.assertStrContains(err, c[1])
  end
  lu.assertEquals(names(ROOT), {})
end

function TestFileContents:test_whatif_announces_and_writes_nothing()
  local path = ROOT .. "\\w.txt"
  local ro = ROOT .. "\\ro.txt"
  assert(kx.writefile(ro, "keep me"))
  assert(kx.setattributes(ro, { readonly = true }))
  local lines, results = T.rehearse(kx.writefile, path, "hello", { append = true })
  lu.assertEquals(T.texts(lines), { 'what if: kx.writefile "' .. path .. '", "hello", {append=true}' })
  lu.assertEquals({ unpack(results, 1, results.n) }, { true })
  lines, results = T.rehearse(kx.writecsv, path, { { "a" } })
  lu.assertEquals(#lines, 1)
  lu.assertStrContains(lines[1].text, "what if: kx.writecsv")
  lu.assertEquals(results[1], true)
  -- a read-only target: the one line ends in the real call's failure, answered as it would be
  lines, results = T.rehearse(kx.writefile, ro, "x")
  lu.assertNil(results[1])
  lu.assertEquals(results[3], 5)
  lu.assertEquals(T.texts(lines), { 'what if: kx.writefile "' .. ro .. '", "x" (predicted: ' .. results[2] .. ")" })
  lu.assertEquals({ unpack(results, 1, results.n) }, { kx.writefile(ro, "x") })  -- the real call fails alike
  lu.assertNil(kx.stat(path))
  lu.assertEquals(kx.readfile(ro), "keep me")
end

TestCsv = { setUp = set_up, tearDown = tear_down }

function TestCsv:test_cells_are_quoted_and_formula_leads_marked_as_text()
  local path = ROOT .. "\\cells.csv"
  local cases = {
    -- cell, as written
    { "plain", "plain" },
    { "", "" },
    { "a,b", '"a,b"' },
    { 'say "hi"', '"say ""hi"""' },
    { "two\r\nlines", '"two\r\nlines"' },
    { "lf\nonly", '"lf\nonly"' },
    { "=SUM(A1:A2)", "'=SUM(A1:A2)" },
    { "+1", "'+1" },
    { "-1", "'-1" },
    { "@cmd", "'@cmd" },
    { "\tx", "'\tx" },
    { "\rx", "\"'\rx\"" },
    { '=HYPERLINK("x")', '"\'=HYPERLINK(""x"")"' },
    { "a=b", "a=b" },                       -- only the first byte counts
    { -5, "-5" },                           -- a number stays a number
    { 2.5, "2.5" },
    { true, "true" },
    { "M\195\188ller", "M\195\188ller" },
  }
  for i, c in ipairs(cases) do
    lu.assertEquals({ kx.writecsv(path, { { c[1] } }, { bom = false }) }, { true }, i)
    lu.assertEquals(kx.readfile(path), c[2] .. "\r\n", i)
  end
end

function TestCsv:test_rows_columns_separator_and_bom()
  local path = ROOT .. "\\Pr\195\188fung.csv"
  local rows = { { "x", 1, nil, "y" }, {}, { "only" } }
  lu.assertEquals({ kx.writecsv(path, rows) }, { true })
  lu.assertEquals(kx.readfile(path), BOM .. "x,1,,y\r\n\r\nonly\r\n")
  local people = {
    { name = "Ana", dept = "IT", 99 },
    { name = "B; C", 7, "ops" },  -- dept missing by name: the list's second cell, "ops"
  }
  lu.assertEquals({ kx.writecsv(path, people, { columns = { "name", "dept" }, separator = ";", bom = false }) },
                  { true })
  lu.assertEquals(kx.readfile(path), 'name;dept\r\nAna;IT\r\n"B; C";ops\r\n')
  lu.assertEquals(names(ROOT), { "Pr\195\188fung.csv" })
end

function TestCsv:test_goes_through_the_atomic_write()
  local ro = ROOT .. "\\ro.txt"
  assert(kx.writefile(ro, "keep me"))
  assert(kx.setattributes(ro, { readonly = true }))
  local ok, _, code = kx.writecsv(ro, { { "a" } })
  lu.assertNil(ok)
  lu.assertEquals(code, 5)
  lu.assertEquals(kx.readfile(ro), "keep me")
  local path = long_dir() .. "\\audit.csv"
  lu.assertEquals({ kx.writecsv(path, { { "a", "b" } }) }, { true })
  lu.assertEquals(kx.readfile(path), BOM .. "a,b\r\n")
end
