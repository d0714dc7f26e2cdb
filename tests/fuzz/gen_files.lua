-- Argument generators for the files family. Deleting, removing and moving functions get
-- only lists that fail the argument check. Functions that write (mkdir, copy, copydir,
-- attrib with letters) and the tree walks get paths inside the sandbox only, or lists
-- that fail the argument check: a random string such as "\" or "/P" names a place
-- outside it. Pure queries take any values at all.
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

for _, name in ipairs({ "deltree", "prune", "del", "remove", "rm", "erase", "rmdir", "rd" }) do
  G[name] = function(F) return F.refused(1) end
end
for _, name in ipairs({ "move", "mv", "rename" }) do
  G[name] = function(F) return F.refused(F.pick({ 1, 2 })) end
end

G.forfiles = function(F)
  return typed_or_refused(F, 4, function()
    return { n = 4, F.path(), F.pick({ "*.*", "*", "f*", "d?", F.string() }), F.pick({ 0, 1, F.integer() }), F.func() }
  end)
end

G.getdir = function(F)
  return typed_or_refused(F, 3, function()
    return { n = 3, F.path(), F.pick({ nil, "*.*", "*", F.string() }), F.pick({ 0, 1, F.integer() }) }
  end)
end

G.copydir = function(F)
  return typed_or_refused(F, 2, function()
    -- from a small fixture directory into a fresh one, never into the source itself
    copies = copies + 1
    return { n = 2, F.sandbox .. "\\d" .. math.random(3) .. F.pick({ "", "\\" }), F.sandbox .. "\\copy" .. copies }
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
