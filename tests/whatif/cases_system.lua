-- What-if cases of processes and the machine: program starts, shutdown, log-off and
-- event-log entries. Wine's shutdown and event log do nothing observable, so those cases
-- name a machine that no system can reach: a real call would print its report, and the
-- framework's check that the announce line is the only line would see it.
local lua_exe = T.bin .. "\\lua.exe"
local FAR = ("m"):rep(300)  -- longer than any machine's name

-- Waits up to `ms` for the file; answers whether it is there.
local function appears(path, ms)
  local found = false
  karvo.wait(ms, function()
    found = T.read_file(path) ~= nil
    return found and 1 or 0
  end)
  return found
end

return {
  ["karvo.start"] = {
    {  -- waited for: a real start has written the marker when it returns
      args = function(box)
        return ('"%s" -e "io.open([[%s]], \'w\'):close()"'):format(lua_exe, box .. "\\started.txt"), 1
      end,
      snapshot = function(box) return { started = T.read_file(box .. "\\started.txt") ~= nil } end,
      real = true,
    },
    {  -- not waited for
      args = function(box)
        return ('"%s" -e "io.open([[%s]], \'w\'):close()"'):format(lua_exe, box .. "\\later.txt")
      end,
      snapshot = function(box) return { started = appears(box .. "\\later.txt", 3000) } end,
      real = true,
    },
  },
  ["karvo.execute"] = {
    setup = function(box) T.write_file(box .. "\\run.bat", '@echo off\r\necho ran> "%~dp0ran.txt"\r\n') end,
    args = function(box) return box .. "\\run.bat" end,
    snapshot = function(box) return { started = appears(box .. "\\ran.txt", 3000) } end,
    real = true,
  },
  ["karvo.shutdown"] = {
    {
      args = function() return FAR, "rebooting for patches", 30, 1, 1 end,
      snapshot = function() return {} end,
      real = "prints",
    },
    {
      args = function() return "\\\\" .. FAR, nil, 0, 0, 0 end,
      snapshot = function() return {} end,
      real = "prints",
    },
  },
  -- A real log-off ends the whole Wine session, this test with it: the comparison after the
  -- call is only reached when nothing was done. tests/system/winexit-session.sh proves the
  -- same in a throwaway session, where a session that ends harms nothing.
  ["karvo.winexit"] = {
    args = function() return karvo.EWX_LOGOFF, 4 end,
    snapshot = function() return { alive = true } end,
  },
  ["karvo.logevent"] = {
    args = function() return FAR, karvo.EVENTLOG_WARNING_TYPE, "disk almost full", "C:" end,
    snapshot = function() return {} end,
    real = "prints",
  },
}
