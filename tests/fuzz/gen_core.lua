-- Argument generators for karvo.ext's own core: kx.try and kx.whatif.
--
-- Adding a generator for a new function is one entry in the family's gen_*.lua file:
--   G["kx.name"] = function(F) return { n = 2, F.path(), F.value() } end
-- (a classic function's entry has its bare name). F is the driver's toolbox (see the top of
-- fuzz.lua); a function that changes something gets sandbox paths, the simulated network or
-- `whatif = true` only. An entry for a name the loaded module lacks is skipped.
local G = {}

-- A classic function's own argument list, so that try runs it as the driver would.
local function classic_call(F)
  local name
  repeat name = F.pick(F.names) until not name:find("^kx%.")
  local inner = F.generators[name](F)
  local args = { n = (inner.n or #inner) + 1, F.functions[name], whatif = inner.whatif }
  for i = 1, args.n - 1 do args[i + 1] = inner[i] end
  return args
end

G["kx.try"] = function(F)
  local r = math.random(8)
  if r == 1 then return { n = math.random(0, 2), F.value(), F.value() } end   -- mostly not callable
  if r == 2 then return { n = 2, function() error("raised inside try") end, F.value() } end
  if r == 3 then
    -- try inside try, and a print that reports while the outer one captures
    local inner = classic_call(F)
    local args = { n = 1 + inner.n, F.kx.try, unpack(inner, 1, inner.n) }
    args.whatif = inner.whatif
    return args
  end
  return classic_call(F)
end

G["kx.whatif"] = function(F)
  if math.random(4) == 1 then return { n = 0 } end
  return { n = 1, F.pick({ true, false, 1, "on", F.value() }) }
end

-- The transcript is the process's until closed: the run ends with none.
G._cleanup = function() require("karvo.ext").transcript(nil) end
G["kx.transcript"] = function(F)
  local r = math.random(6)
  if r == 1 then return { n = 0 } end
  if r == 2 then return { n = 1, nil } end
  if r == 3 then return F.refused(1) end
  return { n = 1, F.write_path() }
end

return G
