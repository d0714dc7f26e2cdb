-- Loaded through LUA_INIT before the test runner starts, so that the runner's count of
-- registry entries already includes the library of the test module sysprobe.
package.cpath = os.getenv("KARVO_BIN") .. "\\?.dll;" .. package.cpath
sysprobe = require("sysprobe")
