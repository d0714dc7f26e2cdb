-- start, execute and wait: real child processes under Wine.

local lua_exe = T.bin .. "\\lua.exe"

-- A command line that runs Lua code in a child interpreter.
local function lua_command(code)
  return ('"%s" -e "%s"'):format(lua_exe, code)
end

-- Lua code that writes `text` into `path` after busy-waiting `delay` seconds.
local function writer(path, text, delay)
  return ("local t=os.clock() while os.clock()-t<%g do end local f=io.open([[%s]],'w') f:write('%s') f:close()")
    :format(delay or 0, path, text)
end

-- Waits up to 15 s, through wait's own poll callback, until the file holds `text`.
local function await_file(path, text)
  karvo.wait(15000, function()
    local s = T.read_file(path)
    return (s and s:find(text, 1, true)) and 1 or 0
  end)
  return T.read_file(path)
end

-- Calls the closure f (a closure, so that argument errors name the real function) and
-- answers the message of the Lua error it must raise.
local function error_of(f)
  local ok, msg = pcall(f)
  lu.assertFalse(ok, "expected a Lua error")
  return msg
end

TestStart = {}

function TestStart:test_waited_start_has_finished_when_it_returns()
  local path = T.path("waited.txt")
  local lines, results = T.capture(karvo.start, lua_command(writer(path, "done", 0.3)), 1)
  lu.assertEquals(#lines, 0)
  lu.assertEquals(results.n, 0)
  lu.assertEquals(T.read_file(path), "done")
end

function TestStart:test_start_without_wait_flag_returns_before_the_child_ends()
  for _, flag in ipairs({ "absent", 0 }) do
    local path = T.path("later_" .. tostring(flag) .. ".txt")
    local command = lua_command(writer(path, "late", 1.5))
    local lines
    if flag == "absent" then
      lines = T.capture(karvo.start, command)
    else
      lines = T.capture(karvo.start, command, flag)
    end
    lu.assertEquals(#lines, 0)
    lu.assertNil(T.read_file(path), "start waited for the child although the flag is " .. tostring(flag))
    lu.assertEquals(await_file(path, "late"), "late")
  end
end

function TestStart:test_any_nonzero_flag_waits()
  for _, flag in ipairs({ 2, -1 }) do
    local path = T.path("flag" .. flag .. ".txt")
    karvo.start(lua_command(writer(path, "x", 0.2)), flag)
    lu.assertEquals(T.read_file(path), "x", "flag " .. flag)
  end
end

function TestStart:test_child_inherits_the_current_directory()
  -- No directory is given to the system, so a relative name lands in ours (the sandbox).
  karvo.start(lua_command(writer("relative.txt", "here")), 1)
  lu.assertEquals(T.read_file(T.path("relative.txt")), "here")
end

function TestStart:test_missing_program_reports_the_fixed_sentence()
  for _, command in ipairs({ "no_such_program_karvo.exe", T.path("missing", "x.exe") .. " /a", "" }) do
    local lines, results = T.capture(karvo.start, command, 1)
    lu.assertEquals(results.n, 0)
    lu.assertEquals(#lines, 1, command)
    lu.assertEquals(lines[1].text, "\nstart: can not start process.")
    lu.assertEquals(lines[1].state, 2)
  end
end

function TestStart:test_argument_errors()
  lu.assertStrContains(error_of(function() karvo.start() end), "bad argument #1 to 'start'")
  lu.assertStrContains(error_of(function() karvo.start({}) end), "bad argument #1 to 'start'")
  lu.assertStrContains(error_of(function() karvo.start("x.exe", "soon") end), "bad argument #2 to 'start'")
end

TestExecute = {}

function TestExecute:test_opens_a_batch_file_through_the_shell()
  local marker = T.path("executed.txt")
  local bat = T.path("run me.bat")
  T.write_file(bat, ("@echo opened> \"%s\"\r\n"):format(marker))
  local lines, results = T.capture(karvo.execute, bat)
  lu.assertEquals(#lines, 0)
  lu.assertEquals(results.n, 0)
  lu.assertStrContains(await_file(marker, "opened") or "", "opened")
end

function TestExecute:test_missing_file_reports_the_fixed_sentence()
  for _, file in ipairs({ T.path("missing.txt"), T.path("no", "such", "dir.doc") }) do
    local lines, results = T.capture(karvo.execute, file)
    lu.assertEquals(results.n, 0)
    lu.assertEquals(#lines, 1)
    lu.assertEquals(lines[1].text, "\nexecute: can not execute process.")
    lu.assertEquals(lines[1].state, 2)
  end
end

function TestExecute:test_argument_errors()
  lu.assertStrContains(error_of(function() karvo.execute() end), "bad argument #1 to 'execute'")
  lu.assertStrContains(error_of(function() karvo.execute(true) end), "bad argument #1 to 'execute'")
end

TestWait = {}

local function counter(answer)
  local c = { n = 0 }
  c.f = function()
    c.n = c.n + 1
    if type(answer) == "function" then return answer(c.n) end
    return answer
  end
  return c
end

function TestWait:test_zero_or_negative_period_returns_without_polling()
  for _, period in ipairs({ 0, -1, -2147483647 }) do
    local c = counter(0)
    local t = os.clock()
    karvo.wait(period, c.f)
    lu.assertEquals(c.n, 0, "period " .. period)
    lu.assertTrue(os.clock() - t < 1)
    karvo.wait(period)
  end
end

function TestWait:test_callback_answering_one_is_called_once()
  for _, answer in ipairs({ 1, "1" }) do
    local c = counter(answer)
    karvo.wait(10000, c.f)
    lu.assertEquals(c.n, 1, "answer " .. tostring(answer))
  end
end

function TestWait:test_other_answers_poll_until_the_period_has_passed()
  for _, answer in ipairs({ 0, 2, -1, "0" }) do
    local c = counter(answer)
    local t = os.clock()
    karvo.wait(150, c.f)
    local ms = math.floor((os.clock() - t) * 1000 + 0.5)
    lu.assertTrue(c.n > 1, "answer " .. tostring(answer) .. " polled " .. c.n .. " times")
    lu.assertTrue(ms >= 150 and ms < 5000, "ended after " .. ms .. " ms")
  end
end

function TestWait:test_callback_ends_the_wait_when_it_answers_one()
  local c = counter(function(n) return n == 5 and 1 or 0 end)
  karvo.wait(60000, c.f)
  lu.assertEquals(c.n, 5)
end

function TestWait:test_periods_beyond_the_32_bit_tick_range_still_wait()
  -- Ticks of such periods overflow 32 bits; the wait must still start and poll.
  for _, period in ipairs({ 2147484, 3000000, 2147483647 }) do
    local c = counter(1)
    karvo.wait(period, c.f)
    lu.assertEquals(c.n, 1, "period " .. period)
  end
end

function TestWait:test_without_callback_waits_for_the_period()
  -- That it sleeps rather than spins is proven by the GoogleTest of sleep_wait.
  for _, period in ipairs({ 1, 250 }) do
    local t = os.clock()
    karvo.wait(period)
    local ms = math.floor((os.clock() - t) * 1000 + 0.5)
    lu.assertTrue(ms >= period and ms < 5000, "ended after " .. ms .. " ms")
  end
end

function TestWait:test_nil_or_a_non_function_callback_is_refused()
  for _, bad in ipairs({ "nil", 5, "f", {} }) do
    local value = bad
    if bad == "nil" then value = nil end
    local msg = error_of(function() karvo.wait(100, value) end)
    lu.assertStrContains(msg, "invalid function parameter", false, tostring(bad))
  end
end

function TestWait:test_raising_callback_ends_the_call_with_its_message()
  local c = counter(function() error("poll failed here") end)
  local msg = error_of(function() karvo.wait(5000, c.f) end)
  lu.assertStrContains(msg, "error running function: ")
  lu.assertStrContains(msg, "poll failed here")
  lu.assertEquals(c.n, 1)
end

function TestWait:test_an_error_object_of_the_callback_reaches_the_script_unchanged()
  local object = { why = "poll object" }
  for _, raised in ipairs({ object, false }) do
    local c = counter(function() error(raised) end)
    local ok, err = pcall(karvo.wait, 5000, c.f)
    lu.assertFalse(ok)
    lu.assertTrue(rawequal(err, raised), tostring(err))
    lu.assertEquals(c.n, 1)
  end
end

function TestWait:test_non_number_answer_is_an_invalid_return_value()
  for _, answer in ipairs({ "x", true, {} }) do
    local c = counter(answer)
    lu.assertStrContains(error_of(function() karvo.wait(5000, c.f) end), "invalid return value")
    lu.assertEquals(c.n, 1)
  end
  local none = function() end
  lu.assertStrContains(error_of(function() karvo.wait(5000, none) end), "invalid return value")
end

function TestWait:test_leaves_the_stack_and_registry_balanced()
  local before, after = probe.call_depth(function()
    for _ = 1, 3 do karvo.wait(20, function() return 0 end) end
    pcall(karvo.wait, 20, function() error("x") end)
    pcall(karvo.wait, 20, function() return "x" end)
  end)
  lu.assertEquals(after, before)
end

function TestWait:test_argument_errors()
  lu.assertStrContains(error_of(function() karvo.wait() end), "bad argument #1 to 'wait'")
  lu.assertStrContains(error_of(function() karvo.wait("soon") end), "bad argument #1 to 'wait'")
end
