-- What the files benchmarks share: the median of a list of run times and the wall time of
-- one run (after a full collection, so one run's garbage is not charged to the next).
-- Loaded with dofile from the script's own directory.
local M = {}

function M.median(list)
  table.sort(list)
  local n = #list
  if n % 2 == 1 then return list[(n + 1) / 2] end
  return (list[n / 2] + list[n / 2 + 1]) / 2
end

-- `now` is the benchmark clock (filesbench.now, in seconds).
function M.timer(now)
  return function(f)
    collectgarbage("collect")
    local t0 = now()
    f()
    return now() - t0
  end
end

return M
