-- What-if cases of the config family's karvo.ext functions that change something: registry
-- values and keys, and variables of every scope. Each snapshot reads what the call would
-- change, under a key and with a variable name of these cases' own; each case is also made
-- for real, which the snapshot must see.
local kx = require "karvo.ext"

local key = [[Software\karvo-whatif-ext]]
local variable = "KX_WHATIF"

local function registry_state()
  local out = { keys = kx.regkeys("HKCU", key) or "missing", values = {} }
  for _, v in ipairs(kx.regvalues("HKCU", key) or {}) do out.values[v.name] = { v.type, v.value } end
  return out
end

local function environment_state()
  local out = {}
  for _, scope in ipairs({ "process", "user" }) do out[scope] = { kx.getenv(variable, scope) } end
  return out
end

-- Fixtures and clean-up run with the mode off.
local function registry_setup()
  kx.regset("HKCU", key, "kept", 7, "REG_DWORD")
  kx.regset("HKCU", key .. "\\empty", "x", "", "REG_SZ")
  kx.regdelete("HKCU", key .. "\\empty", "x")
end

local function registry_teardown()
  kx.regdelete("HKCU", key, "kept")
  kx.regdeletekey("HKCU", key .. "\\empty")
  kx.regdeletekey("HKCU", key)
end

local function environment_setup()
  kx.setenv(variable, "before")
  kx.setenv(variable, "before", "user", { broadcast = false })
end

local function environment_teardown()
  kx.unsetenv(variable)
  kx.unsetenv(variable, "user", { broadcast = false })
end

local function case(setup, teardown, snapshot, args)
  return { setup = setup, teardown = teardown, snapshot = snapshot, args = args, results = { true }, real = true }
end

local function registry_case(args) return case(registry_setup, registry_teardown, registry_state, args) end
local function environment_case(args) return case(environment_setup, environment_teardown, environment_state, args) end

local cases = {}
cases["kx.regset"] = registry_case(function() return "HKCU", key, "kept", 8, "REG_DWORD" end)
cases["kx.regdelete"] = registry_case(function() return "HKCU", key, "kept" end)
cases["kx.regdeletekey"] = registry_case(function() return "HKCU", key .. "\\empty" end)
cases["kx.setenv"] = {
  environment_case(function() return variable, "after", "user", { type = "REG_EXPAND_SZ", broadcast = false } end),
  environment_case(function() return variable, "after" end),
}
cases["kx.unsetenv"] = {
  environment_case(function() return variable end),
  environment_case(function() return variable, "user", { broadcast = false } end),
}
return cases
