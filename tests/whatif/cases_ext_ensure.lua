-- What-if cases of karvo.ext's ensure functions: each reads the present state, prints the
-- changes it would make as "what if: " lines (no "kx.<name>" line of its own: the lines are
-- the changes), changes nothing, and answers what the real call answers. Each is then made
-- for real, which the snapshot must see. tests/lua/test_ext_ensure.lua holds the rest of
-- their tests (each spec twice, partial states, failures).
local S = dofile(T.source .. "\\tests\\support\\state.lua")
local kx = require("karvo.ext")
local sim = S.sim()

local key = [[Software\karvo-whatif-ensure]]
local variable = "KX_WHATIF_ENSURE"

local function fixture()
  sim.reset()
  assert(kx.useradd(nil, { name = "victim", fullname = "Vic Tim", password = "Start-Pw-1" }))
  assert(kx.shareadd("SRV1", { name = "docs", path = "D:\\docs", remark = "team" }))
  assert(kx.connect({ drive = "P:", remote = "\\\\SRV1\\public" }))
end

local function teardown()
  sim.reset()
  kx.regdelete("HKCU", key, "v")
  kx.regdeletekey("HKCU", key)
  kx.unsetenv(variable)
end

local function snapshot(box)
  return {
    victim = S.account(nil, "victim"),
    bob = S.account(nil, "bob"),
    staff = S.members(nil, 1, "Staff") or false,
    docs = kx.share("SRV1", "docs") or false,
    connections = sim.connections(),
    dir = kx.stat(box .. "\\made") and true or false,
    reg = { kx.regget("HKCU", key, "v") },
    env = { kx.getenv(variable) },
  }
end

-- One case: the call's args (box first), the change line it makes.
local function case(change, args)
  return { setup = fixture, teardown = teardown, snapshot = snapshot, real = true, args = args,
           line = function(box) return "what if: " .. change(box) end,
           results = function(box) return { true, { change(box) } } end }
end

local function fixed(text) return function() return text end end

return {
  ["kx.ensureuser"] = case(fixed("+ account bob"), function() return nil, { name = "bob", password = "Bob-Pw-12" } end),
  ["kx.ensuregroup"] = case(fixed("+ group Staff"), function() return nil, { name = "Staff" } end),
  ["kx.ensureshare"] = case(fixed('~ share docs remark: "team" -> "all"'),
    function() return "SRV1", { name = "docs", path = "D:\\docs", remark = "all" } end),
  ["kx.ensuredrive"] = case(fixed("- P: \\\\SRV1\\public"), function() return { drive = "P:", state = "absent" } end),
  ["kx.ensuredir"] = case(function(box) return "+ directory " .. box .. "\\made" end,
    function(box) return box .. "\\made" end),
  ["kx.ensurereg"] = case(fixed("+ HKCU\\" .. key .. "\\v = 5 (REG_DWORD)"),
    function() return "HKCU", key, "v", 5, "REG_DWORD" end),
  ["kx.ensureenv"] = case(fixed("+ env process " .. variable .. ' = "x"'), function() return variable, "x" end),
}
