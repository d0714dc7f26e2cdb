-- Argument lists for the configuration functions. Registry writes stay below
-- HKCU\Software\karvo-test\fuzz (or use a root index that is refused before anything is
-- opened); INI writes stay in the sandbox; setenv writes only variables whose names start
-- with the fuzz-only prefix KARVOFUZZ_, never broadcasts, and the driver deletes them all
-- at the end (every program the server starts reads them).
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
  local r = math.random(5)
  if r == 5 then return F.zeroed(TEST_KEY .. "\\z") end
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
  local r = math.random(8)
  if r == 1 then return F.value() end
  if r == 2 then return F.zeroed(F.path()) end
  return F.path()
end

local ENV_PREFIX = "KARVOFUZZ_"

-- The variables of the fuzz prefix in HKCU\Environment.
local function fuzz_variables()
  local p = assert(io.popen('reg query "HKCU\\Environment" 2>NUL'))
  local names = {}
  for line in p:lines() do
    local name = line:match("^%s+(" .. ENV_PREFIX .. "%S*)%s+REG_")
    if name then names[#names + 1] = name end
  end
  p:close()
  return names
end

-- Deletes them all; after the run, one left behind fails it.
local function delete_fuzz_variables(check)
  for _, name in ipairs(fuzz_variables()) do
    os.execute(('reg delete "HKCU\\Environment" /v "%s" /f >NUL 2>&1'):format(name))
  end
  local left = fuzz_variables()
  if check and #left > 0 then error("fuzz variables left in HKCU\\Environment: " .. table.concat(left, ", "), 0) end
end
delete_fuzz_variables(false)

-- A name of the prefix: a few plain ones (so they do not pile up), odd but blank-free
-- ones, now and then a zero byte (refused whole, or cut to a name still of the prefix).
local function env_name(F)
  local r = math.random(8)
  if r == 1 then return F.zeroed(ENV_PREFIX .. math.random(3)) end
  -- (no "%" in names: the clean-up deletes them through the command shell, which expands it)
  if r == 2 then return ENV_PREFIX .. F.pick({ "x.y", "a-b", "LONG" .. ("n"):rep(300), "" }) end
  return ENV_PREFIX .. math.random(10)
end

-- setenv: mostly a real write of the fuzz prefix, without broadcast; or a refused list.
local function setenv_args(F)
  local r = math.random(6)
  if r == 1 then return F.refused(1) end
  if r == 2 then return F.refused(2) end
  if r == 3 then return { n = 3, env_name(F), F.string():sub(1, 2048), F.pick({ {}, true, false, print, "yes", "" }) } end
  local value = F.pick({ "", "x", "%PATH%", "%KARVOFUZZ_2%;%SystemRoot%", "a\0b" }) or ""
  if math.random(3) == 1 then value = F.string():sub(1, 2048) end
  local args = { n = math.random(2, 3), env_name(F), value }
  if args.n == 3 then args[3] = F.pick({ 0, 0.0, -0.0 }) end
  return args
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
  _cleanup = function() delete_fuzz_variables(true) end,
  setenv = setenv_args,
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
