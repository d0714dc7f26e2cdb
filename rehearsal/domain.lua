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
-- All it allocates, freed or not: a long string built again and again is work without
-- growth, and this bound ends it.
M.max_allocation = 256 * 1024 * 1024
M.max_seconds = 10
-- What the file describes, counted as it is checked: every server, account, group, member
-- and share is one entry, and the texts the service would load are counted in bytes. A
-- table may stand in one place only, so one large table cannot be counted once and loaded
-- twenty times. The service reads its whole state at each call: at the maximum a full
-- listing of the accounts takes seconds, past it minutes.
M.max_entries = 50000
M.max_text = 8 * 1024 * 1024

-- One UTF-8 sequence at i: its code point and length, or nil where the bytes are no valid
-- UTF-8 (an overlong form, a surrogate, past U+10FFFF, cut short).
local function decode(s, i)
  local c = s:byte(i)
  local len, min
  if c < 0x80 then return c, 1
  elseif c >= 0xC2 and c <= 0xDF then len, min = 2, 0x80
  elseif c >= 0xE0 and c <= 0xEF then len, min = 3, 0x800
  elseif c >= 0xF0 and c <= 0xF4 then len, min = 4, 0x10000
  else return nil end
  local cp = c % (2 ^ (7 - len))
  for k = i + 1, i + len - 1 do
    local b = s:byte(k)
    if not b or b < 0x80 or b > 0xBF then return nil end
    cp = cp * 64 + (b - 0x80)
  end
  if cp < min or cp > 0x10FFFF or (cp >= 0xD800 and cp <= 0xDFFF) then return nil end
  return cp, len
end

local function utf8_valid(s)
  if not s:find("[\128-\255]") then return true end
  local i, n = 1, #s
  while i <= n do
    local _, len = decode(s, i)
    if not len then return false end
    i = i + len
  end
  return true
end

-- Control and format characters: shown escaped, since they can hide text, end a line or
-- make a line read backwards (U+202E) where the text is printed.
local function hidden(cp)
  return cp < 0x20 or (cp >= 0x7F and cp <= 0x9F) or (cp >= 0x200B and cp <= 0x200F) or cp == 0x2028 or
    cp == 0x2029 or (cp >= 0x202A and cp <= 0x202E) or (cp >= 0x2066 and cp <= 0x2069) or cp == 0xFEFF
end

