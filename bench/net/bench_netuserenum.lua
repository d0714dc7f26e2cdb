-- netuserenum with a callback over many accounts on the simulated network, against a
-- plain C loop over the same NetUserEnum buffer calling the same Lua callback.
package.cpath = os.getenv("KARVO_BIN") .. "\\?.dll;" .. package.cpath
local karvo = require("karvo")
local netsim = dofile(os.getenv("KARVO_SOURCE") .. "\\tests\\net\\netsim_api.lua")
local probe = require("probe")
local nb = require("netbench")

local runs = tonumber(os.getenv("KARVO_BENCH_RUNS") or "") or 21
local accounts = 10000

local function median(t)
  table.sort(t)
  return t[math.floor((#t + 1) / 2)]
end

local function timed(f)
  local t0 = nb.clock()
  f()
  return nb.clock() - t0
end

netsim.reset()
local seeded = 0
karvo.netuserenum(nil, function() seeded = seeded + 1; return 1 end)
assert(netsim.add_users(nil, accounts - seeded, "bench"))

local count = 0
local cb = function() count = count + 1; return 1 end

-- Warm both paths once.
karvo.netuserenum(nil, cb)
nb.ref_walk(nil, cb)

local tk, tr, te = {}, {}, {}
for _ = 1, runs do
  count = 0
  tk[#tk + 1] = timed(function() karvo.netuserenum(nil, cb) end)
  assert(count == accounts, "karvo visited " .. count)
  count = 0
  tr[#tr + 1] = timed(function() nb.ref_walk(nil, cb) end)
  assert(count == accounts, "reference visited " .. count)
  te[#te + 1] = timed(function() nb.enum_only(nil) end)
end
-- Per account: each run's walk less the same run's service call, then the median.
local dk, dr = {}, {}
for i = 1, runs do
  dk[i] = (tk[i] - te[i]) / accounts
  dr[i] = (tr[i] - te[i]) / accounts
end
local per_k, per_r = median(dk), median(dr)
local k, r, e = median(tk), median(tr), median(te)
print(("netuserenum with a callback, %d accounts, median of %d runs:"):format(accounts, runs))
print(("  karvo.netuserenum    %8.2f ms"):format(k * 1000))
print(("  plain C loop         %8.2f ms"):format(r * 1000))
print(("  service call alone   %8.2f ms (NetUserEnum and NetApiBufferFree)"):format(e * 1000))
print(("  per account (service call taken out): karvo %.3f us, C loop %.3f us, ratio %.2f (bar 1.30: %s)"):format(
  per_k * 1e6, per_r * 1e6, per_k / per_r, per_k / per_r <= 1.3 and "met" or "MISSED"))
print(("  whole call ratio %.2f"):format(k / r))

-- Stack height and registry size unchanged after the walk.
collectgarbage("collect")
local reg_before = probe.registry_size()
local before, after = probe.call_depth(function() karvo.netuserenum(nil, cb) end)
collectgarbage("collect")
local reg_after = probe.registry_size()
print(("  stack height %d -> %d, registry entries %d -> %d (%s)"):format(before, after, reg_before, reg_after,
  (before == after and reg_before == reg_after) and "unchanged" or "CHANGED"))

-- kx.users against its floor: a C loop that builds the same records from the same pages
-- with every table presized, and the same loop growing its tables from empty. Rounds
-- alternate, so both see the same state of the heap and the service.
do
  local kx = require("karvo.ext")
  local rounds = tonumber(os.getenv("KARVO_BENCH_ROUNDS") or "") or 15
  assert(#kx.users() == accounts and #nb.users_floor(nil, true) == accounts)
  local tx, tf, tg = {}, {}, {}
  for _ = 1, rounds do
    collectgarbage("collect")
    tx[#tx + 1] = timed(function() kx.users() end)
    collectgarbage("collect")
    tf[#tf + 1] = timed(function() nb.users_floor(nil, true) end)
    collectgarbage("collect")
    tg[#tg + 1] = timed(function() nb.users_floor(nil, false) end)
  end
  local x, f, g = median(tx), median(tf), median(tg)
  print(("kx.users, %d accounts, median of %d alternating rounds:"):format(accounts, rounds))
  print(("  kx.users                     %8.2f ms"):format(x * 1000))
  print(("  C loop, presized (the floor) %8.2f ms"):format(f * 1000))
  print(("  C loop, grown from empty     %8.2f ms"):format(g * 1000))
  print(("  ratio to the floor %.3f (bar 1.05: %s), grown loop to the floor %.3f"):format(
    x / f, x / f <= 1.05 and "met" or "MISSED", g / f))
end

-- kx.users with details against C loops at the same level (this workstation: 2): one that
-- first asks the server's type to choose the level, as kx.users must to answer kx.user's
-- records (the bar), and one told the level. On the simulated network every call loads the
-- whole world, so that question costs about as much as a page of 10,000 accounts.
do
  local kx = require("karvo.ext")
  local rounds = tonumber(os.getenv("KARVO_BENCH_ROUNDS") or "") or 15
  local level = kx.user(nil, kx.users()[1].name).level
  local mine, floor = kx.users(nil, { details = true }), nb.details_floor(nil, level)
  assert(#mine == accounts and #floor == accounts and #nb.details_floor(nil, 0) == accounts)
  for _, i in ipairs({ 1, math.floor(accounts / 2), accounts }) do
    for k, v in pairs(floor[i]) do assert(mine[i][k] == v, k) end
    for k in pairs(mine[i]) do assert(floor[i][k] ~= nil, k) end
  end
  local tx, ta, tf = {}, {}, {}
  for _ = 1, rounds do
    collectgarbage("collect")
    tx[#tx + 1] = timed(function() kx.users(nil, { details = true }) end)
    collectgarbage("collect")
    ta[#ta + 1] = timed(function() nb.details_floor(nil, 0) end)
    collectgarbage("collect")
    tf[#tf + 1] = timed(function() nb.details_floor(nil, level) end)
  end
  local x, a, f = median(tx), median(ta), median(tf)
  print(("kx.users with details (level %d), %d accounts, median of %d alternating rounds:"):format(level, accounts, rounds))
  print(("  kx.users {details = true}         %8.2f ms"):format(x * 1000))
  print(("  C loop asking the level           %8.2f ms"):format(a * 1000))
  print(("  C loop told the level             %8.2f ms"):format(f * 1000))
  print(("  ratio to the C loop asking the level %.3f (bar 1.05: %s); to the one told it %.3f"):format(
    x / a, x / a <= 1.05 and "met" or "MISSED", x / f))
end

-- 100,000 accounts: the walk completes and the Lua stack does not grow.
local function max_stack(expected)
  local top, n = 0, 0
  karvo.netuserenum(nil, function()
    n = n + 1
    if n % 1000 == 1 then
      local s = nb.stack_size()
      if s > top then top = s end
    end
    return 1
  end)
  assert(n == expected, ("visited %d of %d"):format(n, expected))
  return top
end
local small = max_stack(accounts)
assert(netsim.add_users(nil, 90000, "more"))
local t0 = nb.clock()
local big = max_stack(100000)
print(("  100000 accounts: walk done in %.0f ms, stack slots %d (%d accounts: %d) (%s)"):format(
  (nb.clock() - t0) * 1000, big, accounts, small, big == small and "no growth" or "GREW"))

local allocated, freed, bad = netsim.buffers()
print(("  service buffers: %d handed out, %d freed, %d bad frees"):format(allocated, freed, bad))
netsim.reset()  -- the large state leaves the prefix's registry
