-- What the clean-up recipe finds on a machine: an old and a new log, the home directory and
-- share of an account that was disabled.
local karvo = require "karvo"
local kx = require "karvo.ext"
karvo.md("C:\\logs")
karvo.md("C:\\logs\\app")
for _, name in ipairs({ "C:\\logs\\app\\old.log", "C:\\logs\\app\\new.log", "C:\\logs\\old.txt",
                        "C:\\logs\\app\\kept.log" }) do
  local f = assert(io.open(name, "w"))
  f:write("log\n")
  f:close()
end
local long_ago = os.time() - 90 * 86400
assert(kx.settimes("C:\\logs\\app\\old.log", { written = long_ago }))
assert(kx.settimes("C:\\logs\\old.txt", { written = long_ago }))
-- an old log that is read-only: del refuses it, in the dry run as in the real one
assert(kx.settimes("C:\\logs\\app\\kept.log", { written = long_ago }))
karvo.attrib("C:\\logs\\app\\kept.log", "r")
karvo.md("C:\\home")
karvo.md("C:\\home\\olduser")
assert(kx.try(karvo.netshareadd, nil, "olduser$", "C:\\home\\olduser", "Home of Old User"))
assert(kx.try(karvo.netgroupadduser, "DC1", 0, "Support", "olduser"))
