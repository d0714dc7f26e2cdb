-- The two sides of a rehearsal, run by scripts/rehearse.sh:
--   rehearse.lua seed DOMAIN|- [SETUP]   under Wine: the simulated network starts as DOMAIN
--                                        describes (or seeded), then SETUP runs (not reported);
--                                        the network's state goes on the kit's channel
--   rehearse.lua run SCRIPT [ARGS...]    under Wine: runs SCRIPT through the recorder, which
--                                        writes every report line and the programs left
--                                        running on its channel
--   rehearse.lua net-after               under Wine, in a fresh prefix holding only the state
--                                        the script left: the network's state on the channel
--   rehearse.lua acls                    under Wine, after the run: the DACLs the script changed
--                                        (the simulated service keeps them), before and after
--   rehearse.lua report DIR STATUS       on Linux: prints what changed, from the channel and
--                                        the snapshots in DIR; answers the rehearsal's status
-- Each section of the report is one call of section(title, items) below, in the report's
-- order, from the snapshots read above it; a new kind of snapshot is one more such call.
local mode = arg[1]
local here = (arg[0]:match("^(.*)[\\/][^\\/]*$") or ".")
local sep = here:find("/", 1, true) and "/" or "\\"


-- A record on the kit's channel (the kit reads it outside the sandbox).
local function channel_record(kind, text)
  local f = assert(io.open("\\\\?\\unix\\run\\karvo-channel", "wb"))
  f:write(kind, "\t", (text:gsub("[\\\t\n\r]", { ["\\"] = "\\\\", ["\t"] = "\\t", ["\n"] = "\\n", ["\r"] = "\\r" })), "\n")
  f:close()
end

if mode == "acls" then
  -- One record per changed DACL: "~ <path>" and its lines.
  local dacls = dofile(here .. sep .. "dacls.lua")
  for _, item in ipairs(dacls.changes(require("karvo"), require("netsim"))) do channel_record("acl", item) end
  return
end

if mode == "net-after" then
  require("karvo")
  channel_record("net-after", require("netsim").query("dump", "utf8") or "")
  return
end

if mode == "seed" or mode == "run" then
  if mode == "run" then
    -- The recorder first: karvo.dll looks for it when it loads.
    local recorder = require("karvo_rehearsal")
    require("karvo")
    local exit = os.exit
    exit(recorder.run(unpack(arg, 2)))
  end
  require("karvo")   -- brings the simulated netapi32.dll in, which netsim asks
  local netsim = require("netsim")
  local domain = dofile(here .. sep .. "domain.lua")
  local ok, err = pcall(function()
    if arg[2] and arg[2] ~= "-" then
      local text = domain.load_text(domain.read(arg[2]))
      local loaded, reason = netsim.query("load\n" .. text, "utf8")
      if not loaded then error("the simulated network refused the domain: " .. tostring(reason), 0) end
    else
      netsim.query("reset")
    end
  end)
  if not ok then
    io.write("rehearse: ", tostring(err), "\n")
    os.exit(2)
  end
  if arg[3] and arg[3] ~= "" then
    local setup = arg[3]
    arg = { [0] = setup }
    local done, failure = pcall(dofile, setup)
    if not done then
      io.write("rehearse: the set-up script raised an error: ", tostring(failure), "\n")
      os.exit(2)
    end
  end
  dofile(here .. sep .. "dacls.lua").mark(netsim)  -- the DACLs as the script finds them
  channel_record("net-before", netsim.query("dump", "utf8") or "")
  return
end

assert(mode == "report", "usage: rehearse.lua seed|run|report ...")
local dir = arg[2]
local run_status = tonumber(arg[3]) or 0
local template = arg[4]
local unix_user = arg[5] or ""
-- Every text printed shows its control and format characters escaped (<U+202E>): a name
-- the DOMAIN file or the script made cannot end, hide or turn around a line of the report.
-- The items of the acls section are several lines each.
local printable = dofile(here .. sep .. "domain.lua").printable
local function shown(item, lines)
  if lines then return (item:gsub("[^\n]+", printable)) end
  return printable(item)
end

local function read_file(path)
  local f = io.open(path, "rb")
  if not f then return nil end
  local text = f:read("*a")
  f:close()
  return text
end

