-- Snapshots of the state a call could change, for tests that prove a call changed nothing:
-- the simulated network service (every call that reached it, its connections and
-- messages), registry values, INI files, files and directory trees, the persistent
-- environment. Each snapshot is a plain table, so two of them compare with assertEquals.
local M = {}

-- The calls of the simulated network service (netapi32 and mpr substitutes) that a script
-- function can make to change something. A call counted here reached the service,
-- whatever it then did. Reads may reach it in what-if mode too: a rehearsed call reads
-- what tells whether the real one would fail.
M.changing_calls = {
  "NetUserAdd", "NetUserDel", "NetUserSetInfo", "NetUserChangePassword", "NetGroupAdd", "NetGroupDel",
  "NetGroupSetInfo", "NetGroupAddUser", "NetGroupDelUser", "NetLocalGroupAdd", "NetLocalGroupDel",
  "NetLocalGroupSetInfo", "NetLocalGroupAddMembers", "NetLocalGroupDelMembers", "NetShareAdd", "NetShareDel",
  "NetShareSetInfo", "NetMessageBufferSend", "WNetAddConnection2A", "WNetCancelConnection2A",
  "WNetAddConnection2W", "WNetCancelConnection2W",
}
-- The reads among the service's calls.
M.reading_calls = {
  "NetApiBufferFree", "NetServerGetInfo", "NetUserGetInfo", "NetUserEnum", "NetUserGetGroups",
  "NetUserGetLocalGroups", "NetGroupGetInfo", "NetGroupEnum", "NetLocalGroupGetInfo", "NetLocalGroupEnum",
  "NetShareEnum", "NetShareGetInfo", "NetGetDCName", "WNetGetConnectionW",
}
M.service_calls = {}
for _, list in ipairs({ M.changing_calls, M.reading_calls }) do
  for _, name in ipairs(list) do M.service_calls[#M.service_calls + 1] = name end
end

local sim
local function service()
  sim = sim or dofile(T.source .. "\\tests\\net\\netsim_api.lua")
  return sim
end
M.sim = service

-- {calls = {name = count}, world = ..., connections = ..., messages = ...}: the service's own
-- record of the changing calls that reached it, and its whole state. With no such call
-- counted, no account, group or share can have changed.
function M.network()
  local s = service()
  local calls = {}
  for _, name in ipairs(M.changing_calls) do calls[name] = s.calls(name) end
  return { calls = calls, world = s.dump(), connections = s.connections(), messages = s.messages() }
end

-- One stored account of the service, or false (server nil: the workstation).
function M.account(server, name)
  return service().user(server, name) or false
end

-- The members of a group of the service, or false when the group does not exist.
function M.members(server, scope, group)
  return service().members(server, scope, group) or false
end

-- Registry values read back with readregkey; `names` lists the value names of `subkey`.
function M.registry(root, subkey, names)
  local t = {}
  for _, name in ipairs(names) do t[name] = karvo.readregkey(root, subkey, name) or false end
  return t
end

-- Whether a registry key exists (as reg.exe sees it).
function M.key_exists(path)
  return os.execute(('reg query "%s" >NUL 2>&1'):format(path)) == 0
end

-- The bytes of a file, or false when there is none.
function M.file(path)
  return T.read_file(path) or false
end

-- Every file and directory below `root` with its attributes and, for files, contents:
-- {["rel\\path"] = "d:<attributes>" | "f:<attributes>:<bytes>"}; false when root is missing.
function M.tree(root)
  if not karvo.exist(root) then return false end
  local t = {}
  local function walk(listing, dir, rel)
    for key, value in pairs(listing) do
      local name = type(key) == "number" and value or key
      local path, r = dir .. "\\" .. name, rel .. name
      if type(key) == "number" then
        t[r] = "f:" .. tostring(karvo.attrib(path)) .. ":" .. tostring(T.read_file(path))
      else
        t[r] = "d:" .. tostring(karvo.attrib(path))
        walk(value, path, r .. "\\")
      end
    end
  end
  walk(karvo.getdir(root, "*.*", 1), root, "")
  t["."] = "d:" .. tostring(karvo.attrib(root))
  return t
end

-- The per-user persistent environment values of the given names.
function M.user_env(names)
  local t = {}
  for _, name in ipairs(names) do t[name] = karvo.getusrenv(name) or false end
  return t
end

return M
