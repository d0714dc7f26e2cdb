-- A tour of karvo for administrators: each section shows one family of functions.
--
-- It changes nothing outside its own scratch directory: KARVO_EXAMPLE_DIR, or by default
-- karvo-tour in the TEMP directory. The network section adds, changes and deletes an
-- account "tourist" and a share "tourshare", so it runs only where that touches nothing
-- real: on the project's simulated network (found when its netsim module answers), or on
-- this machine when the tour is asked to with the argument --net-local (then run it as an
-- administrator, on a test machine). Elsewhere the network section is skipped.
--   lua tour.lua [--net-local]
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

local net_local = false
for _, a in ipairs(arg or {}) do
  if a == "--net-local" then net_local = true
  else io.stderr:write("tour.lua: unknown argument ", a, " (usage: lua tour.lua [--net-local])\n") os.exit(2) end
end

-- The simulated network is the one whose query module loads and answers in this process.
local function simulated_network()
  local ok, netsim = pcall(require, "netsim")
  return ok and type(netsim) == "table" and pcall(netsim.query, "computer")
end
local net = simulated_network() and "simulated" or (net_local and "local" or nil)

local work = os.getenv("KARVO_EXAMPLE_DIR")
if not work then
  work = (os.getenv("TEMP") or os.getenv("TMP") or ".") .. "\\karvo-tour"
  if karvo.exist(work) ~= 1 then karvo.md(work) end
end
karvo.echo("karvo " .. karvo._version .. ", working in " .. work)

-- Each family's section lives in examples/tour/<family>.lua, run in this order.
local here = (arg and arg[0] or ""):match("^(.*)[\\/]") or "."
for _, family in ipairs({ "core", "config", "system", "files", "net", "acl" }) do
  local chunk = loadfile(here .. "\\tour\\" .. family .. ".lua")
  if chunk then
    karvo.echo("")
    karvo.echo("== " .. family)
    if family ~= "net" then
      chunk(karvo, work)
    elseif net then
      chunk(karvo, work, net)
    else
      karvo.echo("skipped: not on the simulated network (lua tour.lua --net-local runs it on this machine)")
    end
  end
end

karvo.echo("")
karvo.echo(("tour finished, %d error line(s) reported on purpose"):format(errors))
