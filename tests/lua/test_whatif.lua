-- The what-if mode (kx.whatif): every function of karvo and karvo.ext that would change the
-- system changes nothing while the mode is on, prints "what if: <function> <arguments>" at
-- state 0 and answers what it answers on success. The cases live in tests/whatif/cases_*.lua,
-- one file per family or owner; this file loads them all, runs every case, and fails for any
-- function of either table that is neither a query listed here (or by a case file) nor has
-- a case.
--
-- A case file returns a table keyed by qualified name, "karvo.<name>" or "kx.<name>"; the
-- value is one case, or a list of cases for the same function. Every function of a case is
-- called with `box`, a fresh empty directory of the case's own (a Windows path string), and
-- `ctx`, a table the case may keep its own fields in (ctx.args holds the arguments once
-- built). A case is a table:
--
--   args = function(box, ctx) return <arguments> end
--       Required. Builds the arguments (and any fixture) inside the box; nil arguments
--       count: the function is called with exactly the values returned, trailing nils too.
--   snapshot = function(box, ctx) return <plain table> end
--       Required. The state the call could change (tests/support/state.lua has snapshots of
--       trees, files, registry values, the environment and the simulated network); taken
--       before and after the call and compared with assertEquals.
--   setup = function(box, ctx) end, teardown = function(box, ctx) end
--       Optional. Run with the mode off, before the arguments are built and after the case
--       (teardown also when the case failed). The box is deleted after the teardown.
--   line = function(box, ctx) return "<expected first line>" end
--       Optional. Without it the expected line is built from the arguments: "what if: ",
--       the name, one blank and the arguments separated by ", " (strings in double quotes
--       as they stand, a zero byte in them as \0; numbers, booleans and nil as tostring
--       gives them; the positions in `secret` as ***). When an argument is a table or a
--       function, the line must begin with what precedes it.
--   name = "<announced name>"
--       Optional. By default a classic function announces the first name of its alias
--       group (a case for "karvo.deltree" also covers "karvo.prune", one native function),
--       and a function of karvo.ext announces itself as "kx.<name>", so that it cannot be
--       taken for the classic function of the same name.
--   secret = { <argument positions> }
--       Optional. Passwords: shown as *** in the line; no printed line may hold their text.
--   predicted = function(box, ctx) return "<message>" end
--       Optional. A failure a read foresees: the line ends in " (predicted: <message>)",
--       the message the real call answers or reports.
--   items = function(box, ctx) return { "<line 2>", "<line 3>", ... } end
--       Optional. The item lines that follow the first one, exactly (tree operations).
--       Without it, the first line must be the only one.
--   results = { <values> } or function(box, ctx) return { <values> } end
--       Optional. The results of a success, all of them (their count is `n` when given,
--       else the table's length); none by default, as for the classic commands.
--   real = true | "prints"
--       Optional. After the rehearsal the call is also made for real (mode off) and its
--       snapshot must differ: proof that the snapshot sees what the function changes. With
--       "prints", the real call must print a line (a report) instead: for effects that
--       nothing here can observe, the arguments are chosen so that a real call reports,
--       which the rehearsal's one-line check would see.
--
-- A case file may also list functions of its owner that change nothing of the system under
-- the key _queries = { "kx.<name>", ... }.

local kx = require("karvo.ext")

-- Functions of karvo that change nothing of the system: they run as usual in what-if mode.
-- chdir moves only this process's current directory, which later rehearsed calls rely on.
local QUERIES = {
  "karvo.print", "karvo.echo",
  "karvo.getsysenv", "karvo.getusrenv", "karvo.expandenv", "karvo.readregkey",
  "karvo.readinikey", "karvo.readinikeys", "karvo.readinisections", "karvo.readinisection",
  "karvo.wait", "karvo.version", "karvo.os", "karvo.datetime", "karvo.computername", "karvo.username",
  "karvo.msgbox", "karvo.beep",
  "karvo.netusergetinfo", "karvo.netuserenum", "karvo.netgroupgetinfo", "karvo.netgroupenum",
  "karvo.netusergroupsenum", "karvo.ifmember", "karvo.netshareenum", "karvo.netgetdomain", "karvo.netgetpdc",
  "karvo.ipaddress",
  "karvo.forfiles", "karvo.getdir", "karvo.exist", "karvo.windir", "karvo.sysdir", "karvo.getcwd", "karvo.chdir",
  "karvo.file_access", "karvo.filesize", "karvo.filetitle", "karvo.filepath", "karvo.filefullpath",
  "karvo.filetime", "karvo.fileshortpath", "karvo.bintype", "karvo.where", "karvo.df",
  "karvo.dumpacls",
  -- karvo.ext: the mode itself; readers of every family; kx.try only captures the reports
  -- of the function it calls (which is rehearsed or not by itself); treeworkers is a
  -- setting of this Lua state.
  "kx.whatif", "kx.try", "kx.treeworkers",
  "kx.regget", "kx.regkeys", "kx.regvalues", "kx.getenv", "kx.environ", "kx.osinfo",
  "kx.stat", "kx.dir", "kx.walk", "kx.match", "kx.drives", "kx.connections", "kx.acl",
  "kx.users", "kx.user", "kx.groups", "kx.members", "kx.usergroups", "kx.shares", "kx.share",
  "kx.server", "kx.dcname", "kx.domain",
  -- who and where: the running account, its token, the machine; a password drawn from the
  -- system's generator changes nothing either.
  "kx.username", "kx.computername", "kx.token", "kx.ismember", "kx.machine", "kx.password",
}

-- The classic aliases and the first name of their group, under which they announce.
local GROUP_NAME = {
  whoami = "username", ver = "version", pwd = "getcwd", md = "mkdir", rd = "rmdir", cd = "chdir",
  cp = "copy", mv = "move", rename = "move", prune = "deltree", remove = "del", rm = "del", erase = "del",
  diskfree = "df",
}

-- The module's private helpers, as its ensure functions hold them (the upvalue `priv` of
-- their chunk): scripts do not see them, a test finds them through the debug library.
local function private_helpers()
  local seen = {}
  local function search(f)
    if seen[f] then return nil end
    seen[f] = true
    for i = 1, 255 do
      local name, v = debug.getupvalue(f, i)
      if not name then return nil end
      if name == "priv" and type(v) == "table" then return v end
      if type(v) == "function" then
        local found = search(v)
        if found then return found end
      end
    end
  end
  for _, f in pairs(kx) do
    if type(f) == "function" then
      local found = search(f)
      if found then return found end
    end
  end
  error("the module's private helpers were not found")
