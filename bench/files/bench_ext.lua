-- karvo.ext files benchmarks: kx.walk against forfiles over the same tree, kx.stat against
-- lfs.attributes on the same path. Each case runs ours and the reference alternately and
-- prints both medians and their ratio. Run through run.sh with KARVO_BENCH_SCRIPT=bench_ext.lua.
-- Arguments: work directory (Windows path), walk runs, runs of the stat loops.
local work = assert(arg[1], "usage: bench_ext.lua <work directory> [walk runs] [stat runs]")
local walk_runs = tonumber(arg[2]) or 7
local stat_runs = tonumber(arg[3]) or 7

local karvo = require("karvo")
local kx = require("karvo.ext")
local fb = require("filesbench")
local have_lfs, lfs = pcall(require, "lfs")

karvo.print = function(line) io.stderr:write("karvo: ", (line:gsub("\n", " ")), "\n") end

local lib = dofile((arg[0]:match("^(.*[\\/])") or "") .. "benchlib.lua")
local median, time = lib.median, lib.timer(fb.now)

local function case(title, runs, ours, ref, bar)
  local a, b = {}, {}
  for _ = 1, runs do
    a[#a + 1] = time(ours)
    b[#b + 1] = time(ref.f)
  end
  local ma, mb = median(a), median(b)
  io.write(("%-44s ours %8.4f s\n    %-40s %8.4f s   ratio ours/ref %5.2f%s\n"):format(title, ma, ref.name, mb,
    ma / mb, bar and ("   (bar: " .. bar .. ")") or ""))
  io.flush()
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
  "<= 1.2")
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

assert(fb.delete(tree))
io.write("done\n")
