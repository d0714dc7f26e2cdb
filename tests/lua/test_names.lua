-- Names that the system would misread are stopped before anything is done: a name with a
-- zero byte inside raises an argument error (the system would see only the part before
-- it, which names something else), and a name longer than any the system can hold is
-- refused before the call that would overflow converting it. Texts that are only carried
-- (messages, comments, data, values) keep their bytes as before.
local S = dofile(T.source .. "\\tests\\support\\state.lua")
local sim = S.sim()

local Z = "\0.tmp"  -- what follows the zero is what a cut name would lose
local HKCU = karvo.KEY_CURRENT_USER
local BASE = "Software\\KarvoNamesTest"
local ENV = "KARVO_NAMES_TEST"
local lua_exe = T.bin .. "\\lua.exe"

local dir = T.path("zb")
local file = dir .. "\\f.txt"
local sub = dir .. "\\sub"
local ini = dir .. "\\s.ini"
local marker = dir .. "\\started.txt"

-- A fixture of every kind of thing a cut name could reach: files and directories, a
-- registry value, an INI key, a persistent variable, and on the simulated network an
-- account, a group member and a drive connection.
local function make_fixture()
  sim.reset()
  os.execute(('mkdir "%s\\empty" 2>NUL'):format(sub))
  T.write_file(file, "contents")
  T.write_file(sub .. "\\inner.txt", "inner")
  T.write_file(ini, "[s]\r\nk=old\r\n")
  os.remove(marker)
  karvo.writeregkey(HKCU, BASE, "v", "old")
  karvo.setenv(ENV, "old")
  T.silently(karvo.netuseradd, nil, "victim")
  T.silently(karvo.netgroupadduser, nil, 1, "Users", "victim")
  T.silently(karvo.netuse, "P:", "\\\\SRV1\\public")
end

local function remove_fixture()
  os.execute(('reg delete "HKCU\\%s" /f >NUL 2>&1'):format(BASE))
  os.execute(('reg delete "HKCU\\Environment" /v "%s" /f >NUL 2>&1'):format(ENV))
  karvo.deltree(dir)
  sim.reset()
end

local function snapshot()
  return {
    network = S.network(),
    victim = S.account(nil, "victim"),
    users = S.members(nil, 1, "Users"),
    tree = S.tree(dir),
    copy = S.tree(T.path("zb_copy")),
    registry = S.registry(HKCU, BASE, { "v" }),
    env = S.user_env({ ENV }),
    cwd = karvo.getcwd(),
  }
end

-- A command line whose program, if it ran, would leave the marker file.
local function marker_command()
  return ('"%s" -e "io.open([[%s]], \'w\'):close()"'):format(lua_exe, marker)
end

