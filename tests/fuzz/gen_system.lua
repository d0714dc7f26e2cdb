-- Argument generators for the system family. Functions that block (msgbox, start,
-- execute, long waits) or act on the machine (shutdown, winexit) only ever get lists that
-- fail their argument checks.
local G = {}

local function any(F) return F.values(3) end
for _, name in ipairs({ "version", "ver", "os", "datetime", "computername", "username", "whoami", "beep" }) do
  G[name] = any
end

function G.start(F) return F.refused(1) end
function G.execute(F) return F.refused(1) end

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
  -- The message stays within the event log's limit of 31839 characters: past 32766, Wine's
  -- ReportEventA frees a pointer it never set (a crash seen now and then under LuaJIT x64),
  -- where Windows refuses the call.
  return { n = 4, machine and F.string() or nil, F.integer(), F.string():sub(1, 31839), F.string() }
end

return G
