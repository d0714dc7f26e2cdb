-- Provisioning: new staff get an account on the domain controller, their department's
-- global group (made when it is missing), a home directory on this machine shared as
-- <name>$, and a line in the staff list. Accounts that exist already are left alone.
--   lua provision.lua [HIRES]     HIRES: a file of lines "name,full name,department"
-- The first password of each account comes from KARVO_INITIAL_PASSWORD, else it is drawn
-- at random; it is never printed, and the user must change it at the first logon.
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
  local chars = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789"
  local t = {}
  for i = 1, 16 do
    local k = math.random(#chars)
    t[i] = chars:sub(k, k)
  end
  return table.concat(t) .. "-7"
end
math.randomseed(os.time())

local dc = assert(kx.dcname())  -- this machine's domain controller
local home_root = "C:\\home"
local staff_list = home_root .. "\\staff.ini"

local function has_group(name)
  for _, g in ipairs(assert(kx.groups(dc, "global"))) do
    if g.name:lower() == name:lower() then return true end
  end
  return false
end

-- Each step's outcome as a value: the first failure ends this hire's provisioning.
local function step(what, f, ...)
  local ok, message = kx.try(f, ...)
  if not ok then error(what .. ": " .. message, 0) end
end

if not kx.stat(home_root) then step("home root", karvo.md, home_root) end
local made = 0
for _, h in ipairs(hires) do
  if kx.user(dc, h.name) then
    karvo.echo(h.name .. ": exists, left alone")
  else
    local home = home_root .. "\\" .. h.name
    local ok, err = pcall(function()
      step("account", karvo.netuseradd, dc, h.name, h.fullname, h.department, password(), nil, nil, "H:",
        "\\\\" .. karvo.computername() .. "\\" .. h.name .. "$")
      if not has_group(h.department) then
        step("group", karvo.netgroupadd, dc, 0, h.department, h.department .. " department")
      end
      step("membership", karvo.netgroupadduser, dc, 0, h.department, h.name)
      step("home", karvo.md, home)
      step("share", karvo.netshareadd, nil, h.name .. "$", home, "Home of " .. h.fullname)
      step("staff list", karvo.writeinikey, staff_list, h.department, h.name, h.fullname)
    end)
    if ok then
      made = made + 1
      karvo.echo(h.name .. ": provisioned")
    else
      karvo.echo(h.name .. ": not provisioned, " .. err)
    end
  end
end
karvo.echo(("%d of %d provisioned"):format(made, #hires))
