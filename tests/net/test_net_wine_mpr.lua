-- Without our router Wine's own answers every connection: no network. The module reports
-- the router's error under its own name.
local N = dofile(T.source .. "\\tests\\net\\nettest.lua")

TestWineRouter = N.class()

function TestWineRouter:test_connect_and_disconnect_report_no_network()
  lu.assertEquals(N.report("netuse", karvo.netuse, "X:", "\\\\SRV1\\public"), "No network..")
  lu.assertEquals(N.report("netdel", karvo.netdel, "X:"), "No network..")
  lu.assertEquals(N.report("netdel", karvo.netdel, "\\\\SRV1\\public"), "No network..")
  lu.assertEquals(N.sim.calls("WNetAddConnection2A"), 0)
end
