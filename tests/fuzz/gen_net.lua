-- Argument generators for the network functions. They run only against the simulated
-- network (our netapi32 and mpr beside the Lua host, when they are the ones loaded);
-- without it every list fails the argument check, since Wine's own network management
-- crashes on some calls. The fuzz driver
-- checks that the simulated DLLs are the ones loaded. karvo.ext's network functions, those
-- that change accounts, groups, shares and connections included, act on the simulated
-- service of this run's own partition (and sometimes in what-if mode).
--
-- Adding a generator for a new function is one entry in `generators` (classic) or `ext`
-- (karvo.ext, keyed "kx.name"); see the note at the top of gen_core.lua.
local simulated = T.substitute("netapi32.dll") ~= nil and T.substitute("mpr.dll") ~= nil

if simulated then
  -- A fresh partition for this run, so the fuzzed accounts do not pile up across runs.
  local sandbox = os.getenv("KARVO_SANDBOX") or ""
  local partition = sandbox:match("([^\\/]+)$")
  if partition then
    os.execute(('reg delete "HKCU\\Software\\KarvoNetSim\\%s" /f >NUL 2>&1'):format(partition))
  end
end

local function short(F, max)
  local s = F.string()
  if #s > (max or 300) and math.random(8) ~= 1 then s = s:sub(1, max or 300) end
  return s
end

-- Names with a zero byte must be refused whole: "fz1\0x" must never act on "fz1".
local function server(F)
  if math.random(12) == 1 then return F.zeroed(F.pick({ "DC1", "SRV1", "" })) end
  return F.pick({ false, "", "DC1", "SRV1", "dc1", "OFFLINE", "\\\\DC1", "GHOST" }) or
    (math.random(4) == 1 and short(F, 40) or nil)
end

local function account(F)
  local r = math.random(8)
  if r == 1 then return short(F, 30) end
  if r == 2 then return F.zeroed("fz" .. math.random(20)) end
  return F.pick({ "Administrator", "Guest", "fz" .. math.random(20), "KARVO\\Administrator", "KARVO\\fz1", "" })
end

local function group(F)
  if math.random(5) == 1 then return short(F, 30) end
  if math.random(8) == 1 then return F.zeroed("fg" .. math.random(10)) end
  return F.pick({ "Administrators", "Users", "Guests", "Domain Users", "Domain Admins", "fg" .. math.random(10) })
end

local function scope(F) return F.pick({ 0, 1, 7, -1 }) end

local function maybe(F, value)
  if math.random(4) == 1 then return F.value() end
  return value
end

-- A list of the given builders, each value sometimes replaced by any value at all.
local function list(F, ...)
  local args = { n = select("#", ...) }
  for i, build in ipairs({ ... }) do args[i] = maybe(F, build(F)) end
  if math.random(10) == 1 then args.n = math.random(0, args.n) end
  return args
end

local function opt_string(F) return math.random(3) == 1 and nil or short(F) end
local function callback(F) return F.func() end
local function field(F)
  return F.pick({ "fullname", "comment", "profilepath", "scriptpath", "homedrive", "homepath", "FullName", "",
    "fullname\0junk", "comment\0" })
end

local G = {}

local generators = {
  netuseradd = function(F)
    return list(F, server, account, opt_string, opt_string, opt_string, opt_string, opt_string, opt_string, opt_string)
  end,
  netuserdel = function(F) return list(F, server, account) end,
  netuserrename = function(F) return list(F, server, account, account) end,
  netusergetinfo = function(F) return list(F, server, account) end,
  netusersetinfo = function(F) return list(F, server, account, field, opt_string) end,
  netuserenum = function(F) return list(F, server, callback) end,
  netuserchangepassword = function(F)
    return list(F, function() return F.pick({ nil, "KARVO", "NOWHERE", short(F, 20) }) end, account, opt_string, opt_string)
  end,
  netgroupadd = function(F) return list(F, server, scope, group, opt_string) end,
  netgroupdel = function(F) return list(F, server, scope, group) end,
  netgrouprename = function(F) return list(F, server, scope, group, group) end,
  netgroupgetinfo = function(F) return list(F, server, scope, group) end,
  netgroupsetinfo = function(F) return list(F, server, scope, group, opt_string) end,
  netgroupenum = function(F) return list(F, server, scope, callback) end,
  netgroupadduser = function(F) return list(F, server, scope, group, account) end,
  netgroupdeluser = function(F) return list(F, server, scope, group, account) end,
  ifmember = function(F) return list(F, server, account, scope, group) end,
  netusergroupsenum = function(F) return list(F, server, account, scope, callback) end,
  netshareadd = function(F)
    return list(F, server, function() return F.pick({ "fs" .. math.random(10), "IPC$", short(F, 90) }) end,
      function() return F.pick({ F.sandbox, F.path(), short(F, 2000) }) end, opt_string)
  end,
  netsharedel = function(F) return list(F, server, function() return F.pick({ "fs" .. math.random(10), "C$", short(F, 90) }) end) end,
  netshareenum = function(F) return list(F, server, callback) end,
  netuse = function(F)
    return list(F, function() return F.pick({ "X:", "Y:", "", "XY", short(F, 10) }) end,
      function() return F.pick({ "\\\\SRV1\\public", "\\\\SRV1\\sealed", "\\\\OFFLINE\\x", "\\\\DC1", short(F, 200) }) end)
  end,
  netdel = function(F) return list(F, function() return F.pick({ "X:", "Y:", "\\\\SRV1\\public", short(F, 200) }) end) end,
  netsend = function(F) return list(F, server, function() return F.pick({ "DC1", "*", "Administrator", short(F, 30) }) end,
    function() return short(F, 3000) end) end,
  netgetdomain = function(F) return F.values(2) end,
  netgetpdc = function(F) return list(F, server, function() return F.pick({ nil, "KARVO", "karvo", short(F, 40) }) end) end,
  ipaddress = function(F)
    return list(F, function()
      return F.pick({ "localhost", "127.0.0.1", "no-such-host.invalid", "localhost\0.evil.example", short(F, 300) })
    end)
  end,
}

