-- The fuzz driver: calls every function of the karvo and karvo.ext tables, in one process,
-- with seeded random argument lists. Every call must return, report or raise a Lua error;
-- the process must never die, and at the end it holds no handle more than it held after
-- the first quarter of the calls. Families contribute argument generators in gen_*.lua
-- files (given as arguments): each returns a table of name -> function(F) answering an
-- argument list {n = count, ...}; "name" is a function of karvo, "kx.name" one of
-- karvo.ext. F is this file's toolbox (random values, sandbox paths). A loaded function
-- without a generator fails the run, naming it; a generator whose function is not loaded
-- is skipped. An argument list may also carry:
--   whatif = true   the call is made with kx.whatif(true), and the mode is switched off after;
--   call = f        the driver calls f(fn, args...) instead of fn(args...), to use what fn
--                   answers (step an iterator, read a table) within the same call.
local seed = tonumber(os.getenv("KARVO_FUZZ_SEED") or "") or 20261222
local total = tonumber(os.getenv("KARVO_FUZZ_CALLS") or "") or 12000
local trace = (os.getenv("KARVO_FUZZ_TRACE") or "") ~= ""
math.randomseed(seed)

local F = {}
-- The harness's sandbox for this run (each seed of a release run has its own). It must lie
-- on the prefix's own C: drive, never on a drive that maps the host (Z: is the host's /):
-- a relative path, or "\\" alone, then names a place inside the prefix.
F.sandbox = T.sandbox
assert(F.sandbox:match("^[Cc]:\\"), "the fuzz sandbox must lie on C:, not " .. F.sandbox)

-- One element of a list, nil among them (a list may hold nils, even last).
function F.pick(list)
  local n = table.maxn(list)
  if n == 0 then return nil end
  return list[math.random(n)]