-- {function, argument position, arguments}: the argument at the position holds a zero byte.
local function zero_byte_cases()
  local function nop() return 1 end
  return {
    -- configuration
    { "setenv", 1, { ENV .. Z, "new" } },
    { "getsysenv", 1, { ENV .. Z } },
    { "getusrenv", 1, { ENV .. Z } },
    { "readregkey", 2, { HKCU, BASE .. Z, "v" } },
    { "readregkey", 3, { HKCU, BASE, "v" .. Z } },
    { "writeregkey", 2, { HKCU, BASE .. Z, "v", "new" } },
    { "writeregkey", 3, { HKCU, BASE, "v" .. Z, "new" } },
    { "writeregbin", 2, { HKCU, BASE .. Z, "v", "new", 3 } },
    { "writeregbin", 3, { HKCU, BASE, "v" .. Z, "new", 3 } },
    { "readinikey", 1, { ini .. Z, "s", "k" } },
    { "readinikey", 2, { ini, "s" .. Z, "k" } },
    { "readinikey", 3, { ini, "s", "k" .. Z } },
    { "readinikeys", 1, { ini .. Z, "s" } },
    { "readinikeys", 2, { ini, "s" .. Z } },
    { "readinisections", 1, { ini .. Z } },
    { "readinisection", 1, { ini .. Z, "s" } },
    { "readinisection", 2, { ini, "s" .. Z } },
    { "writeinikey", 1, { ini .. Z, "s", "k", "new" } },
    { "writeinikey", 2, { ini, "s" .. Z, "k", "new" } },
    { "writeinikey", 3, { ini, "s", "k" .. Z, "new" } },
    { "writeinikey", 3, { ini, "s", "k" .. Z } },
    -- processes and the machine
    { "start", 1, { marker_command() .. Z, 1 } },
    { "execute", 1, { file .. Z } },
    { "shutdown", 1, { "localhost" .. Z, nil, 30, 0, 0 } },
    { "logevent", 1, { "localhost" .. Z, karvo.EVENTLOG_WARNING_TYPE, "m", "d" } },
    -- accounts
    { "netuseradd", 1, { "DC1" .. Z, "new" } },
    { "netuseradd", 2, { nil, "victim" .. Z } },
    { "netuseradd", 6, { nil, "new", nil, nil, nil, "\\\\fs\\p" .. Z } },
    { "netuseradd", 7, { nil, "new", nil, nil, nil, nil, "logon.cmd" .. Z } },
    { "netuseradd", 8, { nil, "new", nil, nil, nil, nil, nil, "H:" .. Z } },
    { "netuseradd", 9, { nil, "new", nil, nil, nil, nil, nil, nil, "C:\\home" .. Z } },
    { "netuserdel", 1, { "x" .. Z, "victim" } },
    { "netuserdel", 2, { nil, "victim" .. Z } },
    { "netuserrename", 2, { nil, "victim" .. Z, "other" } },
    { "netuserrename", 3, { nil, "victim", "other" .. Z } },
    { "netusergetinfo", 2, { nil, "victim" .. Z } },
    { "netusersetinfo", 2, { nil, "victim" .. Z, "fullname", "x" } },
    { "netusersetinfo", 3, { nil, "victim", "fullname" .. Z, "x" } },
    { "netusersetinfo", 4, { nil, "victim", "homepath", "C:\\home" .. Z } },
    { "netusersetinfo", 4, { nil, "victim", "homedrive", "H:" .. Z } },
    { "netuserenum", 1, { "DC1" .. Z } },
    { "netuserchangepassword", 1, { "KARVO" .. Z, "victim", "a", "b" } },
    { "netuserchangepassword", 2, { nil, "victim" .. Z, "a", "b" } },
    -- groups and membership
    { "netgroupadd", 1, { "DC1" .. Z, 0, "grp" } },
    { "netgroupadd", 3, { nil, 1, "grp" .. Z } },
    { "netgroupdel", 3, { nil, 1, "Users" .. Z } },
    { "netgrouprename", 3, { nil, 1, "Users" .. Z, "People" } },
    { "netgrouprename", 4, { nil, 1, "Users", "People" .. Z } },
    { "netgroupgetinfo", 3, { nil, 1, "Users" .. Z } },
    { "netgroupsetinfo", 3, { nil, 1, "Users" .. Z, "comment" } },
    { "netgroupadduser", 3, { nil, 1, "Guests" .. Z, "victim" } },
    { "netgroupadduser", 4, { nil, 1, "Guests", "victim" .. Z } },
    { "netgroupdeluser", 4, { nil, 1, "Users", "victim" .. Z } },
    { "netgroupenum", 1, { "DC1" .. Z, 0 } },
    { "netusergroupsenum", 2, { nil, "victim" .. Z, 1 } },
    { "ifmember", 2, { nil, "victim" .. Z, 1, "Users" } },
    { "ifmember", 4, { nil, "victim", 1, "Users" .. Z } },
    -- shares, connections, messages, domain
    { "netshareadd", 2, { nil, "docs" .. Z, dir } },
    { "netshareadd", 3, { nil, "docs", dir .. Z } },
    { "netsharedel", 2, { nil, "C$" .. Z } },
    { "netshareenum", 1, { "SRV1" .. Z } },
    { "netuse", 1, { "Q:" .. Z, "\\\\SRV1\\public" } },
    { "netuse", 2, { "Q:", "\\\\SRV1\\public" .. Z } },
    { "netdel", 1, { "P:" .. Z } },
    { "netsend", 1, { "x" .. Z, "victim", "hello" } },
    { "netsend", 2, { nil, "victim" .. Z, "hello" } },
    { "netgetpdc", 1, { "DC1" .. Z } },
    { "netgetpdc", 2, { nil, "KARVO" .. Z } },
    { "ipaddress", 1, { "localhost\0.evil.example" } },
    -- files and directories
    { "forfiles", 1, { dir .. Z, "*.*", 0, nop } },
    { "forfiles", 2, { dir, "*.*" .. Z, 0, nop } },
    { "getdir", 1, { dir .. Z, "*.*", 0 } },
    { "getdir", 2, { dir, "*.*" .. Z, 0 } },
    { "copydir", 1, { sub .. Z, T.path("zb_copy") } },
    { "copydir", 2, { sub, T.path("zb_copy") .. Z } },
    { "deltree", 1, { sub .. Z } },
    { "exist", 1, { file .. Z } },
    { "chdir", 1, { sub .. Z } },
    { "mkdir", 1, { dir .. "\\new" .. Z } },
    { "rmdir", 1, { sub .. "\\empty" .. Z } },
    { "copy", 1, { file .. Z, dir .. "\\c.txt" } },
    { "copy", 2, { file, dir .. "\\c.txt" .. Z } },
    { "move", 1, { file .. Z, dir .. "\\m.txt" } },
    { "move", 2, { file, dir .. "\\m.txt" .. Z } },
    { "del", 1, { file .. Z } },
    { "attrib", 1, { file .. Z, "h" } },
    { "attrib", 1, { file .. Z } },
    { "file_access", 1, { file .. Z, "r" } },
    { "filesize", 1, { file .. Z } },
    { "filefullpath", 1, { file .. Z } },
    { "filetime", 1, { file .. Z } },
    { "fileshortpath", 1, { file .. Z } },
    { "bintype", 1, { file .. Z } },
    { "where", 1, { "cmd.exe" .. Z } },
    { "df", 1, { "C:\\" .. Z } },
    -- access control lists
    { "dumpacls", 1, { file .. Z, 0 } },
    { "cacls", 1, { file .. Z, 0, 0, 0, { Everyone = "F" }, nil, nil, nil } },
  }
