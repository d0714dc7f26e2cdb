-- The DOMAIN format of the rehearsal kit: a Lua file that returns the network to start from.
-- See rehearsal/README.md. read() loads and checks a file, load_text() turns the table into
-- the lines the simulated network loads.
local M = {}

local server_keys = { name = true, role = true, domain = true, minpassword = true, users = true, localgroups = true,
                      globalgroups = true, shares = true, comment = true }
local user_keys = { name = true, fullname = true, comment = true, profilepath = true, scriptpath = true,
                    homedrive = true, homepath = true, privilege = true, disabled = true, flags = true, rid = true,
                    lastlogon = true, logons = true }
local group_keys = { name = true, comment = true, members = true }
local share_keys = { name = true, path = true, remark = true, type = true, special = true }
local roles = { workstation = true, server = true, controller = true }
local privileges = { guest = 0, user = 1, admin = 2 }
local share_types = { folder = 0, printer = 1, device = 2, ipc = 3 }

local function fail(where, message) error(("%s: %s"):format(where, message), 0) end

local function check_keys(t, allowed, where)
  if type(t) ~= "table" then fail(where, "a table expected, got " .. type(t)) end
  for k in pairs(t) do
    if not allowed[k] then fail(where, "unknown field " .. tostring(k)) end
  end
end

local function text(v, where, field, required)
  if v == nil then
    if required then fail(where, field .. " missing") end
    return ""
  end
  if type(v) ~= "string" then fail(where, field .. " must be a string") end
  if v:find("[\t\n\r%z]") then fail(where, field .. " holds a tab, a line end or a zero byte") end
  return v
end

local function list(v, where, field)
  if v == nil then return {} end
  if type(v) ~= "table" then fail(where, field .. " must be an array") end
  return v
end

-- Loads a DOMAIN file in an empty environment (it is data, not a program) and checks it.
function M.read(path)
  local chunk, err = loadfile(path)
  if not chunk then error("domain: " .. err, 0) end
  setfenv(chunk, {})
  local ok, t = pcall(chunk)
  if not ok then error("domain: " .. tostring(t), 0) end
  check_keys(t, { servers = true, comment = true }, "domain")
  local servers = list(t.servers, "domain", "servers")
  if #servers == 0 then fail("domain", "no servers") end
  local names = {}
  for i, s in ipairs(servers) do
    local where = ("server %d"):format(i)
    check_keys(s, server_keys, where)
    local name = text(s.name, where, "name")
    if names[name:lower()] then fail(where, name == "" and "this workstation twice" or ("server " .. name .. " twice")) end
    names[name:lower()] = true
    where = name == "" and "this workstation" or name
    local role = s.role or (name == "" and "workstation" or "server")
    if not roles[role] then fail(where, "role must be workstation, server or controller") end
    if role == "controller" and not s.domain then fail(where, "a controller needs its domain") end
    if role == "controller" and name == "" then fail(where, "the controller needs a name") end
    if s.globalgroups and role ~= "controller" then fail(where, "only a controller has global groups") end
    if s.minpassword ~= nil and type(s.minpassword) ~= "number" then fail(where, "minpassword must be a number") end
    for j, u in ipairs(list(s.users, where, "users")) do
      local uw = ("%s user %d"):format(where, j)
      check_keys(u, user_keys, uw)
      text(u.name, uw, "name", true)
      for _, f in ipairs({ "fullname", "comment", "profilepath", "scriptpath", "homedrive", "homepath" }) do
        text(u[f], uw, f)
      end
      if u.privilege ~= nil and not privileges[u.privilege] then fail(uw, "privilege must be guest, user or admin") end
      for _, f in ipairs({ "lastlogon", "logons" }) do
        if u[f] ~= nil and (type(u[f]) ~= "number" or u[f] < 0 or u[f] ~= math.floor(u[f])) then
          fail(uw, f .. " must be a whole number, not negative")
        end
      end
    end
    for _, kind in ipairs({ "localgroups", "globalgroups" }) do
      for j, g in ipairs(list(s[kind], where, kind)) do
        local gw = ("%s %s %d"):format(where, kind, j)
        check_keys(g, group_keys, gw)
        text(g.name, gw, "name", true)
        text(g.comment, gw, "comment")
        for k, m in ipairs(list(g.members, gw, "members")) do text(m, gw, "member " .. k, true) end
      end
    end
    for j, sh in ipairs(list(s.shares, where, "shares")) do
      local sw = ("%s share %d"):format(where, j)
      check_keys(sh, share_keys, sw)
      text(sh.name, sw, "name", true)
      text(sh.path, sw, "path")
      text(sh.remark, sw, "remark")
      if sh.type ~= nil and not share_types[sh.type] and type(sh.type) ~= "number" then
        fail(sw, "type must be folder, printer, device, ipc or a number")
      end
    end
  end
  return t
end

-- The lines of the simulated network's "load" request.
function M.load_text(t)
  local out = {}
  local function line(...) out[#out + 1] = table.concat({ ... }, "\t") end
  for _, s in ipairs(t.servers) do
    local name = s.name or ""
    line("server", name, s.domain or "", s.role or (name == "" and "workstation" or "server"), tostring(s.minpassword or 0))
    for _, u in ipairs(s.users or {}) do
      local flags = u.flags or (0x201 + (u.disabled and 2 or 0))  -- UF_SCRIPT | UF_NORMAL_ACCOUNT
      local logons = (u.lastlogon or u.logons) and { ("%.0f"):format(u.lastlogon or 0), ("%.0f"):format(u.logons or 0) }
        or {}
      line("user", u.name, u.fullname or "", u.comment or "", u.profilepath or "", u.scriptpath or "",
        u.homedrive or "", u.homepath or "", tostring(privileges[u.privilege or "user"]), tostring(flags),
        u.rid and tostring(u.rid) or "", unpack(logons))
    end
    for _, kind in ipairs({ "localgroups", "globalgroups" }) do
      for _, g in ipairs(s[kind] or {}) do
        line(kind == "localgroups" and "localgroup" or "globalgroup", g.name, g.comment or "")
        for _, m in ipairs(g.members or {}) do line("member", m) end
      end
    end
    for _, sh in ipairs(s.shares or {}) do
      local t_ = type(sh.type) == "number" and sh.type or share_types[sh.type or "folder"]
      if sh.special then t_ = t_ + 0x80000000 end
      line("share", sh.name, ("%.0f"):format(t_), sh.path or "", sh.remark or "")
    end
  end
  return table.concat(out, "\n") .. "\n"
end

return M
