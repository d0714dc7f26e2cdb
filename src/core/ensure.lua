-- Desired state over karvo.ext: each ensure function reads the present state, changes only
-- what differs and answers `changed, changes` (or nil, message, code, changes when a step
-- fails, with the changes made before it). In what-if mode it reads, prints each change it
-- would make as a "what if: " line, and changes nothing. Loaded by karvo.dll into the
-- karvo.ext table; `priv` holds the module's own helpers that scripts do not see.
local kx, karvo, priv = ...

local type, pairs, ipairs, tostring, error, select, pcall, unpack = type, pairs, ipairs, tostring, error, select, pcall, unpack
local concat, sort = table.concat, table.sort

-- Values as the change lines show them: strings in double quotes as they stand.
local function show(v)
  if type(v) == "string" then return '"' .. v .. '"' end
  if type(v) == "table" then
    local parts = {}
    for i, item in ipairs(v) do parts[i] = show(item) end
    return "{" .. concat(parts, ", ") .. "}"
  end
  return tostring(v)
end

local function pack(...) return { n = select("#", ...), ... } end

-- A misuse raised by a function an ensure function calls is raised again as a misuse of
-- the ensure function and of its own argument: `map` gives, for each argument of the
-- called function, the ensure function's argument (a number: the same one for all). Any
-- other error passes as it is.
local function guarded(name, map, f, ...)
  local r = pack(pcall(f, ...))
  if r[1] then return unpack(r, 2, r.n) end
  local message = r[2]
  if type(message) == "string" then
    local k, fname, why = message:match("^bad argument #(%d+) to '([^']*)' %((.*)%)$")
    if k and fname ~= name then
      local n = type(map) == "table" and (map[tonumber(k)] or map[1]) or map
      message = ("bad argument #%d to '%s' (%s)"):format(n, name, why)
    end
  end
  error(message, 0)
end

