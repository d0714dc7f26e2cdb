-- File information and paths: filesize, filetime, path pieces, short paths, binary
-- types, where, df.

local texts = {
  file_not_found = "File not found.",
  path_not_found = "Path not found.",
  access_denied = "Access denied.",
  sharing_violation = "Sharing violation.",
}

local filetool = T.bin .. "\\filetool.exe"

local function tool(...)
  local cmd = '"' .. filetool .. '" ' .. table.concat({ ... }, " ")
  -- cmd.exe drops the outer quotes of a command line that starts with one
  lu.assertEquals(os.execute('"' .. cmd .. '"'), 0, cmd)
end

local function results(f, ...)
  local function pack(...) return { n = select("#", ...), ... } end
  return pack(f(...))
end

-- Runs f(...) with output captured; answers the lines and the packed results.
local function call(f, ...)
  local r
  local args = { n = select("#", ...), ... }
  local lines = T.capture(function() r = results(f, unpack(args, 1, args.n)) end)
  return lines, r
end

TestFilesize = {}

function TestFilesize:test_sizes_of_small_files()
  for _, n in ipairs({ 0, 1, 4096, 100000 }) do
    local p = T.path("fs_" .. n)
    T.write_file(p, ("z"):rep(n))
    local lines, r = call(karvo.filesize, p)
    lu.assertEquals(#lines, 0)
    lu.assertEquals(r.n, 1)
    lu.assertEquals(r[1], n)
  end
end

function TestFilesize:test_files_of_two_gibibytes_and_more_are_exact()
  for _, n in ipairs({ "2147483647", "2147483648", "4294967296", "6442450945" }) do
    local p = T.path("fs_big")
    tool("size", p, n)
    lu.assertEquals(string.format("%.0f", karvo.filesize(p)), n)
    os.remove(p)
  end
end

function TestFilesize:test_missing_path_and_unreadable_ones_give_nil_with_a_report()
  local lines, r = call(karvo.filesize, T.path("fs_missing"))
  lu.assertEquals(T.assert_report(lines, "filesize"), "\nfilesize: cannot find file.")
  lu.assertEquals(r.n, 1)
  lu.assertNil(r[1])
  lines, r = call(karvo.filesize, T.sandbox)
  lu.assertEquals(T.assert_report(lines, "filesize"), "\nfilesize: " .. texts.access_denied .. ".")
  lu.assertEquals(r.n, 1)
  lu.assertNil(r[1])
end

TestFiletime = {}

function TestFiletime:test_leap_day_noon_renders_in_utc()
  local p = T.path("ft_leap")
  T.write_file(p, "x")
  tool("stamp", p, "2000-02-29T12:00:00", "2001-01-01T00:00:00", "2000-02-29T12:00:00")
  local lines, r = call(karvo.filetime, p)
  lu.assertEquals(#lines, 0)
  lu.assertEquals(r.n, 3)
  lu.assertEquals(r[2], "Mon Jan 01 00:00:00 2001\n")
  lu.assertEquals(r[3], "Tue Feb 29 12:00:00 2000\n")
  -- the creation stamp is whatever this file system keeps; a text or nil, never garbage
  lu.assertTrue(r[1] == nil or (#r[1] == 25 and r[1]:sub(-1) == "\n"))
end

function TestFiletime:test_times_outside_the_32_bit_second_count_have_no_text()
  local p = T.path("ft_range")
  T.write_file(p, "x")
  local cases = {
    { "1970-01-01T00:00:00", "Thu Jan 01 00:00:00 1970\n" },
    { "2038-01-19T03:14:07", "Tue Jan 19 03:14:07 2038\n" },
    { "2038-01-19T03:14:08", nil },
    { "1969-12-31T23:59:59", nil },
    { "2039-06-01T00:00:00", nil },
  }
  for _, c in ipairs(cases) do
    tool("stamp", p, "-", "-", c[1])
    local lines, r = call(karvo.filetime, p)
    lu.assertEquals(#lines, 0)
    lu.assertEquals(r.n, 3)
    lu.assertEquals(r[3], c[2], c[1])
  end
end

function TestFiletime:test_fresh_file_has_three_texts_of_25_characters()
  local p = T.path("ft_now")
  T.write_file(p, "x")
  local _, r = call(karvo.filetime, p)
  lu.assertEquals(r.n, 3)
  for i = 2, 3 do
    lu.assertEquals(#r[i], 25)
    lu.assertStrMatches(r[i], "%u%l%l %u%l%l %d%d %d%d:%d%d:%d%d %d%d%d%d\n")
  end
end

function TestFiletime:test_missing_locked_and_directory_are_reported_without_results()
  local held = T.path("ft_held")
  T.write_file(held, "x")
  local f = assert(io.open(held, "rb"))
  local cases = {
    { T.path("ft_missing"), texts.file_not_found },
    { held, texts.sharing_violation },
    { T.sandbox, texts.access_denied },
  }
  for _, c in ipairs(cases) do
    local lines, r = call(karvo.filetime, c[1])
    lu.assertEquals(T.assert_report(lines, "filetime"), "\nfiletime: " .. c[2] .. ".")
    lu.assertEquals(r.n, 0)
  end
  f:close()
end

TestPathPieces = {}

function TestPathPieces:test_filetitle_and_filepath()
  local cases = {
    -- path, filetitle, filepath
    { "C:\\dir\\file.txt", "file.txt", "C:\\dir" },
    { "C:\\dir\\", "", "C:\\dir" },
    { "C:\\file.txt", "file.txt", "C:" },
    { "C:/dir/file.txt", "file.txt", "C:/dir" },
    { "C:\\a/b", "b", "C:\\a" },
    { "name", "name", "name" },
    { "\\file", "file", "\\file" },
    { "/file", "file", "/file" },
    { "\\", "", "\\" },
    { "", "", "" },
    { "a\\\\b", "b", "a\\" },
  }
  for _, c in ipairs(cases) do
    lu.assertEquals(karvo.filetitle(c[1]), c[2], "filetitle " .. c[1])
    lu.assertEquals(karvo.filepath(c[1]), c[3], "filepath " .. c[1])
  end
  lu.assertEquals(karvo.filetitle("dir\0x\\y"), "y")
end

function TestPathPieces:test_filefullpath_joins_relative_names_to_the_current_directory()
  lu.assertEquals(karvo.filefullpath("rel.txt"), T.sandbox .. "\\rel.txt")
  lu.assertEquals(karvo.filefullpath("a\\..\\b"), T.sandbox .. "\\b")
  lu.assertEquals(karvo.filefullpath("C:\\x\\y"), "C:\\x\\y")
  -- a name that no full path can hold: an empty string, no report
  local lines, r = call(karvo.filefullpath, ("y"):rep(40000))
  lu.assertEquals(#lines, 0)
  lu.assertEquals(r.n, 1)
  lu.assertEquals(type(r[1]), "string")
end

function TestPathPieces:test_fileshortpath()
  local long = T.path("a long directory name")
  os.execute(('mkdir "%s"'):format(long))
  local lines, r = call(karvo.fileshortpath, long)
  lu.assertEquals(#lines, 0)
  lu.assertEquals(r.n, 1)
  lu.assertNotStrContains(r[1], " ")
  lu.assertEquals(karvo.exist(r[1]), 1)
  local pf = karvo.fileshortpath("C:\\Program Files")
  lu.assertStrMatches(pf, "C:\\[^ ]+")
  lines, r = call(karvo.fileshortpath, T.path("sp_missing"))
  lu.assertEquals(T.assert_report(lines, "fileshortpath"), "\nfileshortpath: " .. texts.file_not_found .. ".")
  lu.assertEquals(r.n, 1)
  lu.assertNil(r[1])
end

TestBintype = {}

-- The harness runs a 64-bit build in a 64-bit prefix, where the system directory holds
-- 64-bit programs and SysWOW64 the 32-bit ones.
local win64 = os.getenv("WINEARCH") == "win64"

function TestBintype:test_kinds_of_files()
  T.write_file(T.path("bt.txt"), "just text\n")
  T.write_file(T.path("bt.com"), "\205\32")
  T.write_file(T.path("bt.pif"), "pif")
  local own = win64 and "Win64" or "Win32"
  local cases = {
    { karvo.sysdir() .. "\\cmd.exe", own },
    { T.bin .. "\\lua.exe", own },
    { T.path("bt.com"), "DOS" },
    { T.path("bt.pif"), "PIF" },
  }
  if win64 then cases[#cases + 1] = { karvo.windir() .. "\\SysWOW64\\cmd.exe", "Win32" } end
  for _, c in ipairs(cases) do
    local lines, r = call(karvo.bintype, c[1])
    lu.assertEquals(#lines, 0, c[1])
    lu.assertEquals(r[1], c[2], c[1])
  end
end

function TestBintype:test_a_64_bit_program_gives_nil_without_a_report_in_the_32_bit_build()
  lu.skipIf(win64, "a 64-bit build names 64-bit programs Win64")
  local exe64 = "Z:\\usr\\lib\\x86_64-linux-gnu\\wine\\x86_64-windows\\attrib.exe"
  lu.skipIf(not karvo.exist(exe64), "no 64-bit Windows program installed here")
  local lines, r = call(karvo.bintype, exe64)
  lu.assertEquals(#lines, 0)
  lu.assertEquals(r.n, 1)
  lu.assertNil(r[1])
end

function TestBintype:test_text_file_and_missing_file_are_reported()
  T.write_file(T.path("bt2.txt"), "just text\n")
  local lines, r = call(karvo.bintype, T.path("bt2.txt"))
  local text = T.assert_report(lines, "bintype")
  lu.assertNotStrContains(text, "Success")
  lu.assertNil(r[1])
  lines = call(karvo.bintype, T.path("bt_missing.exe"))
  lu.assertEquals(T.assert_report(lines, "bintype"), "\nbintype: " .. texts.file_not_found .. ".")
end

TestWhere = {}

function TestWhere:test_finds_the_command_interpreter_with_its_extension_only()
  local lines, r = call(karvo.where, "cmd.exe")
  lu.assertEquals(#lines, 0)
  lu.assertEquals(r[1]:lower(), (karvo.sysdir() .. "\\cmd.exe"):lower())
  lines, r = call(karvo.where, "cmd")
  lu.assertEquals(T.assert_report(lines, "where"), "\nwhere: " .. texts.file_not_found .. ".")
  lu.assertEquals(r.n, 1)
  lu.assertNil(r[1])
end

function TestWhere:test_current_directory_is_searched()
  T.write_file(T.path("here.bat"), "")
  lu.assertEquals(karvo.where("here.bat"), T.path("here.bat"))
end

TestDf = {}

function TestDf:test_units_scale_the_same_three_counts()
  local b = results(karvo.df, T.sandbox, "b")
  lu.assertEquals(b.n, 3)
  local avail, total, free = b[1], b[2], b[3]
  lu.assertTrue(total > 0 and avail <= total and free <= total)
  lu.assertEquals(math.floor(total), total)
  -- the same disk in each unit; free space moves between calls, the total does not
  local cases = { { "Kb", 1024 }, { "kb", 1048576 }, { "Mb", 1048576 }, { "Gb", 1073741824 }, { "xyz", 1048576 },
    { "B", 1048576 } }
  for _, c in ipairs(cases) do
    local r = results(karvo.df, T.sandbox, c[1])
    lu.assertEquals(r.n, 3)
    lu.assertEquals(r[2], total / c[2], c[1])
  end
  local _, t_default = karvo.df(T.sandbox)
  lu.assertEquals(t_default, total / 1048576)
  local _, t_none = karvo.df()
  lu.assertEquals(t_none, total / 1048576)   -- the current directory is the sandbox
  local _, t_nil = karvo.diskfree(nil, "b")
  lu.assertEquals(t_nil, total)
end

function TestDf:test_missing_drive_is_reported()
  local lines, r = call(karvo.df, "Q:\\")
  lu.assertEquals(T.assert_report(lines, "df"), "\ndf: " .. texts.path_not_found .. ".")
  lu.assertEquals(r.n, 1)
  lu.assertNil(r[1])
end
