-- The fuzz driver: calls every function of the karvo table, in one process, with seeded
-- random argument lists. Every call must return, report or raise a Lua error; the
-- process must never die. Families contribute argument generators in gen_*.lua files
-- (given as arguments): each returns a table of name -> function(F) answering an
-- argument list {n = count, ...}. F is this file's toolbox (random values, sandbox paths).
-- Functions without a generator are not called, and are listed, so none is forgotten.

local seed = tonumber(os.getenv("KARVO_FUZZ_SEED") or "") or 20261222
local total = tonumber(os.getenv("KARVO_FUZZ_CALLS") or "") or 12000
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

-- Build a small tree in the sandbox for the generators that walk files.
local function setup_sandbox()
  for d = 1, 3 do
    os.execute(('mkdir "%s\\d%d" 2>NUL'):format(F.sandbox, d))
  end
  for i = 1, 5 do T.write_file(F.sandbox .. "\\f" .. i, ("x"):rep(i * 10)) end
  for d = 1, 3 do T.write_file(("%s\\d%d\\f1"):format(F.sandbox, d), "y") end
end

TestFuzz = {}

function TestFuzz:test_every_function_survives_random_arguments()
  local generators = {
    echo = function() return F.values(3) end,
    print = function() return F.values(4) end,
  }
  for i = 2, #arg do
    for name, g in pairs(dofile(arg[i])) do generators[name] = g end
  end
  setup_sandbox()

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
  local counting_print = function(s) lines = lines + 1; local _ = tostring(s) end
  local start_dir = probe.getcwd()
  -- A handle that some path forgets to close shows as growth between a warm point and the end.
  local warm_at = math.floor(total / 4)
  local handles_warm
  for i = 1, total do
    if i == warm_at then collectgarbage("collect"); handles_warm = probe.handles() end
    local name = names[(i - 1) % #names + 1]
    local args = generators[name](F)
    -- Now and then a print replacement that fails or is not callable.
    local r = math.random(50)
    karvo.print = (r == 1 and raising) or (r == 2 and 42) or counting_print
    local ok = pcall(karvo[name], unpack(args, 1, args.n or #args))
    karvo.print = real_print
    if not ok then raised = raised + 1 end
    calls = calls + 1
    -- A script may move the current directory; the driver puts it back.
    if karvo.cd and probe.getcwd() ~= start_dir then karvo.cd(start_dir) end
  end
  collectgarbage("collect")
  local handles_end = probe.handles()
  print(("fuzz: seed %d, %d calls over %d functions, %d raised a Lua error, %d lines printed, 0 crashes")
    :format(seed, calls, #names, raised, lines))
  lu.assertEquals(calls, total)
  if handles_warm and handles_end then
    print(("fuzz: open handles %d after %d calls, %d after %d"):format(handles_warm, warm_at, handles_end, total))
    lu.assertTrue(handles_end <= handles_warm + 4, "handles grew during the fuzz run")
  end
end
