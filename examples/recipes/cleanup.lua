-- Clean-up: accounts that are disabled on the domain controller lose their groups and their
-- home share on this machine, and go; log files older than the limit go; connections to
-- servers that no longer answer are dropped.
--   lua cleanup.lua [--dry-run] [LOGS [DAYS]]    LOGS default C:\logs, DAYS default 30
-- With --dry-run nothing changes: the what-if mode is on, so each step says what it would
-- do, and a step that a read shows would fail (a read-only file, an account already gone)
-- fails as it would for real: the totals are those of the real run.
local karvo = require "karvo"
local kx = require "karvo.ext"

local usage = [==[
usage: lua cleanup.lua [--dry-run] [LOGS [DAYS]]
  disabled accounts of the domain lose their groups, home share and home directory and go;
  *.log files under LOGS (default C:\logs) older than DAYS (default 30) go; connections to
  servers that do not answer are dropped. --dry-run changes nothing and says what would be
  done.]==]

local dry = false
local rest = {}
for _, a in ipairs(arg or {}) do
  if a == "--help" or a == "-h" or a == "/?" then
    io.write(usage, "\n")
    return
  elseif a == "--dry-run" then dry = true
  else rest[#rest + 1] = a end
end
local logs = rest[1] or "C:\\logs"
local days = tonumber(rest[2] or "30")
local keep = { administrator = true, guest = true, krbtgt = true }  -- built-in accounts stay

local done, failed = 0, 0
-- One change: in a dry run only said, otherwise made, its outcome a value.
local function change(what, f, ...)
  local ok, message = kx.try(f, ...)
  if ok then
    done = done + 1
    karvo.echo((dry and "would " or "") .. what)
  else
    failed = failed + 1
    karvo.echo((dry and "would not " or "could not ") .. what .. ": " .. message)
  end
  return ok
end
if dry then kx.whatif(true) end

-- Outside a domain (or with its controller out of reach) the accounts are left alone; the
-- logs and the connections are this machine's and are still cleaned.
local dc, why = kx.dcname()
local accounts = {}
if dc then
  local list, message = kx.users(dc)
  if list then accounts = list else karvo.echo("accounts skipped: " .. message) end
else
  karvo.echo("accounts skipped: no domain controller: " .. why)
end
for _, u in ipairs(accounts) do
  if u.disabled and not keep[u.name:lower()] then
    for _, g in ipairs(assert(kx.usergroups(dc, u.name, "global"))) do
      if g.name ~= "Domain Users" then  -- the primary group cannot be left
        change(("remove %s from %s"):format(u.name, g.name), karvo.netgroupdeluser, dc, 0, g.name, u.name)
      end
    end
    local share = kx.share(nil, u.name .. "$")
    if share then
      change("delete the share " .. share.name, karvo.netsharedel, nil, share.name)
      if kx.stat(share.path) then change("delete " .. share.path, karvo.deltree, share.path) end
    end
    change("delete the account " .. u.name, karvo.netuserdel, dc, u.name)
  end
end

local cutoff = os.time() - days * 86400
if kx.stat(logs) then
  local old = {}
  for path, info in assert(kx.walk(logs, { pattern = "*.log" })) do
    if info.kind == "file" and info.written < cutoff then old[#old + 1] = path end
  end
  for _, path in ipairs(old) do change("delete " .. path, karvo.del, path) end
end

for _, c in ipairs(kx.connections() or {}) do
  local server = c.remote:match("^\\\\\\\\([^\\]+)")
  if server and not kx.server(server) then
    change("drop " .. (c.drive or c.remote), karvo.netdel, c.drive or c.remote)
  end
end

karvo.echo(("%d changes, %d failed"):format(done, failed) .. (dry and " (dry run: nothing changed)" or ""))
