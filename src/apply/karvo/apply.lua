-- karvo.apply: applies a desired-state document (an array of resources, each one call of an
-- ensure function of karvo.ext) in order, and reports what changed.
--   local apply = require "karvo.apply"
--   local result = apply.run(doc_or_path, { whatif = true, stop_on_failure = true, transcript = "t.txt" })
--   os.exit(apply.main(arg))          -- the command line: DOC [--whatif] [--json] [--transcript FILE]
-- Pure Lua beside karvo.dll; JSON through dkjson, shipped beside this file.
local kx = require "karvo.ext"
local karvo = require "karvo"
-- The copy shipped beside this file; else one installed on its own (a rock built elsewhere).
local found, json = pcall(require, "karvo.dkjson")
if not found then json = require "dkjson" end

local type, pairs, ipairs, tostring, pcall, select, unpack = type, pairs, ipairs, tostring, pcall, select, unpack
local concat, sort = table.concat, table.sort

local M = { version = "1" }

------------------------------------------------------------------------------------------
-- The kinds: the fields each takes, how a resource becomes the ensure function's call, and
-- the name a report gives it.

local function copy_without(t, drop)
  local out = {}
  for k, v in pairs(t) do
    if not drop[k] then out[k] = v end
  end
  return out
end

local kCommon = { kind = true }
local kServerFields = { kind = true, server = true }

local kinds = {
  user = {
    fields = { "server", "name", "state", "password", "update_password", "groups", "groups_action", "groups_scope",
               "fullname", "comment", "homepath", "homedrive", "scriptpath", "profilepath", "disabled", "flags",
               "homedir", "script", "profile" },
    name = function(r) return r.name end,
    call = function(r) return kx.ensureuser(r.server, copy_without(r, kServerFields)) end,
  },
  group = {
    fields = { "server", "name", "scope", "comment", "members", "members_action", "state" },
    name = function(r) return r.name end,
    call = function(r) return kx.ensuregroup(r.server, copy_without(r, kServerFields)) end,
  },
  share = {
    fields = { "server", "name", "path", "remark", "maxuses", "state" },
    name = function(r) return r.name end,
    call = function(r) return kx.ensureshare(r.server, copy_without(r, kServerFields)) end,
  },
  drive = {
    fields = { "drive", "remote", "user", "password", "persistent", "state" },
    name = function(r) return r.drive or r.remote end,
    call = function(r) return kx.ensuredrive(copy_without(r, kCommon)) end,
  },
  dir = {
    fields = { "path", "state", "attributes", "acl" },
    name = function(r) return r.path end,
    call = function(r) return kx.ensuredir(r.path, copy_without(r, { kind = true, path = true })) end,
  },
  reg = {
    fields = { "root", "key", "name", "value", "type", "view", "state" },
    name = function(r)
      return tostring(r.root) .. "\\" .. tostring(r.key) .. "\\" .. (r.name == "" and "(default)" or tostring(r.name))
    end,
    call = function(r)
      local options
      if r.view ~= nil or r.state ~= nil then options = { view = r.view, state = r.state } end
      return kx.ensurereg(r.root, r.key, r.name, r.value, r.type, options)
    end,
  },
  env = {
    fields = { "name", "value", "scope", "type", "broadcast", "timeout", "state" },
    name = function(r) return r.name end,
    call = function(r)
      local options = copy_without(r, { kind = true, name = true, value = true, scope = true })
      if next(options) == nil then options = nil end
      return kx.ensureenv(r.name, r.value, r.scope, options)
    end,
  },
}
for _, k in pairs(kinds) do
  k.allowed = { kind = true }
  for _, f in ipairs(k.fields) do k.allowed[f] = true end
end

------------------------------------------------------------------------------------------
-- Reading a document