-- ---- karvo.ext ------------------------------------------------------------------------

local function ext_scope(F) return F.pick({ nil, "local", "global", "LOCAL", "both", 0, 1, F.value() }) end

-- An optional server first: the list without it, or with a server (nil included).
local function served(F, ...)
  local rest = { ... }
  local args = { n = 0 }
  if math.random(4) ~= 1 then args.n = 1; args[1] = server(F) end
  for i = 1, select("#", ...) do args.n = args.n + 1; args[args.n] = rest[i] end
  return args
end

-- A record of the given fields (builders), each present or not, now and then an odd key.
local function record(F, fields)
  if math.random(10) == 1 then return F.value() end
  local t = {}
  for key, build in pairs(fields) do
    if math.random(3) ~= 1 then t[key] = maybe(F, build(F)) end
  end
  if math.random(10) == 1 then t[F.pick({ "bogus", "Name", 1 })] = "x" end
  return t
end

local function flag(F) return F.pick({ true, false }) end
local function password(F) return F.pick({ "", "Secret-123", "short", ("p"):rep(300), F.zeroed("pw") }) end
local function count(F) return F.pick({ 0, 1, 10, -1, 1.5, 4294967295, 4294967296 }) end
local function members(F)
  if math.random(3) == 1 then return account(F) end
  local list = {}
  for i = 1, math.random(0, 4) do list[i] = account(F) end
  return list
end
local function share_name(F) return F.pick({ "fs" .. math.random(10), "IPC$", "C$", short(F, 90) }) end
local function drive(F) return F.pick({ "X:", "Y:", "x:", "", "XY", "X", short(F, 10) }) end
local function remote(F) return F.pick({ "\\\\SRV1\\public", "\\\\SRV1\\sealed", "\\\\OFFLINE\\x", "\\\\DC1", short(F, 200) }) end

local user_fields = { name = account, password = password, fullname = opt_string, comment = opt_string,
  homedir = function(F) return F.sandbox end, homedrive = drive, script = opt_string, profile = opt_string,
  disabled = flag, flags = count }
local user_spec = { name = account, password = password, fullname = opt_string, comment = opt_string,
  disabled = flag, groups = members, groups_action = function(F) return F.pick({ "add", "replace", "remove", "x" }) end,
  update_password = function(F) return F.pick({ "always", "on_create", "x" }) end,
  state = function(F) return F.pick({ "present", "absent", "x" }) end }
local group_spec = { name = group, scope = ext_scope, comment = opt_string, members = members,
  members_action = function(F) return F.pick({ "add", "replace", "remove" }) end,
  state = function(F) return F.pick({ "present", "absent" }) end }
-- A share's permission map: accounts and groups that resolve or not, levels and misspelt
-- ones, now and then an array item.
local function share_permissions(F)
  local t = {}
  for _ = 1, math.random(0, 3) do
    t[math.random(2) == 1 and account(F) or group(F)] = F.pick({ "read", "change", "full", "deny", "write", "" })
  end
  if math.random(10) == 1 then t[1] = "read" end
  return t
end
local share_fields = { name = share_name, path = function(F) return F.pick({ F.sandbox, F.path(), short(F, 2000) }) end,
  remark = opt_string, maxuses = count, permissions = share_permissions,
  state = function(F) return F.pick({ "present", "absent" }) end }
local drive_fields = { drive = drive, remote = remote, user = account, password = password, persistent = flag,
  replace = flag, state = function(F) return F.pick({ "present", "absent" }) end }

local function with_whatif(F, args)
  if math.random(5) == 1 then args.whatif = true end
  return args
end

