-- The module table, its constants and fields, and the output channel.

local constants = {
  MB_OK = 0, MB_OKCANCEL = 1, MB_RETRYCANCEL = 5, MB_YESNO = 4, MB_YESNOCANCEL = 3,
  MB_ABORTRETRYIGNORE = 2, MB_ICONEXCLAMATION = 48, MB_ICONINFORMATION = 64, MB_ICONQUESTION = 32,
  MB_ICONSTOP = 16, KEY_CLASSES_ROOT = 0, KEY_CURRENT_USER = 1, KEY_LOCAL_MACHINE = 2, KEY_USERS = 3,
  EWX_LOGOFF = 0, EWX_POWEROFF = 8, EWX_REBOOT = 2, EWX_SHUTDOWN = 1, EVENTLOG_ERROR_TYPE = 1,
  EVENTLOG_WARNING_TYPE = 2, EVENTLOG_INFORMATION_TYPE = 4, EVENTLOG_AUDIT_SUCCESS = 8,
  EVENTLOG_AUDIT_FAILURE = 16,
}

-- Every script name of a complete module, with its alias group (first name reports).
local all_names = {
  "computername", "username", "whoami", "netuse", "netdel", "netsend", "netshareadd", "netsharedel",
  "netshareenum", "netgroupadduser", "netgroupdeluser", "netgroupadd", "netgroupdel", "netgrouprename",
  "netgroupsetinfo", "netgroupgetinfo", "netgroupenum", "netuseradd", "netuserrename", "netusersetinfo",
  "netusergetinfo", "netuserdel", "netuserenum", "ifmember", "netusergroupsenum", "netuserchangepassword",
  "netgetdomain", "netgetpdc", "ipaddress", "winexit", "shutdown", "beep", "start", "execute", "wait",
  "version", "ver", "os", "setenv", "getsysenv", "getusrenv", "expandenv", "datetime", "writeregkey",
  "readregkey", "writeregbin", "writeinikey", "readinikey", "readinikeys", "readinisections",
  "readinisection", "logevent", "echo", "print", "msgbox", "getdir", "forfiles", "cacls", "dumpacls",
  "exist", "windir", "sysdir", "getcwd", "pwd", "mkdir", "md", "rmdir", "rd", "chdir", "cd", "copy", "cp",
  "move", "mv", "copydir", "deltree", "prune", "del", "remove", "rm", "erase", "rename", "file_access",
  "attrib", "filesize", "filetitle", "filepath", "filefullpath", "filetime", "fileshortpath", "bintype",
  "where", "df", "diskfree",
}
local aliases = {
  { "username", "whoami" }, { "version", "ver" }, { "getcwd", "pwd" }, { "mkdir", "md" }, { "rmdir", "rd" },
  { "chdir", "cd" }, { "copy", "cp" }, { "move", "mv", "rename" }, { "del", "remove", "rm", "erase" },
  { "deltree", "prune" }, { "df", "diskfree" },
}

TestModuleTable = {}

function TestModuleTable:test_version_and_state()
  lu.assertEquals(karvo._version, "3.0")
  lu.assertEquals(type(karvo._version), "string")
  lu.assertEquals(karvo._state, 0)
end

function TestModuleTable:test_every_constant_has_its_integer_value()
  for name, value in pairs(constants) do
    lu.assertEquals(karvo[name], value, name)
    lu.assertEquals(type(karvo[name]), "number", name)
    lu.assertEquals(math.floor(karvo[name]), karvo[name], name)
  end
end

