-- What-if cases of karvo.ext's registry and environment functions that change something.
-- Every key and variable here is this file's own and is removed afterwards.
local kx = require "karvo.ext"
local S = dofile(T.source .. "\\tests\\support\\state.lua")

local BASE = "Software\\KarvoWhatifExt"
local VAR = "KARVO_WHATIF_EXT"
local QUIET = { broadcast = false }

local function drop_key() os.execute(('reg delete "HKCU\\%s" /f >NUL 2>&1'):format(BASE)) end
local function drop_var()
  kx.unsetenv(VAR, "user", QUIET)
  kx.unsetenv(VAR, "process")
end

local function pack(...) return { n = select("#", ...), ... } end

-- The values and keys a registry case could touch, as regget and reg.exe see them.
local function registry()
  return {
    base = S.key_exists("HKCU\\" .. BASE),
    new = S.key_exists("HKCU\\" .. BASE .. "\\new\\deeper"),
    empty = S.key_exists("HKCU\\" .. BASE .. "\\empty"),
    v = pack(kx.regget("HKCU", BASE, "v")),
    retries = pack(kx.regget("HKCU", BASE .. "\\new\\deeper", "Retries")),
  }
end

local function environment()
  return { user = pack(kx.getenv(VAR, "user")), process = pack(kx.getenv(VAR, "process")) }
end

return {
  ["kx.regset"] = {
    {  -- a new key path with a number
      args = function() return "HKCU", BASE .. "\\new\\deeper", "Retries", 3, "REG_DWORD" end,
      snapshot = registry, teardown = drop_key, results = { true }, real = true,
    },
    {  -- an existing value with a list
      setup = function() kx.regset("HKCU", BASE, "v", "old", "REG_SZ") end,
      args = function() return "HKCU", BASE, "v", { "fs1", "fs2" }, "REG_MULTI_SZ" end,
      line = function() return 'what if: kx.regset "HKCU", "' .. BASE .. '", "v", {"fs1", "fs2"}, "REG_MULTI_SZ"' end,
      snapshot = registry, teardown = drop_key, results = { true }, real = true,
    },
  },
  ["kx.regdelete"] = {
    setup = function() kx.regset("HKCU", BASE, "v", "old", "REG_SZ") end,
    args = function() return "HKCU", BASE, "v" end,
    snapshot = registry, teardown = drop_key, results = { true }, real = true,
  },
  ["kx.regdeletekey"] = {
    setup = function()
      kx.regset("HKCU", BASE .. "\\empty", "x", "x", "REG_SZ")
      kx.regdelete("HKCU", BASE .. "\\empty", "x")
    end,
    args = function() return "HKCU", BASE .. "\\empty" end,
    snapshot = registry, teardown = drop_key, results = { true }, real = true,
  },
  ["kx.setenv"] = {
    {  -- persistent, for the user
      args = function() return VAR, "%SystemDrive%\\tools", "user", QUIET end,
      snapshot = environment, teardown = drop_var, results = { true }, real = true,
    },
    {  -- this process's own environment
      args = function() return VAR, "value" end,
      snapshot = environment, teardown = drop_var, results = { true }, real = true,
    },
  },
  ["kx.unsetenv"] = {
    setup = function() kx.setenv(VAR, "old", "user", QUIET) end,
    args = function() return VAR, "user", QUIET end,
    snapshot = environment, teardown = drop_var, results = { true }, real = true,
  },
}
