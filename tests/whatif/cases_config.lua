-- What-if cases of the configuration stores: the persistent environment, registry values
-- and INI files. Every value written here lives under names of this file's own.
local S = dofile(T.source .. "\\tests\\support\\state.lua")

local HKCU = karvo.KEY_CURRENT_USER
local BASE = "Software\\KarvoWhatifTest"
local ENV = "KARVO_WHATIF_TEST"

local function delete_key() os.execute(('reg delete "HKCU\\%s" /f >NUL 2>&1'):format(BASE)) end
local function delete_env(name)
  os.execute(('reg delete "HKCU\\Environment" /v "%s" /f >NUL 2>&1'):format(name))
end

local function env_snapshot() return S.user_env({ ENV, ENV .. "_NEW" }) end
local function env_teardown()
  delete_env(ENV)
  delete_env(ENV .. "_NEW")
end

-- The value and whether the keys of the path exist: a real write creates them.
local function registry_snapshot()
  return {
    base = S.key_exists("HKCU\\" .. BASE),
    deeper = S.key_exists("HKCU\\" .. BASE .. "\\new\\deeper"),
    values = S.registry(HKCU, BASE, { "v", "b" }),
    new = S.registry(HKCU, BASE .. "\\new\\deeper", { "v" }),
  }
end

return {
  ["karvo.setenv"] = {
    {  -- replaces a value
      setup = function() karvo.setenv(ENV, "old") end,
      args = function() return ENV, "new" end,
      snapshot = env_snapshot,
      teardown = env_teardown,
      real = true,
    },
    {  -- creates one
      args = function() return ENV .. "_NEW", "%SystemRoot%\\x" end,
      snapshot = env_snapshot,
      teardown = env_teardown,
      real = true,
    },
    {  -- with the broadcast asked for: nothing is sent either
      args = function() return ENV, "v", 1 end,
      snapshot = env_snapshot,
      teardown = env_teardown,
    },
  },
  ["karvo.writeregkey"] = {
    {  -- a new key path: no key is created
      args = function() return HKCU, BASE .. "\\new\\deeper", "v", "text %PATH%" end,
      snapshot = registry_snapshot,
      teardown = delete_key,
      real = true,
    },
    {  -- an existing value keeps its data
      setup = function() karvo.writeregkey(HKCU, BASE, "v", "old") end,
      args = function() return HKCU, BASE, "v", "new" end,
      snapshot = registry_snapshot,
      teardown = delete_key,
      real = true,
    },
  },
  ["karvo.writeregbin"] = {
    setup = function() karvo.writeregbin(HKCU, BASE, "b", "old", 3) end,
    args = function() return HKCU, BASE, "b", "new\0data", 8 end,
    snapshot = registry_snapshot,
    teardown = delete_key,
    real = true,
  },
  ["karvo.writeinikey"] = {
    {  -- would create the file
      args = function(box) return box .. "\\new.ini", "section", "key", "value" end,
      snapshot = function(box) return { file = S.file(box .. "\\new.ini") } end,
      real = true,
    },
    {  -- would delete a key
      setup = function(box) T.write_file(box .. "\\old.ini", "[s]\r\nk=v\r\nother=w\r\n") end,
      args = function(box) return box .. "\\old.ini", "s", "k" end,
      snapshot = function(box) return { file = S.file(box .. "\\old.ini") } end,
      real = true,
    },
  },
}
