-- Logon: the drives and settings of the user who logs on, from the account and its groups
-- on the domain controller. H: is the home directory of the account; each department group
-- brings its share. A drive already connected to the right share is left as it is; one
-- connected elsewhere is taken over. Run it twice: the second run finds every drive there.
--   lua logon.lua [USER]    USER: the account (default: the user running the script)
local karvo = require "karvo"
local kx = require "karvo.ext"

local user = arg and arg[1] or kx.username()  -- UTF-8, as kx.user takes it
local dc = assert(kx.dcname())

-- Department groups and the share each one gets.
local group_drives = {
  Sales = { drive = "S:", remote = "\\\\SRV1\\sales" },
  Support = { drive = "T:", remote = "\\\\SRV1\\support" },
}

local account, message = kx.user(dc, user)
if not account then
  karvo.echo("logon: no account " .. user .. " on " .. dc .. " (" .. message .. ")")
  return
end

local wanted = {}
if account.homepath and account.homepath:sub(1, 2) == "\\\\" then
  wanted[#wanted + 1] = { drive = account.homedrive ~= "" and account.homedrive or "H:", remote = account.homepath }
end
for _, g in ipairs(assert(kx.usergroups(dc, user, "global"))) do
  if group_drives[g.name] then wanted[#wanted + 1] = group_drives[g.name] end
end

-- kx.connect leaves a drive already connected to the right share as it is ("already"),
-- and with replace takes over one connected elsewhere.
local said = { connected = "connected", already = "already connected", replaced = "connected, replacing another share" }
for _, w in ipairs(wanted) do
  local ok, how = kx.connect { drive = w.drive, remote = w.remote, replace = true }
  karvo.echo(w.drive .. " " .. w.remote .. ": " .. (ok and said[how] or ("not connected, " .. how)))
end

-- The user's settings: where the home drive is, and when the logon ran.
assert(kx.setenv("HOMESHARE", account.homepath or "", "user", { broadcast = false }))
assert(kx.regset("HKCU", "Software\\Karvo\\Logon", "LastLogon", os.date("!%Y-%m-%dT%H:%M:%SZ"), "REG_SZ"))
karvo.echo("logon of " .. user .. (account.fullname ~= "" and (" (" .. account.fullname .. ")") or "") .. " done")