local ext = {
  ["kx.users"] = function(F)
    if math.random(2) == 1 then return served(F) end
    -- the detailed listing, its option right and wrong
    local opts = F.pick({ { details = true }, { details = false }, { details = F.value() }, { detail = true }, F.value() })
    return { n = 2, F.pick({ nil, server(F) }), opts }
  end,
  ["kx.user"] = function(F) return served(F, account(F)) end,
  ["kx.groups"] = function(F) return served(F, ext_scope(F)) end,
  ["kx.members"] = function(F) return served(F, group(F), ext_scope(F)) end,
  ["kx.usergroups"] = function(F) return served(F, account(F), ext_scope(F)) end,
  ["kx.shares"] = function(F) return served(F) end,
  ["kx.share"] = function(F) return served(F, share_name(F)) end,
  ["kx.server"] = function(F) return served(F) end,
  ["kx.dcname"] = function(F) return served(F, F.pick({ nil, "KARVO", "karvo", short(F, 40) }), F.value()) end,
  ["kx.domain"] = function(F) return F.values(2) end,
  ["kx.useradd"] = function(F) return with_whatif(F, served(F, record(F, user_fields))) end,
  ["kx.userset"] = function(F) return with_whatif(F, served(F, account(F), record(F, user_fields))) end,
  ["kx.userdel"] = function(F) return with_whatif(F, served(F, account(F))) end,
  ["kx.changepassword"] = function(F)
    return with_whatif(F, list(F, function() return F.pick({ nil, "KARVO", "NOWHERE", short(F, 20) }) end, account,
      password, password))
  end,
  ["kx.groupadd"] = function(F) return with_whatif(F, served(F, group(F), record(F, { scope = ext_scope, comment = opt_string }))) end,
  ["kx.groupdel"] = function(F) return with_whatif(F, served(F, group(F), record(F, { scope = ext_scope }))) end,
  ["kx.addmembers"] = function(F) return with_whatif(F, served(F, group(F), members(F), record(F, { scope = ext_scope }))) end,
  ["kx.removemembers"] = function(F)
    return with_whatif(F, served(F, group(F), members(F), record(F, { scope = ext_scope })))
  end,
  ["kx.shareadd"] = function(F) return with_whatif(F, served(F, record(F, share_fields))) end,
  ["kx.shareset"] = function(F) return with_whatif(F, served(F, share_name(F), record(F, share_fields))) end,
  ["kx.sharedel"] = function(F) return with_whatif(F, served(F, share_name(F))) end,
  ["kx.connect"] = function(F) return with_whatif(F, { n = 1, record(F, drive_fields) }) end,
  ["kx.disconnect"] = function(F)
    return with_whatif(F, { n = 2, F.pick({ "X:", "Y:", "\\\\SRV1\\public", short(F, 200) }),
      record(F, { force = flag, persistent = flag }) })
  end,
  ["kx.ensureuser"] = function(F) return with_whatif(F, served(F, record(F, user_spec))) end,
  ["kx.ensuregroup"] = function(F) return with_whatif(F, served(F, record(F, group_spec))) end,
  ["kx.ensureshare"] = function(F) return with_whatif(F, served(F, record(F, share_fields))) end,
  ["kx.ensuredrive"] = function(F) return with_whatif(F, { n = 1, record(F, drive_fields) }) end,
}

-- Positions of the first argument that must be a string or an integer, for the refused lists.
local required = {
  netuseradd = 2, netuserdel = 2, netuserrename = 3, netusergetinfo = 2, netusersetinfo = 4, netuserenum = 3,
  netuserchangepassword = 4, netgroupadd = 3, netgroupdel = 3, netgrouprename = 4, netgroupgetinfo = 3,
  netgroupsetinfo = 4, netgroupenum = 2, netgroupadduser = 3, netgroupdeluser = 3, ifmember = 4,
  netusergroupsenum = 3, netshareadd = 3, netsharedel = 2, netshareenum = 3, netuse = 2, netdel = 1, netsend = 3,
  netgetdomain = nil, netgetpdc = nil, ipaddress = 1,
}

for name, gen in pairs(generators) do
  if simulated then
    G[name] = gen
  elseif required[name] then
    G[name] = function(F) return F.refused(required[name]) end
  end
end
-- netgetdomain and ipaddress ask Wine's real token and resolver, never the network service.
G.netgetdomain = generators.netgetdomain
G.ipaddress = generators.ipaddress
-- A callback position refused: anything but a function there raises before any call.
-- karvo.ext's network functions take their server as an optional first argument, so no
-- list is sure to be refused: they run on the simulated service only (the driver checks
-- that it is loaded).
if simulated then
  for name, gen in pairs(ext) do G[name] = gen end
end
if not simulated then
  G.netuserenum = function(F) return { n = 2, F.pick({ nil, "DC1" }), F.pick({ 1, "x", true }) } end
  G.netshareenum = function(F) return { n = 2, nil, F.pick({ 1, "x", true }) } end
end

return G
