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

-- What reading a DOMAIN file may cost: it is data from outside, so its size, the work of its
-- chunk and the memory it builds are bounded, and no library is in its reach.
M.max_bytes = 1024 * 1024
M.max_instructions = 10000000
M.max_memory = 64 * 1024 * 1024

local function check_keys(t, allowed, where)
  if type(t) ~= "table" then fail(where, "a table expected, got " .. type(t)) end
  for k in pairs(t) do
    if not allowed[k] then fail(where, "unknown field " .. tostring(k)) end
  end
end

-- Valid UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
local function utf8_valid(s)
  local i, n = 1, #s
  while i <= n do
    local c = s:byte(i)
    local len, min
    if c < 0x80 then len, min = 1, 0
    elseif c >= 0xC2 and c <= 0xDF then len, min = 2, 0x80
    elseif c >= 0xE0 and c <= 0xEF then len, min = 3, 0x800
    elseif c >= 0xF0 and c <= 0xF4 then len, min = 4, 0x10000
    else return false end
    if i + len - 1 > n then return false end
    local cp = len == 1 and c or (c % (2 ^ (7 - len)))
    for k = i + 1, i + len - 1 do
      local b = s:byte(k)
      if b < 0x80 or b > 0xBF then return false end
      cp = cp * 64 + (b - 0x80)
    end
    if cp < min or cp > 0x10FFFF or (cp >= 0xD800 and cp <= 0xDFFF) then return false end
    i = i + len
  end
  return true
end

local function text(v, where, field, required)
  if v == nil then
    if required then fail(where, field .. " missing") end
    return ""
  end
  if type(v) ~= "string" then fail(where, field .. " must be a string") end
  if v:find("[\t\n\r%z]") then fail(where, field .. " holds a tab, a line end or a zero byte") end
  if v:find("[%c\127]") then fail(where, field .. " holds a control character") end
  if not utf8_valid(v) then fail(where, field .. " is not valid UTF-8") end
  return v
end

-- A name of an account, a group, a server, a domain or a share: a text without the
-- characters Windows refuses in account names, not empty, not only dots and spaces.
local refused = '["/\\%[%]:;|=,+*?<>]'
local function name(v, where, field, required)
  local s = text(v, where, field, required)
  if v == nil then return s end
  if s == "" or s:match("^[%. ]+$") then fail(where, field .. " must be a name") end
  if #s > 256 then fail(where, field .. " is longer than 256 bytes") end
  local bad = s:match(refused)
  if bad then fail(where, ('%s holds "%s", which names refuse'):format(field, bad)) end
  return s
end

-- A local group's member: a name, or DOMAIN\name.
local function member(v, where, field)
  local s = text(v, where, field, true)
  local dom, rest = s:match("^([^\\]*)\\(.*)$")
  if dom then
    name(dom, where, field .. "'s domain", true)
    name(rest, where, field, true)
  else
    name(s, where, field, true)
  end
  return s
end

local function integer(v, where, field, low, high)
  if v == nil then return end
  if type(v) ~= "number" then fail(where, field .. " must be a number") end
  if v ~= math.floor(v) or v < low or v > high then
    fail(where, ("%s must be a whole number from %.0f to %.0f"):format(field, low, high))
  end
end

local function boolean(v, where, field)
  if v ~= nil and type(v) ~= "boolean" then fail(where, field .. " must be true or false") end
end

local function list(v, where, field)
  if v == nil then return {} end
  if type(v) ~= "table" then fail(where, field .. " must be an array") end
  return v
end

-- Runs the chunk as data: in an empty environment, without the string methods (one call of
-- string.rep could build a gigabyte), with a bound on its instructions and its memory.
local function run_bounded(chunk)
  setfenv(chunk, {})
  local limiter = require("netsim")
  local string_meta = getmetatable("")
  local methods = string_meta.__index
  -- Compiled code runs no count hook: under LuaJIT the chunk is interpreted.
  local compiling = jit and jit.status and jit.status()
  if compiling then jit.off() jit.flush() end
  collectgarbage("collect")
  string_meta.__index = {}
  limiter.limits(M.max_memory, M.max_instructions)
  local ok, result = pcall(chunk)
  limiter.limits()
  string_meta.__index = methods
  if compiling then jit.on() end
  if not ok then
    if result == "not enough memory" then result = ("needs more than %d MiB to load"):format(M.max_memory / 2 ^ 20) end
    error("domain: " .. tostring(result), 0)
  end
  return result