end

-- The arguments each changing function takes and its secret positions, by its announced
-- name, as the module's own what-if tables hold them: its line shows these arguments and
-- never the ones a script passes beyond them.
local CALLS = private_helpers().whatif_calls()
local TAKES = {}
for name, call in pairs(CALLS) do TAKES[name] = call.takes end

-- An argument's text is cut past this many bytes, and its length said.
local SHOWN = 260

-- A long path in a directory (a drive or two separators first, another separator further
-- on, no control character) keeps its first directories (up to half the room, ending at a
-- separator), "..." and the longest end that starts at a separator and fits: the file name.
local function path_like(v)
  if not (v:match("^%a:[\\/]") or v:match("^[\\/][\\/]")) then return false end
  return not v:find("[%z\1-\31]") and v:find("[\\/]", 4) ~= nil
end

local function shown_path(v)
  local room = SHOWN - 3
  local head = 0
  for p = 1, math.min(#v, room / 2) do
    if v:sub(p, p):match("[\\/]") then head = p end
  end
  local tail = #v  -- bytes before the end that is kept
  for p = #v, head + 1, -1 do
    if #v - (p - 1) > room - head then break end
    if v:sub(p, p):match("[\\/]") then tail = p - 1 end
  end
  if tail == #v then  -- no separator in reach: the file name's last bytes, whole characters
    tail = #v - (room - head)
    while tail < #v and v:byte(tail + 1) >= 0x80 and v:byte(tail + 1) < 0xC0 do tail = tail + 1 end
  end
  return '"' .. v:sub(1, head) .. "..." .. v:sub(tail + 1) .. '" (' .. #v .. " bytes)"
end

-- A string as the line shows it: in quotes, a zero byte as \0, cut past SHOWN bytes of
-- its text between characters (a zero's two, a UTF-8 sequence whole), then its length.
local function shown_string(v)
  if #v > SHOWN and path_like(v) then return shown_path(v) end
  local out, used, i, cut = {}, 0, 1, false
  while i <= #v do
    local c = v:byte(i)
    local piece
    if c == 0 then
      piece = "\\0"
    else
      local k = c >= 0xF0 and 4 or c >= 0xE0 and 3 or c >= 0xC0 and 2 or 1
      piece = v:sub(i, i + k - 1)
      if #piece < k or not piece:sub(2):match("^[\128-\191]*$") then k, piece = 1, v:sub(i, i) end
    end
    if used + #piece > SHOWN then
      cut = true
      break
    end
    out[#out + 1], used = piece, used + #piece
    i = i + (c == 0 and 1 or #piece)
  end
  if cut then return '"' .. table.concat(out) .. '..." (' .. #v .. " bytes)" end
  return '"' .. table.concat(out) .. '"'
end

local function table_of(qualified)
  local prefix, name = qualified:match("^(%a+)%.(.+)$")
  if prefix == "karvo" then return karvo, name end
  if prefix == "kx" then return kx, name end
  error("not a qualified name: " .. qualified)
end

-- The key that identifies a function: aliases registered from one native function share it.
local function identity(f)
  return probe.cfunction(f) or f
end

-- Loads every case file; answers the cases by qualified name and the extra queries.
local function load_cases()
  local cases, queries, origin = {}, {}, {}
  local dir = T.source .. "\\tests\\whatif"
  local files = {}
  for _, name in ipairs(karvo.getdir(dir, "cases_*.lua", 0)) do files[#files + 1] = name end
  table.sort(files)
  for _, file in ipairs(files) do
    local list = assert(dofile(dir .. "\\" .. file), file .. " returns no table")
    for key, value in pairs(list) do
      if key == "_queries" then
        for _, q in ipairs(value) do queries[#queries + 1] = q end
      else
        assert(not cases[key], ("%s has cases in %s and %s"):format(key, tostring(origin[key]), file))
        cases[key] = value[1] and value or { value }
        origin[key] = file
      end
    end
  end
  return cases, queries, files
end

local CASES, EXTRA_QUERIES, FILES = load_cases()

-- The announce line built from the arguments, by the rules above; the second result is
-- true when the line is only a prefix (an argument is a table or a function).
local function expected_line(name, args, secret)
  local hidden = {}
  for _, i in ipairs(secret or {}) do hidden[i] = true end
  local parts = {}
  local n = math.min(args.n, TAKES[name] or args.n)
  for i = 1, n do
    local v = args[i]
    if hidden[i] and v ~= nil then
      parts[i] = "***"
    elseif type(v) == "string" then
      parts[i] = shown_string(v)
    elseif type(v) == "number" or type(v) == "boolean" or v == nil then
      parts[i] = tostring(v)
    else
      local line = "what if: " .. name .. " " .. table.concat(parts, ", ", 1, i - 1)
      return line .. (i > 1 and ", " or ""), true
    end
  end
  local line = "what if: " .. name
  if n > 0 then line = line .. " " .. table.concat(parts, ", ", 1, n) end
  return line, false
end

local function pack(...) return { n = select("#", ...), ... } end

local case_count = 0
local function new_box()
  case_count = case_count + 1
  local box = T.path(("whatif_%d"):format(case_count))
  os.execute(('mkdir "%s" 2>NUL'):format(box))
  return box
end

-- The expected results as a packed list.
local function expected_results(case, box, ctx)
  local r = case.results
  if type(r) == "function" then r = r(box, ctx) end
  if r == nil then return { n = 0 } end
  local packed = { n = r.n or table.maxn(r) }
  for i = 1, packed.n do packed[i] = r[i] end
  return packed
end

-- Calls the function by its table field and not as a tail call, so that argument errors
-- name it as a script would see it.
local function call(qualified, args)
  local t, name = table_of(qualified)
  local f = t[name]
  return (function(...) return f(...) end)(unpack(args, 1, args.n))
end

-- The name a case's function announces itself under.
local function announced_name(qualified, case)
  local prefix, short = qualified:match("^(%a+)%.(.+)$")
  return case.name or (prefix == "kx" and "kx." .. short or GROUP_NAME[short] or short)
end

-- Runs body(box, ctx, args) for a case in a fresh box: its setup first and its arguments
-- built; afterwards, whatever happened, the mode off, its teardown and the box removed.
local function in_case_box(qualified, case, body)
  local box, ctx = new_box(), { name = qualified }
  local ok, result = pcall(function()
    if case.setup then case.setup(box, ctx) end
    local args = pack(case.args(box, ctx))
    ctx.args = args
    return body(box, ctx, args)
  end)
  kx.whatif(false)
  if case.teardown then pcall(case.teardown, box, ctx) end
  karvo.deltree(box)
  if not ok then error(result, 0) end
  return result
end

-- One case: rehearsed, checked, optionally made for real.
local function run_case(qualified, case, label)
  in_case_box(qualified, case, function(box, ctx, args)
    local before = case.snapshot(box, ctx)
    kx.whatif(true)
    local captured, lines, results = pcall(T.capture, call, qualified, args)
    kx.whatif(false)
    if not captured then error(label .. " raised in what-if mode: " .. tostring(lines), 0) end

    local name = announced_name(qualified, case)
    lu.assertTrue(#lines >= 1, label .. ": nothing printed")
    for i, line in ipairs(lines) do lu.assertEquals(line.state, 0, label .. ": state of line " .. i) end
    local suffix = case.predicted and (" (predicted: " .. case.predicted(box, ctx) .. ")") or ""
    if case.line then
      lu.assertEquals(lines[1].text, case.line(box, ctx) .. suffix, label)
    else
      local want, partial = expected_line(name, args, case.secret)
      if partial then
        lu.assertEquals(lines[1].text:sub(1, #want), want, label)
        if case.predicted then
          lu.assertEquals(lines[1].text:sub(-#suffix), suffix, label)
        else
          lu.assertNil(lines[1].text:find(" (predicted: ", 1, true), label .. ": a failure was predicted")
        end
      else
        lu.assertEquals(lines[1].text, want .. suffix, label)
      end
    end
    local items = case.items and case.items(box, ctx) or {}
    local got = {}
    for i = 2, #lines do got[#got + 1] = lines[i].text end
    lu.assertEquals(got, items, label .. ": item lines")
    for _, i in ipairs(case.secret or {}) do
      local secret = args[i]
      if secret ~= nil and tostring(secret) ~= "" then
        for _, line in ipairs(lines) do
          lu.assertNil(line.text:find(tostring(secret), 1, true), label .. ": a password was printed")
        end
      end
    end
    lu.assertEquals(results, expected_results(case, box, ctx), label .. ": results")
    lu.assertEquals(case.snapshot(box, ctx), before, label .. ": something changed in what-if mode")

    if case.real == "prints" then
      local real_lines = T.capture(call, qualified, args)
      lu.assertTrue(#real_lines > 0, label .. ": the real call printed nothing")
    elseif case.real then
      T.capture(call, qualified, args)
      lu.assertNotEquals(case.snapshot(box, ctx), before, label .. ": the real call changed nothing the snapshot sees")
    end
  end)
end

TestWhatifMode = {}

function TestWhatifMode:tearDown() kx.whatif(false) end

function TestWhatifMode:test_the_mode_is_off_until_asked_and_answers_its_state()
  lu.assertFalse(kx.whatif())
  lu.assertTrue(kx.whatif(true))
  lu.assertTrue(kx.whatif())
  lu.assertFalse(kx.whatif(false))
  lu.assertFalse(kx.whatif())
end

-- The mode belongs to one Lua state and survives nowhere else: another state (here that of
-- a child interpreter, started while this one is in the mode) begins with it off.
function TestWhatifMode:test_another_lua_state_starts_with_the_mode_off()
  kx.whatif(true)
  local script = T.path("other_state.lua")
  T.write_file(script, ("package.cpath = [[%s\\?.dll;]] .. package.cpath\n"):format(T.bin) ..
    "local kx = require 'karvo.ext'\nos.exit(kx.whatif() and 1 or 0)\n")
  lu.assertEquals(os.execute(('""%s\\lua.exe" "%s""'):format(T.bin, script)), 0)
  lu.assertTrue(kx.whatif())
end

-- Queries go on working in what-if mode, and argument errors are raised as usual.
function TestWhatifMode:test_queries_work_and_arguments_are_still_checked()
  kx.whatif(true)
  local lines = T.capture(function()
    lu.assertEquals(karvo.expandenv("a%KARVO_WHATIF_UNSET%b"), "a%KARVO_WHATIF_UNSET%b")
    lu.assertIsString(karvo.computername())
    local ok, message = pcall(function() return (karvo.netuserdel(nil)) end)
    lu.assertFalse(ok)
    lu.assertStrContains(message, "bad argument #2 to 'netuserdel'")
    ok, message = pcall(function() return (karvo.writeregkey(9, "k", "v", "t")) end)
    lu.assertFalse(ok)
    lu.assertStrContains(message, "root key index 0..3 expected")
  end)
  lu.assertEquals(#lines, 0)
end

-- A failing karvo.print during the announce raises as any printing does.
function TestWhatifMode:test_a_failing_print_raises_error_running_function()
  kx.whatif(true)
  local saved = karvo.print
  karvo.print = function() error("printer jammed") end
  local ok, message = pcall(function() return (karvo.netuserdel(nil, "nobody")) end)
  karvo.print = saved
  lu.assertFalse(ok)
  lu.assertStrContains(message, "error running function: ")
  lu.assertStrContains(message, "printer jammed")
end

TestWhatifCases = {}

function TestWhatifCases:tearDown() kx.whatif(false) end

function TestWhatifCases:test_case_files_are_found()
  lu.assertTrue(#FILES > 0, "no tests/whatif/cases_*.lua")
end

-- Calls check(qualified, case, label) for every case, in name order; answers the errors.
local function each_case(check)
  local names = {}
  for qualified in pairs(CASES) do names[#names + 1] = qualified end
  table.sort(names)
  local failures = {}
  for _, qualified in ipairs(names) do
    for i, case in ipairs(CASES[qualified]) do
      local label = ("%s case %d"):format(qualified, i)
      local ok, err = pcall(check, qualified, case, label)
      if not ok then failures[#failures + 1] = tostring(err) end
    end
  end
  return failures
end

function TestWhatifCases:test_every_case_changes_nothing_and_announces_itself()
  lu.assertEquals(each_case(function(qualified, case, label)
    local t, short = table_of(qualified)
    if type(t[short]) ~= "function" then error(qualified .. ": no such function", 0) end
    run_case(qualified, case, label)
  end), {})
end

-- The module's what-if tables name every function that has a case, and hide at least what
-- its cases hide.
function TestWhatifCases:test_the_module_tables_cover_every_case()
  lu.assertEquals(each_case(function(qualified, case, label)
    local entry = CALLS[announced_name(qualified, case)]
    if not entry then error(label .. ": not in the module's what-if tables", 0) end
    local hidden = {}
    for _, i in ipairs(entry.secret) do hidden[i] = true end
    for _, i in ipairs(case.secret or {}) do
      if not hidden[i] then error(label .. ": argument " .. i .. " is not secret in the module's table", 0) end
    end
  end), {})
end

-- The reference's table of predicted failures and the module's predictors agree: every
-- function it lists has a predictor in its family's table, and every predictor is listed.
-- Listed without one: attrib checks its path before the gate, the classic tree commands
-- foresee a failure by the walk that lists their items, an ensure function reads for itself.
function TestWhatifCases:test_the_reference_lists_every_predictor()
  local BY_THEMSELVES = { attrib = true, deltree = true, copydir = true, ["kx.ensuregroup"] = true }
  local f = assert(io.open(T.source .. "\\docs\\reference.md", "rb"))
  local text = f:read("*a")
  f:close()
  local rows = assert(text:match("\nWhat each function predicts:\n(.-)\n\n"), "no table of predicted failures")
  local listed, problems = {}, {}
  for first in rows:gmatch("\n| ([^|]*) |") do
    for name in first:gmatch("`([^`]+)`") do
      listed[name] = true
      local entry = CALLS[name]
      if not BY_THEMSELVES[name] and not (entry and entry.predicts) then
        problems[#problems + 1] = name .. " is listed but has no predictor"
      end
    end
  end
  for name, entry in pairs(CALLS) do
    if entry.predicts and not listed[name] then problems[#problems + 1] = name .. " predicts but is not listed" end
  end
  table.sort(problems)
  lu.assertTrue(next(listed) ~= nil, "the table lists nothing")
  lu.assertEquals(problems, {})
end

-- Every function of both tables is a query or has a case; a changing function forgotten
-- here is named.
function TestWhatifCases:test_every_function_is_a_query_or_has_a_case()
  local covered = {}
  local function cover(qualified)
    local t, name = table_of(qualified)
    if type(t[name]) == "function" then covered[identity(t[name])] = qualified end
  end
  for _, q in ipairs(QUERIES) do cover(q) end
  for _, q in ipairs(EXTRA_QUERIES) do cover(q) end
  for qualified in pairs(CASES) do cover(qualified) end
  local missing = {}
  for prefix, t in pairs({ karvo = karvo, kx = kx }) do
    for name, value in pairs(t) do
      if type(value) == "function" and not covered[identity(value)] then
        missing[#missing + 1] = prefix .. "." .. name
      end
    end
  end
  table.sort(missing)
  lu.assertEquals(missing, {}, "functions that are neither queries nor have a what-if case")
end

-- A query listed here must exist, and no function may be both a query and a case.
function TestWhatifCases:test_the_query_list_names_real_functions_that_have_no_case()
  local problems = {}
  local cased = {}
  for qualified in pairs(CASES) do
    local t, name = table_of(qualified)
    if t[name] then cased[identity(t[name])] = qualified end
  end
  for _, list in ipairs({ QUERIES, EXTRA_QUERIES }) do
    for _, q in ipairs(list) do
      local t, name = table_of(q)
      if type(t[name]) ~= "function" then
        problems[#problems + 1] = q .. " is no function"
      elseif cased[identity(t[name])] then
        problems[#problems + 1] = q .. " is a query and has a case (" .. cased[identity(t[name])] .. ")"
      end
    end
  end
  lu.assertEquals(problems, {})
end

-- Runs a case's function in what-if mode once on each extend(arguments), in one box;
-- answers the lines each call printed.
local function rehearse_case(qualified, case, extends)
  return in_case_box(qualified, case, function(_, _, args)
    local out = {}
    for i, extend in ipairs(extends) do
      kx.whatif(true)
      local captured, got = pcall(T.capture, call, qualified, extend(args))
      kx.whatif(false)
      if not captured then error(got, 0) end
      out[i] = got
    end
    return out
  end)
end

-- A table whose text would be 4 GiB: 64 references to one table of 64 strings of 1 MiB,
-- which the script holds as 1 MiB (the strings are one interned string).
local function four_gigabyte_table()
  local inner = {}
  for i = 1, 64 do inner[i] = ("x"):rep(2 ^ 20) end
  local t = {}
  for i = 1, 64 do t[i] = inner end
  return t
end

-- Arguments a script passes beyond those a function takes are not shown: neither a word
-- nor four_gigabyte_table() (building that line once ended lua.exe with an uncaught
-- std::bad_alloc).
function TestWhatifCases:test_arguments_beyond_those_a_function_takes_are_not_shown()
  local big = four_gigabyte_table()
  lu.assertEquals(each_case(function(qualified, case, label)
    local takes = TAKES[announced_name(qualified, case)]
    if not takes then error(label .. ": no entry in the module's what-if table", 0) end
    local function padded(args)
      local p = { n = takes }
      for j = 1, takes do p[j] = args[j] end
      return p
    end
    local function extended(args)
      local p = padded(args)
      p[takes + 1], p[takes + 2], p.n = "EXTRA-ARGUMENT", big, takes + 2
      return p
    end
    local got = rehearse_case(qualified, case, { padded, extended })
    lu.assertEquals(got[2][1].text, got[1][1].text, label)
    lu.assertNil(got[2][1].text:find("EXTRA-ARGUMENT", 1, true), label)
  end), {})
end

-- md with an extra argument that it ignores, of any size.
function TestWhatifMode:test_an_ignored_argument_of_any_size_is_not_shown()
  -- (in the sandbox, so that no failure is predicted: its parent is there)
  local target = T.path("x")
  local lines = T.rehearse(karvo.md, target, four_gigabyte_table())
  lu.assertEquals(#lines, 1)
  lu.assertEquals(lines[1].text, 'what if: mkdir "' .. target .. '"')
end

-- An argument whose text passes 260 bytes is cut there and its length said: a string's
-- bytes, a table's entries. The cut keeps a zero's \0 and a UTF-8 character whole.
function TestWhatifMode:test_a_long_argument_is_cut_and_its_length_said()
  local cases = {
    { ("x"):rep(16 * 2 ^ 20), '"' .. ("x"):rep(260) .. '..." (16777216 bytes)' },
    { ("x"):rep(260), '"' .. ("x"):rep(260) .. '"' },
    { ("x"):rep(261), '"' .. ("x"):rep(260) .. '..." (261 bytes)' },
    { ("\0"):rep(200), '"' .. ("\\0"):rep(130) .. '..." (200 bytes)' },
    { "a" .. ("\0"):rep(200), '"a' .. ("\\0"):rep(129) .. '..." (201 bytes)' },
    { "a" .. ("\195\169"):rep(200), '"a' .. ("\195\169"):rep(129) .. '..." (401 bytes)' },
  }
  for i, c in ipairs(cases) do
    lu.assertEquals(shown_string(c[1]), c[2], "rule " .. i)
    local lines = T.rehearse(karvo.writeregkey, karvo.KEY_CURRENT_USER, [[Software\karvo-whatif-cut]], "v", c[1])
    lu.assertEquals(#lines, 1)
    lu.assertEquals(lines[1].text, 'what if: writeregkey 1, "Software\\karvo-whatif-cut", "v", ' .. c[2], "case " .. i)
  end
  -- a table: its entries until the text is full, then the count of its own entries
  local grant = {}
  for i = 1, 100 do grant[("account%03d"):format(i)] = "R" end
  local lines = T.rehearse(karvo.cacls, T.path("cut_missing"), 0, 0, 0, grant, nil, nil, nil)
  -- (the accounts do not map, so the line also says the failure is predicted)
  local line = lines[1].text:gsub(" %(predicted: [^)]*%)$", "")
  local shown = line:match('^what if: cacls "[^"]*", 0, 0, 0, (%b{}.-), nil, nil, nil$')
  lu.assertNotNil(shown, line)
  lu.assertStrMatches(shown, "{account%d%d%d=\"R\", .*%.%.%.} %(100 entries%)")
  lu.assertTrue(#shown <= 1 + 260 + #"...} (100 entries)", #shown)
end

-- A long path keeps its end, the file name: its first directories, "...", and the
-- directories before the name that fit. A name without directories is cut as any string.
function TestWhatifMode:test_a_long_path_keeps_its_file_name()
  local x = ("x"):rep(360)
  local cases = {
    { [[C:\logs\]] .. x .. [[\old\app-2019.log]], [["C:\logs\...\old\app-2019.log" (385 bytes)]] },
    { [[\\SRV1\share\]] .. x .. [[\r\é.txt]], [["\\SRV1\share\...\r\é.txt" (382 bytes)]] },
    -- short directories all along: as many as fit at each end
    { "C:" .. ("\\d"):rep(150) .. "\\end.txt",
      '"C:' .. ("\\d"):rep(62) .. "\\..." .. ("\\d"):rep(61) .. '\\end.txt" (310 bytes)' },
    -- a file name longer than the room keeps its last characters, whole
    { "C:\\dir\\" .. ("é"):rep(200), '"C:\\dir\\...' .. ("é"):rep(125) .. '" (407 bytes)' },
    -- a bare server name: cut as any string
    { "\\\\" .. ("m"):rep(300), '"\\\\' .. ("m"):rep(258) .. '..." (302 bytes)' },
  }
  for i, c in ipairs(cases) do
    lu.assertEquals(shown_string(c[1]), c[2], "rule " .. i)
    local lines = T.rehearse(karvo.writeregkey, karvo.KEY_CURRENT_USER, [[Software\karvo-whatif-cut]], "v", c[1])
    lu.assertEquals(#lines, 1)
    lu.assertEquals(lines[1].text, 'what if: writeregkey 1, "Software\\karvo-whatif-cut", "v", ' .. c[2], "case " .. i)
  end
  -- a file function on a long path of the box: the line names the file
  local long = T.path(x .. [[\old\app-2019.log]])
  local lines = T.rehearse(kx.remove, long)
  lu.assertEquals(#lines, 1)
  lu.assertStrMatches(lines[1].text, '^what if: kx%.remove "[^"]*%.%.%.\\old\\app%-2019%.log" %(' .. #long .. " bytes%) %(predicted: .*%)$")
end

-- Under any limit on the state's memory the rehearsed call either prints its line or
-- raises Lua's memory error; it never ends the process. The limit is swept across every
-- allocation of the call (the argument's tostring, the line, karvo.print's own).
function TestWhatifMode:test_no_memory_for_the_line_is_luas_memory_error()
  if jit then lu.skip("LuaJIT keeps its own allocator") end
  local lines = {}
  local saved = karvo.print
  local outcomes = { printed = 0, memory = 0 }
  collectgarbage()
  collectgarbage("stop")
  kx.whatif(true)
  karvo.print = function(text) lines[#lines + 1] = text end
  local failures = {}
  for extra = 0, 4096, 16 do
    local n = #lines
    lu.assertTrue(probe.alloclimit(extra))
    local ok, err = pcall(karvo.writeregkey, 1, [[Software\karvo-whatif-memory]], "v", "t")
    probe.alloclimit()
    if ok then
      outcomes.printed = outcomes.printed + 1
      if lines[n + 1] ~= [[what if: writeregkey 1, "Software\karvo-whatif-memory", "v", "t"]] then
        failures[#failures + 1] = extra .. ": " .. tostring(lines[n + 1])
      end
    elseif tostring(err):find("not enough memory", 1, true) then
      outcomes.memory = outcomes.memory + 1
    else
      failures[#failures + 1] = extra .. ": " .. tostring(err)
    end
  end
  karvo.print = saved
  kx.whatif(false)
  collectgarbage("restart")
  lu.assertEquals(failures, {})
  lu.assertTrue(outcomes.memory > 0, "no limit was tight enough")
  lu.assertTrue(outcomes.printed > 0, "no limit was loose enough")
end
