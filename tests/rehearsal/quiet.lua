-- Changes nothing, but makes the platform busy: a setenv broadcast and a drive listing. What
-- the platform does by itself on them is no change of the script's, and its messages are no
-- part of the report.
local kx = require "karvo.ext"
assert(kx.setenv("KARVO_QUIET", "1", "process"))
assert(kx.setenv("KARVO_QUIET_USER", "1", "user"))
assert(kx.unsetenv("KARVO_QUIET_USER", "user"))
assert(kx.drives())
