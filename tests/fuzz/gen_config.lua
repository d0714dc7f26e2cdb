-- Argument lists for the configuration functions. Registry writes stay below
-- HKCU\Software\karvo-test\fuzz (or use a root index that is refused before anything is
-- opened); INI writes stay in the sandbox; setenv writes only variables whose names start
-- with the fuzz-only prefix KARVOFUZZ_, never broadcasts, and the driver deletes them all
-- at the end (every program the server starts reads them). karvo.ext's registry and
-- environment functions keep to the same key and prefix; the machine's scope ("system",
-- HKLM) is written in what-if mode only.
--
-- Adding a generator for a new function is one entry in the table at the bottom: name for
-- karvo.name, ["kx.name"] for karvo.ext's (see the note at the top of gen_core.lua).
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

-- ---- karvo.ext ------------------------------------------------------------------------

-- Roots by name and number; a write goes to the current user's only (else it is refused).
local function ext_root(F, writing)
  if writing then
    if math.random(6) == 1 then return F.pick({ "HKXX", "", 4, -1, 1.5, "HKCU\0", {}, "HKEY_CURRENT_USER\\x" }) end
    return F.pick({ "HKCU", "hkcu", "HKEY_CURRENT_USER", 1 })
  end
  if math.random(4) == 1 then return F.value() end
  return F.pick({ "HKCR", "HKCU", "HKLM", "HKU", "HKEY_LOCAL_MACHINE", "hkey_users", 0, 2, 3, "HKXX" })
end

local function view(F)
  return F.pick({ nil, nil, "32", "64", 32, 64, "16", "32\0", { view = "64" }, { view = "32\0" }, { expand = true },
    { view = "32", expand = false }, { bogus = 1 }, F.value() })
end

local reg_types = { "REG_SZ", "REG_EXPAND_SZ", "REG_MULTI_SZ", "REG_DWORD", "REG_DWORD_BIG_ENDIAN", "REG_QWORD",
  "REG_BINARY", "REG_NONE", "REG_LINK", "REG_RESOURCE_LIST", "reg_sz", "REG_SZ\0", "REG_BOGUS", 0, 4, 11, 99, -1 }

local function reg_value(F)
  return F.pick({ reg_text(F), reg_text(F), { "a", "b" }, {}, { "" }, { "a\0b" }, { 1, 2 }, 0, 4294967295,
    4294967296, -1, 1.5, 2^53, 2^64, F.value() })
end

local function ext_name(F) return F.pick({ "", "v", "Retries", F.string():sub(1, 300), F.zeroed("v") }) end

local function reg_read_key(F)
  return F.pick({ TEST_KEY, "Software", "", "Environment", [[SOFTWARE\Microsoft\Windows NT\CurrentVersion]],
    read_text(F), subkey(F) })
end

-- A scope for a write: the process or the current user; the machine's in what-if mode.
local function write_scope(F, args)
  local scope = F.pick({ nil, "process", "user", "user", "system", "System", "machine", 1 })
  if scope ~= nil and scope ~= "process" and scope ~= "user" then args.whatif = true end
  return scope
end

-- Options for a persistent write, never broadcasting (a table without broadcast = false would).
local function env_options(F)
  local r = math.random(6)
  if r == 1 then return F.pick({ { type = F.pick({ "REG_SZ", "REG_EXPAND_SZ", "REG_DWORD", "REG_SZ\0" }), broadcast = false },
    { broadcast = false, timeout = F.pick({ 0, 1, -1, 1.5 }) }, { bogus = true }, 1, "x", true }) end
  return { broadcast = false }
end

-- Wine 8 opens a new handle of HKEY_CLASSES_ROOT for every call that names HKCR with a
-- view (KEY_WOW64_32KEY or _64KEY) and a subkey, and never closes it (its special root key
-- of a view is not cached; measured: 10 calls, 10 handles, with HKLM or HKCU none). The
-- run's exact handle check would take that for ours, so HKCR is read without a view.
local function read_view(F, root)
  if type(root) == "number" and root == 0 then return nil end
  if type(root) == "string" and (root:upper() == "HKCR" or root:upper() == "HKEY_CLASSES_ROOT") then return nil end
  return view(F)
end

local function reading(F, ...)
  local root = ext_root(F)
  local args = { n = 2 + select("#", ...), root, reg_read_key(F), ... }
  args[args.n] = read_view(F, root)
  return args
end

-- An environment write: a name of the prefix (or one refused), a value when values are
-- given, the scope, and the options (now and then a state among the given ones).
local function env_write(F, values, states)
  local args = { n = 0 }
  local function add(v) args.n = args.n + 1; args[args.n] = v end
  add(F.pick({ env_name(F), env_name(F), "", ENV_PREFIX .. "a=b" }))
  if values then add(F.pick(values)) end
  add(write_scope(F, args))
  local options = env_options(F)
  if states and math.random(4) == 1 then options = { state = F.pick(states), broadcast = false } end
  add(options)
  return args
end

local ext = {
  ["kx.regget"] = function(F) return reading(F, ext_name(F), "view") end,
  ["kx.regkeys"] = function(F) return reading(F, "view") end,
  ["kx.regvalues"] = function(F) return reading(F, "view") end,
  ["kx.regset"] = function(F)
    if math.random(6) == 1 then return F.refused(math.random(1, 5)) end
    before_write()
    return { n = 6, ext_root(F, true), subkey(F), ext_name(F), reg_value(F), F.pick(reg_types), view(F) }
  end,
  ["kx.regdelete"] = function(F) return { n = 4, ext_root(F, true), subkey(F), ext_name(F), view(F) } end,
  ["kx.regdeletekey"] = function(F)
    return { n = 3, ext_root(F, true), F.pick({ subkey(F), TEST_KEY .. "\\a" }), view(F) }
  end,
  ["kx.ensurereg"] = function(F)
    if math.random(6) == 1 then return F.refused(math.random(1, 5)) end
    before_write()
    local options = view(F)
    if math.random(4) == 1 then options = { state = F.pick({ "absent", "present", "gone" }) } end
    local value = reg_value(F)
    -- rawget: the options may be the table whose __index raises
    if type(options) == "table" and rawget(options, "state") == "absent" then value = nil end
    return { n = 6, ext_root(F, true), subkey(F), ext_name(F), value, F.pick(reg_types), options }
  end,
  ["kx.getenv"] = function(F)
    return { n = 3, F.pick({ "PATH", "Path", "TEMP", "", "a=b", env_name(F), read_text(F) }),
      F.pick({ nil, "process", "user", "system", "bogus", "user\0", F.value() }), F.pick({ nil, { expand = true }, F.value() }) }
  end,
  ["kx.environ"] = function(F) return { n = 1, F.pick({ nil, "process", "user", "system", "user\0x", F.value() }) } end,
  ["kx.setenv"] = function(F)
    if math.random(6) == 1 then return F.refused(F.pick({ 1, 2 })) end
    return env_write(F, { "", "x", "%PATH%", "a\0b", F.string():sub(1, 2048) })
  end,
  ["kx.unsetenv"] = function(F) return env_write(F) end,
  ["kx.ensureenv"] = function(F)
    return env_write(F, { nil, "", "x", "%PATH%", F.string():sub(1, 2048) }, { "absent", "present" })
  end,
}

local G = {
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
for name, g in pairs(ext) do G[name] = g end
return G
