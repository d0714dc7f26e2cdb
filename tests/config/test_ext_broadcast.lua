-- karvo.ext environment broadcast with real windows (a private X display): the change
-- reaches top-level windows, and a window that handles no messages does not hold the call.
-- settings_window plays both.
local kx = require "karvo.ext"
local no_display = os.getenv("KARVO_NO_DISPLAY") or (not os.getenv("DISPLAY") and "no DISPLAY is set")

local function env_cleanup()
  kx.unsetenv("KX_PLAIN", "user", { broadcast = false })
  kx.unsetenv("KX_PROC")
end

local function wait_for(path, text, ms)
  for _ = 1, ms / 50 do
    local s = T.read_file(path)
    if s and s:find(text, 1, true) then return s end
    karvo.wait(50)
  end
  return T.read_file(path) or ""
end

local function start_window(report, ...)
  os.remove(report)
  local command = ('"%s\\settings_window.exe" %s "%s"'):format(T.bin, (...), report)
  for i = 2, select("#", ...) do command = command .. " " .. select(i, ...) end
  T.silently(karvo.start, command)
  lu.assertStrContains(wait_for(report, "ready", 10000), "ready", false, "the window is up")
end

TestBroadcast = { setUp = env_cleanup, tearDown = env_cleanup }

function TestBroadcast:test_windows_hear_of_the_change_and_a_hung_one_does_not_stop_the_call()
  if no_display then lu.skip("no display: " .. no_display) end
  local heard, hung = T.path("listen.txt"), T.path("hang.txt")
  start_window(hung, "hang", "8000")
  start_window(heard, "listen")
  lu.assertEquals(T.silently(kx.setenv, "KX_PLAIN", "v", "user", { timeout = 300 }), true)
  -- The call came back while the hung window still sleeps, and the other window heard it.
  lu.assertNotStrContains(T.read_file(hung), "done")
  lu.assertStrContains(wait_for(heard, "setting", 10000), "setting Environment")
  -- Without a broadcast nothing is sent.
  start_window(heard, "listen")
  kx.unsetenv("KX_PLAIN", "user", { broadcast = false })
  kx.setenv("KX_PROC", "v")
  lu.assertNotStrContains(wait_for(heard, "setting", 1000), "setting")
  kx.unsetenv("KX_PLAIN", "user")
  lu.assertStrContains(wait_for(heard, "setting", 10000), "setting Environment")
  -- Both helpers are gone before the file ends.
  lu.assertStrContains(wait_for(hung, "done", 15000), "done")
end
