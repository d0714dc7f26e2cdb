-- copydir and deltree on worker threads: the same copy, the same reports in the same order
-- as the sequential walk, nothing left running or open after a Lua error, and the setting.

local kx = require "karvo.ext"

local build = T.build_tree

-- Everything below root: relative path -> size, contents and attribute letters.
local function snapshot(root)
  local out = {}
  karvo.forfiles(root, "*.*", 1, function(path, event)
    if event ~= -1 then
      local data = event == 0 and T.read_file(path) or nil
      out[path:sub(#root + 2)] = (data and (#data .. ":" .. data) or "<dir>") .. "|" .. karvo.attrib(path)
    end
    return 1
  end)
  return out
end

local function clean(p)
  if karvo.exist(p) then T.capture(karvo.deltree, p) end
  lu.assertNil(karvo.exist(p), p)
end

-- A source of 6 directories over two levels with 12 files each, of varying sizes and
-- attributes, some directories hidden or read-only.
local function source(name)
  local root = T.path(name)
  clean(root)
  local shape = {}
  for d = 1, 3 do
    local dir = {}
    for f = 1, 12 do dir[("f%02d"):format(f)] = ("%d/%d "):format(d, f):rep(f * d * 7) end
    local inner = {}
    for f = 1, 12 do inner[("g%02d"):format(f)] = ("i%d%d"):format(d, f):rep(f + d) end
    dir.inner = inner
    shape["d" .. d] = dir
  end
  for f = 1, 5 do shape["top" .. f] = ("t"):rep(f * 100) end
  build(root, shape)
  karvo.attrib(root .. "\\top2", "r")
  karvo.attrib(root .. "\\d1\\f03", "hs")
  karvo.attrib(root .. "\\d2\\inner\\g05", "rh")
  karvo.attrib(root .. "\\d2", "h")
  karvo.attrib(root .. "\\d3\\inner", "r")
  return root
end

-- Holds a file open in another process, sharing nothing, until release() is called.
local function hold(path)
  local h = assert(io.popen(('""%s\\filetool.exe" hold "%s""'):format(T.bin, path), "w"))
  local t0, held = os.clock(), false
  while not held and os.clock() - t0 < 20 do
    local f = io.open(path, "rb")
    if f then f:close() else held = true end
  end
  lu.assertTrue(held, "the holder did not start")
  return { release = function() h:close() end }
end

TestTreeWorkers = {}

function TestTreeWorkers:tearDown()
  kx.treeworkers(nil)
end

function TestTreeWorkers:test_setting_answers_the_count_in_force()
  local default = kx.treeworkers()
  lu.assertEquals(default, 2)   -- under Wine: one server serves every open
  lu.assertEquals(kx.treeworkers(4), 4)
  lu.assertEquals(kx.treeworkers(), 4)
  lu.assertEquals(kx.treeworkers(1), 1)
  lu.assertEquals(kx.treeworkers(nil), default)
  -- only a number with an integer value in range: no rounding, no numeric strings
  for _, bad in ipairs({ 0, 33, -1, "many", {}, 1.5, 0.6, 32.5, "0x10", "4", 0 / 0, 1 / 0, -1 / 0 }) do
    local ok, err = pcall(function() return (kx.treeworkers(bad)) end)
    lu.assertFalse(ok, tostring(bad))
    lu.assertStrContains(err, "bad argument #1 to 'treeworkers'")
  end
  lu.assertEquals(kx.treeworkers(), default)
end

function TestTreeWorkers:test_parallel_copy_is_identical_to_the_sequential_one()
  local src = source("same_src")
  kx.treeworkers(1)
  local seq = T.path("same_seq")
  clean(seq)
  lu.assertEquals(#T.capture(karvo.copydir, src, seq), 0)
  local want = snapshot(seq)
  local n = 0
  for _ in pairs(want) do n = n + 1 end
  lu.assertEquals(n, 5 + 3 * (12 + 1 + 12 + 1))
  lu.assertEquals(want, snapshot(src))
  for _, workers in ipairs({ 2, 3, 8 }) do
    kx.treeworkers(workers)
    local dst = T.path("same_par" .. workers)
    clean(dst)
    lu.assertEquals(#T.capture(karvo.copydir, src, dst), 0, workers)
    lu.assertEquals(snapshot(dst), want, workers)
    -- and again over the copy just made (every target exists, some read-only)
    lu.assertEquals(#T.capture(karvo.copydir, src, dst), 0, workers)
    lu.assertEquals(snapshot(dst), want, workers)
  end
end

-- A destination where copies fail at known places: directories standing where the files
-- d1\f02, d1\f07 (the same directory: only the first failure counts) and d3\inner\g04
-- must land, and a file standing where the directory d2\inner must be made. The caller
-- holds the source's top4 open in another process, which refuses the copy's read.
local function hostile_destination(name)
  local dst = T.path(name)
  clean(dst)
  build(dst, {
    d1 = { f02 = { x = "x" }, f07 = { y = "y" } },
    d2 = { inner = "a file" },
    d3 = { inner = { g04 = { z = "z" } } },
  })
  karvo.attrib(dst .. "\\d1\\f02", "h")
  return dst
end

local function copy_reports(src, workers, name)
  kx.treeworkers(workers)
  local dst = hostile_destination(name)
  local held = hold(src .. "\\top4")
  local lines = T.capture(karvo.copydir, src, dst)
  held.release()
  local out = {}
  for i, l in ipairs(lines) do out[i] = l.state .. l.text end
  return out, dst
end

function TestTreeWorkers:test_reports_with_failures_come_out_as_the_sequential_walk_prints_them()
  local src = source("fail_src")
  local want = copy_reports(src, 1, "fail_seq")
  -- every place fails: top4, d1's first, d2\inner's first file, d3\inner's g04 (whichever
  -- come first in the search order of their directories)
  lu.assertEquals(#want, 4, (table.concat(want, " | "):gsub("\n", " ")))
  for _, l in ipairs(want) do lu.assertStrContains(l, "2\ncopydir: " .. src .. "\\", false) end
  for _, workers in ipairs({ 2, 3, 4 }) do
    for round = 1, 4 do
      local got, dst = copy_reports(src, workers, "fail_par")
      lu.assertEquals(got, want, workers .. " workers, round " .. round)
      -- what stood in the way is as it was
      lu.assertEquals(karvo.attrib(dst .. "\\d1\\f02"), "dh")
      lu.assertEquals(T.read_file(dst .. "\\d2\\inner"), "a file")
    end
  end
end

function TestTreeWorkers:test_delete_with_a_file_held_open_reports_as_the_sequential_walk()
  local src = source("del_src")
  local function run(workers)
    kx.treeworkers(workers)
    local victim = T.path("del_victim")
    clean(victim)
    kx.treeworkers(1)
    karvo.copydir(src, victim)
    kx.treeworkers(workers)
    local held = assert(io.open(victim .. "\\d2\\inner\\g03", "rb"))
    local lines = T.capture(karvo.deltree, victim)
    held:close()
    lu.assertEquals(T.read_file(victim .. "\\d2\\inner\\g03"), ("i23"):rep(5))
    local out = {}
    for i, l in ipairs(lines) do out[i] = l.state .. l.text end
    return out
  end
  local want = run(1)
  lu.assertEquals(want, { "2\ndeltree: Directory is not empty.." })
  for _, workers in ipairs({ 2, 4 }) do lu.assertEquals(run(workers), want, workers) end
end

function TestTreeWorkers:test_print_raising_at_the_third_report_leaves_no_worker_and_no_handle()
  local src = source("raise_src")
  kx.treeworkers(4)
  collectgarbage("collect")
  local threads, handles, registry = probe.threads(), probe.handles(), probe.registry_size()
  lu.assertNotNil(threads)
  for round = 1, 3 do
    local dst = hostile_destination("raise_dst")
    local held = hold(src .. "\\top4")
    local n = 0
    local saved = karvo.print
    karvo.print = function() n = n + 1 if n == 3 then error("print broke at " .. n) end end
    local ok, err = pcall(karvo.copydir, src, dst)
    karvo.print = saved
    held.release()
    lu.assertFalse(ok)
    lu.assertStrContains(err, "error running function: ")
    lu.assertStrContains(err, "print broke at 3")
    lu.assertEquals(n, 3, round)
    lu.assertEquals(probe.threads(), threads, round)
    if handles then lu.assertEquals(probe.handles(), handles, round) end
  end
  collectgarbage("collect")
  lu.assertEquals(probe.registry_size(), registry)
  -- nothing holds the trees: both go at once
  kx.treeworkers(1)
  lu.assertEquals(#T.capture(karvo.deltree, src), 0)
  lu.assertEquals(#T.capture(karvo.deltree, T.path("raise_dst")), 0)
end

function TestTreeWorkers:test_no_thread_is_left_after_a_run()
  local src = source("left_src")
  local threads = probe.threads()
  for _, workers in ipairs({ 2, 8 }) do
    kx.treeworkers(workers)
    local dst = T.path("left_dst")
    karvo.copydir(src, dst)
    lu.assertEquals(probe.threads(), threads)
    karvo.deltree(dst)
    lu.assertEquals(probe.threads(), threads)
    lu.assertNil(karvo.exist(dst))
  end
end

-- A source holding a link to a directory outside it (a Unix symbolic link, a reparse
-- point under Wine). kx.copytree neither enters nor copies it and lists it as its one
-- failure (1921) at every worker count; with workers it used to answer true with an empty
-- directory in the link's place. copydir keeps its documented empty directory, silently.
function TestTreeWorkers:test_a_directory_link_is_the_same_failure_at_any_worker_count()
  local ux = os.getenv("KARVO_SANDBOX_UNIX")
  local src = T.path("link_src")
  clean(src)
  build(src, { a = "a", sub = { x = "xx" }, z = "zzz" })
  build(T.path("link_target"), { outside = "o" })
  lu.assertTrue(T.unix(('/bin/ln -sfn "%s/link_target" "%s/link_src/lnk"'):format(ux, ux),
    function() return karvo.exist(src .. "\\lnk\\outside") == 1 end), "the link was not made")
  local info = kx.stat(src .. "\\lnk")
  lu.assertTrue(info.link)
  lu.assertEquals(info.kind, "directory")
  for _, workers in ipairs({ 1, 2, 4 }) do
    kx.treeworkers(workers)
    local dst = T.path("link_dst" .. workers)
    clean(dst)
    local r = { kx.copytree(src, dst) }
    lu.assertNil(r[1], workers)
    lu.assertEquals(type(r[2]), "string", workers)
    lu.assertEquals(r[3], 1921, workers)
    lu.assertEquals(#r[4], 1, workers)
    lu.assertEquals(r[4][1].path, src .. "\\lnk", workers)
    lu.assertEquals(r[4][1].code, 1921, workers)
    lu.assertEquals(r[4][1].message, r[2], workers)
    -- nothing in the link's place, everything else copied
    lu.assertNil(kx.stat(dst .. "\\lnk"), workers)
    lu.assertEquals({ T.read_file(dst .. "\\a"), T.read_file(dst .. "\\sub\\x"), T.read_file(dst .. "\\z") },
      { "a", "xx", "zzz" }, workers)
    -- the classic copy: an empty directory in the link's place and no report
    local cdst = T.path("link_cdst" .. workers)
    clean(cdst)
    lu.assertEquals(#T.capture(karvo.copydir, src, cdst), 0, workers)
    lu.assertEquals(kx.stat(cdst .. "\\lnk").kind, "directory", workers)
    lu.assertNil(kx.stat(cdst .. "\\lnk").link, workers)
    lu.assertNil(karvo.exist(cdst .. "\\lnk\\outside"), workers)
    lu.assertEquals(T.read_file(cdst .. "\\sub\\x"), "xx", workers)
  end
  lu.assertEquals(T.read_file(T.path("link_target", "outside")), "o")
end
