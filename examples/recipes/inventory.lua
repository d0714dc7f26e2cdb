-- Inventory: the accounts, groups, members and shares of this machine, its domain
-- controller and the servers named, written in the rehearsal kit's DOMAIN format
-- (rehearsal/README.md), so a real domain's shape can be captured on Windows and rehearsed
-- on Linux (scripts/rehearse.sh SCRIPT.lua OUT.lua). With --compare, the new inventory is
-- also compared with an older one and the differences are printed.
--   lua inventory.lua OUT.lua [--compare OLD.lua] [--domain NAME] [SERVER...]
-- NAME: the domain of this machine (default: the domain of the account running the script,
-- when that is not this machine).
local karvo = require "karvo"
local kx = require "karvo.ext"

local out_path, old_path, domain
local named = {}
do
  local i, a = 1, arg or {}
  while a[i] do
    if a[i] == "--compare" then old_path, i = a[i + 1], i + 2
    elseif a[i] == "--domain" then domain, i = a[i + 1], i + 2
    elseif not out_path then out_path, i = a[i], i + 1
    else named[#named + 1], i = a[i], i + 1 end
  end
end
assert(out_path, "usage: lua inventory.lua OUT.lua [--compare OLD.lua] [--domain NAME] [SERVER...]")

local computer = karvo.computername()
if not domain then
  local d = kx.domain()
  if d and d:upper() ~= computer:upper() then domain = d end
end

local roles = { domaincontroller = "controller", backupcontroller = "server", server = "server",
                workstation = "workstation" }
local privileges = { guest = true, user = true, admin = true }
local share_types = { FOLDER = "folder", PRINTER = "printer", DEVICE = "device", IPC = "ipc" }

-- A member as the DOMAIN format writes it: the server's own accounts bare.
local function member_name(own, name)
  local d, account = name:match("^([^\\]+)\\(.+)$")
  if d and d:upper() == own:upper() then return account end
  return name
end

-- One server's record; server nil is this machine.
local function take(server)
  local info = assert(kx.server(server))
  local role = roles[info.role] or "server"
  local s = { name = server, role = role }
  if role == "controller" or domain then s.domain = domain end
  local own = role == "controller" and domain or server or computer
  s.users = {}
  for _, r in ipairs(assert(kx.users(server, { details = true }))) do
    local user = { name = r.name }
    for _, f in ipairs({ "fullname", "comment", "profilepath", "scriptpath", "homedrive", "homepath" }) do
      if r[f] and r[f] ~= "" then user[f] = r[f] end
    end
    if r.privilege and r.privilege ~= "user" and privileges[r.privilege] then user.privilege = r.privilege end
    if r.disabled then user.disabled = true end
    s.users[#s.users + 1] = user
  end
  for _, scope in ipairs(role == "controller" and { "global", "local" } or { "local" }) do
    local list = {}
    for _, g in ipairs(assert(kx.groups(server, scope))) do
      local members = {}
      for _, m in ipairs(assert(kx.members(server, g.name, scope))) do
        members[#members + 1] = member_name(own, m.name)
      end
      list[#list + 1] = { name = g.name, comment = g.comment ~= "" and g.comment or nil, members = members }
    end
    s[scope .. "groups"] = list
  end
  s.shares = {}
  for _, sh in ipairs(assert(kx.shares(server))) do
    s.shares[#s.shares + 1] = {
      name = sh.name, path = sh.path ~= "" and sh.path or nil, remark = sh.remark ~= "" and sh.remark or nil,
      type = share_types[sh.type] or (sh.typecode % 256), special = sh.special or nil,
    }
  end
  return s
end

local servers = { take(nil) }
local seen = { [computer:upper()] = true }
local visit = { kx.dcname() or nil }  -- outside a domain there is no controller to visit
for _, name in ipairs(named) do visit[#visit + 1] = name end
for _, name in ipairs(visit) do
  if name and not seen[name:upper()] then
    seen[name:upper()] = true
    table.insert(servers, #servers, take(name))  -- this machine last, as a reader expects the domain first
  end
end

-- ---- writing the DOMAIN file ---------------------------------------------------------------

local function lua_string(s) return ("%q"):format(s):gsub("\\\n", "\\n") end
local order = { "name", "role", "domain", "fullname", "comment", "profilepath", "scriptpath", "homedrive", "homepath",
                "privilege", "disabled", "path", "remark", "type", "special", "members" }
local function record(t)
  local parts = {}
  for _, k in ipairs(order) do
    local v = t[k]
    if v ~= nil then
      if type(v) == "table" then
        local items = {}
        for i, m in ipairs(v) do items[i] = lua_string(m) end
        parts[#parts + 1] = k .. " = { " .. table.concat(items, ", ") .. " }"
      elseif type(v) == "string" then
        parts[#parts + 1] = k .. " = " .. lua_string(v)
      else
        parts[#parts + 1] = k .. " = " .. tostring(v)
      end
    end
  end
  return "{ " .. table.concat(parts, ", ") .. " }"
end

local lines = { ("-- Inventory of %s, %s (UTC), written by examples/recipes/inventory.lua."):format(computer,
  os.date("!%Y-%m-%d %H:%M")), "return {", "  servers = {" }
for _, s in ipairs(servers) do
  local head = {}
  if s.name then head[#head + 1] = "name = " .. lua_string(s.name) end
  head[#head + 1] = "role = " .. lua_string(s.role)
  if s.domain then head[#head + 1] = "domain = " .. lua_string(s.domain) end
  lines[#lines + 1] = "    {"
  lines[#lines + 1] = "      " .. table.concat(head, ", ") .. ","
  for _, list in ipairs({ "users", "globalgroups", "localgroups", "shares" }) do
    if s[list] then
      lines[#lines + 1] = "      " .. list .. " = {"
      for _, r in ipairs(s[list]) do lines[#lines + 1] = "        " .. record(r) .. "," end
      lines[#lines + 1] = "      },"
    end
  end
  lines[#lines + 1] = "    },"
end
lines[#lines + 1] = "  },"
lines[#lines + 1] = "}"
-- the command line is ANSI; the file is replaced whole, or left as it was
assert(kx.writefile(assert(kx.fromansi(out_path)), table.concat(lines, "\r\n") .. "\r\n"))
karvo.echo(("inventory of %d servers written to %s"):format(#servers, out_path))

-- ---- the compare run -----------------------------------------------------------------------

if not old_path then return end
local chunk = assert(loadfile(old_path))
setfenv(chunk, {})  -- a DOMAIN file is data
local old = chunk()

-- Everything of a network as "kind key" -> its fields ("k=v" in a fixed order), normalized
-- as the format reads.
local function flatten(net)
  local t = {}
  for _, s in ipairs(net.servers or {}) do
    local at = s.name or "(this machine)"
    local role = s.role or (s.name and "server" or "workstation")
    local own = role == "controller" and s.domain or s.name or computer
    t["server " .. at] = { "role=" .. role, "domain=" .. (s.domain or "") }
    for _, u in ipairs(s.users or {}) do
      local parts = {}
      for _, k in ipairs({ "fullname", "comment", "profilepath", "scriptpath", "homedrive", "homepath" }) do
        parts[#parts + 1] = k .. "=" .. lua_string(u[k] or "")
      end
      parts[#parts + 1] = "privilege=" .. (u.privilege or "user")
      parts[#parts + 1] = "disabled=" .. tostring(u.disabled or false)
      t["user " .. at .. "\\" .. u.name] = parts
    end
    for _, scope in ipairs({ "global", "local" }) do
      for _, g in ipairs(s[scope .. "groups"] or {}) do
        local gkey = at .. " " .. scope .. " " .. g.name
        t["group " .. gkey] = { "comment=" .. lua_string(g.comment or "") }
        for _, m in ipairs(g.members or {}) do t["member " .. gkey .. ": " .. member_name(own, m)] = {} end
      end
    end
    for _, sh in ipairs(s.shares or {}) do
      t["share " .. at .. "\\" .. sh.name] = { "path=" .. lua_string(sh.path or ""), "remark=" .. lua_string(sh.remark or ""),
        "type=" .. tostring(sh.type or "folder"), "special=" .. tostring(sh.special or false) }
    end
  end
  local lowered = {}
  for k, v in pairs(t) do lowered[k:lower()] = { key = k, parts = v } end
  return lowered
end

-- The fields that differ, "k: old -> new"; the fields that are not empty of a new thing.
local function changed(a, b)
  local out = {}
  for i, pa in ipairs(a) do
    local pb = b[i]
    if pa ~= pb then
      local k, va = pa:match("^([^=]*)=(.*)$")
      out[#out + 1] = k .. " " .. va .. " -> " .. (pb or ""):gsub("^[^=]*=", "")
    end
  end
  return table.concat(out, ", ")
end
local function shown(parts)
  local out = {}
  for _, p in ipairs(parts) do
    if not p:match('=""$') and not p:match("=false$") and p ~= "privilege=user" then out[#out + 1] = p end
  end
  return table.concat(out, " ")
end

local before, after = flatten(old), flatten({ servers = servers })
local diffs = {}
for k, a in pairs(before) do
  local b = after[k]
  if not b then
    diffs[#diffs + 1] = "- " .. a.key
  else
    local what = changed(a.parts, b.parts)
    if what ~= "" then diffs[#diffs + 1] = "~ " .. b.key .. ": " .. what end
  end
end
for k, b in pairs(after) do
  if not before[k] then
    local what = shown(b.parts)
    diffs[#diffs + 1] = "+ " .. b.key .. (what ~= "" and (" " .. what) or "")
  end
end
table.sort(diffs, function(x, y) return x:sub(3):lower() < y:sub(3):lower() end)
karvo.echo(#diffs == 0 and ("no differences from " .. old_path)
  or (("%d differences from %s:"):format(#diffs, old_path)))
for _, d in ipairs(diffs) do karvo.echo(d) end
