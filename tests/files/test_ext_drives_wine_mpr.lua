-- Without our router Wine's own answers: no network. kx.connections says so as a value;
-- kx.drives still lists the letters, as on a machine whose network is stopped.
local kx = require("karvo.ext")

TestWineRouterDrives = {}

function TestWineRouterDrives:test_connections_fail_with_no_network_and_print_nothing()
  local r = { T.silently(kx.connections) }
  lu.assertEquals(#r, 3)
  lu.assertNil(r[1])
  lu.assertEquals(r[2], "No network.")
  lu.assertEquals(r[3], 1222)
  -- the same text the classic report shows for the router's answer
  local lines = T.capture(karvo.netdel, "X:")
  lu.assertEquals(T.assert_report(lines, "netdel"), "\nnetdel: " .. r[2] .. ".")
end

function TestWineRouterDrives:test_drives_are_listed_without_a_network()
  local drives = T.silently(kx.drives)
  local letters = {}
  for _, d in ipairs(drives) do
    letters[#letters + 1] = d.drive
    lu.assertNil(d.remote)
  end
  lu.assertTrue(#drives >= 1)
  lu.assertStrContains(table.concat(letters, " "), "C:")
end