end

-- Reads a DOMAIN file (a text of Lua that returns a table, at most max_bytes) as data and
-- checks every field.
function M.read(path)
  local f, err = io.open(path, "rb")
  if not f then error("domain: " .. tostring(err), 0) end
  local source = f:read(M.max_bytes + 1) or ""
  f:close()
  if #source > M.max_bytes then fail("domain", ("the file is larger than %d bytes"):format(M.max_bytes)) end
  if source:byte(1) == 27 then fail("domain", "a precompiled chunk is refused: the file must be text") end
  local chunk, problem = loadstring(source, "=" .. path)
  if not chunk then error("domain: " .. problem, 0) end
  local t = run_bounded(chunk)
  check_keys(t, { servers = true, comment = true }, "domain")
  text(t.comment, "domain", "comment")
  local servers = list(t.servers, "domain", "servers")
  if #servers == 0 then fail("domain", "no servers") end
  local names = {}
  for i, s in ipairs(servers) do
    local where = ("server %d"):format(i)
    check_keys(s, server_keys, where)
    local server_name = s.name == nil and "" or name(s.name, where, "name")
    if names[server_name:lower()] then
      fail(where, server_name == "" and "this workstation twice" or ("server " .. server_name .. " twice"))
    end
    names[server_name:lower()] = true
    where = server_name == "" and "this workstation" or server_name
    local role = s.role or (server_name == "" and "workstation" or "server")
    if not roles[role] then fail(where, "role must be workstation, server or controller") end
    if role == "controller" and not s.domain then fail(where, "a controller needs its domain") end
    if role == "controller" and server_name == "" then fail(where, "the controller needs a name") end
    if s.globalgroups and role ~= "controller" then fail(where, "only a controller has global groups") end
    name(s.domain, where, "domain")
    text(s.comment, where, "comment")
    integer(s.minpassword, where, "minpassword", 0, 127)
    for j, u in ipairs(list(s.users, where, "users")) do
      local uw = ("%s user %d"):format(where, j)
      check_keys(u, user_keys, uw)
      name(u.name, uw, "name", true)
      for _, f in ipairs({ "fullname", "comment", "profilepath", "scriptpath", "homedrive", "homepath" }) do
        text(u[f], uw, f)
      end
      if u.privilege ~= nil and not privileges[u.privilege] then fail(uw, "privilege must be guest, user or admin") end
      boolean(u.disabled, uw, "disabled")
      integer(u.flags, uw, "flags", 0, 4294967295)
      integer(u.rid, uw, "rid", 1, 4294967295)
      -- seconds since 1970 (os.time) and a count
      integer(u.lastlogon, uw, "lastlogon", 0, 4294967295)
      integer(u.logons, uw, "logons", 0, 4294967295)
    end
    for _, kind in ipairs({ "localgroups", "globalgroups" }) do
      for j, g in ipairs(list(s[kind], where, kind)) do
        local gw = ("%s %s %d"):format(where, kind, j)
        check_keys(g, group_keys, gw)
        name(g.name, gw, "name", true)
        text(g.comment, gw, "comment")
        for k, m in ipairs(list(g.members, gw, "members")) do
          if kind == "localgroups" then member(m, gw, "member " .. k) else name(m, gw, "member " .. k, true) end
        end
      end
    end
    for j, sh in ipairs(list(s.shares, where, "shares")) do
      local sw = ("%s share %d"):format(where, j)
      check_keys(sh, share_keys, sw)
      name(sh.name, sw, "name", true)
      text(sh.path, sw, "path")
      text(sh.remark, sw, "remark")
      if type(sh.type) == "number" then
        integer(sh.type, sw, "type", 0, 255)
      elseif sh.type ~= nil and not share_types[sh.type] then
        fail(sw, "type must be folder, printer, device, ipc or a number")
      end
      boolean(sh.special, sw, "special")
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
