-- Provisioning, rerunnable: new staff get an account on the domain controller, their
-- department's global group (made when it is missing), a home directory on this machine
-- that only they (and the administrators) may use, shared as <name>$, and a line in the
-- staff list. Each step states what should be; a second run changes nothing and says so.
--   lua provision.lua [HIRES]     HIRES: a file of lines "name,full name,department"
-- The first password of each account comes from KARVO_INITIAL_PASSWORD, else from the
-- system's cryptographic generator; it is set only when the account is made, never printed.
local karvo = require "karvo"
local kx = require "karvo.ext"

local hires = {
  { name = "mlopez", fullname = "Maria Lopez", department = "Sales" },
  { name = "tchen", fullname = "Tom Chen", department = "Research" },
  { name = "jdoe", fullname = "John Doe", department = "Sales" },
}
if arg and arg[1] then
  hires = {}
  for line in io.lines(arg[1]) do
    local name, fullname, department = line:match("^%s*([^,]+),([^,]*),([^,]*)%s*$")
    if name then hires[#hires + 1] = { name = name, fullname = fullname, department = department } end
  end
end

local function password()
  local given = os.getenv("KARVO_INITIAL_PASSWORD")
  if given and given ~= "" then return given end
  return assert(kx.password())  -- 16 characters of all four classes, no look-alikes
end

local dc = assert(kx.dcname())  -- this machine's domain controller
local here = karvo.computername()
local home_root = "C:\\home"
local staff_list = home_root .. "\\staff.ini"

-- Each ensure call answers what it changed; the first failure ends this hire's turn.
-- Success is `changed, changes`; a failure `nil, message, code, changes made before it`.
local function ensure(what, changed, changes_or_message, code, changes)
  if changed == nil then
    for _, line in ipairs(changes or {}) do karvo.echo("  " .. line) end
    error(what .. ": " .. changes_or_message .. " (" .. tostring(code) .. ")", 0)
  end
  for _, line in ipairs(changes_or_message) do karvo.echo("  " .. line) end
  return changed
end

ensure("home root", kx.ensuredir(home_root))
local changed_hires = 0
for _, h in ipairs(hires) do
  karvo.echo(h.name .. ":")
  local home = home_root .. "\\" .. h.name
  local ok, result = pcall(function()
    local changed = false
    local function step(what, ...) changed = ensure(what, ...) or changed end
    step("group", kx.ensuregroup(dc, { name = h.department, scope = "global",
                                       comment = h.department .. " department" }))
    step("account", kx.ensureuser(dc, {
      name = h.name, fullname = h.fullname, comment = h.department, password = password(),
      homedrive = "H:", homepath = "\\\\" .. here .. "\\" .. h.name .. "$",
      groups = { h.department }, groups_scope = "global",
    }))
    -- The home directory: its owner may change everything in it, other users nothing, and
    -- nothing the home root grants passes down (the bare name resolves as Windows resolves
    -- it: this machine first, then its domain).
    step("home", kx.ensuredir(home, { acl = { replace = true, protected = true, grant = {
      [h.name] = "F", Administrators = "F", SYSTEM = "F" } } }))
    -- Shared to them and the administrators alone, whatever the system gives a new share.
    step("share", kx.ensureshare({ name = h.name .. "$", path = home, remark = "Home of " .. h.fullname,
                                   permissions = { [h.name] = "full", Administrators = "full" } }))
    if karvo.readinikey(staff_list, h.department, h.name) ~= h.fullname then
      local written, message = kx.try(karvo.writeinikey, staff_list, h.department, h.name, h.fullname)
      if not written then error("staff list: " .. message, 0) end
      karvo.echo("  + " .. staff_list .. " [" .. h.department .. "] " .. h.name)
      changed = true
    end
    return changed
  end)
  if not ok then
    karvo.echo("  not provisioned: " .. result)
  elseif result then
    changed_hires = changed_hires + 1
  else
    karvo.echo("  as it should be")
  end
end
karvo.echo(("%d of %d hires changed"):format(changed_hires, #hires))
