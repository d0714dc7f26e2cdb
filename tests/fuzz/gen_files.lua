-- Argument generators for the files family. Deleting, removing and moving functions get
-- paths of the fuzz driver's playground that its guard lets through, or lists that fail
-- the argument check. Functions that write (mkdir, copy, copydir, attrib with letters) and
-- the tree walks get paths inside the sandbox only, or lists that fail the argument check:
-- a random string such as "\" or "/P" names a place outside it. Pure queries take any
-- values at all. Names with a zero byte and the walkers' odd directory arguments (empty, a
-- drive letter alone) are among them, where they cannot reach outside the sandbox.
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

return G
