-- Configuration stores: the environment, registry values and INI files. Only reads touch the
-- registry here; the INI file lives in the tour's own directory.
local karvo, work = ...

karvo.echo("expandenv: " .. tostring(karvo.expandenv("%SystemRoot%\\system32")))
karvo.echo("getsysenv ComSpec (stored unexpanded): " .. tostring(karvo.getsysenv("ComSpec")))
karvo.echo("getusrenv TEMP: " .. tostring(karvo.getusrenv("TEMP")))
karvo.echo("readregkey ProductType: " .. tostring(karvo.readregkey(karvo.KEY_LOCAL_MACHINE,
  "SYSTEM\\CurrentControlSet\\Control\\ProductOptions", "ProductType")))

local ini = work .. "\\tour.ini"
karvo.writeinikey(ini, "server", "name", "alpha")
karvo.writeinikey(ini, "server", "port", 8080)
karvo.writeinikey(ini, "client", "retries", "3")
karvo.writeinikey(ini, "client", "obsolete", "x")
karvo.writeinikey(ini, "client", "obsolete")  -- no value: the key is deleted

-- Name tables map each name to its position in the file.
local sections = karvo.readinisections(ini)
local names = {}
for name, position in pairs(sections) do names[position] = name end
karvo.echo("sections in order: " .. table.concat(names, ", "))
local server = karvo.readinisection(ini, "server")
karvo.echo(("server %s on port %s"):format(server.name, server.port))
karvo.echo("client obsolete after delete: " .. tostring(karvo.readinikey(ini, "client", "obsolete")))

-- A failed write is a report line, not a Lua error.
karvo.writeinikey(work .. "\\no-such-dir\\x.ini", "s", "k", "v")
