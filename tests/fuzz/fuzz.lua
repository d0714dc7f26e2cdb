-- The fuzz driver: calls every function of the karvo table, in one process, with seeded
-- random argument lists. Every call must return, report or raise a Lua error; the
-- process must never die. Families contribute argument generators in gen_*.lua files
-- (given as arguments): each returns a table of name -> function(F) answering an
-- argument list {n = count, ...}. F is this file's toolbox (random values, sandbox paths).
-- Functions without a generator are not called, and are listed, so none is forgotten.

local seed = tonumber(os.getenv("KARVO_FUZZ_SEED") or "") or 20261222
local total = tonumber(os.getenv("KARVO_FUZZ_CALLS") or "") or 12000
local trace = (os.getenv("KARVO_FUZZ_TRACE") or "") ~= ""
math.randomseed(seed)

local F = {}
F.sandbox = T.sandbox

function F.pick(list) return list[math.random(#list)] end

local integers = { 0, 1, -1, 2, 3, 7, 16, 255, 256, 1023, 1024, 1025, 4096, 65535, 2147483647, -2147483648,
  2147483648, 4294967295, 4294967296, 9007199254740992, -9007199254740992 }
local numbers = { 0.5, -0.5, 1.5, 4.9, -1.5, 1e308, -1e308, 1e-308, math.huge, -math.huge, 0 / 0 }

function F.integer() return F.pick(integers) end
function F.small_integer() return math.random(-3, 10) end
function F.number()
  if math.random(2) == 1 then return F.integer() end
  return F.pick(numbers)
end

local pieces = { "", "a", "ab", " ", "%s", "%n%n%n", "%d%x%p", "\\", "\\\\", "/", "..", ".", "*", "?", "*.*",
  ":", "C:", "C:\\", "\\\\server\\share", "\0", "\0x", "\r\n", "\"", "'", "=", "%PATH%", "\255\254",
  "CON", "NUL", "fullname", "comment", "b", "Kb", "Mb", "Gb", "x", "w", "r", "f", "rhsaot", "F", "/T", "/G",
  "/E", "/C", "/P", "/R", "/D", "Everyone:F", "a:Q" }

function F.string()
  local r = math.random(10)
  if r == 1 then return string.rep(F.pick({ "a", "\\", "%s", "\0", "x\\" }), math.random(100, 102400)) end
  if r == 2 then return string.rep("a", F.pick({ 49, 50, 99, 100, 198, 199, 200, 259, 260, 261, 512, 1023, 1024, 1025, 4096, 10240 })) end
  local s = {}
  for i = 1, math.random(0, 4) do s[i] = F.pick(pieces) end
  return table.concat(s)
end

-- A path inside the sandbox, possibly odd.
function F.path()
  local r = math.random(6)
  if r == 1 then return F.sandbox end
  if r == 2 then return F.sandbox .. "\\" .. F.string():gsub("[\\/:]", "_"):sub(1, 300) end
  if r == 3 then return F.sandbox .. "\\missing\\" .. tostring(math.random(1000)) end
  if r == 4 then return F.sandbox .. "\\f" .. math.random(5) end
  if r == 5 then return F.sandbox .. "\\d" .. math.random(3) .. "\\" .. F.pick({ "", "*", "*.*", "f1", "x" }) end
  return F.sandbox .. "\\" .. string.rep("n", math.random(200, 300))
end

local function fn_returning(v) return function() return v end end
local function raising() error("raised by a fuzz callback") end

function F.func()
  return F.pick({ fn_returning(0), fn_returning(1), fn_returning(-1), fn_returning("1"), fn_returning("x"),
    fn_returning(nil), fn_returning(true), fn_returning({}), raising, fn_returning(2), print })
end

function F.table()
  return F.pick({ {}, { 1, 2, 3 }, { "a", "b" }, { x = 1 }, { "Everyone" }, { [1] = {} }, setmetatable({}, { __index = function() error("index") end }) })
end

-- Any value at all.
function F.value()
  local r = math.random(9)
  if r == 1 then return nil end
  if r == 2 then return math.random(2) == 1 end
  if r == 3 then return F.integer() end
  if r == 4 then return F.number() end
  if r <= 6 then return F.string() end
  if r == 7 then return F.path() end
  if r == 8 then return F.table() end
  return F.func()
end

-- A list of any values; n may be 0 (no arguments at all).
function F.values(max)
  local args = { n = math.random(0, max or 6) }
  for i = 1, args.n do args[i] = F.value() end
  return args
end

-- An argument list that fails the argument check at a required position: a type that
-- the auxiliary library refuses (table, boolean, function or nothing at all).
function F.refused(position)
  local args = { n = position }
  for i = 1, position - 1 do args[i] = F.value() end
  args[position] = F.pick({ {}, true, false, print })
  if math.random(4) == 1 then args.n = position - 1; args[position] = nil end
  return args
end

-- A name with a zero byte inside: the module must refuse it whole, never use the part
-- before the zero (which, for the paths below, still lies where the guard allows).
function F.zeroed(s)
  return s .. F.pick({ "\0", "\0x", "\0\\..\\..\\..", "\0.tmp" })
end

-- The playground: the only place where deleting and moving commands act. It lies inside
-- the sandbox, is refilled now and then, and the guard trees beside it must never change.
F.play = F.sandbox .. "\\play"
local play_names = { "p1", "p2", "p3", "pd1", "pd2", "pd1\\p1", "pd1\\q", "pd2\\pd3", "pd2\\pd3\\p2",
  "missing", "missing\\x", "*", "p?", "p1 ", "p1.", "x y", "long" .. ("n"):rep(240) }

function F.play_path()
  local r = math.random(10)
  if r == 1 then return F.play end
  if r == 2 then return F.play .. "\\" end
  if r == 3 then return F.zeroed(F.play .. "\\" .. F.pick(play_names)) end
  if r == 4 then return F.play .. "\\" .. F.string():gsub("[\\/:%.%z]", "_"):sub(1, 200) end
  return F.play .. "\\" .. F.pick(play_names)
end

-- The sandbox's own guard for the deleting and moving commands: an absolute path below the
-- playground that cannot leave it. Only what comes before a zero byte can reach the system
-- (a module that cut names there would use just that part), so that part is judged.
local devices = { CON = true, PRN = true, AUX = true, NUL = true, CONIN = true, CONOUT = true }
for i = 1, 9 do devices["COM" .. i] = true; devices["LPT" .. i] = true end
function F.guarded(path)
  if type(path) ~= "string" then return true end   -- refused by the argument check
  local used = path:match("^[^%z]*")
  if used:sub(1, #F.play) ~= F.play then return false end
  local rest = used:sub(#F.play + 1)
  if rest ~= "" and rest:sub(1, 1) ~= "\\" then return false end   -- "play2" is not below "play"
  if rest:find("[/:]") then return false end
  for part in rest:gmatch("[^\\]+") do
    if part:match("^[%. ]+$") then return false end
    local base = part:match("^([^%.]*)"):upper():gsub("[%$ ]+$", "")
    if devices[base] then return false end
  end
  return true
end

-- A list of the playground's paths, or a refused list when one would leave it.
function F.play_args(count)
  local args = { n = count }
  for i = 1, count do args[i] = F.play_path() end
  for i = 1, count do
    if not F.guarded(args[i]) then return F.refused(1) end
  end
  return args
end

-- Files and directories in the playground, made again as the commands delete them.
function F.refill_play()
  for _, d in ipairs({ "", "\\pd1", "\\pd2", "\\pd2\\pd3" }) do
    os.execute(('mkdir "%s%s" 2>NUL'):format(F.play, d))
  end
  for _, f in ipairs({ "p1", "p2", "p3", "pd1\\p1", "pd2\\pd3\\p2" }) do
    local path = F.play .. "\\" .. f
    local h = io.open(path, "rb")
    -- a directory may stand there now (moved in place): that is left as it is
    if h then h:close() else pcall(T.write_file, path, "play") end
  end
end

-- The helper program that start and execute may run: it exits at once.
F.noop = T.bin .. "\\noop.exe"

-- Guard trees that nothing may touch: one beside the playground, one beside the sandbox.
local guards = { F.sandbox .. "\\guard", F.sandbox .. ".guard" }

local function make_guard(dir)
  os.execute(('rmdir /s /q "%s" 2>NUL'):format(dir))
  os.execute(('mkdir "%s\\sub" 2>NUL'):format(dir))
  T.write_file(dir .. "\\g1", "guard one")
  T.write_file(dir .. "\\sub\\g2", "guard two")
end

-- What a guard tree holds: every path below it with the contents of its files.
local function snapshot(dir)
  local p = assert(io.popen(('dir /s /b /a "%s" 2>NUL'):format(dir)))
  local entries = {}
  for line in p:lines() do entries[#entries + 1] = line end
  p:close()
  table.sort(entries)
  local parts = {}
  for _, e in ipairs(entries) do parts[#parts + 1] = e .. "=" .. tostring(T.read_file(e)) end
  return table.concat(parts, "\n")
end

-- What the module does with walker arguments that name no directory of the script's: an
-- empty one, and the current drive's letter alone. The generators hand the deleting and
-- copying walkers such arguments only where the module is known to refuse or resolve them
-- safely (asked here with listing calls that touch nothing).
local function probe_walkers()
  local lines = {}
  local saved = karvo.print
  karvo.print = function(s) lines[#lines + 1] = tostring(s) end
  local ok, listed = pcall(karvo.getdir, "", "*.*", 0)
  local empty_refused = ok and #lines > 0 and lines[1]:find("getdir", 1, true) ~= nil and
    (type(listed) ~= "table" or next(listed) == nil)
  local drive = F.sandbox:match("^(%a:)")
  local here = { pcall(karvo.getdir, F.sandbox, "*.*", 0) }
  local there = { pcall(karvo.getdir, drive, "*.*", 0) }
  -- A copy into the source's own subtree, on a scratch tree.
  local scratch = F.sandbox .. "\\selfcopy"
  os.execute(('mkdir "%s" 2>NUL'):format(scratch))
  T.write_file(scratch .. "\\x", "x")
  lines = {}
  pcall(karvo.copydir, scratch, scratch .. "\\inner")
  local copied = io.open(scratch .. "\\inner\\x", "rb")
  if copied then copied:close() end
  local self_copy_refused = #lines > 0 and not copied
  os.execute(('rmdir /s /q "%s" 2>NUL'):format(scratch))
  karvo.print = saved
  local function same(a, b)
    if type(a) ~= "table" or type(b) ~= "table" then return false end
    for k, v in pairs(a) do if b[k] ~= v then return false end end
    for k, v in pairs(b) do if a[k] ~= v then return false end end
    return true
  end
  return { empty_refused = empty_refused, drive_is_current_dir = here[1] and there[1] and same(here[2], there[2]),
    self_copy_refused = self_copy_refused, drive = drive }
end

-- Build a small tree in the sandbox for the generators that walk files.
local function setup_sandbox()
  for d = 1, 3 do
    os.execute(('mkdir "%s\\d%d" 2>NUL'):format(F.sandbox, d))
  end
  for i = 1, 5 do T.write_file(F.sandbox .. "\\f" .. i, ("x"):rep(i * 10)) end
  for d = 1, 3 do T.write_file(("%s\\d%d\\f1"):format(F.sandbox, d), "y") end
  F.refill_play()
  for _, g in ipairs(guards) do make_guard(g) end
end

TestFuzz = {}

function TestFuzz:test_every_function_survives_random_arguments()
  local generators = {
    echo = function() return F.values(3) end,
    print = function() return F.values(4) end,
  }
  setup_sandbox()
  F.walkers = probe_walkers()
  print(("fuzz: empty walker argument %s; drive letter alone %s; copy into its own subtree %s"):format(
    F.walkers.empty_refused and "refused" or "not refused",
    F.walkers.drive_is_current_dir and "means the current directory" or "does not mean the current directory",
    F.walkers.self_copy_refused and "refused" or "not refused"))
  -- A generator file may also hand back _cleanup, run once after the last call.
  F.cleanups = {}
  for i = 2, #arg do
    for name, g in pairs(dofile(arg[i])) do
      if name == "_cleanup" then F.cleanups[#F.cleanups + 1] = g else generators[name] = g end
    end
  end
  local guarded_before = {}
  for i, g in ipairs(guards) do guarded_before[i] = snapshot(g) end

  local names, missing = {}, {}
  for name, v in pairs(karvo) do
    if type(v) == "function" then
      if generators[name] then names[#names + 1] = name else missing[#missing + 1] = name end
    end
  end
  table.sort(names)
  table.sort(missing)
  if #missing > 0 then print("fuzz: no generator for " .. table.concat(missing, ", ")) end
  lu.assertTrue(#names > 0)

  local real_print = karvo.print
  local lines, calls, raised = 0, 0, 0
  local passed_check = {}   -- names with at least one call that got past the argument check
  local counting_print = function(s) lines = lines + 1; local _ = tostring(s) end
  local start_dir = probe.getcwd()
  -- A handle that some path forgets to close shows as growth between a warm point and the end.
  local warm_at = math.floor(total / 4)
  local handles_warm
  for i = 1, total do
    if i == warm_at then collectgarbage("collect"); handles_warm = probe.handles() end
    local name = names[(i - 1) % #names + 1]
    local args = generators[name](F)
    -- KARVO_FUZZ_TRACE=1 names each call before it is made, so a crash shows its last call.
    if trace then
      local shown = {}
      for k = 1, args.n or #args do
        local v = args[k]
        shown[k] = type(v) == "string" and ("%q"):format(#v > 60 and v:sub(1, 60) .. "...(" .. #v .. ")" or v) or tostring(v)
      end
      io.stderr:write(("fuzz call %d: %s(%s)\n"):format(i, name, table.concat(shown, ", ")))
      io.stderr:flush()
    end
    -- Now and then a print replacement that fails or is not callable.
    local r = math.random(50)
    karvo.print = (r == 1 and raising) or (r == 2 and 42) or counting_print
    local ok = pcall(karvo[name], unpack(args, 1, args.n or #args))
    karvo.print = real_print
    if not ok then raised = raised + 1 end
    if ok then passed_check[name] = true end
    calls = calls + 1
    if i % 200 == 0 then F.refill_play() end
    -- A script may move the current directory; the driver puts it back.
    if karvo.cd and probe.getcwd() ~= start_dir then karvo.cd(start_dir) end
  end
  collectgarbage("collect")
  local handles_end = probe.handles()
  print(("fuzz: seed %d, %d calls over %d functions, %d raised a Lua error, %d lines printed, 0 crashes")
    :format(seed, calls, #names, raised, lines))
  lu.assertEquals(calls, total)
  -- The driver's reach: functions whose every call raised were never run past their checks.
  local only_raised = {}
  for _, name in ipairs(names) do
    if not passed_check[name] then only_raised[#only_raised + 1] = name end
  end
  print(("fuzz: %d functions only ever raised: %s"):format(#only_raised, table.concat(only_raised, ", ")))
  for _, cleanup in ipairs(F.cleanups) do cleanup() end
  for i, g in ipairs(guards) do
    lu.assertEquals(snapshot(g), guarded_before[i], "something outside the playground changed: " .. g)
  end
  print("fuzz: the guard trees are unchanged")
  if handles_warm and handles_end then
    print(("fuzz: open handles %d after %d calls, %d after %d"):format(handles_warm, warm_at, handles_end, total))
    lu.assertTrue(handles_end <= handles_warm + 4, "handles grew during the fuzz run")
  end
end