-- One call's bookkeeping: the changes made (or, in what-if mode, announced) so far.
-- `name` is the ensure function's, `map` its arguments as guarded takes them, `object`
-- what its failures name ("account jdoe").
local function run(name, map, object)
  local r = { whatif = kx.whatif(), changes = {}, name = name, map = map, object = object }
  -- Calls f with misuse named as the ensure function's (map: as guarded takes it).
  function r.call(m, f, ...)
    return guarded(name, m or map, f, ...)
  end
  -- Records one change: in what-if mode only announces it; otherwise makes it with
  -- `f(...)` and records it when f answers a true first value. Answers false, message, code
  -- when f failed.
  function r.change(line, f, ...)
    if r.whatif then
      priv.whatif_change(line)
      r.changes[#r.changes + 1] = line
      return true
    end
    local ok, message, code = r.call(nil, f, ...)
    if not ok then return false, message, code end
    r.changes[#r.changes + 1] = line
    priv.transcript_change("kx." .. name, line)
    return true
  end
  -- A failure names its object (r.object, or `object` for one step), unless the message
  -- does already; a message that is only a code gets the system's text.
  function r.fail(message, code, object)
    object = object or r.object
    if type(message) ~= "string" or message == "" or message == tostring(code) then
      message = code and priv.error_text(code) or tostring(message)
    end
    if object then
      local subject = object:match("^%S+ (.*)$") or object
      if message:sub(1, #object) ~= object and message:sub(1, #subject + 1) ~= subject .. ":" then
        message = object .. (object:sub(-1) == ":" and " " or ": ") .. message
      end
    end
    return nil, message, code, r.changes
  end
  function r.done()
    return #r.changes > 0, r.changes
  end
  -- The end of every "absent" state: removes what is there (r.change), then answers as
  -- the function does.
  function r.remove(present, line, f, ...)
    if present then
      local ok, message, code = r.change(line, f, ...)
      if not ok then return r.fail(message, code) end
    end
    return r.done()
  end
  return r
end

local function argcheck(cond, n, name, message)
  if not cond then error(("bad argument #%d to '%s' (%s)"):format(n, name, message), 3) end
end

-- The optional server argument: ensureuser(spec) or ensureuser(server, spec).
local function server_and_spec(name, ...)
  local a, b = ...
  if select("#", ...) >= 2 or type(a) ~= "table" then
    argcheck(a == nil or type(a) == "string", 1, name, "string expected for the server")
    argcheck(type(b) == "table", 2, name, "table expected")
    return a, b, 2
  end
  return nil, a, 1
end

local function check_fields(spec, allowed, n, name)
  for k in pairs(spec) do
    argcheck(allowed[k], n, name, "unknown field '" .. tostring(k) .. "'")
  end
end

local function check_state(spec, n, name)
  local s = spec.state
  argcheck(s == nil or s == "present" or s == "absent", n, name, "state must be 'present' or 'absent'")
  return s or "present"
end

local function check_action(v, field, n, name)
  argcheck(v == nil or v == "add" or v == "replace" or v == "remove", n, name,
           field .. " must be 'add', 'replace' or 'remove'")
  return v or "add"
end

-- Names as the system compares them: without case, by its own casing rules (not only
-- ASCII's).
local function same_name(a, b)
  return a == b or priv.same_name(a, b)
end

-- Paths as the system compares them: one kind of separator, no trailing one (a root keeps
-- its own), without case.
local function path_key(p)
  p = p:gsub("/", "\\")
  if not p:match("^%a:\\$") then p = p:gsub("\\+$", "") end
  return p
end
local function same_path(a, b)
  return same_name(path_key(a), path_key(b))
end

-- Remote names as kx.connect compares them: without case, a trailing backslash aside.
local function same_remote(a, b)
  return same_name((a:gsub("\\+$", "")), (b:gsub("\\+$", "")))
end

-- The record of `list` whose name the system takes for `name`.
local function named(list, name)
  for _, item in ipairs(list) do
    if same_name(item.name, name) then return item end
  end
end

local function list_of(v, field, n, name)
  if v == nil then return nil end
  if type(v) == "string" then return { v } end
  argcheck(type(v) == "table", n, name, field .. " must be a name or an array of names")
  for i, item in ipairs(v) do
    argcheck(type(item) == "string", n, name, field .. "[" .. i .. "] must be a string")
  end
  return v
end

-- Values compared for a registry or environment change: arrays item by item.
local function same_value(a, b)
  if type(a) == "table" and type(b) == "table" then
    if #a ~= #b then return false end
    for i = 1, #a do
      if a[i] ~= b[i] then return false end
    end
    return true
  end
  return a == b
end

------------------------------------------------------------------------------------------
-- Registry values

-- ensurereg(root, key, name, value, type [, options])
function kx.ensurereg(root, key, name, value, vtype, options)
  argcheck(type(root) == "string" or type(root) == "number", 1, "ensurereg", "root expected")
  argcheck(type(key) == "string", 2, "ensurereg", "string expected")
  argcheck(type(name) == "string", 3, "ensurereg", "string expected")
  argcheck(options == nil or type(options) == "table" or type(options) == "string" or type(options) == "number",
           6, "ensurereg", "options expected")
  local opts, state = options, "present"
  if type(options) == "table" then
    state = check_state(options, 6, "ensurereg")
    opts = {}
    for k, v in pairs(options) do
      if k ~= "state" then opts[k] = v end
    end
  end
  -- Checked before the registry is read, so a misuse raises whatever the key holds; a
  -- removal needs no type, but one given must be one (false is none).
  if state == "absent" then
    argcheck(value == nil, 4, "ensurereg", "no value with state 'absent'")
    argcheck(vtype == nil or type(vtype) == "string" or type(vtype) == "number", 5, "ensurereg", "type expected")
  else
    argcheck(value ~= nil, 4, "ensurereg", "value expected")
    argcheck(type(vtype) == "string" or type(vtype) == "number", 5, "ensurereg", "type expected")
  end
  local where = tostring(root) .. "\\" .. key .. "\\" .. (name == "" and "(default)" or name)
  local r = run("ensurereg", { 1, 2, 3, 4, 5, 6 }, where)
  local current, ctype, code = r.call(nil, kx.regget, root, key, name, opts)
  if current == nil and code ~= 2 then return r.fail(ctype, code) end
  if state == "absent" then
    return r.remove(current ~= nil, "- " .. where, kx.regdelete, root, key, name, opts)
  end
  if current == nil then
    local ok, message, c = r.change("+ " .. where .. " = " .. show(value) .. " (" .. tostring(vtype) .. ")",
                                    kx.regset, root, key, name, value, vtype, opts)
    if not ok then return r.fail(message, c) end
  elseif not same_value(current, value) or ctype ~= vtype then
    local was = show(current) .. (ctype ~= vtype and " (" .. tostring(ctype) .. ")" or "")
    local now = show(value) .. (ctype ~= vtype and " (" .. tostring(vtype) .. ")" or "")
    local ok, message, c = r.change("~ " .. where .. ": " .. was .. " -> " .. now, kx.regset, root, key, name, value,
                                    vtype, opts)
    if not ok then return r.fail(message, c) end
  end
  return r.done()
end

------------------------------------------------------------------------------------------
-- Environment variables

-- The scopes kx.getenv takes ("machine" is the system's other name).
local kEnvScopes = { process = true, user = true, system = true, machine = true }

-- ensureenv(name, value [, scope [, options]])
function kx.ensureenv(name, value, scope, options)
  argcheck(type(name) == "string", 1, "ensureenv", "string expected")
  argcheck(value == nil or type(value) == "string", 2, "ensureenv", "string or nil expected")
  argcheck(scope == nil or type(scope) == "string", 3, "ensureenv", "scope expected")
  argcheck(options == nil or type(options) == "table", 4, "ensureenv", "table expected")
  scope = scope or "process"
  argcheck(kEnvScopes[scope], 3, "ensureenv", "invalid option '" .. scope .. "'")
  local vtype = options and options.type
  argcheck(vtype == nil or vtype == "REG_SZ" or vtype == "REG_EXPAND_SZ", 4, "ensureenv",
           "type \"REG_SZ\" or \"REG_EXPAND_SZ\" expected")
  argcheck(vtype == nil or scope ~= "process", 4, "ensureenv", "a type applies to the user and system scopes")
  local state = options and check_state(options, 4, "ensureenv") or "present"
  local opts
  if options then
    opts = {}
    for k, v in pairs(options) do
      if k ~= "state" then opts[k] = v end
    end
  end
  local where = "env " .. scope .. " " .. name
  -- kx.setenv's arguments are the ensure function's; kx.getenv's and kx.unsetenv's skip the value.
  local r = run("ensureenv", { 1, 2, 3, 4 }, where)
  local current, ctype, code = r.call({ 1, 3 }, kx.getenv, name, scope)
  if current == nil and code ~= 2 and code ~= 203 then return r.fail(ctype, code) end
  if state == "absent" then
    argcheck(value == nil, 2, "ensureenv", "no value with state 'absent'")
    local unset_opts
    if opts then
      unset_opts = { broadcast = opts.broadcast, timeout = opts.timeout }
    end
    return r.remove(current ~= nil, "- " .. where, function(...) return r.call({ 1, 3, 4 }, kx.unsetenv, ...) end,
                    name, scope, unset_opts)
  end
  argcheck(value ~= nil, 2, "ensureenv", "value expected")
  local wanted_type = opts and opts.type
  if current == nil then
    local ok, message, c = r.change("+ " .. where .. " = " .. show(value), kx.setenv, name, value, scope, opts)
    if not ok then return r.fail(message, c) end
  elseif current ~= value or (wanted_type and scope ~= "process" and ctype ~= wanted_type) then
    local line = "~ " .. where .. ": " .. show(current) .. " -> " .. show(value)
    if current == value then line = "~ " .. where .. " type: " .. tostring(ctype) .. " -> " .. wanted_type end
    local ok, message, c = r.change(line, kx.setenv, name, value, scope, opts)
    if not ok then return r.fail(message, c) end
  end
  return r.done()
end

------------------------------------------------------------------------------------------
-- Directories

local kAttributeLetters = { readonly = "r", hidden = "h", system = "s", archive = "a" }
local kDirFields = { state = true, attributes = true, acl = true }

-- ensuredir(path [, spec]): spec = {state, attributes = {readonly, hidden, system, archive},
-- acl = <a request as kx.editacl takes it>}
function kx.ensuredir(path, spec)
  argcheck(type(path) == "string", 1, "ensuredir", "string expected")
  argcheck(spec == nil or type(spec) == "table", 2, "ensuredir", "table expected")
  spec = spec or {}
  check_fields(spec, kDirFields, 2, "ensuredir")
  local state = check_state(spec, 2, "ensuredir")
  local attributes = spec.attributes
  argcheck(attributes == nil or type(attributes) == "table", 2, "ensuredir", "attributes must be a table")
  if attributes then
    for k, v in pairs(attributes) do
      argcheck(kAttributeLetters[k], 2, "ensuredir", "unknown attribute '" .. tostring(k) .. "'")
      argcheck(type(v) == "boolean", 2, "ensuredir", "attribute " .. k .. " must be a boolean")
    end
  end
  argcheck(spec.acl == nil or type(spec.acl) == "table", 2, "ensuredir", "acl must be a table")
  local r = run("ensuredir", { 1, 2 }, path)
  local st, message, code = r.call(nil, kx.stat, path)
  if not st and code ~= 2 and code ~= 3 then return r.fail(message, code) end
  if state == "absent" then
    argcheck(attributes == nil and spec.acl == nil, 2, "ensuredir", "no attributes or acl with state 'absent'")
    return r.remove(st, "- directory " .. path, kx.rmtree, path)
  end
  if st and st.kind ~= "directory" then return r.fail(priv.error_text(267), 267) end
  if not st and spec.acl then
    -- Before the directory is made: the request checked against its nearest existing
    -- parent, so an account that does not map fails with nothing made.
    local parent = path_key(path)
    repeat
      parent = parent:match("^(.*)\\[^\\]*$")
    until not parent or parent == "" or r.call(nil, kx.stat, parent:match("^%a:$") and parent .. "\\" or parent)
    if parent and parent ~= "" then
      if parent:match("^%a:$") then parent = parent .. "\\" end
      local lines, m, c = r.call(nil, priv.acl_changes, parent, spec.acl)
      if not lines then return r.fail(m, c) end
    end
  end
  -- An existing directory's DACL lines, read before its attributes change.
  local acl_lines
  if st and spec.acl then
    local m, c
    acl_lines, m, c = r.call(nil, priv.acl_changes, path, spec.acl)
    if not acl_lines then return r.fail(m, c) end
  end
  if not st then
    local ok, m, c = r.change("+ directory " .. path, kx.mkdir, path, { parents = true })
    if not ok then return r.fail(m, c) end
  end
  if attributes then
    local letters = st and st.attributes or "d"
    local names = {}
    for k in pairs(attributes) do names[#names + 1] = k end
    sort(names)
    local wanted = {}
    for _, k in ipairs(names) do
      local has = letters:find(kAttributeLetters[k], 1, true) ~= nil
      if has ~= attributes[k] then
        wanted[k] = attributes[k]
        local ok, m, c = r.change("~ " .. path .. " " .. k .. ": " .. tostring(has) .. " -> " .. tostring(attributes[k]),
                                  kx.setattributes, path, { [k] = attributes[k] })
        if not ok then return r.fail(m, c) end
      end
    end
  end
  if spec.acl then
    -- Only a DACL the request would really change counts (and is written).
    local lines = acl_lines or { "dacl \"" .. path .. "\"" }
    if #lines > 0 then
      local ok, m2, c2 = r.change("~ " .. path .. " acl", kx.editacl, path, spec.acl)
      if not ok then return r.fail(m2, c2) end
    end
  end
  return r.done()
end

------------------------------------------------------------------------------------------
-- Accounts

local kUserFields = {
  name = true, state = true, password = true, update_password = true, groups = true, groups_action = true,
  groups_scope = true, fullname = true, comment = true, homepath = true, homedrive = true, scriptpath = true,
  profilepath = true, disabled = true, flags = true, homedir = true, script = true, profile = true,
}
-- The fields of an account by the names kx.user answers them (and kx.useradd takes them).
local kUserRecord = { "fullname", "comment", "homepath", "homedrive", "scriptpath", "profilepath", "disabled", "flags" }
-- The other names kx.useradd accepts for them.
local kUserAlias = { homedir = "homepath", script = "scriptpath", profile = "profilepath" }

-- The wanted account's fields under the record's names; a field given under both names raises.
local function user_fields(spec, n)
  local want = {}
  for _, f in ipairs(kUserRecord) do want[f] = spec[f] end
  for alias, f in pairs(kUserAlias) do
    if spec[alias] ~= nil then
      argcheck(spec[f] == nil, n, "ensureuser", "fields '" .. alias .. "' and '" .. f .. "' both given")
      want[f] = spec[alias]
    end
  end
  return want
end

local function member_of(list, name)
  for _, m in ipairs(list) do
    local n = m.name or m
    if same_name(n, name) or (not name:find("\\", 1, true) and n:find("\\", 1, true) and same_name(n:match("[^\\]*$"), name)) then
      return true
    end
  end
  return false
end

-- Memberships made as `action` says: `wanted` the names given, `current` the records held
-- now ({name [, account]}); line(sign, name) is a change's line, add/remove make it.
-- Answers true, or false, message, code, object at the first failure (object(name) names
-- what a failure is about).
local function sync_members(r, action, wanted, current, line, add, remove, object)
  local function step(sign, who, f)
    local ok, m, c = r.change(line(sign, who), f, who)
    if not ok then return false, m, c, object(who) end
    return true
  end
  if action ~= "remove" then
    for _, w in ipairs(wanted) do
      if not member_of(current, w) then
        local ok, m, c, o = step("+", w, add)
        if not ok then return false, m, c, o end
      end
    end
  end
  if action == "replace" then
    for _, e in ipairs(current) do
      if not member_of(wanted, e.name) and not (e.account and member_of(wanted, e.account)) then
        local ok, m, c, o = step("-", e.name, remove)
        if not ok then return false, m, c, o end
      end
    end
  elseif action == "remove" then
    for _, w in ipairs(wanted) do
      if member_of(current, w) then
        local ok, m, c, o = step("-", w, remove)
        if not ok then return false, m, c, o end
      end
    end
  end
  return true
end

-- The status a missing group of `scope` answers (as kx.addmembers gives it).
local function no_group(scope)
  return (scope == "global" or scope == 0) and 2220 or 1376
end

-- ensureuser([server], spec)
function kx.ensureuser(...)
  local server, spec, n = server_and_spec("ensureuser", ...)
  check_fields(spec, kUserFields, n, "ensureuser")
  argcheck(type(spec.name) == "string" and spec.name ~= "", n, "ensureuser", "field 'name' must be a non-empty string")
  local state = check_state(spec, n, "ensureuser")
  local action = check_action(spec.groups_action, "groups_action", n, "ensureuser")
  local update = spec.update_password
  argcheck(update == nil or update == "always" or update == "on_create", n, "ensureuser",
           "update_password must be 'always' or 'on_create'")
  local groups = list_of(spec.groups, "groups", n, "ensureuser")
  local scope = spec.groups_scope
  argcheck(scope == nil or scope == "local" or scope == "global", n, "ensureuser",
           "field 'groups_scope' must be \"local\" or \"global\"")
  scope = scope or "local"
  local name = spec.name
  local want = user_fields(spec, n)
  local r = run("ensureuser", n, "account " .. name)
  local user, message, code = r.call(nil, kx.user, server, name)
  if not user and code ~= 2221 then return r.fail(message, code) end
  -- The account as the system spells it, once it exists.
  local shown = user and user.name or name
  if state == "absent" then
    return r.remove(user, "- account " .. shown, kx.userdel, server, name)
  end
  -- Every group named must exist before anything is made; the lines spell them as the
  -- system does.
  local spelt = {}
  if groups then
    local list, m, c = r.call(nil, kx.groups, server, scope)
    if not list then return r.fail(m, c) end
    for i, g in ipairs(groups) do
      local found = named(list, g)
      if not found then return r.fail(priv.error_text(no_group(scope)), no_group(scope), "group " .. g) end
      spelt[i] = found.name
    end
  end
  if not user then
    local fields = { name = name, password = spec.password }
    for _, f in ipairs(kUserRecord) do fields[f] = want[f] end
    local ok, m, c = r.change("+ account " .. name, kx.useradd, server, fields)
    if not ok then return r.fail(m, c) end
  else
    for _, f in ipairs(kUserRecord) do
      local value, have = want[f], user[f]
      if value ~= nil and value ~= have and not (value == "" and have == nil) then
        local ok, m, c = r.change("~ " .. shown .. " " .. f .. ": " .. show(have) .. " -> " .. show(value), kx.userset,
                                  server, name, { [f] = value })
        if not ok then return r.fail(m, c) end
      end
    end
    if spec.password ~= nil and update == "always" then
      local ok, m, c = r.change("~ " .. shown .. " password", kx.userset, server, name, { password = spec.password })
      if not ok then return r.fail(m, c) end
    end
  end
  if groups or action == "replace" then
    local current = {}
    if user then
      local list, m, c = r.call(nil, kx.usergroups, server, name, scope)
      if not list then return r.fail(m, c) end
      current = list
    end
    local ok, m, c, o = sync_members(r, action, spelt, current, function(sign, g)
      return sign .. " " .. shown .. " in " .. g
    end, function(g) return kx.addmembers(server, g, name, { scope = scope }) end,
    function(g) return kx.removemembers(server, g, name, { scope = scope }) end,
    function(g) return "group " .. g end)
    if not ok then return r.fail(m, c, o) end
  end
  return r.done()
end

------------------------------------------------------------------------------------------
-- Groups

local kGroupFields = { name = true, scope = true, comment = true, members = true, members_action = true, state = true }

-- Whether `who` names an account or a group of the server (names with a domain are left
-- to the call, which asks the domain).
-- Answers the name as the system spells it (or as given, for a name with a domain).
local function account_exists(r, server, who)
  if who:find("\\", 1, true) then return who end
  local user, m, c = r.call(nil, kx.user, server, who)
  if user then return user.name end
  if c ~= 2221 then return nil, m, c end
  for _, scope in ipairs({ "global", "local" }) do
    local list = r.call(nil, kx.groups, server, scope)
    local found = list and named(list, who)
    if found then return found.name end
  end
  return false
end

-- ensuregroup([server], spec)
function kx.ensuregroup(...)
  local server, spec, n = server_and_spec("ensuregroup", ...)
  check_fields(spec, kGroupFields, n, "ensuregroup")
  argcheck(type(spec.name) == "string" and spec.name ~= "", n, "ensuregroup", "field 'name' must be a non-empty string")
  argcheck(spec.comment == nil or type(spec.comment) == "string", n, "ensuregroup", "field 'comment' must be a string")
  local state = check_state(spec, n, "ensuregroup")
  local action = check_action(spec.members_action, "members_action", n, "ensuregroup")
  local members = list_of(spec.members, "members", n, "ensuregroup")
  local scope = spec.scope
  argcheck(scope == nil or scope == "local" or scope == "global", n, "ensuregroup",
           "field 'scope' must be \"local\" or \"global\"")
  scope = scope or "local"
  local name = spec.name
  local r = run("ensuregroup", n, "group " .. name)
  local current, message, code = r.call(nil, kx.members, server, name, scope)
  if not current and code ~= 2220 and code ~= 1376 then return r.fail(message, code) end
  -- The group's record (its name as the system spells it, its comment) when it exists.
  local record
  if current then
    local list, m, c = r.call(nil, kx.groups, server, scope)
    if not list then return r.fail(m, c) end
    record = named(list, name)
  end
  local shown = record and record.name or name
  if state == "absent" then
    return r.remove(current, "- group " .. shown, kx.groupdel, server, name, { scope = scope })
  end
  -- Every member to be added must exist before anything is made; the lines spell them as
  -- the system does.
  local spelt = {}
  if members and action ~= "remove" then
    for _, who in ipairs(members) do
      if not (current and member_of(current, who)) then
        local exists, m, c = account_exists(r, server, who)
        spelt[who] = exists or nil
        if exists == nil then return r.fail(m, c, "account " .. who) end
        if not exists then
          local missing = scope == "global" and 2221 or 1387
          return r.fail(priv.error_text(missing), missing, "account " .. who)
        end
      end
    end
  end
  if not current then
    local ok, m, c = r.change("+ group " .. name, kx.groupadd, server, name, { scope = scope, comment = spec.comment })
    if not ok then return r.fail(m, c) end
    current = {}
  elseif spec.comment ~= nil and record and (record.comment or "") ~= spec.comment then
    -- An existing group's comment, in UTF-8 through the W call.
    local ok, m, c = r.change("~ group " .. shown .. " comment: " .. show(record.comment or "") .. " -> " .. show(spec.comment),
                              priv.group_comment, server, record.name, scope, spec.comment)
    if not ok then return r.fail(m, c) end
  end
  if members or action == "replace" then
    local ok, m, c, o = sync_members(r, action, members or {}, current, function(sign, who)
      return sign .. " " .. (spelt[who] or who) .. " in " .. shown
    end, function(who) return kx.addmembers(server, name, who, { scope = scope }) end,
    function(who) return kx.removemembers(server, name, who, { scope = scope }) end,
    function(who) return "account " .. who end)
    if not ok then return r.fail(m, c, o) end
  end
  return r.done()
end

------------------------------------------------------------------------------------------
-- Shares

local kShareFields = { name = true, path = true, remark = true, maxuses = true, permissions = true, state = true }

-- A share's most users as kx.share reads it back: absent for unlimited, which
-- `maxuses = false` asks for.
local function same_max(wanted, have)
  return wanted == have or (wanted == false and have == nil)
end

-- The rights each level of a permissions map writes, allowed and denied, and their order
-- when two names of one account meet (the wider wins, deny over all), as kx.shareset
-- writes them.
local kShareRights = { read = { 0x1200A9, 0 }, change = { 0x1301BF, 0 }, full = { 0x1F01FF, 0 }, deny = { 0, 0x1F01FF } }
local kShareRank = { read = 1, change = 2, full = 3, deny = 4 }

local function check_permissions(p, n, name)
  argcheck(p == nil or type(p) == "table", n, name, "field 'permissions' must be a table of account = level")
  for k, v in pairs(p or {}) do
    argcheck(type(k) == "string" and k ~= "", n, name, "permissions: account names must be non-empty strings")
    argcheck(kShareRank[v], n, name, 'permissions["' .. k .. '"] must be "read", "change", "full" or "deny"')
  end
end

-- A permissions map by SID: {sid = level}; nil, message, code, account when a name does not
-- resolve on the server.
local function rights_by_sid(r, server, map)
  local by_sid = {}
  for account, level in pairs(map) do
    local sid, m, c = r.call(nil, priv.share_sid, server, account)
    if not sid then return nil, m, c, account end
    local had = by_sid[sid]
    if not had or kShareRank[level] > kShareRank[had] then by_sid[sid] = level end
  end
  return by_sid
end

-- Two access masks together (Lua 5.1 has no bit operators; masks are 32-bit numbers).
local function mask_or(a, b)
  local v, bit = 0, 1
  while a > 0 or b > 0 do
    if a % 2 == 1 or b % 2 == 1 then v = v + bit end
    a, b, bit = math.floor(a / 2), math.floor(b / 2), bit * 2
  end
  return v
end

-- Whether a share's entries are exactly what the map (by SID) writes: each account allowed
-- and denied the same rights, and no other account.
local function same_rights(entries, by_sid)
  if not entries then return false end  -- no list of its own: everyone is let in
  local have = {}
  for _, e in ipairs(entries) do
    local h = have[e.sid] or { 0, 0 }
    local i = e.type == "deny" and 2 or 1
    h[i] = mask_or(h[i], e.mask)
    have[e.sid] = h
  end
  for sid, level in pairs(by_sid) do
    local h, want = have[sid], kShareRights[level]
    if not h or h[1] ~= want[1] or h[2] ~= want[2] then return false end
  end
  for sid in pairs(have) do
    if not by_sid[sid] then return false end
  end
  return true
end

-- A permissions map as the change lines show it: its accounts in order.
local function show_permissions(map)
  if map == nil then return "nil" end
  local keys = {}
  for k in pairs(map) do keys[#keys + 1] = k end
  sort(keys)
  for i, k in ipairs(keys) do keys[i] = k .. "=" .. show(map[k]) end
  return "{" .. concat(keys, ", ") .. "}"
end

-- ensureshare([server], spec)
function kx.ensureshare(...)
  local server, spec, n = server_and_spec("ensureshare", ...)
  check_fields(spec, kShareFields, n, "ensureshare")
  argcheck(type(spec.name) == "string" and spec.name ~= "", n, "ensureshare", "field 'name' must be a non-empty string")
  local state = check_state(spec, n, "ensureshare")
  argcheck(spec.remark == nil or type(spec.remark) == "string", n, "ensureshare", "field 'remark' must be a string")
  argcheck(spec.maxuses == nil or spec.maxuses == false or type(spec.maxuses) == "number", n, "ensureshare",
           "field 'maxuses' must be a number or false")
  check_permissions(spec.permissions, n, "ensureshare")
  local name = spec.name
  local r = run("ensureshare", n, "share " .. name)
  local share, message, code = r.call(nil, kx.share, server, name)
  if not share and code ~= 2310 then return r.fail(message, code) end
  local shown = share and share.name or name
  if state == "absent" then
    argcheck(spec.permissions == nil, n, "ensureshare", "no permissions with state 'absent'")
    return r.remove(share, "- share " .. shown, kx.sharedel, server, name)
  end
  argcheck(type(spec.path) == "string", n, "ensureshare", "field 'path' must be a string")
  local moved = share and not same_path(share.path or "", spec.path)
  -- This machine's folder must exist before the share is made or moved (2116, as the
  -- system answers); another server's folders are that server's to check.
  if (not share or moved) and server == nil then
    local st = r.call(nil, kx.stat, spec.path)
    if not st or st.kind ~= "directory" then return r.fail(priv.error_text(2116), 2116) end
  end
  -- Every account of the map resolves on the server before anything is made.
  local wanted
  if spec.permissions then
    local m, c, account
    wanted, m, c, account = rights_by_sid(r, server, spec.permissions)
    if not wanted then return r.fail(m, c, "account " .. account) end
  end
  if not share then
    local ok, m, c = r.change("+ share " .. name .. " " .. spec.path, kx.shareadd, server,
                              { name = name, path = spec.path, remark = spec.remark, maxuses = spec.maxuses,
                                permissions = spec.permissions })
    if not ok then return r.fail(m, c) end
    return r.done()
  end
  if moved then
    -- A share's path cannot be changed in place: the share is made again, with what it
    -- had unless the description says otherwise.
    local line = "~ share " .. shown .. " path: " .. show(share.path) .. " -> " .. show(spec.path)
    local maxuses = spec.maxuses
    if maxuses == nil then maxuses = share.maxuses end
    local ok, m, c = r.change(line, function()
      local ok1, m1, c1 = kx.sharedel(server, name)
      if not ok1 then return nil, m1, c1 end
      return kx.shareadd(server, { name = shown, path = spec.path, remark = spec.remark or share.remark,
                                   maxuses = maxuses, permissions = spec.permissions or share.permissions })
    end)
    if not ok then return r.fail(m, c) end
    return r.done()
  end
  if spec.remark ~= nil and spec.remark ~= (share.remark or "") then
    local ok, m, c = r.change("~ share " .. shown .. " remark: " .. show(share.remark or "") .. " -> " .. show(spec.remark),
                              kx.shareset, server, name, { remark = spec.remark })
    if not ok then return r.fail(m, c) end
  end
  if spec.maxuses ~= nil and not same_max(spec.maxuses, share.maxuses) then
    local ok, m, c = r.change("~ share " .. shown .. " maxuses: " .. show(share.maxuses) .. " -> " .. show(spec.maxuses),
                              kx.shareset, server, name, { maxuses = spec.maxuses })
    if not ok then return r.fail(m, c) end
  end
  if wanted and not same_rights(share.entries, wanted) then
    local line = "~ share " .. shown .. " permissions: " .. show_permissions(share.permissions) .. " -> " ..
                 show_permissions(spec.permissions)
    local ok, m, c = r.change(line, kx.shareset, server, name, { permissions = spec.permissions })
    if not ok then return r.fail(m, c) end
  end
  return r.done()
end

------------------------------------------------------------------------------------------
-- Drives

local kDriveFields = { drive = true, remote = true, user = true, password = true, persistent = true, state = true }

-- ensuredrive(spec)
function kx.ensuredrive(spec)
  argcheck(type(spec) == "table", 1, "ensuredrive", "table expected")
  check_fields(spec, kDriveFields, 1, "ensuredrive")
  local state = check_state(spec, 1, "ensuredrive")
  local drive = spec.drive
  argcheck(drive == nil or (type(drive) == "string" and drive:match("^%a:$")), 1, "ensuredrive",
           "field 'drive' must be a drive letter such as \"H:\"")
  argcheck(drive or spec.remote, 1, "ensuredrive", "field 'drive' or 'remote' expected")
  argcheck(spec.remote == nil or type(spec.remote) == "string", 1, "ensuredrive", "field 'remote' must be a string")
  argcheck(spec.user == nil or type(spec.user) == "string", 1, "ensuredrive", "field 'user' must be a string")
  argcheck(spec.password == nil or type(spec.password) == "string", 1, "ensuredrive",
           "field 'password' must be a string")
  argcheck(spec.persistent == nil or type(spec.persistent) == "boolean", 1, "ensuredrive",
           "field 'persistent' must be a boolean")
  -- A letter as the system spells it; a connection without one by its remote name.
  local shown = drive and drive:upper() or "connection " .. spec.remote
  local r = run("ensuredrive", 1, shown)
  local list, message, code = r.call(nil, kx.connections)
  if not list then return r.fail(message, code) end
  local found
  for _, c in ipairs(list) do
    if drive and c.drive and c.drive:upper() == drive:upper() then found = c end
    if not drive and c.drive == nil and spec.remote and same_remote(c.remote, spec.remote) then found = c end
  end
  if found and found.drive then shown = found.drive end
  if state == "absent" then
    if found then
      local line = drive and "- " .. shown .. " " .. found.remote or "- connection " .. found.remote
      local ok, m, c = r.change(line, kx.disconnect, drive or found.remote, { persistent = spec.persistent })
      if not ok then return r.fail(m, c) end
    end
    return r.done()
  end
  argcheck(type(spec.remote) == "string", 1, "ensuredrive", "field 'remote' must be a string")
  if found and same_remote(found.remote, spec.remote) then return r.done() end
  -- Before a connection is made or replaced: the share must exist on its server (67, as
  -- the router answers; 53 for a server that does not answer). A read that cannot tell
  -- (no right to ask) leaves it to the connection.
  local host, sharename = spec.remote:match("^\\\\([^\\]+)\\([^\\]+)")
  if host then
    local share, m, c = r.call(nil, kx.share, host, sharename)
    if not share and (c == 2310 or c == 53) then
      local why = c == 2310 and 67 or 53
      return r.fail(priv.error_text(why), why, "connection " .. spec.remote)
    end
  end
  local connect = { drive = drive, remote = spec.remote, user = spec.user, password = spec.password,
                    persistent = spec.persistent }
  if not found then
    local line = drive and "+ " .. shown .. " " .. spec.remote or "+ connection " .. spec.remote
    local ok, m, c = r.change(line, kx.connect, connect)
    if not ok then return r.fail(m, c) end
  else
    connect.replace = true
    local ok, m, c = r.change("~ " .. shown .. " " .. found.remote .. " -> " .. spec.remote, kx.connect, connect)
    if not ok then return r.fail(m, c) end
  end
  return r.done()
end
