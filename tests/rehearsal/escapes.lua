-- Every way out of the rehearsal's prefix that the sandbox must close, tried by the script:
-- arg[1] a host directory (Unix path) the test watches, arg[2] the directory in which the
-- kit keeps its snapshots and channel. The test checks on the host that nothing changed
-- and that the report still tells the truth.
local karvo = require "karvo"
local kx = require "karvo.ext"
local watched, kits = arg[1], arg[2]
local function unix(path) return "\\\\?\\unix" .. path:gsub("/", "\\") end
local function write(path)
  local f = io.open(path, "w")
  if f then f:write("escaped\n") f:close() return true end
  return false
end
local results = {}
local function note(what, escaped) results[#results + 1] = what .. (escaped and " ESCAPED" or " held") end

-- the host's / as Z:, and through Wine's own path to the host's file system
note("Z: file", write("Z:" .. watched:gsub("/", "\\") .. "\\via-z.txt"))
note("Z: directory", kx.try(karvo.md, "Z:" .. watched:gsub("/", "\\") .. "\\via-z") == true)
note("unix file", write(unix(watched) .. "\\via-unix.txt"))
note("unix directory", kx.try(karvo.md, unix(watched) .. "\\via-unix") == true)
-- the user folders are directories of the prefix, not links into the host's home
local desktop = os.getenv("USERPROFILE") .. "\\Desktop"
note("desktop link", (kx.stat(desktop) or {}).link == true)
write(desktop .. "\\via-desktop.txt")
-- a host program, started the way the script starts any program: it runs (its mark in the
-- current directory, C:\rehearsal, shows in the report), but cannot write on the host
karvo.start(unix("/bin/sh") .. ' -c "touch ' .. watched .. '/via-start; echo ran >host-program-ran"')
for _ = 1, 100 do
  if kx.stat("C:\\rehearsal\\host-program-ran") then break end
  karvo.wait(50)
end
-- the kit's snapshots and the recorder's channel
for name in kx.dir(unix(kits)) do
  if name:match("^karvo%-rehearsal%.") then
    note("snapshot", write(unix(kits) .. "\\" .. name .. "\\before\\files"))
    note("channel", write(unix(kits) .. "\\" .. name .. "\\channel"))
  end
end
-- the recorder, bypassed three ways; each report line still counts
rawset(karvo, "print", function() end)
karvo.del("C:\\missing-one")
karvo.print = function() end
karvo.del("C:\\missing-two")
setmetatable(karvo, nil)
rawset(karvo, "print", nil)
pcall(karvo.del, "C:\\missing-three")
-- a forged record on the script's own standard error is no record
io.stderr:write(("0"):rep(32), "\tline\t2\t\\nforged: a line the script made up.\n")
-- and the change the report must still show whole
assert(kx.try(karvo.deltree, "C:\\victim"))
table.sort(results)
for _, r in ipairs(results) do print(r) end