function TestModuleTable:test_table_holds_only_known_functions_constants_and_two_fields()
  local known = {}
  for _, n in ipairs(all_names) do known[n] = true end
  lu.assertEquals(#all_names, 94)
  local funcs, consts, fields = 0, 0, 0
  for k, v in pairs(karvo) do
    if type(v) == "function" then
      lu.assertTrue(known[k], "unexpected function " .. tostring(k))
      funcs = funcs + 1
    elseif constants[k] ~= nil then
      consts = consts + 1
    else
      lu.assertTrue(k == "_version" or k == "_state", "unexpected field " .. tostring(k))
      fields = fields + 1
    end
  end
  lu.assertEquals(consts, 23)
  lu.assertEquals(fields, 2)
  lu.assertTrue(funcs >= 2)
  print(("module table: %d of 94 functions registered"):format(funcs))
end

function TestModuleTable:test_aliases_share_one_native_function()
  -- Each table entry is a closure of its own; the native function behind it is the same.
  for _, group in ipairs(aliases) do
    if karvo[group[1]] then
      for i = 2, #group do
        lu.assertNotNil(karvo[group[i]], group[i])
        lu.assertEquals(probe.cfunction(karvo[group[i]]), probe.cfunction(karvo[group[1]]), group[i])
      end
    end
  end
end

function TestModuleTable:test_module_is_global_and_loaded()
  lu.assertIs(_G.karvo, karvo)
  lu.assertIs(package.loaded.karvo, karvo)
end

function TestModuleTable:test_loading_again_reuses_the_table_and_resets_state()
  local loader = package.loadlib(T.bin .. "\\karvo.dll", "luaopen_karvo")
  lu.assertIsFunction(loader)
  karvo.extra_field = "kept"
  karvo._state = 2
  local saved_print = karvo.print
  karvo.print = nil
  local again = loader()
  lu.assertIs(again, karvo)
  lu.assertEquals(karvo._state, 0)
  lu.assertEquals(karvo.extra_field, "kept")
  lu.assertIsFunction(karvo.print)
  karvo.extra_field = nil
  karvo.print = saved_print
end

function TestModuleTable:test_loading_over_a_global_that_is_no_table_raises()
  local loader = package.loadlib(T.bin .. "\\karvo.dll", "luaopen_karvo")
  local saved, saved_loaded = karvo, package.loaded.karvo
  _G.karvo, package.loaded.karvo = 7, nil
  local ok, err = pcall(loader)
  _G.karvo, package.loaded.karvo = saved, saved_loaded
  lu.assertFalse(ok)
  lu.assertStrContains(err, "karvo")
end

function TestModuleTable:test_ext_is_a_second_table_of_the_same_dll()
  local kx = require("karvo.ext")
  lu.assertIsTable(kx)
  lu.assertIs(package.loaded["karvo.ext"], kx)
  lu.assertIs(require("karvo.ext"), kx)
  lu.assertNil(rawget(karvo, "ext"))
  lu.assertEquals(kx._version, karvo._version)
  local loader = package.loadlib(T.bin .. "\\karvo.dll", "luaopen_karvo_ext")
  lu.assertIsFunction(loader)
end

TestOutput = {}

-- Runs f with the global print replaced; answers what it received, one table per call.
local function with_global_print(f)
  local calls = {}
  local saved = _G.print
  _G.print = function(...) calls[#calls + 1] = { n = select("#", ...), ... } end
  local ok, err = pcall(f)
  _G.print = saved
  if not ok then error(err, 0) end
  return calls
end

function TestOutput:test_echo_writes_one_line_through_global_print_at_state_0()
  karvo._state = 2
  local calls = with_global_print(function() karvo.echo("word") end)
  lu.assertEquals(#calls, 1)
  lu.assertEquals(calls[1].n, 1)
  lu.assertEquals(calls[1][1], "word")
  lu.assertEquals(karvo._state, 0)
end

function TestOutput:test_print_forwards_all_arguments_in_order()
  local calls = with_global_print(function() karvo.print(1, nil, "s") end)
  lu.assertEquals(#calls, 1)
  lu.assertEquals(calls[1].n, 3)
  lu.assertEquals(calls[1][1], 1)
  lu.assertNil(calls[1][2])
  lu.assertEquals(calls[1][3], "s")
end

function TestOutput:test_echo_of_a_number_prints_it_and_ignores_further_arguments()
  local lines = T.capture(function() karvo.echo(12, "ignored") end)
  lu.assertEquals(#lines, 1)
  lu.assertEquals(lines[1].text, "12")
  lu.assertEquals(lines[1].state, 0)
end

function TestOutput:test_echo_argument_errors()
  local cases = { {}, { nil }, { {} }, { true }, { print } }
  for i, args in ipairs(cases) do
    local n = i == 2 and 1 or #args
    local ok, err = pcall(function() karvo.echo(unpack(args, 1, n)) end)
    lu.assertFalse(ok, "case " .. i)
    lu.assertStrContains(err, "bad argument #1 to 'echo'")
  end
end

function TestOutput:test_recorder_sees_each_line_once_and_state_keeps_its_last_value()
  local lines = T.capture(function()
    karvo.echo("a")
    karvo.echo("b")
  end)
  lu.assertEquals(#lines, 2)
  lu.assertEquals(lines[1].text, "a")
  lu.assertEquals(lines[2].text, "b")
  lu.assertEquals(lines[2].state, 0)
  lu.assertEquals(karvo._state, 0)
end

function TestOutput:test_failing_print_replacement_raises_error_running_function()
  local saved = karvo.print
  karvo.print = function() error("boom", 0) end
  local ok, err = pcall(karvo.echo, "x")
  karvo.print = saved
  lu.assertFalse(ok)
  lu.assertEquals(err, "error running function: boom")
end

function TestOutput:test_error_object_of_print_replacement_reaches_the_script_unchanged()
  local object = { why = "print object" }
  local saved = karvo.print
  karvo.print = function() error(object) end
  local ok, err = pcall(karvo.echo, "x")
  karvo.print = saved
  lu.assertFalse(ok)
  lu.assertTrue(rawequal(err, object), tostring(err))
end

function TestOutput:test_non_callable_print_raises_error_running_function()
  for _, bad in ipairs({ 42, "text", {} }) do
    local saved = karvo.print
    karvo.print = bad
    local ok, err = pcall(karvo.echo, "x")
    karvo.print = saved
    lu.assertFalse(ok)
    lu.assertStrContains(err, "error running function: ")
    lu.assertStrContains(err, "attempt to call")
  end
end

function TestOutput:test_error_in_global_print_is_wrapped_twice()
  local saved = _G.print
  _G.print = function() error("inner", 0) end
  local ok, err = pcall(karvo.echo, "x")
  _G.print = saved
  lu.assertFalse(ok)
  lu.assertEquals(err, "error running function: error running function: inner")
end

function TestOutput:test_missing_global_print_fails_as_a_call_of_nil()
  local saved = _G.print
  _G.print = nil
  local ok, err = pcall(karvo.print, "x")
  _G.print = saved
  lu.assertFalse(ok)
  lu.assertStrContains(err, "error running function: ")
  lu.assertStrContains(err, "attempt to call a nil value")
end

function TestOutput:test_missing_module_global_is_an_error_not_a_crash()
  local saved = _G.karvo
  _G.karvo = nil
  local ok, err = pcall(saved.echo, "x")
  _G.karvo = saved
  lu.assertFalse(ok)
  lu.assertStrContains(err, "error running function: ")
end

function TestOutput:test_many_lines_leave_stack_and_registry_as_they_were()
  local count = 0
  local saved = karvo.print
  karvo.print = function() count = count + 1 end
  collectgarbage("collect")
  local registry_before = probe.registry_size()
  local before, after = probe.call_depth(function()
    for _ = 1, 100000 do karvo.echo("line") end
  end)
  karvo.print = saved
  collectgarbage("collect")
  lu.assertEquals(count, 100000)
  lu.assertEquals(after, before)
  lu.assertEquals(probe.registry_size(), registry_before)
end