-- The line and column of byte `pos` of `text`.
local function place(text, pos)
  local line, col = 1, 1
  for i = 1, math.min(pos, #text + 1) - 1 do
    if text:byte(i) == 10 then line, col = line + 1, 1 else col = col + 1 end
  end
  return line, col
end

-- Checks a document's shape before anything runs: answers the resources and whether the
-- document asks to stop at the first failure, or nil and a message naming the place.
local function check(doc, where)
  where = where or "document"
  if type(doc) ~= "table" then return nil, where .. ": an array of resources expected, got " .. type(doc) end
  local list, stop = doc, doc.stop_on_failure
  if doc.resources ~= nil then list = doc.resources end
  if stop ~= nil and type(stop) ~= "boolean" then return nil, where .. ": stop_on_failure must be a boolean" end
  if type(list) ~= "table" then return nil, where .. ": resources must be an array" end
  for k in pairs(doc) do
    if not (type(k) == "number" or k == "resources" or k == "stop_on_failure") then
      return nil, where .. ": unknown field '" .. tostring(k) .. "'"
    end
  end
  local n = #list
  for k in pairs(list) do
    if list ~= doc and (type(k) ~= "number" or k < 1 or k > n or k % 1 ~= 0) then
      return nil, where .. ": resources must be an array"
    end
  end
  for i = 1, n do
    local r = list[i]
    local at = where .. ": resource " .. i
    if type(r) ~= "table" then return nil, at .. ": a table expected" end
    local kind = kinds[r.kind]
    if not kind then return nil, at .. ": unknown kind '" .. tostring(r.kind) .. "'" end
    for k in pairs(r) do
      if not kind.allowed[k] then return nil, at .. " (" .. r.kind .. "): unknown field '" .. tostring(k) .. "'" end
    end
  end
  return list, stop or false
end

-- Reads a document file: JSON when its name ends in .json, else a Lua file that returns
-- the document. Answers the document, or nil and a message with the place of the error.
function M.load(path)
  if path:lower():match("%.json$") then
    local f, err = io.open(path, "rb")
    if not f then return nil, err end
    local text = f:read("*a")
    f:close()
    -- A byte-order mark some editors write is no part of the document.
    if text:sub(1, 3) == "\239\187\191" then text = text:sub(4) end
    local doc, pos, message = json.decode(text, 1, nil)
    if message then
      local line, col = place(text, pos or 1)
      message = message:gsub(" at line %d+, column %d+$", "")
      return nil, ("%s:%d:%d: %s"):format(path, line, col, message)
    end
    return doc
  end
  local chunk, err = loadfile(path)
  if not chunk then return nil, err end
  local ok, doc = pcall(chunk)
  if not ok then return nil, tostring(doc) end
  return doc
end

------------------------------------------------------------------------------------------
-- What-if across resources. Each ensure function reads the system as it is, so in what-if
-- mode a resource that needs what an earlier one would make (an account joining a group
-- the document makes) would be predicted to fail. The run keeps a record of what the
-- document would have made (accounts, groups, directories) and lets later resources see it.

local function lower(s) return type(s) == "string" and s:lower() or s end
local function path_key(p)
  p = p:gsub("/", "\\")
  if not p:match("^%a:\\$") then p = p:gsub("\\+$", "") end
  return p:lower()
end

local function new_record()
  return { accounts = {}, groups = {}, dirs = {} }
end

local function server_key(server) return lower(server or "") end

-- Notes what a resource's change lines say it would make.
local function note(record, r, changes)
  local s = server_key(r.server)
  for _, line in ipairs(changes) do
    local made = line:match("^%+ account (.+)$")
    if made and r.kind == "user" then record.accounts[s .. "|" .. made:lower()] = made end
    made = line:match("^%+ group (.+)$")
    if made and r.kind == "group" then
      record.groups[s .. "|" .. made:lower()] = { name = made, scope = r.scope or "local" }
    end
    made = line:match("^%+ directory (.+)$")
    if made and r.kind == "dir" then
      -- Its parents are made with it.
      local p = path_key(made)
      while p and p ~= "" and not p:match("^%a:$") do
        record.dirs[p] = true
        p = p:match("^(.*)\\[^\\]*$")
      end
    end
  end
end

local function names_of(v)
  if v == nil then return nil end
  if type(v) == "string" then return { v } end
  return v
end

-- Splits `list` into the names the system has and those the document would make.
local function split(list, pending)
  if type(list) ~= "table" then return list, {} end
  local keep, later = {}, {}
  for _, name in ipairs(list) do
    if type(name) == "string" and pending(name) then later[#later + 1] = name else keep[#keep + 1] = name end
  end
  return keep, later
end

-- Puts the membership lines "+ <x> in <y>" of a call and those it did not see (`later`)
-- back into the order the real call writes them: other lines first, then the additions in
-- the order named (`order`), then the removals. is_member(l, sign) tells a membership line;
-- names(l, n) whether it is the one of name n.
local function merge_members(changes, order, later, line_for, is_member, names)
  local head, plus, minus = {}, {}, {}
  for _, l in ipairs(changes) do
    if is_member(l, "+") then plus[#plus + 1] = l
    elseif is_member(l, "-") then minus[#minus + 1] = l
    else head[#head + 1] = l end
  end
  local pending = {}
  for _, n in ipairs(later) do pending[n:lower()] = true end
  local out, used = head, {}
  for _, n in ipairs(order) do
    if pending[n:lower()] then
      out[#out + 1] = line_for(n)
    else
      for i, l in ipairs(plus) do
        if not used[i] and names(l, n) then
          out[#out + 1] = l
          used[i] = true
          break
        end
      end
    end
  end
  for i, l in ipairs(plus) do
    if not used[i] then out[#out + 1] = l end
  end
  for _, l in ipairs(minus) do out[#out + 1] = l end
  return out
end

local function starts(l, text) return l:sub(1, #text):lower() == text:lower() end
local function ends(l, text) return #l >= #text and l:sub(-#text):lower() == text:lower() end

-- The call of one resource in what-if mode, seeing the record. Answers what the ensure
-- function answers, and the lines it would add that the call could not see.
local function whatif_call(record, r, echo)
  local s = server_key(r.server)
  if r.kind == "user" and r.state ~= "absent" and r.groups ~= nil and r.groups_action ~= "remove" then
    local scope = r.groups_scope or "local"
    local order = names_of(r.groups)
    local keep, later = split(order, function(g)
      local made = record.groups[s .. "|" .. g:lower()]
      return made and made.scope == scope
    end)
    if #later == 0 then return kinds.user.call(r) end
    local desired = copy_without(r, {})
    desired.groups = keep
    local ok, changes, code, before = kinds.user.call(desired)
    if not ok and ok ~= false then return ok, changes, code, before end
    local user = kx.user(r.server, r.name)
    local shown = user and user.name or record.accounts[s .. "|" .. r.name:lower()] or r.name
    local out = merge_members(changes, order, later, function(g)
      local line = "+ " .. shown .. " in " .. record.groups[s .. "|" .. g:lower()].name
      echo("what if: " .. line)
      return line
    end, function(l, sign) return starts(l, sign .. " " .. shown .. " in ") end,
    function(l, g) return ends(l, " in " .. g) end)
    return #out > 0, out
  end
  if r.kind == "group" and r.state ~= "absent" and r.members ~= nil and r.members_action ~= "remove" then
    local order = names_of(r.members)
    local keep, later = split(order, function(m)
      return record.accounts[s .. "|" .. m:lower()] ~= nil or record.groups[s .. "|" .. m:lower()] ~= nil
    end)
    if #later == 0 then return kinds.group.call(r) end
    local desired = copy_without(r, {})
    desired.members = keep
    local ok, changes, code, before = kinds.group.call(desired)
    if not ok and ok ~= false then return ok, changes, code, before end
    local shown = r.name
    for _, g in ipairs(kx.groups(r.server, r.scope or "local") or {}) do
      if g.name:lower() == r.name:lower() then shown = g.name end
    end
    local out = merge_members(changes, order, later, function(m)
      local made = record.accounts[s .. "|" .. m:lower()] or record.groups[s .. "|" .. m:lower()].name
      local line = "+ " .. made .. " in " .. shown
      echo("what if: " .. line)
      return line
    end, function(l, sign) return l:sub(1, 1) == sign and ends(l, " in " .. shown) end,
    function(l, m) return starts(l, "+ " .. m .. " in ") end)
    return #out > 0, out
  end
  if r.kind == "dir" and r.state ~= "absent" and type(r.acl) == "table" then
    -- Accounts the document would make cannot be mapped yet: the rest of the request is
    -- checked and compared, and an entry for a new account is a change of the DACL.
    local function pending(a) return type(a) == "string" and record.accounts["|" .. a:lower()] ~= nil end
    local acl, grows, filtered = {}, false, false
    for k, v in pairs(r.acl) do
      if (k == "grant" or k == "set") and type(v) == "table" then
        local t = {}
        for a, rights in pairs(v) do
          if pending(a) then grows, filtered = true, true else t[a] = rights end
        end
        acl[k] = next(t) ~= nil and t or nil
      elseif (k == "deny" or k == "revoke") and type(v) == "table" then
        local t = {}
        for _, a in ipairs(v) do
          if pending(a) then
            grows, filtered = grows or k == "deny", true
          else
            t[#t + 1] = a
          end
        end
        acl[k] = #t > 0 and t or nil
      else
        acl[k] = v
      end
    end
    if not filtered then return kinds.dir.call(r) end
    local desired = copy_without(r, { acl = true })
    local wanted = acl.grant or acl.deny or acl.set or acl.revoke
    if wanted or not acl.replace then desired.acl = acl end
    local ok, changes, code, before = kinds.dir.call(desired)
    if not ok and ok ~= false then return ok, changes, code, before end
    local line = "~ " .. r.path .. " acl"
    local has = false
    for _, l in ipairs(changes) do
      if l == line then has = true end
    end
    if grows and not has then
      changes[#changes + 1] = line
      echo("what if: " .. line)
    end
    return #changes > 0, changes
  end
  if r.kind == "share" and r.state ~= "absent" and r.server == nil and type(r.path) == "string"
     and type(r.name) == "string" and record.dirs[path_key(r.path)] then
    -- The folder the share needs is one the document would make.
    local share = kx.share(nil, r.name)
    local line
    if not share then
      line = "+ share " .. r.name .. " " .. r.path
    elseif path_key(share.path or "") ~= path_key(r.path) then
      line = "~ share " .. share.name .. ' path: "' .. tostring(share.path) .. '" -> "' .. r.path .. '"'
    end
    if not line then return kinds.share.call(r) end
    echo("what if: " .. line)
    return true, { line }
  end
  return kinds[r.kind].call(r)
end

------------------------------------------------------------------------------------------
-- Passwords never leave the run: every text written is cleaned of the document's passwords.

local function passwords_of(list)
  local found = {}
  for _, r in ipairs(list) do
    if type(r.password) == "string" and r.password ~= "" then found[#found + 1] = r.password end
  end
  -- The longest first, so that one holding another is hidden whole.
  sort(found, function(a, b) return #a > #b end)
  return found
end

local function hide(text, secrets)
  if type(text) ~= "string" then return text end
  for _, s in ipairs(secrets) do
    local i = 1
    while true do
      local a, b = text:find(s, i, true)
      if not a then break end
      text = text:sub(1, a - 1) .. "***" .. text:sub(b + 1)
      i = a + 3
    end
  end
  return text
end

------------------------------------------------------------------------------------------
-- The run

local function pack(...) return { n = select("#", ...), ... } end

-- run(doc, opts): doc a document (table) or the path of one; opts.whatif (changes
-- nothing, reports what would change), opts.stop_on_failure, opts.transcript (a file that
-- receives every line, the system's own output of each call included), opts.output (a
-- function given each text line as it is made; default none).
-- Answers the result { changed = n, unchanged = n, failed = n, skipped = n, whatif = bool,
-- resources = { {kind, name, changed, changes, message, code, skipped}, ... } },
-- or nil and a message when the document cannot be read.
function M.run(doc, opts)
  opts = opts or {}
  local where = "document"
  if type(doc) == "string" then
    where = doc
    local loaded, message = M.load(doc)
    if loaded == nil then return nil, message end
    doc = loaded
  end
  local list, stop = check(doc, where)
  if not list then return nil, stop end
  if opts.stop_on_failure then stop = true end
  local whatif = opts.whatif and true or false
  local secrets = passwords_of(list)

  local transcript
  if opts.transcript then
    local err
    transcript, err = io.open(opts.transcript, "wb")
    if not transcript then return nil, "transcript: " .. tostring(err) end
  end
  local function write(text)
    text = hide(text, secrets)
    if transcript then transcript:write(text, "\n") end
    if opts.output then opts.output(text) end
  end
  local function log(text)
    if transcript then transcript:write(hide(text, secrets), "\n") end
  end

  local result = { changed = 0, unchanged = 0, failed = 0, skipped = 0, whatif = whatif, resources = {} }
  local record = new_record()
  local saved_print, saved_whatif = karvo.print, kx.whatif()
  -- What a call prints (its what-if lines, reports) goes to the transcript alone.
  karvo.print = function(...)
    local parts = {}
    for i = 1, select("#", ...) do parts[i] = tostring((select(i, ...))) end
    log(concat(parts, "\t"))
  end
  kx.whatif(whatif)
  local stopped = false
  for i, r in ipairs(list) do
    local kind = kinds[r.kind]
    local name = kind.name(r)
    local entry = { kind = r.kind, name = type(name) == "string" and hide(name, secrets) or tostring(name),
                    changed = false, changes = {} }
    result.resources[i] = entry
    if stopped then
      entry.skipped = true
      result.skipped = result.skipped + 1
      log("skipped " .. r.kind .. " " .. entry.name)
    else
      log("== " .. r.kind .. " " .. entry.name)
      local out
      if whatif then
        out = pack(pcall(whatif_call, record, r, function(line) log(line) end))
      else
        out = pack(pcall(kind.call, r))
      end
      local ok, first, second, third, fourth = out[1], out[2], out[3], out[4], out[5]
      if not ok then
        -- A misuse the ensure function raised (a field of the wrong type): this resource fails.
        entry.message, entry.failed = hide(tostring(first), secrets), true
      elseif first == nil then
        entry.message, entry.code, entry.failed = hide(tostring(second), secrets), third, true
        for j, l in ipairs(type(fourth) == "table" and fourth or {}) do entry.changes[j] = hide(l, secrets) end
      else
        for j, l in ipairs(type(second) == "table" and second or {}) do entry.changes[j] = hide(l, secrets) end
        if whatif then note(record, r, entry.changes) end
      end
      entry.changed = #entry.changes > 0
      for _, l in ipairs(entry.changes) do write(l) end
      if entry.failed then
        result.failed = result.failed + 1
        write("! " .. entry.message .. (entry.code and " (" .. tostring(entry.code) .. ")" or ""))
        if stop then stopped = true end
      elseif entry.changed then
        result.changed = result.changed + 1
      else
        result.unchanged = result.unchanged + 1
      end
    end
  end
  kx.whatif(saved_whatif)
  karvo.print = saved_print
  result.total = #list
  write(M.summary(result))
  if transcript then transcript:close() end
  return result
end

-- "N resources: C changed, U unchanged, F failed" (", S skipped" after a stop).
function M.summary(result)
  local s = ("%d resources: %d changed, %d unchanged, %d failed"):format(#result.resources, result.changed,
                                                                          result.unchanged, result.failed)
  if (result.skipped or 0) > 0 then s = s .. (", %d skipped"):format(result.skipped) end
  return s
end

------------------------------------------------------------------------------------------
-- JSON out: dkjson writes UTF-8 as it is; a name holding a lone surrogate (WTF-8, as the
-- system's UTF-16 names may) becomes a \udXXX escape, which JSON readers take back.

local kKeyOrder = { "changed", "unchanged", "failed", "skipped", "whatif", "total", "resources", "kind", "name",
                    "changes", "message", "code" }

function M.encode(value)
  local text = json.encode(value, { keyorder = kKeyOrder })
  return (text:gsub("\237([\160-\191])([\128-\191])", function(b2, b3)
    local cp = 0xD000 + (b2:byte() - 0x80) * 0x40 + (b3:byte() - 0x80)
    return ("\\u%04x"):format(cp)
  end))
end

function M.decode(text)
  local value, _, message = json.decode(text, 1, nil)
  if message then return nil, message end
  return value
end

------------------------------------------------------------------------------------------
-- The command line

local kUsage = "usage: karvo-apply DOC [--whatif] [--json] [--transcript FILE] [--stop-on-failure]"

-- main(args): args as the interpreter's `arg`. Answers the exit status: 0 nothing failed,
-- 1 a resource failed, 2 the document (or the command line) could not be read.
function M.main(args, out, err)
  out = out or function(s) io.stdout:write(s, "\n") end
  err = err or function(s) io.stderr:write(s, "\n") end
  local path, opts, as_json = nil, {}, false
  local i = 1
  while args[i] do
    local a = args[i]
    if a == "--whatif" then opts.whatif = true
    elseif a == "--json" then as_json = true
    elseif a == "--stop-on-failure" then opts.stop_on_failure = true
    elseif a == "--transcript" then
      i = i + 1
      if not args[i] then err(kUsage) return 2 end
      opts.transcript = args[i]
    elseif a:sub(1, 2) == "--" or path then err(kUsage) return 2
    else path = a end
    i = i + 1
  end
  if not path then err(kUsage) return 2 end
  if not as_json then opts.output = out end
  local result, message = M.run(path, opts)
  if not result then
    if as_json then out(M.encode({ error = message })) end
    err("karvo-apply: " .. message)
    return 2
  end
  if as_json then out(M.encode(result)) end
  return result.failed > 0 and 1 or 0
end

return M
