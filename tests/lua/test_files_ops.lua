-- Single-step commands: exist, directories, mkdir/rmdir, copy, move, del, attrib, file_access.

local texts = {
  path_not_found = "Path not found.",
  file_not_found = "File not found.",
  not_empty = "Directory is not empty.",
  already_exists = "File already exists.",
  access_denied = "Access denied.",
}

local function report_of(name, f, ...)
  return T.assert_report(T.capture(f, ...), name)
end

-- Runs a closure that calls a module function by its field name (so that an argument
-- error names it) and answers the error.
local function arg_error(call)
  local ok, err = pcall(call)
  lu.assertFalse(ok, "expected an argument error")
  return err
end

-- The results of f as a list with their true count (nils included).
local function results(f, ...)
  local function pack(...) return { n = select("#", ...), ... } end
  return pack(f(...))
end

TestExist = {}

function TestExist:test_files_and_directories_exist_missing_paths_do_not()
  T.write_file(T.path("ex_file"), "x")
  local lines = T.capture(function()
    for _, c in ipairs({ { T.path("ex_file"), 1 }, { T.sandbox, 1 }, { T.path("ex_missing"), nil },
      { T.path("ex_missing", "deeper"), nil }, { "", nil } }) do
      local r = results(karvo.exist, c[1])
      lu.assertEquals(r.n, 1)
      lu.assertEquals(r[1], c[2], c[1])
    end
  end)
  lu.assertEquals(#lines, 0)
  lu.assertStrContains(arg_error(function() karvo.exist() end), "bad argument #1 to 'exist'")
end

TestDirectories = {}

function TestDirectories:test_windows_and_system_directories()
  local win, sys = karvo.windir(), karvo.sysdir()
  lu.assertEquals(win:lower(), "c:\\windows")
  lu.assertEquals(sys:lower(), win:lower() .. "\\system32")
  lu.assertEquals(karvo.exist(sys .. "\\cmd.exe"), 1)
end

function TestDirectories:test_getcwd_pwd_and_cd_without_argument_agree()
  local here = karvo.getcwd()
  lu.assertEquals(here, probe.getcwd())
  lu.assertEquals(karvo.pwd(), here)
  lu.assertEquals(karvo.cd(), here)
  lu.assertEquals(here, T.sandbox)
end

function TestDirectories:test_chdir_moves_the_process_and_relative_paths_follow()
  local here = karvo.getcwd()
  os.execute(('mkdir "%s"'):format(T.path("cd_target")))
  T.write_file(T.path("cd_target", "inside"), "i")
  local lines, r = T.capture(karvo.chdir, T.path("cd_target"))
  lu.assertEquals(#lines, 0)
  lu.assertEquals(r.n, 0)
  local now = karvo.getcwd()
  local rel = karvo.exist("inside")
  karvo.cd(here)
  lu.assertEquals(now, T.path("cd_target"))
  lu.assertEquals(rel, 1)
  lu.assertEquals(karvo.getcwd(), here)
end

function TestDirectories:test_chdir_failure_and_argument_errors()
  local here = karvo.getcwd()
  lu.assertEquals(report_of("chdir", karvo.cd, T.path("cd_missing")), "\nchdir: " .. texts.file_not_found .. ".")
  lu.assertEquals(karvo.getcwd(), here)
  lu.assertStrContains(arg_error(function() karvo.cd(nil) end), "bad argument #1 to 'cd'")
  lu.assertStrContains(arg_error(function() karvo.chdir({}) end), "bad argument #1 to 'chdir'")
end

TestMkdirRmdir = {}

function TestMkdirRmdir:test_mkdir_makes_one_level_and_md_is_the_same()
  local lines = T.capture(function()
    karvo.mkdir(T.path("mk_one"))
    karvo.md(T.path("mk_one", "two"))
  end)
  lu.assertEquals(#lines, 0)
  lu.assertStrContains(karvo.attrib(T.path("mk_one", "two")), "d")
end

function TestMkdirRmdir:test_mkdir_failures_are_reported()
  lu.assertEquals(report_of("mkdir", karvo.md, T.path("mk_no_parent", "child")),
    "\nmkdir: " .. texts.path_not_found .. ".")
  os.execute(('mkdir "%s"'):format(T.path("mk_exists")))
  lu.assertEquals(report_of("mkdir", karvo.mkdir, T.path("mk_exists")), "\nmkdir: " .. texts.already_exists .. ".")
end

function TestMkdirRmdir:test_rmdir_removes_empty_directories_only()
  os.execute(('mkdir "%s" "%s"'):format(T.path("rm_empty"), T.path("rm_full")))
  T.write_file(T.path("rm_full", "f"), "f")
  lu.assertEquals(#T.capture(karvo.rd, T.path("rm_empty")), 0)
  lu.assertNil(karvo.exist(T.path("rm_empty")))
  lu.assertEquals(report_of("rmdir", karvo.rmdir, T.path("rm_full")), "\nrmdir: " .. texts.not_empty .. ".")
  lu.assertEquals(karvo.exist(T.path("rm_full", "f")), 1)
  lu.assertEquals(report_of("rmdir", karvo.rd, T.path("rm_missing")), "\nrmdir: " .. texts.file_not_found .. ".")
end

TestCopyMoveDel = {}

function TestCopyMoveDel:test_copy_replaces_a_writable_file_and_reports_a_missing_source()
  T.write_file(T.path("cp_src"), "new")
  T.write_file(T.path("cp_dst"), "old contents")
  lu.assertEquals(#T.capture(karvo.copy, T.path("cp_src"), T.path("cp_dst")), 0)
  lu.assertEquals(T.read_file(T.path("cp_dst")), "new")
  lu.assertEquals(report_of("copy", karvo.copy, T.path("cp_missing"), T.path("cp_x")), "\ncopy: " .. texts.file_not_found .. ".")
  lu.assertNil(karvo.exist(T.path("cp_x")))
  lu.assertStrContains(arg_error(function() karvo.cp(T.path("cp_src")) end), "bad argument #2 to 'cp'")
end

function TestCopyMoveDel:test_copy_onto_a_read_only_file_is_refused()
  lu.skipIf(T.as_root, T.as_root_reason)
  T.write_file(T.path("cp_ro_src"), "new")
  T.write_file(T.path("cp_ro"), "kept")
  karvo.attrib(T.path("cp_ro"), "r")
  for _, name in ipairs({ "copy", "cp" }) do
    lu.assertEquals(report_of("copy", karvo[name], T.path("cp_ro_src"), T.path("cp_ro")), "\ncopy: " .. texts.access_denied .. ".")
    lu.assertEquals(T.read_file(T.path("cp_ro")), "kept")
    lu.assertEquals(karvo.attrib(T.path("cp_ro")), "ar")
  end
end

function TestCopyMoveDel:test_move_renames_and_never_replaces()
  for _, name in ipairs({ "move", "mv", "rename" }) do
    local a, b, c = T.path("mv_" .. name .. "_a"), T.path("mv_" .. name .. "_b"), T.path("mv_" .. name .. "_c")
    T.write_file(a, "A")
    T.write_file(b, "B")
    lu.assertEquals(report_of("move", karvo[name], a, b), "\nmove: " .. texts.already_exists .. ".")
    lu.assertEquals(T.read_file(a), "A")
    lu.assertEquals(T.read_file(b), "B")
    lu.assertEquals(#T.capture(karvo[name], a, c), 0)
    lu.assertNil(karvo.exist(a))
    lu.assertEquals(T.read_file(c), "A")
  end
  -- directories move too
  os.execute(('mkdir "%s"'):format(T.path("mv_dir")))
  T.write_file(T.path("mv_dir", "f"), "f")
  karvo.move(T.path("mv_dir"), T.path("mv_dir2"))
  lu.assertEquals(T.read_file(T.path("mv_dir2", "f")), "f")
end

function TestCopyMoveDel:test_del_and_its_aliases_delete_writable_files_only()
  for _, name in ipairs({ "del", "remove", "rm", "erase" }) do
    local p = T.path("del_" .. name)
    T.write_file(p, "x")
    lu.assertEquals(#T.capture(karvo[name], p), 0)
    lu.assertNil(karvo.exist(p))
  end
  local ro = T.path("del_ro")
  T.write_file(ro, "x")
  karvo.attrib(ro, "r")
  lu.assertEquals(report_of("del", karvo.rm, ro), "\ndel: " .. texts.access_denied .. ".")
  lu.assertEquals(karvo.exist(ro), 1)
  lu.assertEquals(report_of("del", karvo.erase, T.path("del_missing")), "\ndel: " .. texts.file_not_found .. ".")
end

TestAttrib = {}

local function attrib_cases(name, cases)
  local p = T.path(name)
  T.write_file(p, "x")
  for _, c in ipairs(cases) do
    local lines, r = T.capture(karvo.attrib, p, c.set)
    lu.assertEquals(#lines, 0, c.set)
    lu.assertEquals(r[1], c.set)
    lu.assertEquals(karvo.attrib(p), c.read, c.set)
  end
end

function TestAttrib:test_letters_read_in_table_order()
  attrib_cases("at_file", {
    { set = "r", read = "ar" },
    { set = "sh", read = "ahs" },
    { set = "hs", read = "ahs" },
    { set = "", read = "a" },          -- archive cannot be cleared on this system's files
    { set = "s", read = "as" },
  })
end

function TestAttrib:test_letters_with_read_only_read_in_table_order()
  lu.skipIf(not T.read_only_keeps_others(), T.read_only_drops_others_reason)
  attrib_cases("at_file_r", {
    { set = "r", read = "ar" },
    { set = "rh", read = "ahr" },
    { set = "shr", read = "ahrs" },
    { set = "", read = "a" },
    { set = "rhs", read = "ahrs" },
  })
end

function TestAttrib:test_upper_case_and_unknown_letters_clear_everything()
  local p = T.path("at_upper")
  T.write_file(p, "x")
  karvo.attrib(p, "rhs")
  lu.assertEquals(karvo.attrib(p, "RH"), "RH")
  lu.assertEquals(karvo.attrib(p), "a")
  karvo.attrib(p, "rh")
  lu.assertEquals(karvo.attrib(p, "xyz dc"), "xyz dc")  -- d and c are read, never set
  lu.assertEquals(karvo.attrib(p), "a")
end

function TestAttrib:test_directories_show_d_and_keep_it()
  local d = T.path("at_dir")
  os.execute(('mkdir "%s"'):format(d))
  lu.assertStrContains(karvo.attrib(d), "d")
  karvo.attrib(d, "h")
  local letters = karvo.attrib(d)
  lu.assertStrContains(letters, "d")
  lu.assertStrContains(letters, "h")
  karvo.attrib(d, "")
end

function TestAttrib:test_set_answers_the_last_argument()
  local p = T.path("at_last")
  T.write_file(p, "x")
  local _, r = T.capture(karvo.attrib, p, "r", "extra", 42)
  lu.assertEquals(r[1], 42)
  karvo.attrib(p, "")
end

function TestAttrib:test_missing_path_and_argument_errors()
  local r
  local lines = T.capture(function() r = results(karvo.attrib, T.path("at_missing")) end)
  lu.assertEquals(T.assert_report(lines, "attrib"), "\nattrib: cannot find file.")
  lu.assertEquals(r.n, 1)
  lu.assertNil(r[1])
  lu.assertEquals(report_of("attrib", karvo.attrib, T.path("at_missing"), "r"), "\nattrib: cannot find file.")
  T.write_file(T.path("at_args"), "")
  lu.assertStrContains(arg_error(function() karvo.attrib(T.path("at_args"), nil) end), "bad argument #2 to 'attrib'")
  -- letters of the wrong type raise whether the path exists or not, and report nothing
  for _, c in ipairs({
    { T.path("at_args"), {}, "string expected, got table" },
    { T.path("at_missing"), {}, "string expected, got table" },
    { T.path("at_missing"), true, "string expected, got boolean" },
    { T.path("at_missing"), nil, "string expected, got nil" },
  }) do
    local err
    lines = T.capture(function() err = arg_error(function() karvo.attrib(c[1], c[2]) end) end)
    lu.assertStrContains(err, "bad argument #2 to 'attrib' (" .. c[3], false)
    lu.assertEquals(#lines, 0, c[3])
  end
end

TestFileAccess = {}

function TestFileAccess:test_modes_on_writable_read_only_and_directory()
  local rw, ro, dir = T.path("fa_rw"), T.path("fa_ro"), T.path("fa_dir")
  T.write_file(rw, "x")
  T.write_file(ro, "x")
  karvo.attrib(ro, "r")
  os.execute(('mkdir "%s"'):format(dir))
  local cases = {
    { rw, "x", 1 }, { rw, "r", 1 }, { rw, "w", 1 }, { rw, "f", 1 },
    { ro, "x", 1 }, { ro, "r", 1 }, { ro, "w", nil }, { ro, "f", nil },
    { ro, "write", nil }, { ro, "read", 1 }, { dir, "w", 1 }, { dir, "x", 1 },
  }
  for _, c in ipairs(cases) do
    local r
    local lines = T.capture(function() r = results(karvo.file_access, c[1], c[2]) end)
    lu.assertEquals(#lines, 0)
    lu.assertEquals(r[1], c[3], c[1] .. " " .. c[2])
    lu.assertEquals(r.n, 1)
  end
  karvo.attrib(ro, "")
end

function TestFileAccess:test_missing_path_is_reported()
  local lines, r = T.capture(karvo.file_access, T.path("fa_missing"), "x")
  lu.assertEquals(T.assert_report(lines, "file_access"), "\nfile_access: cannot find file.")
  lu.assertNil(r[1])
end

function TestFileAccess:test_mode_outside_x_w_r_f_is_an_argument_error()
  T.write_file(T.path("fa_mode"), "x")
  for _, mode in ipairs({ "", "R", "a", "?x", "W" }) do
    local err = arg_error(function() karvo.file_access(T.path("fa_mode"), mode) end)
    lu.assertStrContains(err, "bad argument #2 to 'file_access' (invalid mode", false)
  end
  lu.assertStrContains(arg_error(function() karvo.file_access(T.path("fa_mode")) end), "bad argument #2 to 'file_access'")
end
