-- Processes, system information and control: where the script runs, running programs,
-- pausing with a poll function. (msgbox waits for a person, and shutdown, winexit and
-- logevent act on the machine, so the tour only names them.)
local karvo, work = ...

karvo.echo(karvo.version())
local os_info = karvo.os()
karvo.echo(("os(): system %s, type %s, %d.%d build %d, service pack %q"):format(os_info.system, os_info.type,
  os_info.major, os_info.minor, os_info.build, os_info.service))
karvo.echo("computer " .. tostring(karvo.computername()) .. ", user " .. tostring(karvo.whoami()))
karvo.echo("now: " .. karvo.datetime():gsub("\n$", ""))

-- start with the wait flag returns once the program has ended, so its work is done.
local file = work .. "\\started.txt"
karvo.start(('cmd.exe /c echo written by a child process> "%s"'):format(file), 1)
local f = io.open(file, "r")
karvo.echo("the child wrote: " .. (f and f:read("*l") or "nothing"))
if f then f:close() end

-- wait polls its function until it answers 1 or the period has passed.
local polls = 0
karvo.wait(5000, function()
  polls = polls + 1
  return polls == 3 and 1 or 0
end)
karvo.echo(("wait ended early after %d polls"):format(polls))
karvo.wait(100) -- without a function it simply sleeps

-- A program that does not exist is reported, not raised.
karvo.start("no_such_program.exe")
