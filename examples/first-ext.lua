-- first-ext.lua: karvo.ext answers in Lua values, as Lua's io library does: a failure
-- is nil, message, code, and nothing is printed. Reads only: it changes nothing.
local kx = require "karvo.ext"
local m = kx.osinfo()
print(("Windows %d.%d build %d, %s, %s"):format(m.major, m.minor, m.build, tostring(m.product), m.arch))
local current = [[SOFTWARE\Microsoft\Windows NT\CurrentVersion]]
print("product name: " .. tostring(kx.regget("HKLM", current, "ProductName")))
local value, message, code = kx.regget("HKLM", [[SOFTWARE\No Such Vendor]], "Version")
print(("a missing key: %s, %s (code %s)"):format(tostring(value), tostring(message), tostring(code)))
