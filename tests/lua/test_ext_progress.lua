-- The progress function of kx.copytree and kx.rmtree: called on the script's own thread
-- with the counts so far, first at the start, then at most ten times a second and once
-- at the end; false stops the tree call (1223, with the counts of what was done); its
-- error is raised once the call has cleaned up. With one worker and with several.
local kx = require("karvo.ext")

local ROOT = "C:\\kxpg_" .. (T.sandbox:match("([^\\]+)$") or "run")

local function build(dir, files, size)
  assert(kx.mkdir(dir, { parents = true }))
  for i = 1, files do
    local sub = dir .. "\\d" .. (i % 3)
    if not kx.stat(sub) then assert(kx.mkdir(sub)) end
    assert(kx.writefile(sub .. "\\f" .. i .. ".txt", ("x"):rep(size)))
  end
end

local function set_up()
  if kx.stat(ROOT) then assert(kx.rmtree(ROOT)) end
  assert(kx.mkdir(ROOT))
end

local function tear_down()
  kx.treeworkers(nil)
  if kx.stat(ROOT) then assert(kx.rmtree(ROOT)) end
end

-- A progress function that records its calls.
local function recorder(answer)
  local calls = {}
  return calls, function(files, bytes)
    calls[#calls + 1] = { files, bytes }
    if answer then return answer(#calls, files, bytes) end
  end
end

TestProgress = { setUp = set_up, tearDown = tear_down }

function TestProgress:test_called_at_the_start_and_with_the_final_counts_at_the_end()
  for _, workers in ipairs({ 1, 4 }) do
    kx.treeworkers(workers)
    local src, dst = ROOT .. "\\src", ROOT .. "\\dst" .. workers
    if not kx.stat(src) then build(src, 30, 100) end
    local calls, progress = recorder()
    local ok, counts = kx.copytree(src, dst, { progress = progress })
    lu.assertTrue(ok, workers)
    lu.assertEquals(counts, { files = 30, directories = 4, bytes = 3000 }, workers)
    lu.assertTrue(#calls >= 2, workers)
    lu.assertEquals(calls[1], { 0, 0 }, workers)
    lu.assertEquals(calls[#calls], { 30, 3000 }, workers)
    for i = 2, #calls do lu.assertTrue(calls[i][1] >= calls[i - 1][1], workers) end
    calls, progress = recorder()
    ok, counts = kx.rmtree(dst, { progress = progress })
    lu.assertTrue(ok, workers)
    lu.assertEquals(calls[1], { 0, 0 }, workers)
    lu.assertEquals(calls[#calls], { counts.files, counts.bytes }, workers)
    lu.assertEquals(counts.files, 30)
    lu.assertNil(kx.stat(dst))
  end
end

function TestProgress:test_at_most_ten_calls_a_second()
  local src = ROOT .. "\\big"
  build(src, 400, 10)
  local calls, stamps = 0, {}
  local started = os.clock()
  assert(kx.copytree(src, ROOT .. "\\copy", { progress = function()
    calls = calls + 1
    stamps[calls] = os.clock()
  end }))
  local elapsed = os.clock() - started
  -- the start, one per tenth of a second at most, and the end
  lu.assertTrue(calls <= math.floor(elapsed / 0.1) + 2, ("%d calls in %.3f s"):format(calls, elapsed))
  for i = 3, calls - 1 do
    lu.assertTrue(stamps[i] - stamps[i - 1] >= 0.099, ("calls %d and %d"):format(i - 1, i))
  end
end

function TestProgress:test_false_stops_and_answers_1223_with_the_counts_so_far()
  for _, workers in ipairs({ 1, 4 }) do
    kx.treeworkers(workers)
    local src, dst = ROOT .. "\\src", ROOT .. "\\dst" .. workers
    if not kx.stat(src) then build(src, 30, 100) end
    local calls, progress = recorder(function(n) if n == 1 then return false end end)
    local r = { kx.copytree(src, dst, { progress = progress }) }
    lu.assertNil(r[1], workers)
    lu.assertEquals(type(r[2]), "string")
    lu.assertEquals(r[3], 1223)
    lu.assertEquals(r[4], {})
    lu.assertEquals(r[5], { files = 0, directories = 1, bytes = 0 })   -- the destination made
    lu.assertEquals(calls, { { 0, 0 }, { 0, 0 } })                      -- and the last call
    calls, progress = recorder(function() return false end)
    r = { kx.rmtree(src, { progress = progress }) }
    lu.assertNil(r[1])
    lu.assertEquals(r[3], 1223)
    lu.assertEquals(r[5], { files = 0, directories = 0, bytes = 0 })
    lu.assertEquals(#calls, 2)
    lu.assertEquals(kx.stat(src).kind, "directory")   -- nothing was removed
    lu.assertEquals(kx.stat(src .. "\\d1\\f1.txt").size, 100)
  end
end

function TestProgress:test_its_error_is_raised_after_the_call_cleaned_up()
  local src = ROOT .. "\\src"
  build(src, 10, 10)
  local ok, err = pcall(kx.copytree, src, ROOT .. "\\dst", { progress = function() error("boom at the start") end })
  lu.assertFalse(ok)
  lu.assertStrContains(err, "boom at the start")
  -- raised at the last call: the copy itself was done
  local n = 0
  ok, err = pcall(kx.copytree, src, ROOT .. "\\dst2", { progress = function(files)
    n = n + 1
    if files == 10 then error({ code = 42 }) end
  end })
  lu.assertFalse(ok)
  lu.assertEquals(err, { code = 42 })   -- the very value raised
  lu.assertEquals(kx.stat(ROOT .. "\\dst2\\d1\\f1.txt").size, 10)
  ok, err = pcall(kx.rmtree, ROOT .. "\\dst2", { progress = function() error("boom in rmtree") end })
  lu.assertFalse(ok)
  lu.assertStrContains(err, "boom in rmtree")
  -- the tree is whole and can still be removed
  lu.assertEquals({ kx.rmtree(ROOT .. "\\dst2") }, { true, { files = 10, directories = 4, bytes = 100 } })
end

function TestProgress:test_misuse_raises()
  local cases = {
    { "progress: function expected, got number", function() kx.copytree(ROOT, ROOT .. "\\x", { progress = 5 }) end },
    { "progress: function expected, got string", function() kx.rmtree(ROOT .. "\\x", { progress = "f" }) end },
    { "unknown option 'bogus'", function() kx.rmtree(ROOT .. "\\x", { bogus = true }) end },
    { "table expected", function() kx.rmtree(ROOT .. "\\x", 1) end },
  }
  for _, c in ipairs(cases) do
    local ok, err = pcall(c[2])
    lu.assertFalse(ok, c[1])
    lu.assertStrContains(err, c[1])
  end
  lu.assertNil(kx.stat(ROOT .. "\\x"))
end
