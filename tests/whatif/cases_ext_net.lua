-- What-if cases of karvo.ext's changing network functions, on the simulated network. A
-- rehearsal may read (that is how it foresees a failure), so the snapshot counts only the
-- calls that change the service, beside the state the case names. Each function has a
-- case that succeeds (then made for real) and, where a read can foresee one, a case whose
-- failure is predicted: the answer is the real call's nil, message, code, and the line
-- ends in "(predicted: <message>)".
local S = dofile(T.source .. "\\tests\\support\\state.lua")
local kx = require("karvo.ext")
local sim = S.sim()

-- A fresh network with an account `victim` in the workstation's Users group, the local
-- group Staff, the share docs on SRV1 and the drive P: connected; made with the mode off.
local function fixture()
  sim.reset()
  assert(kx.useradd(nil, { name = "victim", fullname = "Vic Tim", password = "Start-Pw-1" }))
  assert(kx.addmembers(nil, "Users", "victim"))
  assert(kx.groupadd(nil, "Staff", { comment = "people" }))
  assert(kx.shareadd("SRV1", { name = "docs", path = "D:\\docs", remark = "team" }))
  assert(kx.connect({ drive = "P:", remote = "\\\\SRV1\\public" }))
end

local function teardown() sim.reset() end

local function snapshot()
  local calls = {}
  for _, name in ipairs(S.changing_calls) do calls[name] = sim.calls(name) end
  return {
    calls = calls,
    connections = sim.connections(),
    victim = S.account(nil, "victim"),
    bob = S.account(nil, "bob"),
    renamed = S.account(nil, "survivor"),
    users = S.members(nil, 1, "Users"),
    staff = S.members(nil, 1, "Staff"),
    auditors = S.members(nil, 1, "Auditors"),
    docs = kx.share("SRV1", "docs") or false,
    extra = kx.share("SRV1", "extra") or false,
  }
end

local function case(args, more)
  local c = { setup = fixture, teardown = teardown, snapshot = snapshot, real = true, results = { true } }
  c.args = args
  for k, v in pairs(more or {}) do c[k] = v end
  return c
end

-- A case whose failure a read foresees: `failing` makes the same call with the mode off
-- (it fails and changes nothing) so the expected message is the system's own text.
local function predicted(name, code, args)
  return {
    setup = fixture, teardown = teardown, snapshot = snapshot,
    args = function(box, ctx)
      ctx.failure = (function(...) return { n = select("#", ...), ... } end)(kx[name](args()))
      assert(ctx.failure[1] == nil and ctx.failure[3] == code,
        ("kx.%s was expected to fail with %d, answered %s"):format(name, code, tostring(ctx.failure[3])))
      return args()
    end,
    results = function(_, ctx) return ctx.failure end,
    predicted = function(_, ctx) return ctx.failure[2] end,
  }
end

return {
  ["kx.useradd"] = {
    case(function() return nil, { name = "bob", fullname = "Bob Baker" } end),
    predicted("useradd", 2224, function() return nil, { name = "VICTIM" } end),
  },
  ["kx.userset"] = {
    case(function() return nil, "victim", { comment = "changed", disabled = true } end),
    case(function() return nil, "victim", { name = "survivor" } end),
    predicted("userset", 2221, function() return nil, "ghost", { comment = "x" } end),
    predicted("userset", 2224, function() return nil, "victim", { name = "Administrator" } end),
  },
  ["kx.userdel"] = {
    case(function() return nil, "victim" end),
    predicted("userdel", 2221, function() return nil, "ghost" end),
  },
  ["kx.changepassword"] = case(function() return nil, "victim", "Start-Pw-1", "Next-Pw-2" end,
    { secret = { 3, 4 },
      snapshot = function()
        local t = snapshot()
        t.old_password = sim.password_is(nil, "victim", "Start-Pw-1")
        return t
      end }),
  ["kx.groupadd"] = {
    case(function() return nil, "Auditors", { comment = "read the logs" } end),
    predicted("groupadd", 1379, function() return nil, "Staff" end),
  },
  ["kx.groupdel"] = {
    case(function() return nil, "Staff" end),
    predicted("groupdel", 1376, function() return nil, "Nobody" end),
  },
  ["kx.addmembers"] = {
    case(function() return nil, "Staff", { "victim", "Guest" } end,
      { results = { { added = { "victim", "Guest" }, already = {} } } }),
    -- a member already in needs no change: foreseen, and no failure
    case(function() return nil, "Users", "victim" end,
      { results = { { added = {}, already = { "victim" } } }, real = false }),
    predicted("addmembers", 1376, function() return nil, "Nobody", "victim" end),
  },
  ["kx.removemembers"] = {
    case(function() return nil, "Users", { "victim", "Guest" } end,
      { results = { { removed = { "victim" }, notmembers = { "Guest" } } } }),
    predicted("removemembers", 1376, function() return nil, "Nobody", "victim" end),
  },
  ["kx.shareadd"] = {
    case(function() return "SRV1", { name = "extra", path = "D:\\extra" } end),
    predicted("shareadd", 2118, function() return "SRV1", { name = "DOCS", path = "D:\\other" } end),
  },
  ["kx.shareset"] = {
    case(function() return "SRV1", "docs", { remark = "renewed", maxuses = 3 } end),
    predicted("shareset", 2310, function() return "SRV1", "nothing", { remark = "x" } end),
  },
  ["kx.sharedel"] = {
    case(function() return "SRV1", "docs" end),
    predicted("sharedel", 2310, function() return "SRV1", "nothing" end),
  },
  ["kx.connect"] = {
    case(function() return { drive = "Q:", remote = "\\\\SRV1\\public" } end, { results = { true, "connected" } }),
    case(function() return { drive = "P:", remote = "\\\\DC1\\NETLOGON", replace = true } end,
      { results = { true, "replaced" } }),
    predicted("connect", 85, function() return { drive = "P:", remote = "\\\\DC1\\NETLOGON" } end),
  },
  ["kx.disconnect"] = {
    case(function() return "P:" end),
    predicted("disconnect", 2250, function() return "Y:" end),
  },
}
