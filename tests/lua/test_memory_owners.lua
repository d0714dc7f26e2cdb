-- A Lua allocation that fails while a binding holds its results in C++ objects: the call
-- raises Lua's memory error once those objects are released, so a sweep of the state's
-- memory limit over every allocation of the call leaves the process heap as it was.
local kx = require("karvo.ext")
local N = dofile(T.source .. "\\tests\\net\\nettest.lua")

local function memory_sweep(call, top, step)
  local outcome = { answered = 0, memory = 0, other = {} }
  for extra = 0, top, step do
    collectgarbage("collect")  -- the last answer's strings go: each push must allocate anew
    assert(probe.alloclimit(extra))
    local ok, err = pcall(call)
    probe.alloclimit()
    if ok then
      outcome.answered = outcome.answered + 1
    elseif tostring(err):find("not enough memory", 1, true) then
      outcome.memory = outcome.memory + 1
    else
      outcome.other[#outcome.other + 1] = extra .. ": " .. tostring(err)
    end
  end
  return outcome
end

-- Under the heap check every heap call is validated and freed blocks are held back, so
-- the busy bytes say nothing about leaks there; the sweeps still run, for the validation
-- of every error path.
local heap_validated = tostring(os.getenv("WINEDEBUG")):find("heap", 1, true) ~= nil

local function heap_now()
  collectgarbage("collect")
  collectgarbage("collect")
  return probe.heap_in_use()
end

-- Pieces of strings (nothing is asked of the system) long enough that the C++ copy of each
-- piece is a block of its own; no string alive equals a piece.
local long_name = "C:\\some directory\\" .. ("n"):rep(1500) .. ".txt"
local long_directory = "C:\\" .. ("d"):rep(1500) .. "\\file.txt"

-- Each call, swept up to `top` extra bytes of the state in steps of `step`: far enough for
-- its whole answer, fine enough to stop at each allocation of its pushes.
local cases = {
  { "windir", function() return karvo.windir() end, 2048, 8 },
  { "filefullpath", function() return karvo.filefullpath("C:\\windows\\..\\windows\\system32\\.\\drivers") end, 2048, 8 },
  { "filetitle", function() return karvo.filetitle(long_name) end, 4096, 16 },
  { "filepath", function() return karvo.filepath(long_directory) end, 4096, 16 },
  { "kx.drives", function() return kx.drives() end, 8192, 16 },
  { "kx.connections", function() return kx.connections() end, 8192, 16 },
  { "kx.acl", function() return kx.acl(T.sandbox) end, 16384, 32 },
  -- the DACL lines an edit would write, in what-if mode (nothing is written)
  { "kx.ensuredir acl", function() return kx.ensuredir(T.sandbox, { acl = { deny = { "Everyone" } } }) end,
    4096, 8, whatif = true },
}

TestMemoryOwners = N.class()

function TestMemoryOwners:test_a_failed_push_raises_the_memory_error_and_leaks_nothing()
  if jit then lu.skip("LuaJIT keeps its own allocator") end
  lu.assertNotNil(heap_now(), "the heaps cannot be walked here")
  for _ = 1, 3 do N.quiet(karvo.netuse, "", "\\\\SRV1\\public") end
  N.quiet(karvo.netuse, "X:", "\\\\SRV1\\public")
  lu.assertEquals(#kx.connections(), 4)
  local leaks = {}
  for _, c in ipairs(cases) do
    local name, call, top, step = c[1], c[2], c[3], c[4]
    local saved = karvo.print
    if c.whatif then
      kx.whatif(true)
      karvo.print = function() end
    end
    local answer, changes = call()
    lu.assertNotNil(answer, name)
    if c.whatif then lu.assertEquals(#changes, 1, name) end
    memory_sweep(call, top, step)  -- once, so that what the first calls keep for good is kept
    local before = heap_now()
    local outcome = memory_sweep(call, top, step)
    local grown = heap_now() - before
    kx.whatif(false)
    karvo.print = saved
    lu.assertEquals(outcome.other, {}, name)
    lu.assertTrue(outcome.memory > 0, name .. ": no limit was tight enough")
    lu.assertTrue(outcome.answered > 0, name .. ": no limit was loose enough")
    -- a skipped destructor leaks its object at each failure inside the pushes: dozens of
    -- them in a sweep; a few hundred bytes are the allocator's own bookkeeping
    if grown > 512 and not heap_validated then leaks[#leaks + 1] = ("%s: %d bytes"):format(name, grown) end
  end
  N.quiet(karvo.netdel, "X:")
  for _ = 1, 3 do N.quiet(karvo.netdel, "\\\\SRV1\\public") end
  lu.assertEquals(leaks, {})
end
