-- The simulated network's test queries as Lua tables, over netsim.query's text answers.
local raw = require("netsim")
local M = {}

local function q(...)
  local parts = { ... }
  for i = 1, select("#", ...) do parts[i] = parts[i] == nil and "" or tostring(parts[i]) end
  return raw.query(table.concat(parts, "\t"))
end

local function lines(text)
  local t = {}
  for line in (text or ""):gmatch("([^\n]*)\n") do t[#t + 1] = line end
  return t
end

local function fields(line)
  local t = {}
  for f in (line .. "\t"):gmatch("([^\t]*)\t") do t[#t + 1] = f end
  return t
end

function M.reset() q("reset") end
function M.computer() return q("computer") end
function M.calls(name) return tonumber(q("calls", name)) end
-- The whole network, one line per thing (the rehearsal kit's dump; no passwords).
function M.dump() return q("dump") end

-- allocated, freed, bad frees: the service's buffer counts since the last reset
function M.buffers()
  return tonumber(q("counter", "Allocated")), tonumber(q("counter", "Freed")), tonumber(q("counter", "BadFrees"))
end

-- texts the service would have written past an answer's block since the last reset
function M.overflows() return tonumber(q("counter", "Overflows")) end

-- The last record a call received: {call, fields = {name = value}, order = {names}}; a
-- null pointer is false, a secret that was present is true (its value is never kept).
function M.record()
  local r = { fields = {}, order = {} }
  for _, line in ipairs(lines(q("record"))) do
    local f = fields(line)
    local name, kind, value = f[1], f[2], f[3] or ""
    if name == "call" then
      r.call = value
    else
      r.order[#r.order + 1] = name
      local v
      if kind == "s" then v = value elseif kind == "u" then v = tonumber(value) else v = (kind == "h") end
      if r.fields[name] == nil then r.fields[name] = v end  -- a repeated field keeps its first value
    end
  end
  return r
end

function M.messages()
  local t = {}
  for _, line in ipairs(lines(q("messages"))) do
    local f = fields(line)
    t[#t + 1] = { server = f[1], to = f[2], from = f[3], text = f[4], length = tonumber(f[5]) }
  end
  return t
end

function M.connections()
  local t = {}
  for _, line in ipairs(lines(q("connections"))) do
    local f = fields(line)
    t[#t + 1] = { localname = f[1], remote = f[2], open_files = tonumber(f[3]) }
  end
  return t
end

function M.open_files(name, count) return q("open_files", name, count or 1) ~= nil end

local numeric = { priv = true, flags = true, primary_group_id = true, password_expired = true, password_set = true,
                  last_logon = true, num_logons = true, bad_pw_count = true }

-- The stored account (server nil: this workstation), or nil.
function M.user(server, name)
  local text = q("user", server, name)
  if not text then return nil end
  local u = {}
  for _, line in ipairs(lines(text)) do
    local f = fields(line)
    u[f[1]] = numeric[f[1]] and tonumber(f[2]) or (f[2] or "")
  end
  return u
end

function M.password_is(server, name, password) return q("password", server, name, password) == "1" end

function M.members(server, scope, group)
  local text = q("members", server, scope, group)
  return text and lines(text) or nil
end

function M.add_users(server, count, prefix) return q("add_users", server, count, prefix or "user") ~= nil end

-- Gives a share a descriptor as another tool would write it: "-" none, "null" a null DACL,
-- else "allow|deny <SID> <mask>" entries split by "; " ("" an empty DACL).
function M.share_dacl(server, share, spec) return q("sharedacl", server, share, spec) ~= nil end

-- The share's permission list as the dump shows it ("allow Everyone 0x1200A9; ..."), or nil.
function M.share_permissions(server, share)
  for _, line in ipairs(lines(q("dump"))) do
    local f = fields(line)
    if f[1] == "share" and f[2]:upper() == (server or M.computer()):upper() and f[3]:upper() == share:upper() then
      return f[7]
    end
  end
end

-- Whether the stored state or the last record holds the text anywhere.
function M.state_contains(text) return q("contains", text) == "1" end

return M
