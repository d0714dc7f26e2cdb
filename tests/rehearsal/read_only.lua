-- A read-only file the script made is not replaced, though the rehearsal runs as root: the
-- sandbox leaves no capability, so the Unix permissions Wine maps the check onto bind it.
local kx = require "karvo.ext"
local dir = "C:\\read-only"
assert(kx.mkdir(dir))
for name, text in pairs({ ["kept.txt"] = "kept", ["new.txt"] = "new" }) do
  local f = assert(io.open(dir .. "\\" .. name, "wb"))
  f:write(text)
  f:close()
end
karvo.attrib(dir .. "\\kept.txt", "r")
local r = { kx.copy(dir .. "\\new.txt", dir .. "\\kept.txt", { overwrite = true }) }
print(("kx.copy: %s, %s, %s"):format(tostring(r[1]), tostring(r[2]), tostring(r[3])))
karvo.copy(dir .. "\\new.txt", dir .. "\\kept.txt")
local f = assert(io.open(dir .. "\\kept.txt", "rb"))
print("content: " .. f:read("*a"))
f:close()
