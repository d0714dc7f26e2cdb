-- karvo.ext files benchmarks: kx.walk against forfiles over the same tree and against a C
-- FindFirstFileW loop calling a Lua callback over a copy with UTF-8 names, kx.stat against
-- lfs.attributes on the same path, kx.copytree against copydir, kx.rmtree against deltree,
-- the peak memory of kx.walk on one wide directory and on one deep chain, and kx.match on
-- names of 1 MiB. Each case runs ours and the reference alternately and prints both
-- medians and their ratio. Run through run.sh with KARVO_BENCH_SCRIPT=bench_ext.lua.
-- Arguments: work directory (Windows path), walk runs, runs of the stat loops and of the
-- match cases, runs of the copy and delete cases, then "nomemory" to leave out the memory
-- cases or "match" to run the match cases alone.
local work = assert(arg[1], "usage: bench_ext.lua <work directory> [walk runs] [stat runs]")
local walk_runs = tonumber(arg[2]) or 7
local stat_runs = tonumber(arg[3]) or 7
local tree_runs = tonumber(arg[4]) or 3
local memory = arg[5] ~= "nomemory"
local match_only = arg[5] == "match"

local karvo = require("karvo")
local kx = require("karvo.ext")
local fb = require("filesbench")
local have_lfs, lfs = pcall(require, "lfs")

karvo.print = function(line) io.stderr:write("karvo: ", (line:gsub("\n", " ")), "\n") end

local lib = dofile((arg[0]:match("^(.*[\\/])") or "") .. "benchlib.lua")
local median, time = lib.median, lib.timer(fb.now)

