-- A dry run by environment (KARVO_WHATIF=1 given to scripts/rehearse.sh): every change is
-- announced and none is made, the script having no option of its own; the announcement
-- comes once, before the first what-if line.
local karvo = require "karvo"
local kx = require "karvo.ext"
print(kx.whatif() and "mode: what if" or "mode: real")
karvo.md("C:\\acme")
karvo.netuseradd(nil, "newbie", "New Bie", nil, "Long-enough-1")
assert(kx.mkdir("C:\\acme2"))
assert(kx.ensuredir("C:\\acme3"))
karvo.setenv("ACME_HOME", "C:\\acme")
