-- msgbox for real, on a private X display: a helper program, started without waiting,
-- finds each box by its caption, notes its buttons and whether the test's own window is
-- disabled while the box is open, and presses one button.

local no_display = os.getenv("KARVO_NO_DISPLAY") or (not os.getenv("DISPLAY") and "no DISPLAY is set")
local owner_title = "karvo msgbox owner probe"

local serial = 0

-- Shows a box whose button `press` the helper presses; answers msgbox's result and the
-- helper's report as a table {buttons = {sorted ids}, enabled = n, pressed = id}.
local function show_and_press(buttons, icon, press)
  serial = serial + 1
  local caption = "karvo box " .. serial
  local report = T.path("press" .. serial .. ".txt")
  karvo.start(('"%s\\press_button.exe" "%s" %d "%s" "%s"'):format(T.bin, caption, press, report, owner_title))
  local result = karvo.msgbox("Press " .. press, caption, buttons, icon)
  local text
  karvo.wait(10000, function()
    text = T.read_file(report)
    return (text and (text:find("pressed") or text:find("missing") or text:find("nobox"))) and 1 or 0
  end)
  local seen = { buttons = {} }
  for id in (text or ""):match("buttons([^\n]*)"):gmatch("%d+") do seen.buttons[#seen.buttons + 1] = tonumber(id) end
  table.sort(seen.buttons)
  seen.enabled = tonumber((text or ""):match("enabled (%-?%d+)"))
  seen.pressed = tonumber((text or ""):match("pressed (%d+)"))
  seen.text = text
  return result, seen
end

TestMsgboxOnScreen = {}

function TestMsgboxOnScreen:setUp()
  if no_display then lu.skip("no display: " .. no_display) end
  self.window = sysprobe.window(owner_title)
  lu.assertNotNil(self.window)
end

function TestMsgboxOnScreen:tearDown()
  if self.window then sysprobe.destroy(self.window) end
  self.window = nil
end

-- button code, icon code, button to press, expected word, buttons the box shows (each
-- box takes about two seconds to close on a display without a window manager)
local cases = {
  { karvo.MB_OK, 0, 1, "ok", { 1 } },
  { karvo.MB_OKCANCEL, karvo.MB_ICONINFORMATION, 2, "cancel", { 1, 2 } },
  { karvo.MB_ABORTRETRYIGNORE, karvo.MB_ICONSTOP, 3, "abort", { 3, 4, 5 } },
  { karvo.MB_ABORTRETRYIGNORE, karvo.MB_ICONSTOP, 4, "retry", { 3, 4, 5 } },
  { karvo.MB_ABORTRETRYIGNORE, karvo.MB_ICONSTOP, 5, "ignore", { 3, 4, 5 } },
  { karvo.MB_YESNOCANCEL, karvo.MB_ICONEXCLAMATION, 2, "cancel", { 2, 6, 7 } },
  { karvo.MB_YESNO, karvo.MB_ICONQUESTION, 6, "yes", { 6, 7 } },
  { karvo.MB_YESNO, karvo.MB_ICONQUESTION, 7, "no", { 6, 7 } },
  { karvo.MB_RETRYCANCEL, 0, 4, "retry", { 2, 4 } },
  -- A Cancel/Try Again/Continue box (button code 6): its own words.
  { 6, 0, 10, "tryagain", { 2, 10, 11 } },
  { 6, 0, 11, "continue", { 2, 10, 11 } },
  -- Fractional codes are truncated: 4.9 is a Yes/No box, 32.7 the question icon.
  { 4.9, 32.7, 7, "no", { 6, 7 } },
  { "4", "0", 6, "yes", { 6, 7 } },
}

function TestMsgboxOnScreen:test_every_button_word_comes_back()
  for i, case in ipairs(cases) do
    local result, seen = show_and_press(case[1], case[2], case[3])
    local name = ("case %d (buttons %s, press %d): %s"):format(i, tostring(case[1]), case[3], tostring(seen.text))
    lu.assertEquals(seen.buttons, case[5], name)
    lu.assertEquals(seen.pressed, case[3], name)
    lu.assertEquals(result, case[4], name)
  end
end

function TestMsgboxOnScreen:test_box_is_task_modal()
  -- While the box is open the thread's other top-level windows are disabled; afterwards
  -- they are enabled again.
  lu.assertTrue(sysprobe.enabled(self.window))
  local result, seen = show_and_press(karvo.MB_OK, karvo.MB_ICONINFORMATION, 1)
  lu.assertEquals(result, "ok")
  lu.assertEquals(seen.enabled, 0, seen.text)
  lu.assertTrue(sysprobe.enabled(self.window))
end

function TestMsgboxOnScreen:test_box_prints_nothing_and_answers_one_value()
  local lines, results = T.capture(function() return show_and_press(karvo.MB_YESNO, 0, 6) end)
  lu.assertEquals(#lines, 0)
  lu.assertEquals(results[1], "yes")
end
