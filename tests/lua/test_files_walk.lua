-- Tree walks: forfiles, getdir, copydir, deltree on real trees in the sandbox.

local texts = {
  path_not_found = "Path not found.",
  file_not_found = "File not found.",
  not_empty = "Directory is not empty.",
  already_exists = "File already exists.",
}

local build = T.build_tree

-- The events of a forfiles walk, as "path|event" strings relative to root.
local function events(root, pattern, recurse, answer)
  local seen = {}
  karvo.forfiles(root, pattern, recurse, function(path, event)
    lu.assertEquals(path:sub(1, #root), root)
    local rel = path:sub(#root + 2)
    seen[#seen + 1] = rel .. "|" .. event
    return answer and answer(rel, event) or 1
  end)
  return seen
end

local function index_of(list, v)
  for i, x in ipairs(list) do if x == v then return i end end
end

local function without(list, drop)
  local out = {}
  for _, v in ipairs(list) do if not drop[v] then out[#out + 1] = v end end
  return out
end

local function sub(list, from, to)
  local out = {}
  for i = from, to do out[#out + 1] = list[i] end
  return out
end

-- The tree of the examples: a, b and s holding c and d.
local function sample(name)
  return build(T.path(name), { a = "a", b = "bb", s = { c = "ccc", d = "dddd" } })
end

local function count_files(root)
  local n = 0
  karvo.forfiles(root, "*.*", 1, function(_, e) if e == 0 then n = n + 1 end return 1 end)
  return n
end

TestForfiles = {}

function TestForfiles:test_recursive_events_nest_each_subdirectory_between_enter_and_leave()
  local root = sample("ff_order")
  local seen = events(root, "*.*", 1)
  lu.assertEquals(#seen, 6)
  local enter, leave = index_of(seen, "s|1"), index_of(seen, "s|-1")
  lu.assertNotNil(enter)
  lu.assertEquals(leave, enter + 3)
  lu.assertItemsEquals(sub(seen, enter + 1, enter + 2), { "s\\c|0", "s\\d|0" })
  lu.assertItemsEquals(without(seen, { ["s|1"] = true, ["s|-1"] = true, ["s\\c|0"] = true, ["s\\d|0"] = true }),
    { "a|0", "b|0" })
  -- the walk follows the system's search order, the same on every run
  lu.assertEquals(events(root, "*.*", 1), seen)
end

function TestForfiles:test_without_recursion_only_the_files_of_the_top_directory()
  local root = sample("ff_flat")
  lu.assertItemsEquals(events(root, "*.*", 0), { "a|0", "b|0" })
end

function TestForfiles:test_zero_for_a_nested_entry_ends_only_that_directory()
  local root = sample("ff_stop_nested")
  local full = events(root, "*.*", 1)
  local first = full[index_of(full, "s|1") + 1]          -- the first entry of s
  local second = full[index_of(full, "s|1") + 2]
  local seen = events(root, "*.*", 1, function(rel) return rel .. "|0" == first and 0 or 1 end)
  lu.assertEquals(seen, without(full, { [second] = true }))
  lu.assertNotNil(index_of(seen, "s|-1"))
end

function TestForfiles:test_zero_for_a_top_entry_ends_the_walk_without_a_report()
  local root = sample("ff_stop_top")
  local full = events(root, "*.*", 1)
  for _, stop_at in ipairs({ "s|1", full[1] }) do
    local lines = T.capture(function()
      local seen = events(root, "*.*", 1, function(rel, e) return rel .. "|" .. e == stop_at and 0 or 1 end)
      lu.assertEquals(seen, sub(full, 1, index_of(full, stop_at)))
    end)
    lu.assertEquals(#lines, 0)
  end
end

function TestForfiles:test_pattern_selects_subdirectories_too()
  local root = build(T.path("ff_pattern"), { ["x.txt"] = "", ["y.log"] = "", sub = { ["z.txt"] = "" } })
  lu.assertEquals(events(root, "*.txt", 1), { "x.txt|0" })
  lu.assertItemsEquals(events(root, "*", 1), { "sub|1", "sub\\z.txt|0", "sub|-1", "x.txt|0", "y.log|0" })
end

function TestForfiles:test_missing_directory_is_reported_and_never_calls_back()
  local called = false
  local lines = T.capture(karvo.forfiles, T.path("nowhere"), "*.*", 1, function() called = true return 1 end)
  local text = T.assert_report(lines, "forfiles")
  lu.assertEquals(text, "\nforfiles: " .. texts.path_not_found .. ".")
  lu.assertFalse(called)
end

function TestForfiles:test_subdirectory_without_matches_fails_the_whole_walk()
  -- a pattern matching a directory but nothing inside it: the inner search finds nothing
  local root = build(T.path("ff_inner_fail"), { sub = { ["other.dat"] = "" } })
  local seen = {}
  local lines = T.capture(karvo.forfiles, root, "sub", 1, function(p, e) seen[#seen + 1] = e return 1 end)
  lu.assertEquals(T.assert_report(lines, "forfiles"), "\nforfiles: " .. texts.file_not_found .. ".")
  lu.assertEquals(seen, { 1 })  -- entered, never left
end

function TestForfiles:test_callback_position_must_hold_a_function()
  local root = sample("ff_args")
  for _, bad in ipairs({ { n = 3 }, { n = 4, [4] = nil }, { n = 4, [4] = 1 }, { n = 4, [4] = "f" } }) do
    local ok, err = pcall(function() karvo.forfiles(root, "*.*", 1, unpack(bad, 4, bad.n)) end)
    lu.assertFalse(ok)
    lu.assertStrContains(err, "invalid function parameter")
  end
  local ok, err = pcall(function() karvo.forfiles(root, "*.*", nil, print) end)
  lu.assertFalse(ok)
  lu.assertStrContains(err, "bad argument #3 to 'forfiles'")
end

function TestForfiles:test_callback_answers_are_read_as_numbers()
  local root = sample("ff_answers")
  local n = 0
  karvo.forfiles(root, "*.*", 1, function() n = n + 1 return "1" end)
  lu.assertEquals(n, 6)
  for _, answer in ipairs({ {}, { "x" }, { true } }) do
    local ok, err = pcall(function() karvo.forfiles(root, "*.*", 1, function() return unpack(answer) end) end)
    lu.assertFalse(ok)
    lu.assertStrContains(err, "invalid return value")
  end
end

function TestForfiles:test_errors_release_searches_and_references_before_reaching_the_script()
  local root = build(T.path("ff_leak"), { a = { b = { c = { d = "" } } } })
  collectgarbage("collect")
  local handles, registry = probe.handles(), probe.registry_size()
  for _ = 1, 20 do
    local ok, err = pcall(function()
      karvo.forfiles(root, "*.*", 1, function(p) if p:sub(-1) == "d" then error("deep failure") end return 1 end)
    end)
    lu.assertFalse(ok)
    lu.assertStrContains(err, "error running function: ")
    lu.assertStrContains(err, "deep failure")
  end
  -- a failing karvo.print during the walk's report, with the callback still referenced
  for _ = 1, 20 do
    local saved = karvo.print
    karvo.print = function() error("print broke") end
    local ok, err = pcall(karvo.forfiles, T.path("nowhere"), "*.*", 1, function() return 1 end)
    karvo.print = saved
    lu.assertFalse(ok)
    lu.assertStrContains(err, "print broke")
  end
  collectgarbage("collect")
  lu.assertEquals(probe.registry_size(), registry)
  if handles then lu.assertEquals(probe.handles(), handles) end
  -- the searches are closed: the tree can be deleted at once
  karvo.deltree(root)
  lu.assertNil(karvo.exist(root))
end

function TestForfiles:test_an_error_value_that_is_no_text_reaches_the_script_unchanged()
  local root = build(T.path("ff_object"), { a = "", b = "" })
  local object = { why = "stop here" }
  local cases = {
    -- raised value, check of what pcall answers
    { object, function(err) return rawequal(err, object) end },
    { true, function(err) return err == true end },
    { 42, function(err) return err == "error running function: 42" end },
  }
  collectgarbage("collect")
  local handles, registry = probe.handles(), probe.registry_size()
  for _, c in ipairs(cases) do
    local ok, err = pcall(karvo.forfiles, root, "*.*", 1, function() error(c[1], 0) end)
    lu.assertFalse(ok)
    lu.assertTrue(c[2](err), tostring(c[1]) .. " -> " .. tostring(err))
  end
  collectgarbage("collect")
  lu.assertEquals(probe.registry_size(), registry)
  if handles then lu.assertEquals(probe.handles(), handles) end
end

function TestForfiles:test_long_walk_leaves_the_stack_as_it_was()
  local shape = {}
  for i = 1, 300 do shape["f" .. i] = "" end
  local root = build(T.path("ff_stack"), shape)
  local before, after = probe.call_depth(function()
    karvo.forfiles(root, "*.*", 1, function() return 1 end)
  end)
  lu.assertEquals(after, before)
end

TestGetdir = {}

function TestGetdir:test_shape_with_and_without_recursion()
  local root = sample("gd_shape")
  local t = karvo.getdir(root, "*.*", 1)
  lu.assertEquals(t, { "a", "b", s = { "c", "d" } })
  lu.assertEquals(karvo.getdir(root, nil, 0), { "a", "b" })
  lu.assertEquals(karvo.getdir(root, "*.*", 0), { "a", "b" })
end

function TestGetdir:test_pattern_filters_names_and_defaults_to_all()
  local root = build(T.path("gd_pattern"), { ["x.txt"] = "", ["y.log"] = "" })
  lu.assertEquals(karvo.getdir(root, "*.txt", 1), { "x.txt" })
  lu.assertEquals(karvo.getdir(root, nil, 1), { "x.txt", "y.log" })
end

function TestGetdir:test_missing_directory_reports_and_returns_an_empty_table()
  local lines, r = T.capture(karvo.getdir, T.path("nowhere"), nil, 1)
  lu.assertEquals(T.assert_report(lines, "getdir"), "\ngetdir: " .. texts.path_not_found .. ".")
  lu.assertEquals(r.n, 1)
  lu.assertEquals(r[1], {})
end

function TestGetdir:test_third_argument_is_required()
  local ok, err = pcall(function() karvo.getdir(T.sandbox, "*.*") end)
  lu.assertFalse(ok)
  lu.assertStrContains(err, "bad argument #3 to 'getdir'")
end

function TestGetdir:test_failed_subdirectory_keeps_what_was_completed()
  -- "sub" matches the pattern and holds nothing that does: its search fails
  local root = build(T.path("gd_fail"), { ["a"] = "", sub = { ["x"] = "" } })
  local lines, r = T.capture(karvo.getdir, root, "sub", 1)
  T.assert_report(lines, "getdir")
  lu.assertEquals(r[1], {})
  local lines2, r2 = T.capture(karvo.getdir, root, "*", 1)
  lu.assertEquals(#lines2, 0)
  lu.assertEquals(r2[1], { "a", sub = { "x" } })
end

function TestGetdir:test_chain_sixty_deep_stops_at_fifty_levels()
  local root = T.path("gd_deep")
  local parts = {}
  for i = 1, 60 do parts[i] = "d" end
  local deepest = root .. "\\" .. table.concat(parts, "\\")
  os.execute(('mkdir "%s"'):format(deepest))
  -- a file beside each subdirectory, named so that it comes before it ("c" < "d")
  local p = root
  for i = 0, 60 do
    T.write_file(p .. "\\c" , tostring(i))
    p = p .. "\\d"
  end
  local registry = probe.registry_size()
  local lines, r = T.capture(karvo.getdir, root, "*.*", 1)
  lu.assertEquals(#lines, 0)
  local t, levels = r[1], 0
  while true do
    lu.assertEquals(t[1], "c")
    if t.d == nil then break end
    t = t.d
    levels = levels + 1
  end
  lu.assertEquals(levels, 49)   -- the top directory and 49 levels below it
  lu.assertEquals(#t, 1)
  lu.assertEquals(probe.registry_size(), registry)
  karvo.deltree(root)
  lu.assertNil(karvo.exist(root))
end

TestDeltree = {}

function TestDeltree:test_removes_read_only_and_hidden_files()
  local root = sample("dt_attrs")
  lu.assertEquals(karvo.attrib(root .. "\\a", "r"), "r")
  lu.assertEquals(karvo.attrib(root .. "\\s\\c", "hs"), "hs")
  lu.assertEquals(karvo.attrib(root .. "\\s", "r"), "r")
  local lines = T.capture(karvo.deltree, root)
  lu.assertEquals(#lines, 0)
  lu.assertNil(karvo.exist(root))
end

function TestDeltree:test_prune_is_deltree_and_an_empty_directory_goes()
  local root = build(T.path("dt_empty"), {})
  lu.assertEquals(#T.capture(karvo.prune, root), 0)
  lu.assertNil(karvo.exist(root))
end

function TestDeltree:test_file_kept_open_stops_its_directory_and_names_the_top_failure()
  local root = sample("dt_open")
  local full = events(root, "*.*", 1)
  -- hold the second entry of s open: the first goes, the second and later ones stay
  local held_rel = full[index_of(full, "s|1") + 2]:match("^(.-)|")
  local gone_rel = full[index_of(full, "s|1") + 1]:match("^(.-)|")
  local f = assert(io.open(root .. "\\" .. held_rel, "rb"))
  local lines = T.capture(karvo.deltree, root)
  f:close()
  lu.assertEquals(T.assert_report(lines, "deltree"), "\ndeltree: " .. texts.not_empty .. ".")
  lu.assertNil(karvo.exist(root .. "\\" .. gone_rel))
  lu.assertEquals(karvo.exist(root .. "\\" .. held_rel), 1)
  lu.assertEquals(karvo.exist(root .. "\\s"), 1)
  -- entries of the top directory before s are gone, those after it remain
  local s_at = index_of(full, "s|1")
  for i, e in ipairs(full) do
    local rel, ev = e:match("^(.-)|(.*)$")
    if not rel:find("\\", 1, true) and ev == "0" then
      if i < s_at then
        lu.assertNil(karvo.exist(root .. "\\" .. rel), rel)
      else
        lu.assertEquals(karvo.exist(root .. "\\" .. rel), 1, rel)
      end
    end
  end
  karvo.deltree(root)
  lu.assertNil(karvo.exist(root))
end

function TestDeltree:test_file_or_missing_path_is_reported()
  T.write_file(T.path("dt_file"), "x")
  for _, p in ipairs({ T.path("dt_file"), T.path("dt_missing") }) do
    T.assert_report(T.capture(karvo.deltree, p), "deltree")
  end
  lu.assertEquals(karvo.exist(T.path("dt_file")), 1)
end

-- A Unix symbolic link made from inside Wine, in the sandbox (its Unix path is given);
-- answers once the link shows (the directory behind it is seen through it).
local function unix_link(target_rel, link_rel)
  local ux = os.getenv("KARVO_SANDBOX_UNIX")
  lu.assertTrue(T.unix(('/bin/ln -s "%s/%s" "%s/%s"'):format(ux, target_rel, ux, link_rel),
    function() return karvo.exist(T.path((link_rel:gsub("/", "\\")), "keep1")) == 1 end),
    "the link was not made")
end

function TestDeltree:test_never_enters_a_directory_link()
  local outside = build(T.path("dt_outside"), { keep1 = "one", keep2 = "two", inner = { keep3 = "three" } })
  local root = sample("dt_link")
  unix_link("dt_outside", "dt_link/zlink")
  lu.assertEquals(karvo.exist(root .. "\\zlink\\keep1"), 1, "the link was not made")
  local lines = T.capture(karvo.deltree, root)
  -- nothing behind the link was touched
  lu.assertEquals(T.read_file(outside .. "\\keep1"), "one")
  lu.assertEquals(T.read_file(outside .. "\\keep2"), "two")
  lu.assertEquals(T.read_file(outside .. "\\inner\\keep3"), "three")
  if karvo.exist(root) then
    -- Wine removes a link's target instead of the link, so the link refuses to go while
    -- the target holds files; what precedes it in the tree is gone all the same.
    lu.assertEquals(T.assert_report(lines, "deltree"), "\ndeltree: " .. texts.not_empty .. ".")
    lu.assertNil(karvo.exist(root .. "\\a"))
    lu.assertNil(karvo.exist(root .. "\\s"))
    lu.assertEquals(karvo.exist(root .. "\\zlink"), 1)
  else
    lu.assertEquals(#lines, 0)
  end
  -- a link given as the top directory is not walked either
  unix_link("dt_outside", "dt_toplink")
  T.capture(karvo.deltree, T.path("dt_toplink"))
  lu.assertEquals(T.read_file(outside .. "\\keep1"), "one")
  lu.assertEquals(T.read_file(outside .. "\\inner\\keep3"), "three")
  T.unix(('/bin/rm -f "%s/dt_toplink" "%s/dt_link/zlink"'):format(
    os.getenv("KARVO_SANDBOX_UNIX"), os.getenv("KARVO_SANDBOX_UNIX")),
    function() return karvo.exist(T.path("dt_toplink")) == nil end)
end

TestCopydir = {}

function TestCopydir:test_copies_tree_contents_and_attributes()
  local src = sample("cd_src")
  lu.assertEquals(karvo.attrib(src .. "\\b", "rh"), "rh")
  lu.assertEquals(karvo.attrib(src .. "\\s", "h"), "h")
  local dst = T.path("cd_dst")
  lu.assertEquals(#T.capture(karvo.copydir, src, dst), 0)
  lu.assertEquals(karvo.getdir(dst, nil, 1), karvo.getdir(src, nil, 1))
  lu.assertEquals(T.read_file(dst .. "\\s\\d"), "dddd")
  lu.assertEquals(karvo.attrib(dst .. "\\b"), karvo.attrib(src .. "\\b"))
  lu.assertStrContains(karvo.attrib(dst .. "\\b"), "r")
  lu.assertEquals(karvo.attrib(dst .. "\\s"), karvo.attrib(src .. "\\s"))
  lu.assertStrContains(karvo.attrib(dst .. "\\s"), "h")
end

function TestCopydir:test_existing_destination_is_overwritten_read_only_files_included()
  local src = sample("cd_over_src")
  local dst = build(T.path("cd_over_dst"), { a = "old", s = { c = "old" }, extra = "stays" })
  lu.assertEquals(karvo.attrib(dst .. "\\a", "r"), "r")
  lu.assertEquals(karvo.attrib(dst .. "\\s\\c", "rh"), "rh")
  lu.assertEquals(#T.capture(karvo.copydir, src, dst), 0)
  lu.assertEquals(T.read_file(dst .. "\\a"), "a")
  lu.assertEquals(T.read_file(dst .. "\\s\\c"), "ccc")
  lu.assertEquals(T.read_file(dst .. "\\extra"), "stays")
  lu.assertEquals(karvo.attrib(dst .. "\\a"), karvo.attrib(src .. "\\a"))
end

function TestCopydir:test_source_with_trailing_separator_stays_inside_the_destination()
  local src = sample("cd_trail_src")
  local dst = T.path("cd_trail_dst")
  for _, source in ipairs({ src .. "\\", src .. "\\\\", src .. "/", src }) do
    T.capture(karvo.deltree, dst)
    lu.assertEquals(#T.capture(karvo.copydir, source, dst), 0, source)
    lu.assertEquals(karvo.getdir(dst, nil, 1), { "a", "b", s = { "c", "d" } })
    lu.assertNil(karvo.exist(dst .. "a"))
    lu.assertNil(karvo.exist(dst .. "s"))
  end
  -- a destination that ends in a separator gets no second one
  karvo.deltree(dst)
  lu.assertEquals(#T.capture(karvo.copydir, src .. "\\", dst .. "\\"), 0)
  lu.assertEquals(karvo.getdir(dst, nil, 1), { "a", "b", s = { "c", "d" } })
end

function TestCopydir:test_destination_that_cannot_be_made_is_reported()
  local src = sample("cd_bad_src")
  local lines = T.capture(karvo.copydir, src, T.path("no_parent", "dst"))
  lu.assertEquals(T.assert_report(lines, "copydir"), "\ncopydir: " .. texts.path_not_found .. ".")
  local lines2 = T.capture(karvo.copydir, T.path("no_source"), T.path("cd_bad_dst"))
  lu.assertEquals(T.assert_report(lines2, "copydir"), "\ncopydir: " .. texts.path_not_found .. ".")
end

function TestCopydir:test_item_that_cannot_be_copied_is_reported_with_its_path()
  local src = sample("cd_item_src")
  local dst = T.path("cd_item_dst")
  -- directories where the files of s must go: the first copy there fails and the rest of
  -- s is skipped; the walk itself goes on and does not fail
  build(dst, { s = { c = { inside = "" }, d = { inside = "" } } })
  local full = events(src, "*.*", 1)
  local first = full[index_of(full, "s|1") + 1]:match("^(.-)|")
  local lines = T.capture(karvo.copydir, src, dst)
  local text = T.assert_report(lines, "copydir")
  lu.assertStrContains(text, "\ncopydir: " .. src .. "\\" .. first .. ": ", false)
  lu.assertEquals(T.read_file(dst .. "\\a"), "a")
  lu.assertEquals(T.read_file(dst .. "\\b"), "bb")
end

-- A file where a directory must be made is a failure of that directory, on the calling
-- thread alone and with workers alike: it is reported under the source directory's path,
-- nothing is copied into or below it, and the file in the way keeps its attributes.
function TestCopydir:test_a_file_where_a_directory_must_be_made_fails_that_directory()
  local kx = require("karvo.ext")
  local src = build(T.path("cd_way_src"), { sub = { ["inner.txt"] = "inner" }, ["z.txt"] = "z" })
  lu.assertEquals(karvo.attrib(src .. "\\sub", "hr"), "hr")
  for _, workers in ipairs({ 1, 2, 8 }) do
    local dst = build(T.path("cd_way_dst" .. workers), { sub = "in the way" })
    local before = karvo.attrib(dst .. "\\sub")
    kx.treeworkers(workers)
    local ok, lines = pcall(T.capture, karvo.copydir, src, dst)
    kx.treeworkers(nil)
    lu.assertTrue(ok, lines)
    lu.assertEquals(T.assert_report(lines, "copydir"),
      "\ncopydir: " .. src .. "\\sub: " .. texts.already_exists .. ".", workers)
    lu.assertEquals(karvo.attrib(dst .. "\\sub"), before, workers)
    lu.assertNil(karvo.attrib(dst .. "\\sub"):find("[hr]"), workers)
    lu.assertEquals(T.read_file(dst .. "\\sub"), "in the way", workers)
    karvo.attrib(dst .. "\\sub", "a")
    karvo.deltree(dst)
  end
  karvo.attrib(src .. "\\sub", "")
end

-- A link to "..": the walk shows it as a link and does not enter it; copydir must not
-- either, or it copies the tree into itself until the path limit. The fixture lives in the
-- sandbox on the prefix's own C: drive, the link made there as a Unix symbolic link.
function TestCopydir:test_a_directory_link_is_not_entered_and_the_tree_is_copied_once()
  local kx = require("karvo.ext")
  local root = T.path("cd_loop")
  local unix = os.getenv("KARVO_SANDBOX_UNIX") .. "/cd_loop"
  build(root, { x = { ["in.txt"] = "in" }, ["f.txt"] = "f" })
  lu.assertTrue(T.unix(('/bin/ln -s .. "%s/x/up"'):format(unix),
    function() return karvo.exist(root .. "\\x\\up\\f.txt") == 1 end), "the link was not made")
  local function entries(dir)
    local out = {}
    for path, info in kx.walk(dir) do out[#out + 1] = path:sub(#dir + 2) .. "|" .. info.kind .. "|" .. tostring(info.link) end
    table.sort(out)
    return out
  end
  local ok, err = pcall(function()
    lu.assertEquals(entries(root), { "f.txt|file|nil", "x\\in.txt|file|nil", "x\\up|directory|true", "x|directory|nil" })
    for _, workers in ipairs({ 1, 2 }) do
      local dst = root .. "_copy" .. workers
      kx.treeworkers(workers)
      local lines = T.capture(karvo.copydir, root, dst)
      kx.treeworkers(nil)
      lu.assertEquals(lines, {}, workers)
      -- the tree once, the link's place an empty plain directory
      lu.assertEquals(entries(dst), { "f.txt|file|nil", "x\\in.txt|file|nil", "x\\up|directory|nil", "x|directory|nil" },
        workers)
      lu.assertEquals(karvo.getdir(dst .. "\\x\\up", nil, 1), {}, workers)
      karvo.deltree(dst)
    end
    -- the rehearsal lists what the copy makes: the link's place as one directory
    local dst = root .. "_rehearsed"
    local lines = T.rehearse(karvo.copydir, root, dst)
    local made = {}
    for i = 2, #lines do
      local target = lines[i].text:match('^  mkdir "(.*)"$')
      if target then made[#made + 1] = target end
    end
    table.sort(made)
    lu.assertEquals(made, { dst, dst .. "\\x", dst .. "\\x\\up" })
    lu.assertEquals(#lines, 6)
  end)
  kx.treeworkers(nil)
  T.unix(('/bin/rm -f "%s/x/up"'):format(unix), function() return karvo.exist(root .. "\\x\\up") == nil end)
  karvo.deltree(root)
  if not ok then error(err, 0) end
end

function TestCopydir:test_failing_print_during_the_copy_raises_after_cleanup()
  local src = sample("cd_print_src")
  local dst = T.path("cd_print_dst")
  build(dst, { a = { blocker = "" } })  -- the copy of a fails and is reported
  local registry = probe.registry_size()
  local saved = karvo.print
  karvo.print = function() error("print broke") end
  local ok, err = pcall(karvo.copydir, src, dst)
  karvo.print = saved
  lu.assertFalse(ok)
  lu.assertStrContains(err, "error running function: ")
  lu.assertStrContains(err, "print broke")
  lu.assertEquals(probe.registry_size(), registry)
  -- the abandoned walk left no search open on the source
  karvo.deltree(src)
  lu.assertNil(karvo.exist(src))
end

function TestCopydir:test_tree_round_trip_counts()
  local shape = {}
  for i = 1, 5 do
    local d = {}
    for j = 1, 7 do d["f" .. j] = ("x"):rep(i * j) end
    shape["d" .. i] = d
  end
  local src = build(T.path("cd_count_src"), shape)
  local dst = T.path("cd_count_dst")
  karvo.copydir(src, dst)
  lu.assertEquals(count_files(dst), 35)
  lu.assertEquals(T.read_file(dst .. "\\d5\\f7"), ("x"):rep(35))
  karvo.deltree(dst)
  karvo.deltree(src)
  lu.assertNil(karvo.exist(dst))
  lu.assertNil(karvo.exist(src))
end