end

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
  "/E", "/C", "/P", "/R", "/D", "Everyone:F", "a:Q",
  -- UTF-8 (karvo.ext's speech: two-byte, three-byte, four-byte, a lone surrogate's WTF-8
  -- form), and bytes that are no UTF-8 at all
  "M\195\188ller", "\230\188\162\232\170\158", "\240\159\152\128", "\237\176\128", "\192\128", "\195" }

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
function F.within(root, path)
  if type(path) ~= "string" then return true end   -- refused by the argument check
  local used = path:match("^[^%z]*")
  if used:sub(1, #root) ~= root then return false end
  local rest = used:sub(#root + 1)
  if rest ~= "" and rest:sub(1, 1) ~= "\\" then return false end   -- "play2" is not below "play"
  if rest:find("[/:]") then return false end
  for part in rest:gmatch("[^\\]+") do
    if part:match("^[%. ]+$") then return false end
    local base = part:match("^([^%.]*)"):upper():gsub("[%$ ]+$", "")
    if devices[base] then return false end
  end
  return true
end
function F.guarded(path) return F.within(F.play, path) end

-- A path for the commands that write (make, copy to, set attributes or times): inside the
-- sandbox by the same guard, else a fresh name there.
local written = 0
function F.write_path()
  local p = F.path()
  if F.within(F.sandbox, p) then return p end
  written = written + 1
  return F.sandbox .. "\\w" .. written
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

-- A call as a line: its name and arguments, long strings shortened.
local function describe(name, args)
  local shown = {}
  for k = 1, args.n or #args do
    local v = args[k]
    shown[k] = type(v) == "string" and ("%q"):format(#v > 60 and v:sub(1, 60) .. "...(" .. #v .. ")" or v) or tostring(v)
  end
  return ("%s(%s)%s"):format(name, table.concat(shown, ", "), args.whatif and " [what-if]" or "")
end

-- The simulated network service must be the one loaded: the network generators change
-- accounts, shares and connections for real.
local function simulated_network()
  for _, dll in ipairs({ "netapi32.dll", "mpr.dll" }) do
    lu.assertNotNil(T.substitute(dll), "the fuzz run must use the simulated " .. dll .. ", not " .. tostring(probe.module(dll)))
  end
end

TestFuzz = {}

function TestFuzz:test_every_function_survives_random_arguments()
  local kx = require "karvo.ext"
  F.kx = kx
  local generators = {
    echo = function() return F.values(3) end,
    print = function() return F.values(4) end,
  }
  simulated_network()
  local start_dir = probe.getcwd()
  karvo.cd(F.sandbox)
  local sandbox_dir = probe.getcwd()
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

  -- Every function of both tables, each under the name its generator is filed by.
  local names, functions, missing = {}, {}, {}
  for prefix, t in pairs({ [""] = karvo, ["kx."] = kx }) do
    for name, v in pairs(t) do
      if type(v) == "function" then
        local full = prefix .. name
        -- looked up at each call: karvo.print is the driver's own while a call runs
        functions[full] = function(...) return t[name](...) end
        if generators[full] then names[#names + 1] = full else missing[#missing + 1] = full end
      end
    end
  end
  table.sort(missing)
  -- KARVO_FUZZ_ONLY: a comma-separated list of Lua patterns; only the functions whose
  -- names match one are called (to hunt a fault in a few families faster).
  local only = os.getenv("KARVO_FUZZ_ONLY") or ""
  if only ~= "" then
    local chosen = {}
    for _, name in ipairs(names) do
      for pattern in only:gmatch("[^,]+") do
        if name:find("^" .. pattern .. "$") then chosen[#chosen + 1] = name; break end
      end
    end
    names = chosen
    lu.assertTrue(#names > 0, "KARVO_FUZZ_ONLY matches no function: " .. only)
  end
  table.sort(names)
  lu.assertEquals(missing, {}, "loaded functions without a generator: " .. table.concat(missing, ", "))
  local skipped = {}
  for name in pairs(generators) do
    if not functions[name] then skipped[#skipped + 1] = name end
  end
  table.sort(skipped)
  if #skipped > 0 then print("fuzz: not loaded, skipped: " .. table.concat(skipped, ", ")) end
  F.names, F.functions, F.generators = names, functions, generators
  -- Their generators still build lists (never used), so each is ready when its function lands.
  for _, name in ipairs(skipped) do
    for _ = 1, 20 do
      local args = generators[name](F)
      lu.assertEquals(type(args), "table", "the generator of " .. name .. " answers no list")
    end
  end

  local real_print = karvo.print
  local lines, calls, raised, whatifs = 0, 0, 0, 0
  local passed_check = {}   -- names with at least one call that got past the argument check
  local counting_print = function(s) lines = lines + 1; local _ = tostring(s) end
  -- A handle that some path forgets to close shows as growth between a warm point and the
  -- end. KARVO_FUZZ_HANDLES=N also compares every N calls and names the calls between.
  local warm_at = math.max(1, math.floor(total / 4))
  local every = tonumber(os.getenv("KARVO_FUZZ_HANDLES") or "")
  local recent = {}
  local handles_warm, kinds_warm, kinds_last, refs_last
  for i = 1, total do
    if i == warm_at then
      collectgarbage("collect")
      handles_warm, kinds_warm = probe.handles(), T.handle_kinds()
      kinds_last = kinds_warm
      refs_last = probe.registry_size()
    end
    local name = names[(i - 1) % #names + 1]
    local args = generators[name](F)
    if math.random(8) == 1 then args.whatif = true end
    -- KARVO_FUZZ_TRACE=1 names each call before it is made, so a crash shows its last call.
    if trace then
      io.stderr:write(("fuzz call %d: %s\n"):format(i, describe(name, args)))
      io.stderr:flush()
    end
    if every then recent[#recent + 1] = describe(name, args) end
    -- Now and then a print replacement that fails or is not callable.
    local r = math.random(50)
    karvo.print = (r == 1 and raising) or (r == 2 and 42) or counting_print
    if args.whatif then kx.whatif(true); whatifs = whatifs + 1 end
    local ok
    if args.call then
      ok = pcall(args.call, functions[name], unpack(args, 1, args.n or #args))
    else
      ok = pcall(functions[name], unpack(args, 1, args.n or #args))
    end
    kx.whatif(false)
    karvo.print = real_print
    if not ok then raised = raised + 1 end
    if ok then passed_check[name] = true end
    calls = calls + 1
    -- Nothing a call does may break the state for the calls after it.
    lu.assertEquals(("x"):rep(2), "xx", "the string methods are gone after " .. describe(name, args))
    if i % 200 == 0 then F.refill_play() end
    -- A script may move the current directory; the driver puts it back.
    if probe.getcwd() ~= sandbox_dir then karvo.cd(sandbox_dir) end
    if every and kinds_last and i % every == 0 then
      collectgarbage("collect")
      local now = T.handle_kinds()
      local new = T.new_handles(kinds_last, now)
      local refs = probe.registry_size()
      if refs ~= refs_last then new[#new + 1] = ("registry entries %d -> %d"):format(refs_last, refs) end
      refs_last = refs
      if #new > 0 then
        io.stderr:write(("fuzz: after call %d, new handles: %s; the calls since the last check:\n  %s\n")
          :format(i, table.concat(new, ", "), table.concat(recent, "\n  ")))
      end
      kinds_last = now
    end
    if every and i % every == 0 then recent = {} end
  end
  -- What the generators hold on purpose (a transcript left open, worker threads) is let go
  -- first, so that the end count shows only what no call let go.
  for _, cleanup in ipairs(F.cleanups) do cleanup() end
  collectgarbage("collect")
  local handles_end, kinds_end = probe.handles(), T.handle_kinds()
  karvo.cd(start_dir)
  print(("fuzz: seed %d, %d calls over %d functions (%d in what-if mode), %d raised a Lua error, %d lines printed, 0 crashes")
    :format(seed, calls, #names, whatifs, raised, lines))
  lu.assertEquals(calls, total)
  -- The driver's reach: functions whose every call raised were never run past their checks.
  local only_raised = {}
  for _, name in ipairs(names) do
    if not passed_check[name] then only_raised[#only_raised + 1] = name end
  end
  print(("fuzz: %d functions only ever raised: %s"):format(#only_raised, table.concat(only_raised, ", ")))
  for i, g in ipairs(guards) do
    lu.assertEquals(snapshot(g), guarded_before[i], "something outside the playground changed: " .. g)
  end
  print("fuzz: the guard trees are unchanged")
  if handles_warm and handles_end then
    print(("fuzz: open handles %d after %d calls, %d after %d"):format(handles_warm, warm_at, handles_end, total))
    local new = T.new_handles(kinds_warm, kinds_end)
    lu.assertEquals(new, {}, "handles opened during the fuzz run and still open: " .. table.concat(new, ", "))
  end
end