local function lines_of(text)
  local t = {}
  for line in (text or ""):gmatch("([^\n]*)\n?") do
    if line ~= "" then t[#t + 1] = (line:gsub("\r$", "")) end
  end
  return t
end

local function fields(line)
  local t = {}
  for f in (line .. "\t"):gmatch("([^\t]*)\t") do t[#t + 1] = f end
  return t
end

local function quote(s) return '"' .. tostring(s) .. '"' end

-- ---- the recorder's channel -------------------------------------------------------------------

-- Records "kind [TAB field...]", one a line, on a channel of the kit's own.
local function read_channel(text)
  local records = {}
  for line in (text or ""):gmatch("([^\n]*)\n?") do
    local f = fields(line)
    if f[1] ~= "" then
      for i = 2, #f do
        f[i] = f[i]:gsub("\\(.)", { ["\\"] = "\\", t = "\t", n = "\n", r = "\r" })
      end
      records[#records + 1] = { kind = f[1], f[2], f[3] }
    end
  end
  return records
end

local channel = read_channel(read_file(dir .. "/channel"))
local function recorded(kind)
  local found = {}
  for _, r in ipairs(channel) do if r.kind == kind then found[#found + 1] = r end end
  return found
end

-- The report's sections, in order; a section without items is left out.
local out = {}
local changes = 0
local function section(title, items)
  if #items == 0 then return end
  out[#out + 1] = title .. ":"
  for _, item in ipairs(items) do out[#out + 1] = "  " .. shown(item, title == "acls") end
  changes = changes + #items
end

-- ---- the network ------------------------------------------------------------------------------

local function net_state(text)
  local s = { users = {}, groups = {}, members = {}, shares = {}, connections = {}, messages = {}, order = {} }
  local function put(map, key, value)
    local k = key:lower()
    if map[k] == nil then s.order[#s.order + 1] = { map = map, key = k } end
    map[k] = value
  end
  for _, line in ipairs(lines_of(text)) do
    local f = fields(line)
    local kind = f[1]
    if kind == "user" then
      put(s.users, f[2] .. "\\" .. f[3], {
        label = f[2] .. "\\" .. f[3], fullname = f[4], comment = f[5], profilepath = f[6], scriptpath = f[7],
        homedrive = f[8], homepath = f[9], privilege = tonumber(f[10]), flags = tonumber(f[11]), stamp = f[12],
      })
    elseif kind == "group" then
      put(s.groups, f[2] .. " " .. f[3] .. " " .. f[4], { label = f[2] .. " " .. f[3] .. " " .. f[4], comment = f[5] })
    elseif kind == "member" then
      put(s.members, f[2] .. " " .. f[3] .. " " .. f[4] .. ": " .. f[5], { label = f[2] .. " " .. f[3] .. " " .. f[4] .. ": " .. f[5] })
    elseif kind == "share" then
      put(s.shares, f[2] .. "\\" .. f[3], { label = f[2] .. "\\" .. f[3], type = tonumber(f[4]), path = f[5], remark = f[6],
                                                permissions = f[7] ~= "-" and f[7] or nil })
    elseif kind == "connection" then
      local label = f[2] ~= "" and (f[2] .. " -> " .. f[3]) or f[3]
      put(s.connections, (f[2] ~= "" and f[2] or f[3]), { label = label })
    elseif kind == "message" then
      s.messages[#s.messages + 1] = ("%s to %s from %s: %s"):format(f[2], f[3], f[4], quote(f[5]))
    end
  end
  return s
end

local privileges = { [0] = "guest", [1] = "user", [2] = "admin" }
local function disabled(flags) return flags and math.floor(flags / 2) % 2 == 1 end

local user_fields = { "fullname", "comment", "profilepath", "scriptpath", "homedrive", "homepath" }

local function describe_user(u)
  local parts = { u.label }
  for _, k in ipairs(user_fields) do
    if u[k] ~= "" then parts[#parts + 1] = k .. "=" .. quote(u[k]) end
  end
  if u.privilege ~= 1 then parts[#parts + 1] = "privilege=" .. (privileges[u.privilege] or tostring(u.privilege)) end
  if disabled(u.flags) then parts[#parts + 1] = "disabled" end
  if u.stamp ~= "" then parts[#parts + 1] = "password set" end
  return table.concat(parts, " ")
end

local function user_changes(a, b)
  local parts = {}
  for _, k in ipairs(user_fields) do
    if a[k] ~= b[k] then parts[#parts + 1] = ("%s %s -> %s"):format(k, quote(a[k]), quote(b[k])) end
  end
  if a.privilege ~= b.privilege then
    parts[#parts + 1] = ("privilege %s -> %s"):format(privileges[a.privilege] or a.privilege, privileges[b.privilege] or b.privilege)
  end
  if disabled(a.flags) ~= disabled(b.flags) then parts[#parts + 1] = disabled(b.flags) and "disabled" or "enabled" end
  if a.flags ~= b.flags and disabled(a.flags) == disabled(b.flags) then
    parts[#parts + 1] = ("flags 0x%X -> 0x%X"):format(a.flags, b.flags)
  end
  if a.stamp ~= b.stamp then parts[#parts + 1] = a.stamp == "" and "password set" or "password changed" end
  return table.concat(parts, ", ")
end

local share_types = { [0] = "FOLDER", "PRINTER", "DEVICE", "IPC" }
local function share_type(t) return share_types[t % 256] or ("type " .. t) end

-- A share's permission list as the service dumps it ("allow Everyone 0x1200A9; ..."); nil
-- for a share without one of its own (everyone is let in), shown as none.
local function permissions_text(p) return p and quote(p) or "none" end

local function describe_share(s)
  local line = ("%s path=%s remark=%s type=%s"):format(s.label, quote(s.path), quote(s.remark), share_type(s.type))
  if s.permissions then line = line .. " permissions=" .. quote(s.permissions) end
  return line
end

local function share_changes(a, b)
  local parts = {}
  for _, k in ipairs({ "path", "remark" }) do
    if a[k] ~= b[k] then parts[#parts + 1] = ("%s %s -> %s"):format(k, quote(a[k]), quote(b[k])) end
  end
  if a.type ~= b.type then parts[#parts + 1] = ("type %s -> %s"):format(share_type(a.type), share_type(b.type)) end
  if a.permissions ~= b.permissions then
    parts[#parts + 1] = ("permissions %s -> %s"):format(permissions_text(a.permissions), permissions_text(b.permissions))
  end
  return table.concat(parts, ", ")
end

-- Added, removed and changed entries of one map, in the order they stand in the state.
local function compare(before, after, map, describe, changed)
  local items = {}
  for _, e in ipairs(before.order) do
    if e.map == before[map] and after[map][e.key] == nil then items[#items + 1] = "- " .. before[map][e.key].label end
  end
  for _, e in ipairs(after.order) do
    if e.map == after[map] then
      local a, b = before[map][e.key], after[map][e.key]
      if a == nil then
        items[#items + 1] = "+ " .. describe(b)
      elseif changed then
        local what = changed(a, b)
        if what ~= "" then items[#items + 1] = "~ " .. b.label .. " " .. what end
      end
    end
  end
  return items
end

local net_before = net_state((recorded("net-before")[1] or {})[1])
-- The state after the run, read by the kit in a fresh prefix from the registry the script
-- left; the same as before when that state did not change.
local net_after = net_state((recorded("net-after")[1] or recorded("net-before")[1] or {})[1])
local function label_only(e) return e.label end
local function group_changes(a, b)
  if a.comment ~= b.comment then return ("comment %s -> %s"):format(quote(a.comment), quote(b.comment)) end
  return ""
end
local function describe_group(g) return g.comment ~= "" and (g.label .. " comment=" .. quote(g.comment)) or g.label end

section("accounts", compare(net_before, net_after, "users", describe_user, user_changes))
section("groups", compare(net_before, net_after, "groups", describe_group, group_changes))
section("members", compare(net_before, net_after, "members", label_only))
section("shares", compare(net_before, net_after, "shares", describe_share, share_changes))
section("connections", compare(net_before, net_after, "connections", label_only))
do
  local sent = {}
  for i = #net_before.messages + 1, #net_after.messages do sent[#sent + 1] = "+ " .. net_after.messages[i] end
  section("messages", sent)
end

-- ---- files and directories -------------------------------------------------------------------

-- What the script wrote is what the prefix's upper layer holds after each step (the shell
-- side lists it: "kind<TAB>size<TAB>mtime<TAB>path", kind f, d, l, or c for a whiteout, a
-- deletion; the hashes of its files; its opaque directories). A path's state is the upper
-- layer's entry, else the template's, unless a deletion or an opaque directory above hides
-- the template's. Only the paths either upper layer names (and what a deletion hides) are
-- compared, by kind, size, time and content.
local function sh_quote(x) return "'" .. x:gsub("'", "'\\''") .. "'" end

local function upper_state(side)
  local u = { entries = {}, opaque = {} }
  local hashes = {}
  for _, line in ipairs(lines_of(read_file(dir .. "/" .. side .. "/hashes"))) do
    local h, path = line:match("^(%x+)  %./(.*)$")
    if h then hashes[path] = h end
  end
  for _, line in ipairs(lines_of(read_file(dir .. "/" .. side .. "/opaque"))) do u.opaque[line] = true end
  for _, line in ipairs(lines_of(read_file(dir .. "/" .. side .. "/list"))) do
    local f = fields(line)
    if f[4] then
      u.entries[f[4]] = { kind = f[1] == "c" and "w" or f[1], size = tonumber(f[2]), mtime = f[3], hash = hashes[f[4]] }
    end
  end
  return u
end

local template_cache = {}
local function template_entry(path)
  if template_cache[path] == nil then
    local p = io.popen("find " .. sh_quote(template .. "/drive_c/" .. path) .. " -maxdepth 0 -printf '%y\\t%s\\t%T@' 2>/dev/null")
    local f = fields(p:read("*a") or "")
    p:close()
    template_cache[path] = f[1] ~= "" and f[3] and { kind = f[1], size = tonumber(f[2]), mtime = f[3], template = true } or false
  end
  return template_cache[path] or nil
end

local function template_hash(path)
  local p = io.popen("sha256sum " .. sh_quote(template .. "/drive_c/" .. path) .. " 2>/dev/null")
  local h = (p:read("*a") or ""):match("^(%x+)")
  p:close()
  return h
end

local function template_below(path)
  local out = {}
  local p = io.popen("cd " .. sh_quote(template .. "/drive_c") .. " && find " .. sh_quote("./" .. path) ..
    " -mindepth 1 -printf '%P\\n' 2>/dev/null")
  for line in p:lines() do out[#out + 1] = path .. "/" .. line end
  p:close()
  return out
end

local function state_of(u, path)
  local e = u.entries[path]
  if e then return e.kind ~= "w" and e or nil end
  local at = 1
  while true do
    local slash = path:find("/", at, true)
    if not slash then break end
    local up = u.entries[path:sub(1, slash - 1)]
    if up and (up.kind ~= "d" or u.opaque[path:sub(1, slash - 1)]) then return nil end
    at = slash + 1
  end
  return template_entry(path)
end

-- The kit's own files, left out by their exact paths: the simulated service's lock files
-- (deleted when closed; left only by a process that was killed) and the directory of links
-- by which its DACL store holds the files it knows, with what it holds.
local kit_paths, kit_dirs = {}, {}
for _, temp in ipairs({ "windows/temp", "users/" .. unix_user .. "/Temp", "users/" .. unix_user .. "/AppData/Local/Temp" }) do
  kit_paths[temp .. "/karvo-netsim-rehearsal.lock"] = true
  kit_paths[temp .. "/karvo-netsim-rehearsal-dacls.lock"] = true
  kit_dirs[#kit_dirs + 1] = temp .. "/karvo-netsim-rehearsal-dacls.lock/"
end
local function kit_owned(path)
  if kit_paths[path] then return true end
  for _, d in ipairs(kit_dirs) do
    if path:sub(1, #d) == d then return true end
  end
  return false
end

local upper_before, upper_after = upper_state("before"), upper_state("after")
local relevant, seen = {}, {}
local function consider(path)
  if not seen[path] and not kit_owned(path) then
    seen[path] = true
    relevant[#relevant + 1] = path
  end
end
for _, u in ipairs({ upper_before, upper_after }) do
  for path, e in pairs(u.entries) do
    consider(path)
    if e.kind == "w" or u.opaque[path] or e.kind ~= "d" then
      local t = template_entry(path)
      if t and t.kind == "d" then
        for _, below in ipairs(template_below(path)) do consider(below) end
      end
    end
  end
end
table.sort(relevant)

local function file_state(u)
  local s = { entries = {}, order = {} }
  for _, rel in ipairs(relevant) do
    local e = state_of(u, rel)
    if e then
      local path = "C:\\" .. rel:gsub("/", "\\")
      local key = path:lower()
      s.entries[key] = { kind = e.kind, size = e.size, mtime = e.mtime, path = path, rel = rel,
        hash = e.hash, template = e.template }
      s.order[#s.order + 1] = key
    end
  end
  return s
end
local function hash_of(e)
  if e.hash == nil and e.template then e.hash = template_hash(e.rel) or "" end
  return e.hash
end

local files_before = file_state(upper_before)
local files_after = file_state(upper_after)
local dirs, files = {}, {}
local ini_paths = {}
local function bytes(n) return n == 1 and "1 byte" or (n .. " bytes") end
for _, key in ipairs(files_before.order) do
  local a = files_before.entries[key]
  if not files_after.entries[key] then
    if a.kind == "d" then dirs[#dirs + 1] = "- " .. a.path else files[#files + 1] = "- " .. a.path end
    if key:match("%.ini$") then ini_paths[#ini_paths + 1] = a.path end
  end
end
for _, key in ipairs(files_after.order) do
  local a, b = files_before.entries[key], files_after.entries[key]
  if b.kind == "d" then
    if not a then dirs[#dirs + 1] = "+ " .. b.path end
  elseif not a then
    files[#files + 1] = "+ " .. b.path .. " (" .. bytes(b.size) .. ")"
    if key:match("%.ini$") then ini_paths[#ini_paths + 1] = b.path end
  elseif a.size ~= b.size or a.mtime ~= b.mtime or (b.kind == "f" and hash_of(a) ~= hash_of(b)) then
    files[#files + 1] = "~ " .. b.path ..
      (a.size ~= b.size and (" (" .. a.size .. " -> " .. bytes(b.size) .. ")") or (" (" .. bytes(b.size) .. ", rewritten)"))
    if key:match("%.ini$") then ini_paths[#ini_paths + 1] = b.path end
  end
end
section("directories", dirs)
section("files", files)
-- The DACLs the script changed, as the "acls" step under Wine listed them.
local acls = {}
for _, r in ipairs(recorded("acl")) do acls[#acls + 1] = (r[1]:gsub("\r", "")) end
section("acls", acls)

-- ---- registry and environment ----------------------------------------------------------------

-- Wine's registry files: "[key] stamp" headers, then "name"=data lines (continued with a
-- trailing backslash). Key stamps change by themselves and are not compared.
local function unescape(s)
  return (s:gsub("\\(.)", { ["\\"] = "\\", ['"'] = '"', n = "\n", r = "\r", t = "\t", ["0"] = "\0" }))
end

-- Keys whose changes are not the script's: the simulated network's own state (reported as
-- the network's), and what Wine's desktop rewrites each time it starts (a broadcast of a
-- changed environment brings it up): the display adapters' and the monitors' classes.
-- Each is the key itself and its subkeys: no other key that merely begins the same way.
local platform_keys = {
  "hkey_current_user\\software\\karvonetsim",
  "hkey_local_machine\\system\\currentcontrolset\\control\\class\\{4d36e968-e325-11ce-bfc1-08002be10318}",
  "hkey_local_machine\\system\\currentcontrolset\\control\\class\\{4d36e96e-e325-11ce-bfc1-08002be10318}",
}
local function ignored(k)
  for _, key in ipairs(platform_keys) do
    if k == key or k:sub(1, #key + 1) == key .. "\\" then return true end
  end
  return false
end

local function reg_state(text, root, state)
  local key        -- the current key's lower-case name; nil inside an ignored key
  local pending    -- the pieces of a value continued over several lines
  local function value_line(line)
    local name, data
    if line:sub(1, 1) == "@" then
      name, data = "(default)", line:match("^@=(.*)$")
    else
      local raw, rest = line:match('^"(.-[^\\])"=(.*)$')
      name, data = raw and unescape(raw), rest
    end
    if name and key then state.keys[key].values[name] = data end
  end
  for line in (text or ""):gmatch("([^\n]*)\n?") do
    line = line:gsub("\r$", "")
    if pending then
      local piece = line:gsub("^%s+", "")
      local more = piece:sub(-1) == "\\"
      if key then pending[#pending + 1] = more and piece:sub(1, -2) or piece end
      if not more then
        if key then value_line(table.concat(pending)) end
        pending = nil
      end
    elseif line:sub(1, 1) == "[" then
      local name = line:match("^%[(.-)%]%s*%d*$")
      if name then
        local full = root .. "\\" .. unescape(name)
        key = full:lower()
        if ignored(key) then
          key = nil  -- the simulated network's own state: its changes are reported as the network's
        elseif not state.keys[key] then
          state.keys[key] = { name = full, values = {} }
          state.order[#state.order + 1] = key
        end
      end
    elseif line:match('^[@"]') then
      if line:sub(-1) == "\\" then
        pending = { key and line:sub(1, -2) or nil }
      elseif key then
        value_line(line)
      end
    end
  end
  return state
end

-- The key blocks of a registry file ("[key] stamp" and the lines up to the next key),
-- by their header without the stamp.
local function reg_blocks(text)
  local blocks, order, at = {}, {}, 1
  text = text or ""
  while true do
    local start = text:find("\n[", at, true)
    if not start then break end
    local finish = text:find("\n[", start + 2, true) or #text + 1
    local block = text:sub(start + 1, finish - 1)
    local header = block:match("^(%[.-%])") or block
    blocks[header] = block
    order[#order + 1] = header
    at = finish
  end
  return blocks, order
end

-- Only the blocks that differ between the two files are read value by value: the rest of
-- a registry of some 40,000 keys is the same, and a key's time stamps alone are no change.
local function changed_blocks(a, b)
  local before, before_order = reg_blocks(a)
  local after, after_order = reg_blocks(b)
  local function body(block) return (block:gsub("^[^\n]*", ""):gsub("\n#time=%x+", "")) end
  local function differing(blocks, order, others)
    local kept = {}
    for _, header in ipairs(order) do
      local block, other = blocks[header], others[header]
      if other ~= block and (not other or body(other) ~= body(block)) then kept[#kept + 1] = block end
    end
    return kept
  end
  local keep_a, keep_b = differing(before, before_order, after), differing(after, after_order, before)
  return table.concat(keep_a, "\n") .. "\n", table.concat(keep_b, "\n") .. "\n"
end

local reg_before, reg_after = { keys = {}, order = {} }, { keys = {}, order = {} }
for _, hive in ipairs({ { "system.reg", "HKEY_LOCAL_MACHINE" }, { "user.reg", "HKEY_CURRENT_USER" } }) do
  local a, b = changed_blocks(read_file(dir .. "/before/" .. hive[1]), read_file(dir .. "/after/" .. hive[1]))
  reg_state(a, hive[2], reg_before)
  reg_state(b, hive[2], reg_after)
end

local function show(data)
  if data == nil then return "(none)" end
  local s = data:match('^"(.*)"$')
  if s then return quote(unescape(s)) end
  s = data:match('^str%(2%):"(.*)"$')
  if s then return quote(unescape(s)) .. " (expandable)" end
  local d = data:match("^dword:(%x+)$")
  if d then return tonumber(d, 16) .. " (dword)" end
  return data
end

local environment_keys = {
  ["hkey_current_user\\environment"] = "user",
  ["hkey_local_machine\\system\\currentcontrolset\\control\\session manager\\environment"] = "system",
}
local registry, environment = {}, {}
local function value_diff(into, prefix, a, b, shown)
  local show = shown or show
  local names = {}
  for n in pairs(a) do names[#names + 1] = n end
  for n in pairs(b) do if a[n] == nil then names[#names + 1] = n end end
  table.sort(names, function(x, y) return x:lower() < y:lower() end)
  for _, n in ipairs(names) do
    if a[n] == nil then
      into[#into + 1] = "+ " .. prefix .. n .. " = " .. show(b[n])
    elseif b[n] == nil then
      into[#into + 1] = "- " .. prefix .. n
    elseif a[n] ~= b[n] then
      into[#into + 1] = "~ " .. prefix .. n .. ": " .. show(a[n]) .. " -> " .. show(b[n])
    end
  end
end
for _, k in ipairs(reg_before.order) do
  if not ignored(k) and not reg_after.keys[k] then
    registry[#registry + 1] = "- " .. reg_before.keys[k].name
  end
end
for _, k in ipairs(reg_after.order) do
  if not ignored(k) then
    local a, b = reg_before.keys[k], reg_after.keys[k]
    local env = environment_keys[k]
    if env then
      value_diff(environment, env .. " ", a and a.values or {}, b.values)
    else
      if not a then registry[#registry + 1] = "+ " .. b.name end
      value_diff(registry, b.name .. ": ", a and a.values or {}, b.values)
    end
  end
end
section("registry", registry)

-- ---- INI files -------------------------------------------------------------------------------

local function ini_state(text)
  local values, section_name = {}, nil
  for _, line in ipairs(lines_of(text)) do
    local s = line:match("^%s*%[(.-)%]")
    if s then
      section_name = s
    elseif section_name and not line:match("^%s*;") then
      local k, v = line:match("^%s*([^=]-)%s*=%s*(.-)%s*$")
      if k and k ~= "" then values["[" .. section_name .. "] " .. k] = '"' .. v .. '"' end
    end
  end
  return values
end

local ini = {}
-- An INI file's text: the copy the snapshot took from the upper layer, else the template's.
local function ini_text(state, side, path)
  local e = state.entries[path:lower()]
  if not e then return nil end
  if e.template then return read_file(template .. "/drive_c/" .. e.rel) end
  return read_file(dir .. "/" .. side .. "/ini/C/" .. e.rel)
end
for _, path in ipairs(ini_paths) do
  local a = ini_state(ini_text(files_before, "before", path))
  local b = ini_state(ini_text(files_after, "after", path))
  local into = {}
  value_diff(into, path .. " ", a, b, tostring)
  for _, item in ipairs(into) do ini[#ini + 1] = item end
end
section("ini values", ini)
section("environment", environment)

-- ---- programs left running, and the report lines ---------------------------------------------

-- Windows programs as the recorder ended them; Unix programs as the kit found them in the
-- step's PID namespace, outside it, before the namespace ended them.
local ended = {}
for _, r in ipairs(recorded("ended")) do ended[#ended + 1] = ("%s (process %s)"):format(r[1], r[2]) end
for _, line in ipairs(lines_of(read_file(dir .. "/unix-left"))) do
  local f = fields(line)
  ended[#ended + 1] = ("%s (Unix process %s)"):format(f[1], f[2] or "?")
end

local reports = {}
for _, r in ipairs(recorded("line")) do
  if r[1] == "2" then reports[#reports + 1] = (r[2]:gsub("^\n", ""):gsub("\r?\n", " ")) end
end

local bounds = {}
for _, line in ipairs(lines_of(read_file(dir .. "/bounds"))) do
  local kind, rest = line:match("^(%S+) ?(.*)$")
  bounds[kind] = rest
end

print("== changes")
if changes == 0 then print("(none)") end
for _, line in ipairs(out) do print(line) end
if #ended > 0 then
  print("== programs left running, ended 5 s after the script")
  for _, e in ipairs(ended) do print("  " .. shown(e)) end
end
print("== reports")
if #reports == 0 then print("(none)") end
for _, r in ipairs(reports) do print("  " .. shown(r)) end
print(("== %d change%s, %d report line%s"):format(changes, changes == 1 and "" or "s", #reports,
  #reports == 1 and "" or "s"))

-- The bounds that acted, then the script's own end last: its error, or its exit status,
-- taken from its process's exit.
if bounds.nopids then print("rehearse: no process bound applied (" .. bounds.nopids .. ")") end
if bounds.space then
  print(("rehearse: the prefix's space (%s MiB) ran out: writes past it failed with disk full"):format(bounds.space))
end
if bounds.timeout then
  local step, seconds = bounds.timeout:match("^(%S+) (%d+)$")
  print(("rehearse: the %s step timed out after %s s and was ended; what it changed until then is reported")
    :format(step == "run" and "script's" or step, seconds))
  os.exit(124)
end
-- An error counts only with the status the recorder gives a script that raised (1): a record
-- is no evidence of the status.
local failure = recorded("error")[1]
if failure and run_status == 1 then
  print("rehearse: the script raised an error: " .. shown(failure[1]))
  os.exit(3)
end
if run_status >= 128 then
  print(("rehearse: the script's process was ended by signal %d"):format(run_status - 128))
end
os.exit(run_status)
