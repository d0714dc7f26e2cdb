-- Files benchmarks: each case runs the module's function and its reference side by side,
-- several times, and prints both medians and their ratio. Run through run.sh.
-- Arguments: work directory (Windows path), runs for the walks, runs for copy and delete.
local work = assert(arg[1], "usage: bench_files.lua <work directory> [walk runs] [tree runs]")
local walk_runs = tonumber(arg[2]) or 7
local tree_runs = tonumber(arg[3]) or 3
-- the tree's size: 1 is 20,050 files in 2,005 directories; n has n times the directories
-- below the top one (4: 80,170 files in 8,017 directories)
local size = tonumber(arg[4]) or 1
local only = arg[5]   -- "trees" runs only the copy and delete cases, "copy" or "delete" only one

local karvo = require("karvo")
local fb = require("filesbench")
local have_lfs, lfs = pcall(require, "lfs")

local reports = 0
karvo.print = function(line)
  reports = reports + 1
  io.stderr:write("karvo: ", (line:gsub("\n", " ")), "\n")
end

local lib = dofile((arg[0]:match("^(.*[\\/])") or "") .. "benchlib.lua")
local median, time = lib.median, lib.timer(fb.now)

local results = {}

-- Runs ours and each reference alternately `runs` times (prepare is untimed, before each).
local function case(title, runs, ours, refs, prepare)
  local t_ours, t_refs = {}, {}
  for i = 1, #refs do t_refs[i] = {} end
  for _ = 1, runs do
    if prepare then prepare() end
    t_ours[#t_ours + 1] = time(ours)
    for i, r in ipairs(refs) do
      if prepare then prepare() end
      t_refs[i][#t_refs[i] + 1] = time(r.f)
    end
  end
  local m = median(t_ours)
  io.write(("%-44s ours %8.3f s\n"):format(title, m))
  for i, r in ipairs(refs) do
    local mr = median(t_refs[i])
    io.write(("    %-40s %8.3f s   ratio ours/ref %5.2f%s\n"):format(r.name, mr, m / mr,
      r.bar and ("   (bar: " .. r.bar .. ")") or ""))
    results[#results + 1] = { title = title, ref = r.name, ratio = m / mr }
  end
  io.flush()
end

local tree = work .. "\\tree"
local copy_dst = work .. "\\copy"
local victim = work .. "\\victim"

local function clean(p)
  if karvo.exist(p) then assert(fb.delete(p), "cannot delete " .. p) end
end

clean(tree)
clean(copy_dst)
clean(victim)
local t_build = fb.now()
local made = fb.mktree(tree, { 4 * size, 4, 4, 3, 3, 2 }, 10, 100)
-- ten files in every directory, the top one included, which is not an entry
local below = (made - 10) / 11
io.write(("tree: %d entries (%d files in %d directories, six levels), built in %.1f s\n"):format(made,
  made - below, below + 1, fb.now() - t_build))
assert(fb.walk(tree) == made)

if not only then
-- forfiles against the same C walk calling the same Lua callback through lua_pcall
local count = 0
local function callback(path, event) count = count + 1 return 1 end
case("forfiles, callback returning 1", walk_runs, function() karvo.forfiles(tree, "*.*", 1, callback) end, {
  { name = "C FindFirstFileA walk + lua_pcall", f = function() fb.walk_pcall(tree, callback) end, bar = "<= 1.15" },
  { name = "plain C FindFirstFileA walk (floor)", f = function() fb.walk(tree) end },
})

-- getdir against a C walk building the same tables, and the same listing in Lua with lfs
local function lfs_getdir(dir)
  local t, n = {}, 0
  for name in lfs.dir(dir) do
    if name ~= "." and name ~= ".." then
      local p = dir .. "\\" .. name
      if lfs.attributes(p, "mode") == "directory" then
        t[name] = lfs_getdir(p)
      else
        n = n + 1
        t[n] = name
      end
    end
  end
  return t
end
local getdir_refs = { { name = "C walk building the same tables", f = function() fb.tree(tree) end, bar = "<= 1.25" } }
if have_lfs then
  getdir_refs[2] = { name = "Lua with lfs.dir + lfs.attributes", f = function() lfs_getdir(tree) end,
    bar = "<= 1/1.2 = 0.83" }
end
case("getdir with recursion", walk_runs, function() karvo.getdir(tree, "*.*", 1) end, getdir_refs)

end

-- copydir with its workers against the single-threaded C copies, the work-queue C copier
-- with as many threads, its own sequential walk and Wine's xcopy
local kx = require("karvo.ext")
local workers = kx.treeworkers()
io.write(("worker threads of copydir: %d\n"):format(workers))
local xcopy = ('xcopy "%s" "%s" /E /I /H /K /Q /Y >NUL'):format(tree, copy_dst)
local function sequential(f) return function() kx.treeworkers(1) f() kx.treeworkers(workers) end end
if only ~= "delete" then
case(("copydir (%d workers)"):format(workers), tree_runs, function() karvo.copydir(tree, copy_dst) end, {
  { name = "C CreateDirectoryA + CopyFileA", f = function() fb.copy(tree, copy_dst) end, bar = "<= 0.8" },
  -- copydir first tries CopyFileA with fail-if-exists set; the same floor that way
  { name = "the same, CopyFileA failing if it exists", f = function() fb.copy(tree, copy_dst, true) end,
    bar = "<= 0.9" },
  { name = ("work-queue C copier, %d threads"):format(workers),
    f = function() fb.queue_copy(tree, copy_dst, workers, true) end, bar = "<= 1.1" },
  { name = "copydir, sequential (treeworkers 1)", f = sequential(function() karvo.copydir(tree, copy_dst) end) },
  { name = "xcopy /E /I /H /K", f = function() os.execute(xcopy) end },
}, function() clean(copy_dst) end)
clean(copy_dst)
end

-- the worker count: copydir with 1 to 4 workers, one after the other in each round
if os.getenv("KARVO_BENCH_SWEEP") then
  local refs = {}
  for n = 2, 4 do
    refs[#refs + 1] = { name = ("copydir, %d workers"):format(n), f = function()
      kx.treeworkers(n) karvo.copydir(tree, copy_dst) kx.treeworkers(workers) end }
  end
  case("copydir, 1 worker (sweep)", tree_runs, sequential(function() karvo.copydir(tree, copy_dst) end), refs,
    function() clean(copy_dst) end)
  clean(copy_dst)
end

-- deltree (sequential: see the README) against a plain C delete, the work-queue C delete
-- with as many threads as copydir uses (what workers could give deletion) and cmd's
-- rmdir /s /q, each on a fresh copy
local rmdir = ('rmdir /s /q "%s"'):format(victim)
if only ~= "copy" then
case("deltree", tree_runs, function() karvo.deltree(victim) end, {
  { name = "C DeleteFileA + RemoveDirectoryA", f = function() fb.delete(victim) end, bar = "<= 0.9" },
  { name = ("work-queue C delete, %d threads"):format(workers), f = function() fb.queue_delete(victim, workers) end },
  { name = "the same C delete later in the round", f = function() fb.delete(victim) end },
  os.getenv("KARVO_BENCH_RMDIR") and { name = "cmd rmdir /s /q", f = function() os.execute(rmdir) end } or nil,
}, function()
  if karvo.exist(victim) then fb.delete(victim) end
  assert(fb.copy(tree, victim))
end)
end

if not only then
-- exist against lfs.attributes(path, "mode"), 100,000 calls each on one path
if have_lfs then
  local p = tree .. "\\dir00\\file000.dat"
  local exist, attributes = karvo.exist, lfs.attributes
  case("100,000 x exist", walk_runs, function() for _ = 1, 100000 do exist(p) end end, {
    { name = "100,000 x lfs.attributes(path, \"mode\")", f = function() for _ = 1, 100000 do attributes(p, "mode") end end,
      bar = "<= 1.05" },
  })
end

-- memory of the walk: the private bytes' peak above the start, sampled in the callback,
-- on this tree and on one of about the same size twice as deep
local function walk_memory(dir)
  collectgarbage("collect")
  local base, peak, n = fb.private_bytes(), 0, 0
  karvo.forfiles(dir, "*.*", 1, function()
    n = n + 1
    if n % 64 == 0 then
      local now = fb.private_bytes()
      if now - base > peak then peak = now - base end
    end
    return 1
  end)
  return peak, n
end
local deep = work .. "\\deep"
clean(deep)
local deep_made = fb.mktree(deep, { 2, 2, 2, 2, 2, 2, 2, 2, 2, 1, 1, 1 }, 8, 100)
local m6, n6 = walk_memory(tree)
local m12, n12 = walk_memory(deep)
io.write(("memory of forfiles (peak private bytes above the start): six levels, %d events: +%.0f KiB; "
  .. "twelve levels, %d events: +%.0f KiB\n"):format(n6, m6 / 1024, n12, m12 / 1024))
assert(deep_made > 0)

clean(deep)
end
clean(tree)
io.write(("done, %d report(s)\n"):format(reports))
