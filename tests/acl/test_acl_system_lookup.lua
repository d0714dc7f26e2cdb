-- Without the simulated network service (this file runs with Wine's own netapi32, as a real
-- machine has the system's), the ACL tool maps names and keeps DACLs as the system does:
-- the simulated domain's accounts are unknown, and a DACL goes to the file itself, which
-- under Wine keeps only mode bits.
local kx = require "karvo.ext"

TestAclSystemLookup = {}

function TestAclSystemLookup:test_the_simulated_service_is_not_loaded()
  local ok = pcall(function() return require("netsim").query("computer") end)
  lu.assertFalse(ok)
end

function TestAclSystemLookup:test_names_map_through_the_system_only()
  local path = T.path("system_lookup.txt")
  T.write_file(path, "x")
  for _, name in ipairs({ "KARVO\\jdoe", "DC1\\Administrator", "jdoe" }) do
    local ok, _, code = kx.editacl(path, { grant = { [name] = "R" } })
    lu.assertNil(ok, name)
    lu.assertEquals(code, 1332, name)
  end
  local ok, err = kx.editacl(path, { grant = { Users = "R" } })
  lu.assertTrue(ok, tostring(err))
  -- the system's DACL, rebuilt by Wine from the file's mode: the grant is not kept
  for _, e in ipairs(assert(kx.acl(path))) do
    lu.assertFalse(e.domain == "BUILTIN" and e.name == "Users", "a DACL kept outside the file")
  end
end