end

TestZeroBytesInNames = {}

function TestZeroBytesInNames:setUp() make_fixture() end
function TestZeroBytesInNames:tearDown() remove_fixture() end

function TestZeroBytesInNames:test_every_name_argument_raises_and_nothing_is_done()
  for _, case in ipairs(zero_byte_cases()) do
    local name, position, args = case[1], case[2], case[3]
    local label = ("%s argument %d"):format(name, position)
    local before = snapshot()
    local lines, ok, message
    lines = T.capture(function() ok, message = T.call_named(name, unpack(args, 1, table.maxn(args))) end)
    lu.assertFalse(ok, label .. " did not raise")
    lu.assertEquals(tostring(message):match("bad argument .*$"),
      ("bad argument #%d to '%s' (string contains a zero byte)"):format(position, name), label)
    lu.assertEquals(#lines, 0, label .. " printed")
    lu.assertEquals(snapshot(), before, label .. " changed something")
    lu.assertNil(T.read_file(marker), label .. " started a program")
  end
end

-- The fixture's snapshot sees what a cut name would have done: the same calls without the
-- zero byte's tail change it. A snapshot blind to a kind of change would pass the test above.
function TestZeroBytesInNames:test_the_snapshot_sees_what_the_cut_names_would_do()
  local cut = {
    { "netuserdel", nil, "victim" },
    { "netgroupdeluser", nil, 1, "Users", "victim" },
    { "netdel", "P:" },
    { "writeregkey", HKCU, BASE, "v", "new" },
    { "writeinikey", ini, "s", "k", "new" },
    { "setenv", ENV, "new" },
    { "del", file },
    { "deltree", sub },
    { "chdir", sub },
  }
  local cwd = karvo.getcwd()
  for _, c in ipairs(cut) do
    make_fixture()
    local before = snapshot()
    T.capture(function() assert(T.call_named(c[1], unpack(c, 2, table.maxn(c)))) end)
    lu.assertNotEquals(snapshot(), before, c[1] .. " without the zero byte changed nothing")
    karvo.chdir(cwd)
    remove_fixture()
  end
end

-- Texts that are only carried keep their bytes: no argument error for them.
function TestZeroBytesInNames:test_carried_texts_may_hold_zero_bytes()
  local texts = {
    { "echo", "a\0b" },
    { "writeregkey", HKCU, BASE, "t", "a\0b" },
    { "writeregbin", HKCU, BASE, "b", "a\0b", 3 },
    { "writeinikey", ini, "s", "t", "a\0b" },
    { "setenv", ENV, "a\0b" },
    { "expandenv", "a\0b" },
    { "netusersetinfo", nil, "victim", "fullname", "Vic\0tim" },
    { "netusersetinfo", nil, "victim", "comment", "c\0d" },
    { "netgroupsetinfo", nil, 1, "Users", "c\0d" },
    { "netsend", nil, "victim", "hello\0there" },
    { "logevent", nil, karvo.EVENTLOG_WARNING_TYPE, "m\0x", "d\0x" },
    { "filetitle", "dir\0x\\y" },
  }
  for _, c in ipairs(texts) do
    T.capture(function()
      local ok, message = T.call_named(c[1], unpack(c, 2, table.maxn(c)))
      lu.assertTrue(ok, c[1] .. ": " .. tostring(message))
    end)
  end
  lu.assertEquals(S.account(nil, "victim").fullname, "Vic")
end

TestExpansionIsWhole = {}

-- Wine fills no more than 32766 characters of an expansion, yet answers its full size.
function TestExpansionIsWhole:test_an_expansion_beyond_the_system_limit_is_nil_not_cut()
  local path = os.getenv("PATH")
  lu.assertTrue(#path > 0)
  local fits = math.floor(32766 / #path)
  lu.assertEquals(karvo.expandenv(("%PATH%"):rep(fits)), path:rep(fits))
  lu.assertNil(karvo.expandenv(("%PATH%"):rep(fits + 1)))
  lu.assertNil(karvo.expandenv(("%PATH%"):rep(5000)))
end

TestLongNames = {}

-- Runs `code` (after karvo is loaded and its print records into a file) in a child lua.exe;
-- answers the exit code and the recorded lines.
local function in_child(code)
  local script, out = T.path("child.lua"), T.path("child.out")
  os.remove(out)
  T.write_file(script, table.concat({
    ("package.cpath = [[%s\\?.dll;]] .. package.cpath"):format(T.bin),
    "local karvo = require 'karvo'",
    ("local out = assert(io.open([[%s]], 'wb'))"):format(out),
    "karvo.print = function(t) out:write(t:gsub('\\n', '|'), '\\n') out:flush() end",
    code,
    "out:close()",
    "os.exit(0)",
  }, "\n"))
  local status = os.execute(('""%s" "%s""'):format(lua_exe, script))
  return status, T.read_file(out) or ""
end

-- Each call with each length runs alone, so a crash names its case.
function TestLongNames:test_names_no_system_can_hold_end_normally_in_a_child()
  -- Each call and what it prints: a report, or nothing for a message that still fits.
  local calls = {
    { "logevent(S, 4, 'm', 'd')", "|logevent: " },
    { "logevent('\\\\\\\\' .. S, 4, 'm', 'd')", "|logevent: " },
    { "logevent(nil, 4, S, 'd')", "|logevent: ", fits = "" },
    { "shutdown(S, nil, 30, 0, 0)", "|shutdown: " },
    { "msgbox(S, 'caption', 0, 0)", "" },
    { "msgbox('text', S, 0, 0)", "" },
    { "execute(S)", "|execute: can not execute process.\n" },
  }
  for _, length in ipairs({ 32766, 32767, 65535, 98303 }) do
    for _, call in ipairs(calls) do
      local label = ("%s with %d characters"):format(call[1], length)
      local status, lines = in_child(("local S = ('x'):rep(%d)\nkarvo.%s"):format(length, call[1]))
      lu.assertEquals(status, 0, label)
      if call.fits and length <= 32766 then
        lu.assertEquals(lines, call.fits, label)
      else
        lu.assertEquals(lines:sub(1, #call[2]), call[2], label)
      end
    end
  end
end

-- Wine's shell ends the process from 984 characters on; the module hands it no more than
-- MAX_PATH less the terminator.
function TestLongNames:test_execute_refuses_names_longer_than_a_path_before_asking_the_shell()
  for _, length in ipairs({ 260, 984, 4096 }) do
    local status, lines = in_child(("karvo.execute(('x'):rep(%d))"):format(length))
    lu.assertEquals(status, 0, length)
    lu.assertEquals(lines, "|execute: can not execute process.\n", length)
  end
end

-- The longest name a machine can have still reaches the system (Wine's event log accepts
-- any and does nothing); one character more is reported before the call.
function TestLongNames:test_machine_names_up_to_255_characters_reach_the_system()
  local longest = ("m"):rep(255)
  for _, machine in ipairs({ longest, "\\\\" .. longest }) do
    T.silently(karvo.logevent, machine, karvo.EVENTLOG_WARNING_TYPE, "m", "d")
    T.silently(karvo.shutdown, machine, nil, 30, 0, 0)
  end
  for _, name in ipairs({ "logevent", "shutdown" }) do
    local lines = T.capture(function()
      if name == "logevent" then
        karvo.logevent(longest .. "m", karvo.EVENTLOG_WARNING_TYPE, "m", "d")
      else
        karvo.shutdown("\\\\" .. longest .. "m", nil, 30, 0, 0)
      end
    end)
    T.assert_report(lines, name)
  end
end
