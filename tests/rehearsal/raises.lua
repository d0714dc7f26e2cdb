-- Makes one change, then raises: the rehearsal says so, exits 3 and still reports the change.
local karvo = require "karvo"
karvo.md("C:\\halfway")
error("stopped on purpose")
