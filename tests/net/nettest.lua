-- Shared by the network test files: the simulated network's probe module, a fresh
-- partition before each test and, after each, no service buffer left unfreed.
local N = {}
N.sim = dofile(T.source .. "\\tests\\net\\netsim_api.lua")
N.more_data = "More data available.."  -- Wine's text for ERROR_MORE_DATA, with the report's full stop
-- Loading a C module leaves its library handle in the registry, which the runner counts
-- as a leak of the file. The handle moves here, where it lives as long as the tests.
do
  local registry = debug.getregistry()
  for k, v in pairs(registry) do
    if type(k) == "string" and k:match("^LOADLIB: .*netsim%.dll$") then
      N._library = v
      registry[k] = nil
    end
  end
end

function N.assert_buffers_freed()
  local allocated, freed, bad = N.sim.buffers()
  lu.assertEquals(freed, allocated, "every buffer of the service is freed")
  lu.assertEquals(bad, 0, "nothing freed that the service did not hand out")
  lu.assertEquals(N.sim.overflows(), 0, "no answer written past its block")
end

-- A test class whose tests each start on the seeded network and end with every buffer freed.
function N.class()
  local class = {}
  function class:setUp() N.sim.reset() end
  function class:tearDown() N.assert_buffers_freed() end
  return class
end

-- Runs f with karvo.print recording; answers the lines {text, state} and f's results
-- packed with their true count (nil results included).
function N.capture(f, ...)
  local lines = {}
  local saved = karvo.print
  karvo.print = function(text) lines[#lines + 1] = { text = text, state = karvo._state } end
  local results = { n = 0 }
  local function keep(ok, ...)
    results = { n = select("#", ...), ... }
    return ok
  end
  local ok = keep(pcall(f, ...))
  karvo.print = saved
  if not ok then error(results[1], 0) end
  return lines, results
end

-- Runs f and asserts it printed nothing; answers f's results.
function N.quiet(f, ...)
  local lines, results = N.capture(f, ...)
  lu.assertEquals(#lines, 0, lines[1] and ("unexpected line: " .. tostring(lines[1].text)) or nil)
  return unpack(results, 1, results.n)
end

-- Runs f, asserts one report under name, answers its text after "name: " and f's results.
function N.report(name, f, ...)
  local lines, results = N.capture(f, ...)
  local text = T.assert_report(lines, name)
  return text:sub(#name + 4), unpack(results, 1, results.n)
end

-- Runs f and answers the printed lines' texts (each with state 0).
function N.lines(f, ...)
  local lines = N.capture(f, ...)
  local texts = {}
  for i, l in ipairs(lines) do
    lu.assertEquals(l.state, 0, "ordinary line " .. i)
    texts[i] = l.text
  end
  return texts
end

-- Collects what a callback receives during an enumeration, answering `answer`.
function N.collect(call, answer)
  local seen = {}
  N.quiet(call, function(...)
    seen[#seen + 1] = { ... }
    return answer == nil and 1 or answer
  end)
  return seen
end

-- Calls karvo.<name> from a chunk of its own, so argument errors name the function as a
-- script sees it; answers the error message. Not a tail call: LuaJIT names no function in
-- the error of one.
function N.raises(name, ...)
  local call = assert(loadstring("karvo." .. name .. "(...)"))
  local ok, err = pcall(call, ...)
  lu.assertFalse(ok, "expected a Lua error from " .. name)
  return tostring(err)
end

-- The number of results of f, with karvo.print silenced.
function N.count(f, ...)
  local saved = karvo.print
  karvo.print = function() end
  local n = select("#", f(...))
  karvo.print = saved
  return n
end

-- The last record's fields that the module set: every other field must be zero or null.
function N.assert_record(call, expected)
  local r = N.sim.record()
  lu.assertEquals(r.call, call)
  local named = {}
  for k, v in pairs(expected) do
    named[k] = true
    lu.assertEquals(r.fields[k], v, call .. "." .. k)
  end
  for _, k in ipairs(r.order) do
    if not named[k] then
      local v = r.fields[k]
      lu.assertTrue(v == 0 or v == false, ("%s.%s should be zero or null, is %s"):format(call, k, tostring(v)))
    end
  end
  return r
end

return N
