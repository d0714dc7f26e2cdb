-- Argument generators for the ACL tool's functions. Every specification stays inside
-- the sandbox: cacls really rewrites DACLs, and a walk must not leave the sandbox.
-- kx.acl reads any path; kx.editacl edits the sandbox's only.
--
-- Adding a generator for a new function is one entry: M.name for karvo.name,
-- M["kx.name"] for karvo.ext's (see the note at the top of gen_core.lua).
local M = {}

-- Keys and values beginning with "/" (options of the tool's argument vector if they got
-- through) and names with a zero byte must be refused before anything changes.
local accounts = { "Everyone", "Users", "SYSTEM", "Administrators", "BUILTIN\\Users", "everyone",
  "no-such-account", "", ":", "a:b", "/G", "%s%n", ("x"):rep(49), ("x"):rep(50), ("x"):rep(300),
  "/T", "/E", "/C", "/P", "/R", "/D", "/", "/G Users:F", "/T Everyone", "Guests\0/T", "Everyone\0", "\0" }
local letters = { "F", "R", "C", "N", "W", "f", "Q", "", "F:x", "FF", ":", "/T", "/G", "/", "/E", "F\0/T" }

local function spec(F)
  local r = math.random(8)
  if r == 1 then return F.sandbox end
  if r == 2 then return F.sandbox .. "\\" .. ("n"):rep(math.random(240, 300)) end
  if r == 3 then
    local p = F.path()
    if not p:find("..", 1, true) then return p end
  end
  if r == 4 then return F.zeroed(F.sandbox .. "\\" .. F.pick({ "f1", "d1", "*.*" })) end
  return F.sandbox .. "\\" .. F.pick({ "", "f1", "f*", "*.*", "d1", "d2\\*", "d3\\f1", "missing", "*.none",
    "d1\\", "f?", "/T" })
end

local function account_table(F, pairs)
  local t = {}
  for _ = 1, math.random(0, 4) do
    if pairs then t[F.pick(accounts)] = F.pick(letters) else t[#t + 1] = F.pick(accounts) end
  end
  if math.random(8) == 1 then t[math.random(3)] = F.value() end  -- an odd key or value
  return t
end

-- A value for one of positions 5 to 8: nil, a proper table, or anything.
local function slot(F, pairs)
  local r = math.random(10)
  if r <= 3 then return nil end
  if r <= 9 then return account_table(F, pairs) end
  return F.value()
end

M.dumpacls = function(F)
  local r = math.random(10)
  if r == 1 then return F.refused(math.random(2)) end
  if r == 2 then return F.values(3) end  -- mostly argument errors; a string is a path
  local args = { n = 2, spec(F), F.pick({ 0, 1, -1, 2 }) }
  if args[1] and not args[1]:find(F.sandbox, 1, true) then args[1] = F.sandbox end
  return args
end

M.cacls = function(F)
  local r = math.random(12)
  if r == 1 then return F.refused(math.random(4)) end
  local args = { n = 8, spec(F), F.pick({ 0, 1 }), F.pick({ 0, 1 }), F.pick({ 0, 0, 1 }),
    slot(F, true), slot(F, true), slot(F, false), slot(F, false) }
  if r == 2 then args.n = math.random(4, 7) end  -- a missing position
  return args
end

-- ---- karvo.ext ------------------------------------------------------------------------

local rights = { "F", "R", "C", "W", "N", "f", "Q", "", 1, 0x1F01FF, 0xFFFFFFFF, 0, -1, 2^32, 1.5, true }

local function rights_table(F)
  local t = {}
  for _ = 1, math.random(0, 3) do t[F.pick(accounts)] = F.pick(rights) end
  if math.random(8) == 1 then t[math.random(2)] = "F" end
  return t
end

local function account_list(F)
  local t = {}
  for i = 1, math.random(0, 3) do t[i] = F.pick(accounts) end
  if math.random(10) == 1 then t.x = "Users" end
  if math.random(20) == 1 then for i = 1, 65 do t[i] = "Users" end end
  return t
end

M["kx.acl"] = function(F)
  if math.random(5) == 1 then return F.values(2) end
  return { n = 1, F.pick({ spec(F), F.path(), F.sandbox .. "/f1" }) }
end

M["kx.editacl"] = function(F)
  if math.random(8) == 1 then return F.refused(F.pick({ 1, 2 })) end
  local request = {}
  if math.random(2) == 1 then request.grant = rights_table(F) end
  if math.random(3) == 1 then request.set = rights_table(F) end
  if math.random(3) == 1 then request.revoke = account_list(F) end
  if math.random(3) == 1 then request.deny = account_list(F) end
  if math.random(4) == 1 then request.replace = F.pick({ true, false, 1 }) end
  if math.random(4) == 1 then request.tree = F.pick({ true, false, "yes" }) end
  if math.random(4) == 1 then request.protected = F.pick({ true, false, "yes", 0 }) end
  if math.random(5) == 1 then request.keep_inherited = F.pick({ true, false, 1 }) end
  if math.random(5) == 1 then request.owner = F.pick(accounts) end
  if math.random(10) == 1 then request.grants = {} end
  if math.random(12) == 1 then request = F.value() end
  local path = spec(F)
  if type(path) == "string" and not F.within(F.sandbox, path:gsub("[%*%?]", "x")) then path = F.sandbox end
  return { n = 2, path, request }
end

return M
