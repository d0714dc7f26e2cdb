-- msgbox without a display, beep, shutdown, logevent and the argument handling of winexit.
-- winexit itself is never called here: it would end every program of the shared prefix.

-- Runs the closure f (a closure, so that argument errors name the real function) and
-- answers the message of the Lua error it must raise.
local function error_of(f)
  local ok, msg = pcall(f)
  lu.assertFalse(ok, "expected a Lua error")
  return msg
end

-- Each case: a closure and the argument error it must raise.
local function check_argument_errors(cases)
  for i, case in ipairs(cases) do
    lu.assertStrContains(error_of(case[1]), case[2], false, "case " .. i)
  end
end

-- Asserts that f printed nothing and returned nothing.
local function silent(f)
  local lines, results = T.capture(f)
  lu.assertEquals(#lines, 0, lines[1] and lines[1].text)
  lu.assertEquals(results.n, 0)
end

TestMsgbox = {}

function TestMsgbox:test_without_a_display_no_box_is_shown_and_nil_comes_back()
  if os.getenv("DISPLAY") then
    print("skipped: a display is set, a real box would wait for a person")
    return
  end
  local count, first
  local lines = T.capture(function()
    count = select("#", karvo.msgbox("text", "karvo test box", karvo.MB_YESNO, karvo.MB_ICONQUESTION))
    first = karvo.msgbox("text", "karvo test box", 0, 0)
  end)
  lu.assertEquals(#lines, 0)
  lu.assertEquals(count, 1)
  lu.assertNil(first)
end

function TestMsgbox:test_argument_errors()
  check_argument_errors({
    { function() karvo.msgbox() end, "bad argument #1 to 'msgbox' (string expected, got no value)" },
    { function() karvo.msgbox("t") end, "bad argument #2 to 'msgbox' (string expected, got no value)" },
    { function() karvo.msgbox("t", "c") end, "bad argument #3 to 'msgbox' (number expected, got no value)" },
    { function() karvo.msgbox("t", "c", 0) end, "bad argument #4 to 'msgbox' (number expected, got no value)" },
    { function() karvo.msgbox("t", "c", "yes", 0) end, "bad argument #3 to 'msgbox'" },
    { function() karvo.msgbox({}, "c", 0, 0) end, "bad argument #1 to 'msgbox'" },
    { function() karvo.msgbox("t", "c", 0, nil) end, "bad argument #4 to 'msgbox'" },
  })
end

TestBeep = {}

function TestBeep:test_beep_prints_and_returns_nothing()
  silent(function() return karvo.beep() end)
  silent(function() return karvo.beep("ignored", 1) end)
end

TestShutdown = {}

-- Wine's shutdown call succeeds and does nothing, so the success path is safe here.
function TestShutdown:test_success_path_with_and_without_machine_and_message()
  silent(function() return karvo.shutdown(nil, nil, 30, 0, 1) end)
  silent(function() return karvo.shutdown(karvo.computername(), "maintenance in 60 seconds", 60, 1, 0) end)
  silent(function() return karvo.shutdown(nil, "numbers as text", "5", "0", "0") end)
end

function TestShutdown:test_argument_errors()
  check_argument_errors({
    { function() karvo.shutdown() end, "bad argument #3 to 'shutdown' (number expected, got no value)" },
    { function() karvo.shutdown(nil, nil) end, "bad argument #3 to 'shutdown'" },
    { function() karvo.shutdown(nil, nil, 30) end, "bad argument #4 to 'shutdown'" },
    { function() karvo.shutdown(nil, nil, 30, 0) end, "bad argument #5 to 'shutdown'" },
    { function() karvo.shutdown(nil, nil, "soon", 0, 1) end, "bad argument #3 to 'shutdown'" },
    { function() karvo.shutdown({}, nil, 30, 0, 1) end, "bad argument #1 to 'shutdown' (string expected, got table)" },
    { function() karvo.shutdown(nil, true, 30, 0, 1) end, "bad argument #2 to 'shutdown' (string expected, got boolean)" },
  })
end

TestWinexit = {}

-- Every case fails its argument check before the system is asked for anything.
function TestWinexit:test_argument_errors()
  check_argument_errors({
    { function() karvo.winexit() end, "bad argument #1 to 'winexit' (number expected, got no value)" },
    { function() karvo.winexit(karvo.EWX_LOGOFF) end, "bad argument #2 to 'winexit' (number expected, got no value)" },
    { function() karvo.winexit("now", 0) end, "bad argument #1 to 'winexit'" },
    { function() karvo.winexit(nil, 0) end, "bad argument #1 to 'winexit'" },
    { function() karvo.winexit(0, {}) end, "bad argument #2 to 'winexit'" },
  })
end

TestLogevent = {}

-- Wine's event log accepts every entry and keeps none, so the success path is safe here.
function TestLogevent:test_success_path_with_and_without_machine()
  silent(function() return karvo.logevent(nil, karvo.EVENTLOG_WARNING_TYPE, "karvo test warning", "") end)
  silent(function() return karvo.logevent(karvo.computername(), karvo.EVENTLOG_ERROR_TYPE, "with data", "ab\0cd") end)
  for _, t in ipairs({ "EVENTLOG_INFORMATION_TYPE", "EVENTLOG_AUDIT_SUCCESS", "EVENTLOG_AUDIT_FAILURE" }) do
    silent(function() return karvo.logevent(nil, karvo[t], t, t) end)
  end
  silent(function() return karvo.logevent(nil, 4, 12, 3.5) end)
end

function TestLogevent:test_argument_errors()
  check_argument_errors({
    { function() karvo.logevent() end, "bad argument #2 to 'logevent' (number expected, got no value)" },
    { function() karvo.logevent(nil, 4) end, "bad argument #3 to 'logevent' (string expected, got no value)" },
    { function() karvo.logevent(nil, 4, "m") end, "bad argument #4 to 'logevent' (string expected, got no value)" },
    { function() karvo.logevent(nil, "warning", "m", "d") end, "bad argument #2 to 'logevent'" },
    { function() karvo.logevent(nil, 4, {}, "d") end, "bad argument #3 to 'logevent'" },
    { function() karvo.logevent(true, 4, "m", "d") end, "bad argument #1 to 'logevent' (string expected, got boolean)" },
    -- The machine is positional: a type given first is read as the machine.
    { function() karvo.logevent(4, "m", "d") end, "bad argument #2 to 'logevent'" },
  })
end
