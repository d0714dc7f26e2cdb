-- Benchmarks of the system family, each beside its reference in the same run: the median
-- of several runs of each, and their ratio.
package.cpath = os.getenv("KARVO_BIN") .. "\\?.dll;" .. package.cpath
local karvo = require("karvo")
local sysprobe = require("sysprobe")

local runs = 7

local function median(t)
  table.sort(t)
  return t[math.ceil(#t / 2)]
end

-- Median wall time of f() in milliseconds over `runs` runs.
local function measure(f)
  local times = {}
  for i = 1, runs do
    local t = os.clock()
    f()
    times[i] = (os.clock() - t) * 1000
  end
  return median(times)
end

local function row(name, ours, ref, unit)
  print(("%-48s karvo %9.2f %s   reference %9.2f %s   ratio %6.2f"):format(name, ours, unit, ref, unit,
    ref > 0 and ours / ref or 0))
end

-- 1. A poll function that answers 1 at once: the wait adds only its own call overhead.
do
  local n = 20000
  local stop = function() return 1 end
  local ours = measure(function() for _ = 1, n do karvo.wait(60000, stop) end end)
  local ref = measure(function() for _ = 1, n do pcall(stop) end end)
  row(("wait(60000, f -> 1) x%d vs pcall(f)"):format(n), ours, ref, "ms")
end

-- 2. Starting a program and waiting for it, against the C runtime's os.execute (which
-- goes through the command interpreter).
do
  local child = ('"%s\\lua.exe" -e "x=1"'):format(os.getenv("KARVO_BIN"))
  local ours = measure(function() karvo.start(child, 1) end)
  -- The command interpreter strips one pair of outer quotes.
  local ref = measure(function() assert(os.execute('"' .. child .. '"') == 0) end)
  row("start(lua -e x=1, 1) vs os.execute", ours, ref, "ms")
end

-- 3. Sleeping: how close a 100 ms wait comes to 100 ms, and the processor time it uses,
-- against a wait with a poll function that keeps waiting (which spins by design).
do
  local ms = measure(function() karvo.wait(100) end)
  row("wait(100): elapsed vs requested", ms, 100, "ms")
  local cpu = sysprobe.cpu()
  karvo.wait(300)
  local sleeping = (sysprobe.cpu() - cpu) * 1000
  cpu = sysprobe.cpu()
  karvo.wait(300, function() return 0 end)
  local polling = (sysprobe.cpu() - cpu) * 1000
  row("processor time: wait(300) vs wait(300, f -> 0)", sleeping, polling, "ms")
end
