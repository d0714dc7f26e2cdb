-- first.lua: the classic karvo table. Every line leaves through karvo.print; a failure
-- is a report line, never a Lua error. Reads only: it changes nothing.
local karvo = require "karvo"
karvo.echo("karvo " .. karvo._version .. " on " .. karvo.version())
karvo.echo("computer " .. tostring(karvo.computername()) .. ", user " .. tostring(karvo.whoami()))
local free, total = karvo.df(karvo.windir(), "Gb")
karvo.echo(("the Windows drive: %.1f of %.1f GiB free"):format(free, total))
karvo.filesize(karvo.windir() .. "\\no-such-file.txt")   -- reported: "filesize: cannot find file."