-- `prepare`, when given, runs untimed before each timed run (a fresh start for copies and
-- deletions).
local function case(title, runs, ours, ref, bar, prepare)
  local a, b = {}, {}
  for _ = 1, runs do
    if prepare then prepare() end
    a[#a + 1] = time(ours)
    if prepare then prepare() end
    b[#b + 1] = time(ref.f)
  end
  local ma, mb = median(a), median(b)
  io.write(("%-44s ours %8.4f s\n    %-40s %8.4f s   ratio ours/ref %5.2f%s\n"):format(title, ma, ref.name, mb,
    ma / mb, bar and ("   (bar: " .. bar .. ")") or ""))
  io.flush()
end

-- kx.match on names of 1 MiB, against comparing the same texts in upper case in Lua (one
-- pass over each): the matcher's time grows with the name alone, without stars and with
-- stars that need no second try. The answers are checked.
do
  local MiB = 2 ^ 20
  local a = string.rep("A", MiB)
  local dotted = string.rep("A", MiB - 4) .. ".txt"
  local half = string.rep("A", MiB / 2)
  local upper = string.upper
  local function same(x, y) return function() return upper(x) == upper(y) end end
  local cases = {
    { "kx.match, 1 MiB name and pattern alike", a, string.rep("a", MiB), true },
    { "kx.match, 1 MiB, the last character differs", a, string.rep("A", MiB - 1) .. "B", false },
    { "kx.match, 1 MiB, pattern of ? only", a, string.rep("?", MiB), true },
    { "kx.match, 1 MiB, * and 1 MiB - 1 letters", a, "*" .. string.rep("A", MiB - 1), true },
    { "kx.match, 1 MiB name with a dot, *.txt", dotted, "*.txt", true },
    { "kx.match, 1 MiB with a dot, *. and letters", half .. "." .. half, "*." .. half, true },
  }
  for _, c in ipairs(cases) do
    local name, pattern, want = c[2], c[3], c[4]
    local got
    case(c[1], stat_runs, function() got = kx.match(name, pattern) end,
      { name = "upper(name) == upper(pattern) in Lua", f = same(name, pattern) })
    assert(got == want, c[1] .. ": answered " .. tostring(got))
  end
end
if match_only then
  io.write("done\n")
  return
end

local tree = work .. "\\tree"
if karvo.exist(tree) then assert(fb.delete(tree)) end
local made = fb.mktree(tree, { 4, 4, 4, 3, 3, 2 }, 10, 100)
io.write(("tree: %d entries (%d files in 2005 directories, six levels)\n"):format(made, made - 2004))

-- the walks: every entry, ours with its facts table, forfiles with a callback returning 1
local n_walk, n_forfiles = 0, 0
local function walk_all()
  n_walk = 0
  for _, info in kx.walk(tree) do
    if info then n_walk = n_walk + 1 end
  end
end
local function forfiles_all()
  n_forfiles = 0
  karvo.forfiles(tree, "*.*", 1, function(_, event)
    if event ~= -1 then n_forfiles = n_forfiles + 1 end
    return 1
  end)
end
case("kx.walk, every entry", walk_runs, walk_all, { name = "forfiles, callback returning 1", f = forfiles_all },
  "<= 1.1")
assert(n_walk == made and n_forfiles == made, ("walk %d, forfiles %d, made %d"):format(n_walk, n_forfiles, made))
case("kx.walk {pattern = \"*.dat\"}", walk_runs, function()
  for _ in kx.walk(tree, { pattern = "*.dat" }) do end
end, { name = "forfiles, callback returning 1", f = forfiles_all })

-- stat: 100,000 calls on one file, against lfs.attributes answering its whole table
if have_lfs then
  local short = tree .. "\\dir00\\file000.dat"
  local long = work .. "\\A Long File Name.log"
  local f = assert(io.open(long, "wb"))
  f:write("x")
  f:close()
  assert(kx.stat(short) and lfs.attributes(short))
  local stat, attributes = kx.stat, lfs.attributes
  local calls = 100000
  case("100,000 x kx.stat (8.3 name)", stat_runs, function() for _ = 1, calls do stat(short) end end,
    { name = "100,000 x lfs.attributes(path)", f = function() for _ = 1, calls do attributes(short) end end },
    "<= 1.1")
  case("100,000 x kx.stat (long name)", stat_runs, function() for _ = 1, calls do stat(long) end end,
    { name = "100,000 x lfs.attributes(path)", f = function() for _ = 1, calls do attributes(long) end end },
    "<= 1.1")
  os.remove(long)
else
  io.write("lfs not built: the stat cases are skipped\n")
end

-- the same shape with UTF-8 names (Müller-漢語-file000.dat ...), walked by kx.walk and by
-- a C loop of FindFirstFileW/FindNextFileW handing each UTF-8 path to a Lua callback
local utree = work .. "\\utree"
if kx.stat(utree) then assert(kx.rmtree(utree)) end
local umade = fb.mktree_w(utree, { 4, 4, 4, 3, 3, 2 }, 10, 100, "M\195\188ller-\230\188\162\232\170\158-")
local n_uwalk, n_cwalk = 0, 0
case("kx.walk, UTF-8 names", walk_runs, function()
  n_uwalk = 0
  for _, info in kx.walk(utree) do
    if info then n_uwalk = n_uwalk + 1 end
  end
end, { name = "C FindFirstFileW loop, Lua callback", f = function()
  n_cwalk = 0
  fb.walk_pcall_w(utree, function(_, event)
    if event ~= -1 then n_cwalk = n_cwalk + 1 end
    return 1
  end)
end }, "<= 1.1")
assert(n_uwalk == umade and n_cwalk == umade, ("walk %d, C walk %d, made %d"):format(n_uwalk, n_cwalk, umade))
assert(kx.rmtree(utree))

-- copies and deletions of the ASCII tree, each run from a fresh start prepared untimed
local copy = work .. "\\copy"
local function no_copy()
  if karvo.exist(copy) then assert(fb.delete(copy)) end
end
case("kx.copytree", tree_runs, function() assert(kx.copytree(tree, copy)) end,
  { name = "copydir", f = function() karvo.copydir(tree, copy) end }, "<= 1.05", no_copy)
local function fresh_copy()
  no_copy()
  assert(fb.copy(tree, copy))
end
case("kx.rmtree", tree_runs, function() assert(kx.rmtree(copy)) end,
  { name = "deltree", f = function() karvo.deltree(copy) end }, "<= 1.05", fresh_copy)
no_copy()
assert(fb.delete(tree))

-- peak private bytes above the start while kx.walk runs: 100,000 files in one directory
-- (a listing is read whole), and a chain 40 levels deep of ten files each
if memory then
  local function peak_of(root)
    collectgarbage("collect")
    local base, top, n = fb.private_bytes(), 0, 0
    for _ in kx.walk(root) do
      n = n + 1
      if n % 500 == 0 then
        local now = fb.private_bytes() - base
        if now > top then top = now end
      end
    end
    local now = fb.private_bytes() - base
    if now > top then top = now end
    return top, n
  end
  local wide = work .. "\\wide"
  -- run.sh makes it beforehand (fast on the Unix side); otherwise it is made here
  if not kx.stat(wide) then fb.mktree(wide, {}, 100000, 10) end
  local top, n = peak_of(wide)
  io.write(("kx.walk peak memory, %d files in one directory: %.1f MiB\n"):format(n, top / 2^20))
  assert(kx.rmtree(wide))
  local deep = work .. "\\deep"
  local chain = {}
  for i = 1, 40 do chain[i] = 1 end
  -- deeper than MAX_PATH: made through the W calls on the long-path form
  local made_deep = fb.mktree_w("\\\\?\\" .. deep, chain, 10, 10, "")
  top, n = peak_of(deep)
  assert(n == made_deep, ("given %d, made %d"):format(n, made_deep))
  io.write(("kx.walk peak memory, 40 levels deep (%d entries): %.1f KiB\n"):format(n, top / 2^10))
  assert(kx.rmtree(deep))
end
io.write("done\n")
