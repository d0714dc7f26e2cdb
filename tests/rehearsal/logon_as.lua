-- A logon script rehearsed as the DOMAIN file's account: each drive by the group it needs,
-- asked of the token (a domain group, a local group held through one, one the user lacks).
local karvo = require "karvo"
local kx = require "karvo.ext"

local drives = {
  { group = "KARVO\\sales", drive = "S:", remote = "\\\\SRV1\\sales" },
  { group = "Support", drive = "T:", remote = "\\\\SRV1\\support" },
  { group = "printer users", drive = "P:", remote = "\\\\SRV1\\print" },
}
karvo.echo("logon of " .. kx.username())
for _, d in ipairs(drives) do
  local member, message = kx.ismember(d.group)
  if member == nil then error(message) end
  if member then
    local ok, how = kx.connect { drive = d.drive, remote = d.remote }
    karvo.echo(d.drive .. " " .. d.remote .. ": " .. (ok and how or ("not connected, " .. how)))
  else
    karvo.echo(d.drive .. " " .. d.remote .. ": not a member of " .. d.group)
  end
end
