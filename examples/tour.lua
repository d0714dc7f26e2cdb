-- A tour of karvo for administrators: each section shows one family of functions.
-- It changes nothing outside its own temporary directory and the simulated services.
local karvo = require("karvo")

-- All output leaves through karvo.print; _state tells an error line (2) from output (0).
local errors = 0
karvo.print = function(line)
  if karvo._state == 2 then
    errors = errors + 1
    io.write("[error] ", (line:gsub("^\n", "")), "\n")
  else
    io.write(line, "\n")
  end
end

local work = os.getenv("KARVO_EXAMPLE_DIR") or "."
karvo.echo("karvo " .. karvo._version .. ", working in " .. work)

-- Each family's section lives in examples/tour/<family>.lua, run in this order.
local here = (arg and arg[0] or ""):match("^(.*)[\\/]") or "."
for _, family in ipairs({ "core", "config", "system", "files", "net", "acl" }) do
  local chunk = loadfile(here .. "\\tour\\" .. family .. ".lua")
  if chunk then
    karvo.echo("")
    karvo.echo("== " .. family)
    chunk(karvo, work)
  end
end

karvo.echo("")
karvo.echo(("tour finished, %d error line(s) reported on purpose"):format(errors))
