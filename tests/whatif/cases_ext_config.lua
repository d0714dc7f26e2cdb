-- What-if cases of the config family's karvo.ext functions that change something: registry
-- values and keys, and variables of every scope. Each snapshot reads what the call would
-- change, under a key and with names of the case's own.
local kx = require "karvo.ext"

local key = [[Software\karvo-whatif-ext]]

-- The values and subkeys under the case's key, and the variables the cases name.
local function registry_state()
  local out = { keys = kx.regkeys("HKCU", key) or "missing", values = {} }
  for _, v in ipairs(kx.regvalues("HKCU", key) or {}) do out.values[v.name] = { v.type, v.value } end
  local empty = kx.regkeys("HKCU", key .. "\\empty")
  out.empty = empty and #empty or "missing"
  return out
end

local function registry_fixture()
  kx.whatif(false)
  kx.regset("HKCU", key, "kept", 7, "REG_DWORD")
  kx.regset("HKCU", key .. "\\empty", "", "", "REG_SZ")
  kx.regdelete("HKCU", key .. "\\empty", "")
  kx.whatif(true)
end

local function environment_state()
  local out = {}
  for _, scope in ipairs({ "process", "user", "system" }) do
    out[scope] = { kx.getenv("KX_WHATIF", scope) }
  end
  return out
end

local function environment_fixture()
  kx.whatif(false)
  kx.setenv("KX_WHATIF", "before", "process")
  kx.setenv("KX_WHATIF", "before", "user", { broadcast = false })
  kx.whatif(true)
end

local function case(fixture, snapshot, args)
  return {
    args = function()
      fixture()
      return args()
    end,
    snapshot = snapshot,
    results = { true },
  }
end

local function registry_case(args) return case(registry_fixture, registry_state, args) end
local function environment_case(args) return case(environment_fixture, environment_state, args) end

local cases = {}
cases["kx.regset"] = registry_case(function() return "HKCU", key, "kept", 8, "REG_DWORD" end)
cases["kx.regdelete"] = registry_case(function() return "HKCU", key, "kept" end)
cases["kx.regdeletekey"] = registry_case(function() return "HKCU", key .. "\\empty" end)
cases["kx.setenv"] = environment_case(function() return "KX_WHATIF", "after", "user", { type = "REG_EXPAND_SZ" } end)
cases["kx.unsetenv"] = environment_case(function() return "KX_WHATIF", "process" end)
return cases
