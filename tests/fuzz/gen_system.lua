-- Argument generators for the system family. start and execute run only the tests'
-- helper program that exits at once (noop.exe), with fuzzed command lines; functions that
-- block (msgbox, long waits) or act on the machine (shutdown, winexit) only ever get lists
-- that fail their argument checks.
--
-- Adding a generator for a new function is one entry: G.name for karvo.name,
-- G["kx.name"] for karvo.ext's (see the note at the top of gen_core.lua).
local G = {}

local function any(F) return F.values(3) end
for _, name in ipairs({ "version", "ver", "os", "datetime", "computername", "username", "whoami", "beep" }) do
  G[name] = any
end
G["kx.osinfo"] = any
G["kx.username"] = any
G["kx.computername"] = any
G["kx.token"] = any
G["kx.machine"] = any

-- Group names and SIDs the system knows, ones it does not, and fuzzed values.
G["kx.ismember"] = function(F)
  if math.random(4) == 1 then return F.values(2) end
  return { n = 1, F.pick({ "Administrators", "BUILTIN\\users", "S-1-1-0", "S-1-5-32-546", "S-1-", "s-1-5-5-0-0",
                            "", F.zeroed("Users"), ("G"):rep(F.pick({ 256, 257, 40000 })), F.string() }) }
end

-- Lengths around the limits, class lists right and wrong.
G["kx.password"] = function(F)
  if math.random(4) == 1 then return F.values(3) end
  local classes = { "upper", "lower", "digit", "symbol", "Upper", "", F.string() }
  local list = {}
  for i = 1, math.random(0, 5) do list[i] = F.pick(classes) end
  return { n = 2, F.pick({ nil, 0, 1, 3, 4, 16, 1024, 1025, -1, 2.5, F.integer() }), F.pick({ nil, list, F.value() }) }
end

-- The helper's command line: its path quoted (so no argument can name another program),
-- or its bare name (found beside lua.exe), then fuzzed arguments of any length.
local function noop_command(F)
  local program = F.pick({ '"' .. F.noop .. '"', F.noop, "noop.exe", "noop" })
  if program == F.noop and F.noop:find(" ", 1, true) then program = '"' .. F.noop .. '"' end
  local r = math.random(6)
  if r == 1 then return program end
  if r == 2 then return program .. " " .. string.rep("a", F.pick({ 32700, 32767, 40000 })) end
  if r == 3 then return F.zeroed(program) end
  return program .. " " .. F.string()
end

function G.start(F)
  local r = math.random(5)
  if r == 1 then return F.refused(1) end
  if r == 2 then return { n = 1, F.pick({ "", " ", '""', F.sandbox .. "\\missing.exe" }) } end
  return { n = 2, noop_command(F), F.pick({ nil, 0, 1, F.integer() }) }
end

function G.execute(F)
  local r = math.random(5)
  if r == 1 then return F.refused(1) end
  if r == 2 then return { n = 1, F.pick({ "", F.sandbox .. "\\missing.exe", F.sandbox .. "\\missing\\x.exe" }) } end
  if r == 3 then return { n = 1, F.zeroed(F.noop) } end
  return { n = 1, F.noop }
end

function G.wait(F)
  local r = math.random(4)
  if r == 1 then return F.refused(1) end
  -- Short periods only: a few milliseconds at most, with any callback or value.
  local period = F.pick({ -2147483648, -1, 0, 1, 2, 5 })
  if r == 2 then return { n = 1, period } end
  if r == 3 then return { n = 2, period, F.func() } end
  return { n = 2, period, F.value() }
end

function G.msgbox(F) return F.refused(math.random(4)) end
function G.shutdown(F) return F.refused(math.random(3, 5)) end
function G.winexit(F) return F.refused(math.random(2)) end

function G.logevent(F)
  if math.random(3) == 1 then return F.values(5) end
  local machine = F.pick({ false, true })
  -- machine names no server name can be, of the lengths that once brought the process down
  if math.random(10) == 1 then machine = ("x"):rep(F.pick({ 32766, 32767, 65535, 98303 })) end
  if math.random(10) == 1 then machine = F.zeroed("x") end
  -- The message stays within the event log's limit of 31839 characters: past 32766, Wine's
  -- ReportEventA frees a pointer it never set (a crash seen now and then under LuaJIT x64),
  -- where Windows refuses the call.
  return { n = 4, machine == true and F.string() or machine or nil, F.integer(), F.string():sub(1, 31839), F.string() }
end

return G