-- The text as it may be printed: control and format characters as <U+202E>, a byte that is
-- no UTF-8 as <0xFF>; the rest unchanged. Used for every text of the rehearsal's report.
function M.printable(s)
  s = tostring(s)
  if not s:find("[%z\1-\31\127-\255]") then return s end
  local out, i, n = {}, 1, #s
  while i <= n do
    local j = s:find("[%z\1-\31\127-\255]", i)
    if not j then
      out[#out + 1] = s:sub(i)
      break
    end
    if j > i then out[#out + 1] = s:sub(i, j - 1) end
    local cp, len = decode(s, j)
    if not cp then
      out[#out + 1] = ("<0x%02X>"):format(s:byte(j))
      len = 1
    elseif hidden(cp) then
      out[#out + 1] = ("<U+%04X>"):format(cp)
    else
      out[#out + 1] = s:sub(j, j + len - 1)
    end
    i = j + len
  end
  return table.concat(out)
end

-- A name or field as an error message quotes it: printable, and at most 80 bytes of it
-- (cut where a character begins) followed by its length.
local function cite(s)
  s = tostring(s)
  if #s <= 80 then return M.printable(s) end
  local cut = 80
  while cut > 0 and (s:byte(cut + 1) or 0) >= 0x80 and s:byte(cut + 1) < 0xC0 do cut = cut - 1 end
  return ("%s... (%d bytes)"):format(M.printable(s:sub(1, cut)), #s)
end

-- The state of one read: the tables seen (each with its place), the entries and the bytes
-- of text counted so far.
local reading

local function claim(t, where)
  local first = reading.tables[t]
  if first then fail(where, ("the table of %s again; each place needs a table of its own"):format(first)) end
  reading.tables[t] = where
end

local function count_entry()
  reading.entries = reading.entries + 1
  if reading.entries > M.max_entries then
    fail("domain", ("more than %d entries (servers, accounts, groups, members and shares)"):format(M.max_entries))
  end
end

local function check_keys(t, allowed, where)
  if type(t) ~= "table" then fail(where, "a table expected, got " .. type(t)) end
  claim(t, where)
  for k in pairs(t) do
    if not allowed[k] then fail(where, "unknown field " .. cite(k)) end
  end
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
  reading.text = reading.text + #v
  if reading.text > M.max_text then
    fail("domain", ("more than %d bytes of text in all"):format(M.max_text))
  end
  return v
end

-- A name of an account, a group, a server, a domain or a share: a text without the
-- characters Windows refuses in account names, not empty, not only dots and spaces.
local refused = '["/\\%[%]:;|=,+*?<>]'
local function name_form(s, where, field)
  if s == "" or s:match("^[%. ]+$") then fail(where, field .. " must be a name") end
  if #s > 256 then fail(where, field .. " is longer than 256 bytes") end
  local bad = s:match(refused)
  if bad then fail(where, ('%s holds "%s", which names refuse'):format(field, bad)) end
  return s
end

local function name(v, where, field, required)
  local s = text(v, where, field, required)
  if v == nil then return s end
  return name_form(s, where, field)
end

-- A local group's member: a name, or DOMAIN\name.
local function member(v, where, field)
  local s = text(v, where, field, true)
  local dom, rest = s:match("^([^\\]*)\\(.*)$")
  if dom then
    name_form(dom, where, field .. "'s domain")
    name_form(rest, where, field)
  else
    name_form(s, where, field)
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
  claim(v, where .. " " .. field)
  return v
end

-- Runs the chunk as data: in an empty environment, without the string methods (one call of
-- string.rep could build a gigabyte), with bounds on its instructions, its memory, all it
-- allocates and its time.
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
  limiter.limits(M.max_memory, M.max_instructions, M.max_allocation, M.max_seconds * 1000)
  local ok, result = pcall(chunk)
  local refused_by = limiter.limits()
  string_meta.__index = methods
  if compiling then jit.on() end
  if not ok then
    if result == "not enough memory" then
      result = refused_by == "allocation"
        and ("allocates more than %d MiB in all to load"):format(M.max_allocation / 2 ^ 20)
        or ("needs more than %d MiB to load"):format(M.max_memory / 2 ^ 20)
    end
    error("domain: " .. tostring(result), 0)
  end
  return result
end

-- Names compared as the service compares them: without case, by the system's casing table
-- (the service's own, through netsim, under Wine); ASCII alone needs no call.
local function folder()
  local ok, netsim = pcall(require, "netsim")
  local system = ok and type(netsim) == "table" and netsim.fold or string.upper
  return function(s)
    if s:find("[\128-\255]") then return system(s) end
    return s:upper()
  end
end

-- The accounts every machine has and the groups the system names itself (upper case): a
-- member may name them though the file lists them not, as may it the principals of
-- NT AUTHORITY and the world. RIDs as the service gives them.
local builtin_accounts = { ADMINISTRATOR = 500, GUEST = 501, KRBTGT = 502 }
local well_known_local = {
  ADMINISTRATORS = 544, USERS = 545, GUESTS = 546, ["POWER USERS"] = 547, ["ACCOUNT OPERATORS"] = 548,
  ["SERVER OPERATORS"] = 549, ["PRINT OPERATORS"] = 550, ["BACKUP OPERATORS"] = 551, REPLICATOR = 552,
  ["REMOTE DESKTOP USERS"] = 555, ["NETWORK CONFIGURATION OPERATORS"] = 556,
}
local well_known_global = {
  ["DOMAIN ADMINS"] = 512, ["DOMAIN USERS"] = 513, ["DOMAIN GUESTS"] = 514, ["DOMAIN COMPUTERS"] = 515,
  ["DOMAIN CONTROLLERS"] = 516, ["SCHEMA ADMINS"] = 518, ["ENTERPRISE ADMINS"] = 519,
  ["GROUP POLICY CREATOR OWNERS"] = 520,
}
local principals = {
  ["NT AUTHORITY"] = { SYSTEM = true, ["LOCAL SERVICE"] = true, ["NETWORK SERVICE"] = true,
                       ["AUTHENTICATED USERS"] = true, INTERACTIVE = true, NETWORK = true, SERVICE = true,
                       BATCH = true, ["ANONYMOUS LOGON"] = true, DIALUP = true, ["REMOTE INTERACTIVE LOGON"] = true,
                       ["TERMINAL SERVER USER"] = true, ["ENTERPRISE DOMAIN CONTROLLERS"] = true,
                       ["THIS ORGANIZATION"] = true },
  [""] = { EVERYONE = true, ["CREATOR OWNER"] = true, ["CREATOR GROUP"] = true },
}
local max_rid = 4294967295

-- One server's names: each account, group and share name once, compared without case
-- (an account and a group of the same name clash, as the service refuses to make them;
-- a local and a global group do not), and each RID once.
local function check_names(sv, fold)
  local function unique(map, n, place)
    local key = fold(n)
    local first = map[key]
    if first then
      fail(place, ("name %s is taken by %s (%s): names are compared without case"):format(cite(n), first.place,
        cite(first.name)))
    end
    return key
  end
  local rids, next_rid = {}, sv.name == "" and 1001 or 1000
  local function give(rid, place, n)
    if rid > max_rid then fail(place, ("no RID left after %.0f for %s: give it a rid"):format(max_rid, cite(n))) end
    local first = rids[rid]
    if first then
      fail(place, ("rid %.0f is already %s's (%s)"):format(rid, first.place, cite(first.name)))
    end
    rids[rid] = { place = place:sub(#sv.where + 2), name = n }
  end
  for j, u in ipairs(sv.users) do
    local place = ("%s user %d"):format(sv.where, j)
    local key = unique(sv.accounts, u.name, place)
    sv.accounts[key] = { place = "user " .. j, name = u.name }
    local rid = u.rid or builtin_accounts[key]
    if not rid then rid, next_rid = next_rid, next_rid + 1 end
    give(rid, place, u.name)
    if rid >= next_rid then next_rid = rid + 1 end
  end
  for _, kind in ipairs({ "localgroups", "globalgroups" }) do
    local map = kind == "localgroups" and sv.locals or sv.globals
    local known = kind == "localgroups" and well_known_local or well_known_global
    for j, g in ipairs(sv[kind]) do
      local place = ("%s %s %d"):format(sv.where, kind, j)
      unique(sv.accounts, g.name, place)
      map[unique(map, g.name, place)] = { place = kind .. " " .. j, name = g.name }
      local rid = known[fold(g.name)]
      -- a built-in local group's SID is the built-in domain's, apart from the machine's RIDs
      if kind == "globalgroups" or not rid then
        if not rid then rid, next_rid = next_rid, next_rid + 1 end
        give(rid, place, g.name)
      end
    end
  end
  local shares = {}
  for j, sh in ipairs(sv.shares) do
    local place = ("%s share %d"):format(sv.where, j)
    shares[unique(shares, sh.name, place)] = { place = "share " .. j, name = sh.name }
  end
end

-- Every member names an account or group the file has, or a well-known one, and stands
-- once in its group: a bare name is the server's own (on a controller its domain's),
-- DOMAIN\name one of a domain or server of the file.
local function check_members(servers, fold)
  local by_domain, by_name, domains = {}, {}, {}
  for _, sv in ipairs(servers) do
    if sv.name ~= "" then by_name[fold(sv.name)] = sv end
    if sv.domain ~= "" then domains[fold(sv.domain)] = true end
    if sv.role == "controller" then by_domain[fold(sv.domain)] = sv end
  end
  -- The server whose accounts DOMAIN means, "outside" for a domain the file names without
  -- its controller (its accounts are not described), or nil.
  local function owner(dom)
    return by_domain[dom] or by_name[dom] or (domains[dom] and "outside") or nil
  end
  local function own_domain(sv)
    if sv.role == "controller" then return fold(sv.domain) end
    return fold(sv.name)
  end
  for _, sv in ipairs(servers) do
    for _, kind in ipairs({ "localgroups", "globalgroups" }) do
      for j, g in ipairs(sv[kind]) do
        local place = ("%s %s %d"):format(sv.where, kind, j)
        local seen = {}
        for k, m in ipairs(g.members or {}) do
          local dom, n = m:match("^([^\\]*)\\(.*)$")
          local key_dom, key_name = dom and fold(dom) or own_domain(sv), fold(n or m)
          local ok
          local principal = kind == "localgroups" and principals[dom and key_dom or ""]
          if principal and principal[key_name] then
            ok = true
          elseif dom and key_dom == "BUILTIN" then
            ok = well_known_local[key_name] ~= nil
          else
            local at = sv
            if dom then at = owner(key_dom) end
            if at == "outside" then
              ok = true
            elseif at then
              key_dom = own_domain(at)
              ok = at.accounts[key_name] or builtin_accounts[key_name]
              -- a local group holds global groups too: of its domain's controller
              if not ok and kind == "localgroups" and at.role == "controller" then
                ok = at.globals[key_name] or well_known_global[key_name]
              end
            elseif dom then
              fail(place, ("member %d (%s) names a domain or server the file does not have"):format(k, cite(m)))
            end
          end
          if not ok then
            fail(place, ("member %d (%s) names no %s the file has"):format(k, cite(m),
              kind == "localgroups" and "account or global group" or "account"))
          end
          local key = key_dom .. "\\" .. key_name
          if seen[key] then fail(place, ("member %d (%s) is member %d again"):format(k, cite(m), seen[key])) end
          seen[key] = k
        end
      end
    end
  end
end

-- The account the scripts run as: DOMAIN\name of a controller's domain or a server of the
-- file, or a bare name looked up as Windows does from this workstation (its own accounts,
-- then its domain's); an account the file lists, not a group.
local function check_logon(servers, fold, logon)
  local dom, n = logon:match("^([^\\]*)\\(.*)$")
  local function holds(sv) return sv and sv.accounts[fold(n or logon)] end
  local found
  for _, sv in ipairs(servers) do
    if dom then
      local key = fold(dom)
      if (sv.role == "controller" and fold(sv.domain) == key) or (sv.name ~= "" and fold(sv.name) == key) then
        found = found or holds(sv)
      end
    elseif sv.name == "" then
      found = holds(sv)
      if not found and sv.domain ~= "" then
        for _, dc in ipairs(servers) do
          if dc.role == "controller" and fold(dc.domain) == fold(sv.domain) then found = holds(dc) end
        end
      end
    end
  end
  if not found then fail("domain", ("logon %s names no account the file has"):format(cite(logon))) end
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
  reading = { tables = {}, entries = 0, text = 0 }
  local ok, result = pcall(function()
    local fold = folder()
    check_keys(t, { servers = true, comment = true, logon = true }, "domain")
    text(t.comment, "domain", "comment")
    if t.logon ~= nil then member(t.logon, "domain", "logon") end
    local servers = list(t.servers, "domain", "servers")
    if #servers == 0 then fail("domain", "no servers") end
    local names, checked = {}, {}
    for i, s in ipairs(servers) do
      count_entry()
      local where = ("server %d"):format(i)
      check_keys(s, server_keys, where)
      local server_name = s.name == nil and "" or name(s.name, where, "name")
      if names[fold(server_name)] then
        fail(where, server_name == "" and "this workstation twice" or ("server " .. cite(server_name) .. " twice"))
      end
      names[fold(server_name)] = true
      where = server_name == "" and "this workstation" or cite(server_name)
      local role = s.role or (server_name == "" and "workstation" or "server")
      if not roles[role] then fail(where, "role must be workstation, server or controller") end
      if role == "controller" and not s.domain then fail(where, "a controller needs its domain") end
      if role == "controller" and server_name == "" then fail(where, "the controller needs a name") end
      if s.globalgroups and role ~= "controller" then fail(where, "only a controller has global groups") end
      name(s.domain, where, "domain")
      text(s.comment, where, "comment")
      integer(s.minpassword, where, "minpassword", 0, 127)
      local sv = { where = where, name = server_name, domain = s.domain or "", role = role,
                   users = list(s.users, where, "users"), localgroups = list(s.localgroups, where, "localgroups"),
                   globalgroups = list(s.globalgroups, where, "globalgroups"), shares = list(s.shares, where, "shares"),
                   accounts = {}, locals = {}, globals = {} }
      for j, u in ipairs(sv.users) do
        count_entry()
        local uw = ("%s user %d"):format(where, j)
        check_keys(u, user_keys, uw)
        name(u.name, uw, "name", true)
        for _, field in ipairs({ "fullname", "comment", "profilepath", "scriptpath", "homedrive", "homepath" }) do
          text(u[field], uw, field)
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
        for j, g in ipairs(sv[kind]) do
          count_entry()
          local gw = ("%s %s %d"):format(where, kind, j)
          check_keys(g, group_keys, gw)
          name(g.name, gw, "name", true)
          text(g.comment, gw, "comment")
          for k, m in ipairs(list(g.members, gw, "members")) do
            count_entry()
            if kind == "localgroups" then member(m, gw, "member " .. k) else name(m, gw, "member " .. k, true) end
          end
        end
      end
      for j, sh in ipairs(sv.shares) do
        count_entry()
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
      check_names(sv, fold)
      checked[#checked + 1] = sv
    end
    check_members(checked, fold)
    if t.logon ~= nil then check_logon(checked, fold, t.logon) end
  end)
  reading = nil
  if not ok then error(result, 0) end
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
  if t.logon then line("logon", t.logon) end
  return table.concat(out, "\n") .. "\n"
end

return M
