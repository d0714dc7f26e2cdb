-- The desired-state runner's command line:
--   lua.exe karvo-apply.lua DOC [--whatif] [--json] [--transcript FILE] [--stop-on-failure]
-- DOC is a Lua file returning an array of resources, or a JSON file (.json) of the same shape.
-- Exit status: 0 nothing failed, 1 a resource failed, 2 the document could not be read.
os.exit(require("karvo.apply").main(arg or {}))
