-- Argument generators for the files family. Deleting, removing and moving functions get
-- paths of the fuzz driver's playground that its guard lets through, or lists that fail
-- the argument check. Functions that write (mkdir, copy, copydir, attrib with letters) and
-- the tree walks get paths inside the sandbox only, or lists that fail the argument check:
-- a random string such as "\" or "/P" names a place outside it. Pure queries take any
-- values at all. Names with a zero byte and the walkers' odd directory arguments (empty, a
-- drive letter alone) are among them, where they cannot reach outside the sandbox.
--
-- Adding a generator for a new function is one entry: G.name for karvo.name,
-- G["kx.name"] for karvo.ext's (see the note at the top of gen_core.lua). karvo.ext makes
-- paths full (".." and "/" count), so its writing functions take F.write_path() (inside
-- the sandbox by the driver's guard) and its deleting and moving ones F.play_args().
local G = {}

local copies = 0

-- A quarter of the calls fail the argument check at a random required position.
local function typed_or_refused(F, positions, typed)
  if math.random(4) == 1 then return F.refused(math.random(positions)) end
  return typed()
end

-- Queries that only read: any values, or a path that is often meaningful.
local function query(F)
  if math.random(3) == 1 then return F.values(3) end
  return { n = 1, F.pick({ F.path(), F.path(), F.string() }) }
end

-- A drive letter that names no drive of the prefix: the walkers must report it. (The
-- walker test maps letters from Q on; the two never run side by side.)
local NO_DRIVE
for c in ("KLMNOP"):gmatch(".") do
  if not karvo.exist(c .. ":\\") then NO_DRIVE = c .. ":"; break end
end
assert(NO_DRIVE, "no free drive letter among K to P for the fuzz driver")

-- Odd directory arguments for a walker. An empty one and the current drive's letter alone
-- are given to the walkers that copy or delete only when the module refuses the first and
-- resolves the second to the current directory (the sandbox, which copydir must then
-- refuse as a source holding its destination); deltree never gets the current drive.
local function odd_directory(F, writes)
  local w = F.walkers or {}
  local choices = { NO_DRIVE, NO_DRIVE .. "\\", NO_DRIVE .. "sub" }
  if not writes or w.empty_refused then choices[#choices + 1] = "" end
  if w.drive and (not writes or (w.drive_is_current_dir and w.self_copy_refused)) then choices[#choices + 1] = w.drive end
  return F.pick(choices)
end

for _, name in ipairs({ "deltree", "prune" }) do
  G[name] = function(F)
    local r = math.random(8)
    if r == 1 then return F.refused(1) end
    if r == 2 then
      local choices = { NO_DRIVE, NO_DRIVE .. "\\" }
      if (F.walkers or {}).empty_refused then choices[#choices + 1] = "" end
      return { n = 1, F.pick(choices) }
    end
    return F.play_args(1)
  end
end
for _, name in ipairs({ "del", "remove", "rm", "erase", "rmdir", "rd" }) do
  G[name] = function(F)
    if math.random(4) == 1 then return F.refused(1) end
    return F.play_args(1)
  end
end
for _, name in ipairs({ "move", "mv", "rename" }) do
  G[name] = function(F)
    if math.random(4) == 1 then return F.refused(F.pick({ 1, 2 })) end
    return F.play_args(2)
  end
end

-- The walkers that only read: a sandbox path, now and then with a zero byte, or an odd
-- directory argument, which is walked without recursion (it may name a drive's root).
local function walk_directory(F)
  local r = math.random(8)
  if r == 1 then return odd_directory(F, false), 0 end
  if r == 2 then return F.zeroed(F.path()), nil end
  return F.path(), nil
end

G.forfiles = function(F)
  return typed_or_refused(F, 4, function()
    local dir, recurse = walk_directory(F)
    return { n = 4, dir, F.pick({ "*.*", "*", "f*", "d?", F.string() }), recurse or F.pick({ 0, 1, F.integer() }),
      F.func() }
  end)
end

G.getdir = function(F)
  return typed_or_refused(F, 3, function()
    local dir, recurse = walk_directory(F)
    return { n = 3, dir, F.pick({ nil, "*.*", "*", F.string() }), recurse or F.pick({ 0, 1, F.integer() }) }
  end)
end

G.copydir = function(F)
  return typed_or_refused(F, 2, function()
    copies = copies + 1
    local fresh = F.sandbox .. "\\copy" .. copies
    local r = math.random(10)
    -- an odd source, which the module refuses or resolves to the sandbox holding the destination
    if r == 1 then return { n = 2, odd_directory(F, true), fresh } end
    -- into itself or below itself: refused by a module that checks; a small tree otherwise
    if r == 2 and (F.walkers or {}).self_copy_refused then
      local d = F.sandbox .. "\\d" .. math.random(3)
      return { n = 2, d, F.pick({ d, d .. "\\", d .. "\\inner" }) }
    end
    if r == 3 then return { n = 2, F.zeroed(F.sandbox .. "\\d1"), fresh } end
    -- from a small fixture directory into a fresh one
    return { n = 2, F.sandbox .. "\\d" .. math.random(3) .. F.pick({ "", "\\" }), fresh }
  end)
end

local function mkdir(F)
  return typed_or_refused(F, 1, function() return { n = 1, F.path() } end)
end
G.mkdir, G.md = mkdir, mkdir

local function copy(F)
  return typed_or_refused(F, 2, function()
    copies = copies + 1
    return { n = 2, F.path(), F.sandbox .. "\\copied" .. copies }
  end)
end
G.copy, G.cp = copy, copy

G.attrib = function(F)
  if math.random(3) == 1 then return { n = 1, F.pick({ F.path(), F.string() }) } end   -- reading only
  return typed_or_refused(F, 2, function()
    return { n = 2, F.path(), F.pick({ "", "r", "h", "rhsaot", "RH", F.string() }) }
  end)
end

for _, name in ipairs({ "exist", "filesize", "filetime", "filetitle", "filepath", "filefullpath", "fileshortpath",
  "bintype", "where" }) do
  G[name] = query
end

for _, name in ipairs({ "windir", "sysdir", "getcwd", "pwd" }) do
  G[name] = function(F) return F.values(2) end
end

-- chdir only moves the process; the driver moves it back after every call.
local function chdir(F)
  if math.random(3) == 1 then return { n = 0 } end
  return { n = 1, F.pick({ F.path(), F.sandbox, F.string(), F.value() }) }
end
G.chdir, G.cd = chdir, chdir

G.file_access = function(F)
  if math.random(4) == 1 then return F.values(3) end
  return { n = 2, F.pick({ F.path(), F.string() }), F.pick({ "x", "w", "r", "f", "", "q", F.string() }) }
end

local function df(F)
  if math.random(4) == 1 then return F.values(3) end
  return { n = 2, F.pick({ nil, F.sandbox, "C:\\", "Q:\\", F.path(), F.string() }),
    F.pick({ nil, "b", "Kb", "Mb", "Gb", F.string() }) }
end
G.df, G.diskfree = df, df

-- ---- karvo.ext ------------------------------------------------------------------------

-- An options table: nil, a table of the given keys with any values, an unknown key, or
-- something that is no table.
local function options(F, keys)
  local r = math.random(8)
  if r <= 3 then return nil end
  if r == 4 then return F.value() end
  local t = {}
  for _, k in ipairs(keys) do
    if math.random(2) == 1 then t[k] = math.random(3) == 1 and F.value() or F.pick({ true, false }) end
  end
  if r == 5 then t[F.pick({ "bogus", 1, "Parents", "" })] = true end
  return t
end

-- A query path for karvo.ext: the sandbox's, odd, or any string (reading only).
local function ext_path(F)
  local r = math.random(8)
  if r == 1 then return F.string() end
  if r == 2 then return F.zeroed(F.path()) end
  if r == 3 then return odd_directory(F, false) end
  if r == 4 then return F.sandbox .. "/f1" end
  return F.path()
end

-- Reads what a facts table has, its lazily looked-up short name included.
local function read_facts(t)
  if type(t) ~= "table" then return end
  local _ = t.shortname, t.kind, t.size, t.link
  for _ in pairs(t) do end
end

G["kx.stat"] = function(F)
  local args = { n = 1, ext_path(F) }
  if math.random(6) == 1 then args = F.values(2) end
  args.call = function(f, ...) read_facts(f(...)) end
  return args
end

G["kx.settimes"] = function(F)
  if math.random(6) == 1 then return F.refused(F.pick({ 1, 2 })) end
  local times = {}
  for _, k in ipairs({ "created", "accessed", "written" }) do
    if math.random(2) == 1 then
      times[k] = F.pick({ os.time(), 0, -1, 1e10, -11644473600, -11644473601, 2^53, 0.5, 0 / 0, math.huge, "1", F.number() })
    end
  end
  if math.random(8) == 1 then times[F.pick({ "modified", 1, "Written" })] = 0 end
  if math.random(10) == 1 then times = F.value() end
  return { n = 2, math.random(8) == 1 and F.zeroed(F.write_path()) or F.write_path(), times }
end

-- Steps an iterator as a loop would, sometimes breaking off (the cursor is left to the
-- collector), closing it, stepping past the end or with a wrong self.
local function iterate(f, ...)
  local it, cursor = f(...)
  if type(it) ~= "function" then return end
  local steps = math.random(0, 40)
  for _ = 1, steps do
    local entry, info = it(cursor)
    if entry == nil then break end
    read_facts(info)
  end
  local r = math.random(6)
  if r == 1 then cursor:close(); it(cursor) end
  if r == 2 then local _ = tostring(cursor); cursor:next() end
  if r == 3 then pcall(cursor.next, "not a cursor"); pcall(cursor.close, {}); pcall(it, nil) end
end

for _, name in ipairs({ "dir", "walk" }) do
  G["kx." .. name] = function(F)
    local args
    if math.random(6) == 1 then
      args = F.values(2)
    else
      local dir = walk_directory(F)
      args = { n = 2, dir, options(F, { "follow" }) }
      if type(args[2]) == "table" and math.random(2) == 1 then
        args[2].pattern = F.pick({ "*.*", "*", "f?", "*.", "d*", "\0", F.string():sub(1, 300) })
      end
    end
    args.call = iterate
    return args
  end
end

local patterns = { "*", "*.*", "*.", "?", "a?.txt", "*.txt", "<", ">", "\"", "abc.*", "*.*.*", "", "\0" }
G["kx.match"] = function(F)
  if math.random(5) == 1 then return F.values(3) end
  return { n = 2, F.pick({ F.string(), "a.txt", "abc", "Report.TXT" }), F.pick(patterns) or F.string() }
end

G["kx.drives"] = function(F) return F.values(2) end
G["kx.connections"] = function(F) return F.values(2) end

-- The worker count is the state's setting until put back: the run ends with the default.
G._cleanup = function() require("karvo.ext").treeworkers(nil) end
G["kx.treeworkers"] = function(F)
  if math.random(4) == 1 then return { n = 0 } end
  return { n = 1, F.pick({ 1, 2, 8, 32, 0, 33, -1, 1.5, 0.6, "0x10", "4", F.value() }) }
end

-- The file functions of karvo.ext that change: writing ones on the sandbox's paths,
-- deleting and moving ones in the playground.
local function play_with(F, count, keys)
  local args = F.play_args(count)
  if args.n == count and math.random(2) == 1 then args.n = count + 1; args[count + 1] = options(F, keys) end
  return args
end

G["kx.mkdir"] = function(F)
  if math.random(6) == 1 then return F.refused(1) end
  return { n = 2, F.write_path(), options(F, { "parents" }) }
end
G["kx.rmdir"] = function(F) return play_with(F, 1, {}) end
G["kx.remove"] = function(F) return play_with(F, 1, { "force" }) end
G["kx.move"] = function(F) return play_with(F, 2, { "overwrite" }) end
-- A progress function that goes on, stops, or raises now and then.
local function progress(F)
  return F.pick({
    function() end,
    function() return false end,
    function(files) if files > 2 then return false end end,
    function() if math.random(4) == 1 then error("raised in progress") end end,
    F.value(),
  })
end
G["kx.rmtree"] = function(F)
  local args = play_with(F, 1, {})
  if args.n == 1 and math.random(3) == 1 then args.n = 2; args[2] = { progress = progress(F) } end
  return args
end
G["kx.copy"] = function(F)
  if math.random(6) == 1 then return F.refused(F.pick({ 1, 2 })) end
  copies = copies + 1
  local target = math.random(3) == 1 and F.write_path() or F.sandbox .. "\\copied" .. copies
  return { n = 3, ext_path(F), target, options(F, { "overwrite" }) }
end
G["kx.copytree"] = function(F)
  if math.random(6) == 1 then return F.refused(F.pick({ 1, 2 })) end
  copies = copies + 1
  local fresh = F.sandbox .. "\\copy" .. copies
  local r = math.random(6)
  if r == 1 then
    local d = F.sandbox .. "\\d" .. math.random(3)
    return { n = 2, d, F.pick({ d, d .. "\\", d .. "\\inner" }) }
  end
  if r == 2 then return { n = 2, F.zeroed(F.sandbox .. "\\d1"), fresh } end
  local opts = options(F, { "overwrite", "workers" })
  if type(opts) == "table" and math.random(3) == 1 then opts.progress = progress(F) end
  return { n = 3, F.sandbox .. "\\d" .. math.random(3), fresh, opts }
end
G["kx.setattributes"] = function(F)
  if math.random(6) == 1 then return F.refused(F.pick({ 1, 2 })) end
  local attributes = options(F, { "readonly", "hidden", "system", "archive" }) or {}
  return { n = 2, F.write_path(), attributes }
end
G["kx.ensuredir"] = function(F)
  if math.random(6) == 1 then return F.refused(1) end
  local spec = options(F, { "parents", "attributes", "acl" })
  if type(spec) == "table" and math.random(3) == 1 then
    spec.attributes = options(F, { "readonly", "hidden", "system", "archive" })
  end
  if type(spec) == "table" and math.random(3) == 1 then spec.acl = { grant = { Users = F.pick({ "R", "F", "Q" }) } } end
  if type(spec) == "table" and math.random(4) == 1 then
    spec.state = F.pick({ "absent", "present", "gone" })
    -- removing a tree only ever in the playground
    if spec.state ~= "present" then
      local args = F.play_args(1)
      if args.n == 1 then args.n = 2; args[2] = spec end
      return args
    end
  end
  return { n = 2, F.write_path(), spec }
end

-- The bridges to the ANSI world only convert, or name what exists.
G["kx.toansi"] = function(F) return math.random(5) == 1 and F.values(2) or { n = 1, F.string() } end
G["kx.fromansi"] = G["kx.toansi"]
G["kx.ansipath"] = function(F) return { n = 1, ext_path(F) } end

-- File contents: reads of any path; whole writes, appends and CSV only on the sandbox's
-- paths, with data and cells that quoting and the text mark must survive.
G["kx.readfile"] = function(F) return { n = 1, ext_path(F) } end
local function some_bytes(F)
  return F.pick({ "", "line\r\n", "\239\187\191bom", F.string(), ("x"):rep(math.random(0, 5000)), F.value() })
end
G["kx.writefile"] = function(F)
  if math.random(6) == 1 then return F.refused(F.pick({ 1, 2 })) end
  return { n = 3, F.write_path(), some_bytes(F), options(F, { "append", "bom" }) }
end
G["kx.writecsv"] = function(F)
  if math.random(6) == 1 then return F.refused(F.pick({ 1, 2 })) end
  local rows = {}
  for i = 1, math.random(0, 4) do
    local row = {}
    for j = 1, math.random(0, 4) do
      row[j] = F.pick({ F.string(), F.number(), "=1+1", "-x", 'a"b', "a,b\r\nc", true, F.value() })
    end
    rows[i] = math.random(10) == 1 and F.value() or row
  end
  local opts = options(F, { "bom" })
  if type(opts) == "table" and math.random(2) == 1 then
    opts.separator = F.pick({ ";", "\t", ",", ";;", '"', F.value() })
  end
  if type(opts) == "table" and math.random(2) == 1 then
    opts.columns = F.pick({ { "a", "b" }, { 1 }, {}, F.value() })
  end
  return { n = 3, F.write_path(), rows, opts }
end

return G
