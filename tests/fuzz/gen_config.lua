-- Argument lists for the configuration functions. Registry writes stay below
-- HKCU\Software\karvo-test\fuzz (or use a root index that is refused before anything is
-- opened); INI writes stay in the sandbox; setenv, which would change the user's persistent
-- environment, only gets lists that fail the argument check.
local TEST_KEY = "Software\\karvo-test\\fuzz"

-- The test key is deleted at the first write and then every 100 writes, so that the
-- prefix's registry stays small however long the fuzz runs.
local writes = 0
local function before_write()
  if writes % 100 == 0 then os.execute('reg delete "HKCU\\' .. TEST_KEY .. '" /f >NUL 2>&1') end
  writes = writes + 1
end

-- Mostly short data; now and then the toolbox's huge strings.
local function reg_text(F)
  if math.random(20) == 1 then return F.value() end
  local s = F.string()
  return #s > 2048 and s:sub(1, math.random(0, 2048)) or s
end

local function subkey(F)
  local r = math.random(4)
  if r == 1 then return TEST_KEY end
  if r == 2 then return TEST_KEY .. "\\" .. F.string() end
  if r == 3 then return TEST_KEY .. "\\" .. F.pick({ "a", "a\\b", "a\\b\\c", "\\", "" }) end
  return TEST_KEY .. "\\" .. string.rep("k", math.random(250, 260))
end

-- Only the current user's root under the test key, or an index refused by the argument check.
local function write_root(F)
  if math.random(5) == 1 then return F.pick({ -1, 4, 100, 2147483647, -2147483648, 4.5, "5", "1", "x" }) end
  return 1
end

local function any_root(F)
  if math.random(3) == 1 then return F.integer() end
  return math.random(0, 3)
end

local function read_text(F)
  if math.random(3) == 1 then return F.value() end
  return F.string()
end

local function ini_file(F)
  if math.random(8) == 1 then return F.value() end
  return F.path()
end

-- setenv: the name, the value or the flag fails its check; never a valid call.
local function setenv_refused(F)
  local r = math.random(3)
  if r == 1 then return F.refused(1) end
  if r == 2 then return F.refused(2) end
  return { n = 3, F.string(), F.string(), F.pick({ {}, true, false, print, "yes", "" }) }
end

local function writeregbin_args(F)
  before_write()
  local data = reg_text(F)
  local length = type(data) == "string" and #data or 0
  local size = F.pick({ length, 0, math.floor(length / 2), length + 1, -1, F.integer() })
  return { n = 5, write_root(F), subkey(F), reg_text(F), data, size }
end

-- The file is always a sandbox path: a bare name would land in the Windows directory.
local function writeinikey_args(F)
  local args = { n = math.random(3, 4), F.path(), read_text(F), read_text(F) }
  if args.n == 4 then args[4] = F.value() end
  return args
end

return {
  setenv = setenv_refused,
  getsysenv = function(F) return { n = 1, read_text(F) } end,
  getusrenv = function(F) return { n = 1, read_text(F) } end,
  expandenv = function(F)
    if math.random(4) == 1 then return F.values(2) end
    return { n = 1, F.string() .. F.pick({ "", "%PATH%", "%SystemRoot%", "%%", "%NOPE%" }) }
  end,
  readregkey = function(F) return { n = 3, any_root(F), read_text(F), read_text(F) } end,
  writeregkey = function(F)
    if math.random(6) == 1 then return F.refused(math.random(1, 4)) end
    before_write()
    return { n = 4, write_root(F), subkey(F), reg_text(F), reg_text(F) }
  end,
  writeregbin = function(F)
    if math.random(6) == 1 then return F.refused(math.random(1, 5)) end
    return writeregbin_args(F)
  end,
  readinikey = function(F) return { n = 3, ini_file(F), read_text(F), read_text(F) } end,
  readinikeys = function(F) return { n = 2, ini_file(F), read_text(F) } end,
  readinisections = function(F) return { n = 1, ini_file(F) } end,
  readinisection = function(F) return { n = 2, ini_file(F), read_text(F) } end,
  writeinikey = writeinikey_args,
}
