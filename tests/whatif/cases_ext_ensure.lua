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
    staff_comment = (function()
      for _, g in ipairs(kx.groups(nil, "local") or {}) do
        if g.name == "Staff" then return g.comment or "" end
      end
      return false
    end)(),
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

-- A case of several changes: the first is the line, the others its item lines, all of
-- them the answer; `extra` sets up more of the state first.
local function changes(list, args, extra)
  local c = case(fixed(list[1]), args)
  c.setup = function(box, ctx)
    fixture()
    if extra then extra(box, ctx) end
  end
  c.items = function()
    local t = {}
    for i = 2, #list do t[#t + 1] = "what if: " .. list[i] end
    return t
  end
  c.results = function() return { true, list } end
  return c
end

local function staff_with_victim()
  assert(kx.groupadd(nil, "Staff", { comment = "people" }))
  assert(kx.addmembers(nil, "Staff", "victim"))
end

return {
  ["kx.ensureuser"] = case(fixed("+ account bob"), function() return nil, { name = "bob", password = "Bob-Pw-12" } end),
  ["kx.ensuregroup"] = {
    case(fixed("+ group Staff"), function() return nil, { name = "Staff" } end),
    -- a new group and its members, each member's account read first
    changes({ "+ group Staff", "+ victim in Staff" }, function() return nil, { name = "Staff", members = { "victim" } } end),
    -- a member already there needs no change (what a read of the members tells); the
    -- other is added, spelt as the system spells the account
    changes({ "+ Administrator in Staff" },
      function() return nil, { name = "Staff", members = { "VICTIM", "administrator" } } end, staff_with_victim),
    changes({ "- victim in Staff" },
      function() return nil, { name = "Staff", members = { "victim" }, members_action = "remove" } end,
      staff_with_victim),
    changes({ '~ group Staff comment: "people" -> "all"' }, function() return nil, { name = "Staff", comment = "all" } end,
      staff_with_victim),
    changes({ "- group Staff" }, function() return nil, { name = "Staff", state = "absent" } end, staff_with_victim),
  },
  ["kx.ensureshare"] = case(fixed('~ share docs remark: "team" -> "all"'),
    function() return "SRV1", { name = "docs", path = "D:\\docs", remark = "all" } end),
  ["kx.ensuredrive"] = {
    case(fixed("- P: \\\\SRV1\\public"), function() return { drive = "P:", state = "absent" } end),
    case(fixed("+ Q: \\\\SRV1\\docs"), function() return { drive = "q:", remote = "\\\\SRV1\\docs" } end),
    -- another remote on a letter in use: replaced (the new share exists on its server)
    case(fixed("~ P: \\\\SRV1\\public -> \\\\SRV1\\docs"), function() return { drive = "P:", remote = "\\\\SRV1\\docs" } end),
    case(fixed("+ connection \\\\SRV1\\docs"), function() return { remote = "\\\\SRV1\\docs" } end),
  },
  ["kx.ensuredir"] = case(function(box) return "+ directory " .. box .. "\\made" end,
    function(box) return box .. "\\made" end),
  ["kx.ensurereg"] = case(fixed("+ HKCU\\" .. key .. "\\v = 5 (REG_DWORD)"),
    function() return "HKCU", key, "v", 5, "REG_DWORD" end),
  ["kx.ensureenv"] = case(fixed("+ env process " .. variable .. ' = "x"'), function() return variable, "x" end),
}
