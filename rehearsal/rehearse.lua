-- The Windows side of a rehearsal, run by scripts/rehearse.sh under Wine with the simulated
-- network loaded:
--   rehearse.lua seed [DOMAIN]          the simulated network starts as DOMAIN describes
--   rehearse.lua setup SCRIPT           runs SCRIPT before the first snapshot
--   rehearse.lua dump FILE              writes the network's state to FILE
--   rehearse.lua run SCRIPT LINES       runs SCRIPT, every line it prints also kept in LINES
--   rehearse.lua report DIR             prints what changed, from the snapshots in DIR
-- karvo.dll brings the simulated netapi32.dll in; the probe module asks it.
require("karvo")
local netsim = require("netsim")
local here = (arg[0]:match("^(.*)[\\/][^\\/]*$") or ".")
local domain = dofile(here .. "\\domain.lua")
local dacls = dofile(here .. "\\dacls.lua")

local mode = arg[1]

local function read_file(path)
  local f = io.open(path, "rb")
  if not f then return nil end
  local s = f:read("*a")
  f:close()
  return s
end

local function write_file(path, text)
  local f = assert(io.open(path, "wb"))
  f:write(text)
  f:close()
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

if mode == "seed" then
  if arg[2] then
    local text = domain.load_text(domain.read(arg[2]))
    local ok, reason = netsim.query("load\n" .. text)
    if not ok then error("the simulated network refused the domain: " .. tostring(reason), 0) end
  else
    netsim.query("reset")
  end
  return
end

if mode == "setup" then
  local script = arg[2]
  arg = { [0] = script }
  dofile(script)
  return
end

if mode == "dump" then
  write_file(arg[2], assert(netsim.query("dump"), "the simulated network did not answer"))
  return
end

if mode == "run" then
  -- Every line the script prints is kept with its state, whatever karvo.print the script
  -- installs: the module looks karvo.print up on each line, and this table answers it.
  local karvo = require("karvo")
  local log = assert(io.open(arg[3], "wb"))
  local default = rawget(karvo, "print")
  local chosen = default
  local recorder
  recorder = function(text, ...)
    log:write(tostring(karvo._state), "\t", (tostring(text):gsub("\\", "\\\\"):gsub("\n", "\\n")), "\n")
    log:flush()
    return chosen(text, ...)
  end
  rawset(karvo, "print", nil)
  setmetatable(karvo, {
    __index = function(_, k) if k == "print" then return recorder end end,
    __newindex = function(t, k, v)
      if k == "print" then
        chosen = (v == recorder or v == nil) and default or v
      else
        rawset(t, k, v)
      end
    end,
  })
  local script = arg[2]
  arg = { [0] = script, unpack(arg, 4) }
  dacls.mark(netsim)  -- the DACLs as the script finds them
  local ok, err = pcall(dofile, script)
  log:close()
  if not ok then
    io.stderr:write("rehearse: the script raised an error: ", tostring(err), "\n")
    os.exit(3)
  end
  return
end

assert(mode == "report", "usage: rehearse.lua seed|dump|run|report ...")
local dir = arg[2]
local out = {}
local changes = 0

local function section(title, items)
  if #items == 0 then return end
  out[#out + 1] = title .. ":"
  for _, item in ipairs(items) do out[#out + 1] = "  " .. item end
  changes = changes + #items
end

local function quote(s) return '"' .. tostring(s) .. '"' end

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
      put(s.shares, f[2] .. "\\" .. f[3], { label = f[2] .. "\\" .. f[3], type = tonumber(f[4]), path = f[5], remark = f[6] })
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

local function describe_share(s)
  return ("%s path=%s remark=%s type=%s"):format(s.label, quote(s.path), quote(s.remark), share_type(s.type))
end

local function share_changes(a, b)
  local parts = {}
  for _, k in ipairs({ "path", "remark" }) do
    if a[k] ~= b[k] then parts[#parts + 1] = ("%s %s -> %s"):format(k, quote(a[k]), quote(b[k])) end
  end
  if a.type ~= b.type then parts[#parts + 1] = ("type %s -> %s"):format(share_type(a.type), share_type(b.type)) end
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

local net_before = net_state(read_file(dir .. "\\net.before"))
local net_after = net_state(read_file(dir .. "\\net.after"))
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

-- Lines "kind<TAB>size<TAB>mtime<TAB>drive<TAB>path" written by the shell side.
local function file_state(text)
  local s = { entries = {}, order = {} }
  for _, line in ipairs(lines_of(text)) do
    local f = fields(line)
    local path = f[4] .. ":\\" .. f[5]:gsub("/", "\\")
    local key = path:lower()
    s.entries[key] = { kind = f[1], size = tonumber(f[2]), mtime = f[3], path = path }
    s.order[#s.order + 1] = key
  end
  return s
end

local files_before = file_state(read_file(dir .. "\\files.before"))
local files_after = file_state(read_file(dir .. "\\files.after"))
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
  elseif a.size ~= b.size or a.mtime ~= b.mtime then
    files[#files + 1] = "~ " .. b.path ..
      (a.size ~= b.size and (" (" .. a.size .. " -> " .. bytes(b.size) .. ")") or (" (" .. bytes(b.size) .. ", rewritten)"))
    if key:match("%.ini$") then ini_paths[#ini_paths + 1] = b.path end
  end
end
section("directories", dirs)
section("files", files)
section("acls", dacls.changes(require("karvo"), netsim))

-- ---- registry and environment ----------------------------------------------------------------

-- Wine's registry files: "[key] stamp" headers, then "name"=data lines (continued with a
-- trailing backslash). Key stamps change by themselves and are not compared.
local function unescape(s)
  return (s:gsub("\\(.)", { ["\\"] = "\\", ['"'] = '"', n = "\n", r = "\r", t = "\t", ["0"] = "\0" }))
end

local function ignored(k) return k:find("^hkey_current_user\\software\\karvonetsim") ~= nil end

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

local function read_registry(tag)
  local state = { keys = {}, order = {} }
  reg_state(read_file(dir .. "\\system." .. tag), "HKEY_LOCAL_MACHINE", state)
  reg_state(read_file(dir .. "\\user." .. tag), "HKEY_CURRENT_USER", state)
  return state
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
local reg_before, reg_after = read_registry("before"), read_registry("after")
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
for _, path in ipairs(ini_paths) do
  local before_copy = dir .. "\\ini\\" .. path:sub(1, 1) .. path:sub(3)
  local a = ini_state(read_file(before_copy))
  local b = ini_state(read_file(path))
  local into = {}
  value_diff(into, path .. " ", a, b, tostring)
  for _, item in ipairs(into) do ini[#ini + 1] = item end
end
section("ini values", ini)
section("environment", environment)

-- ---- report lines ----------------------------------------------------------------------------

local reports = {}
for _, line in ipairs(lines_of(read_file(dir .. "\\lines.txt"))) do
  local state, text = line:match("^(%d+)\t(.*)$")
  if state == "2" then
    text = text:gsub("\\(.)", { n = "\n", ["\\"] = "\\" }):gsub("^\n", ""):gsub("\n", " ")
    reports[#reports + 1] = text
  end
end

print("== changes")
if changes == 0 then print("(none)") end
for _, line in ipairs(out) do print(line) end
print("== reports")
if #reports == 0 then print("(none)") end
for _, r in ipairs(reports) do print("  " .. r) end
print(("== %d change%s, %d report line%s"):format(changes, changes == 1 and "" or "s", #reports,
  #reports == 1 and "" or "s"))
