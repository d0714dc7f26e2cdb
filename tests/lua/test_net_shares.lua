-- Shares, drive connections, messages and the domain queries on the simulated network;
-- the process's domain and host addresses from Wine's real token and resolver.
local N = dofile(T.source .. "\\tests\\net\\nettest.lua")
local sim = N.sim

TestShares = N.class()

function TestShares:test_listing_prints_administrative_shares_by_base_type()
  lu.assertEquals(N.lines(karvo.netshareenum), {
    "    ADMIN$ = C:\\windows  (FOLDER)",
    "        C$ = C:\\  (FOLDER)",
    "      IPC$ =   (IPC)",
  })
  N.assert_record("NetShareEnum", { server = false, level = 502, prefmaxlen = 4294967295 })
end

function TestShares:test_callback_receives_name_path_and_type_name()
  local seen = N.collect(function(cb) return karvo.netshareenum("SRV1", cb) end)
  lu.assertEquals(seen, {
    { "C$", "C:\\", "FOLDER" }, { "IPC$", "", "IPC" }, { "public", "D:\\public", "FOLDER" },
    { "sealed", "D:\\sealed", "FOLDER" }, { "LaserJet", "", "PRINTER" }, { "COM1", "", "DEVICE" },
    { "odd", "D:\\odd", "UNKNOWN" },
  })
  lu.assertEquals(#N.collect(function(cb) return karvo.netshareenum("SRV1", cb) end, 0), 1)
end

function TestShares:test_add_with_three_arguments_then_again()
  N.quiet(karvo.netshareadd, nil, "data", T.sandbox)
  N.assert_record("NetShareAdd", {
    server = false, level = 2, shi2_netname = "data", shi2_type = 0, shi2_remark = false,
    shi2_permissions = 0x7F, shi2_max_uses = 4294967295, shi2_current_uses = 0, shi2_path = T.sandbox,
    shi2_passwd = false,
  })
  lu.assertEquals(N.report("netshareadd", karvo.netshareadd, nil, "DATA", T.sandbox),
    "The share name is already in use on this server..")
  N.quiet(karvo.netshareadd, "SRV1", "docs", "D:\\docs", "team documents")
  lu.assertEquals(sim.record().fields.shi2_remark, "team documents")
  lu.assertEquals(N.report("netshareadd", karvo.netshareadd, nil, "gone", T.path("missing")),
    "The device or directory does not exist..")
end

function TestShares:test_long_names_are_printed_whole_and_long_lines_cut()
  N.quiet(karvo.netshareadd, nil, "averyveryverylongsharename", T.sandbox)
  local long_path = "D:\\" .. string.rep("p", 20000)
  N.quiet(karvo.netshareadd, "SRV1", "deep", long_path)
  local lines = N.lines(karvo.netshareenum)
  lu.assertEquals(lines[4], "averyveryverylongsharename = " .. T.sandbox .. "  (FOLDER)")
  local deep
  for _, l in ipairs(N.lines(karvo.netshareenum, "SRV1")) do
    if l:find("^      deep = ") then deep = l end
  end
  lu.assertEquals(#deep, 10239)
  lu.assertEquals(deep, ("      deep = " .. long_path):sub(1, 10239))
end

function TestShares:test_delete()
  N.quiet(karvo.netsharedel, "SRV1", "public")
  N.assert_record("NetShareDel", { server = "\\\\SRV1", netname = "public", reserved = 0 })
  lu.assertEquals(N.report("netsharedel", karvo.netsharedel, "SRV1", "public"), "This shared resource does not exist..")
  lu.assertEquals(N.report("netshareenum", karvo.netshareenum, "OFFLINE"), "Bad network path..")
end

TestConnections = N.class()

function TestConnections:test_connect_uses_the_callers_credentials_and_no_profile()
  N.quiet(karvo.netuse, "X:", "\\\\SRV1\\public")
  N.assert_record("WNetAddConnection2A", {
    dwType = 1, lpLocalName = "X:", lpRemoteName = "\\\\SRV1\\public", lpProvider = false, lpComment = false,
    lpPassword = false, lpUserName = false, dwFlags = 0,
  })
  lu.assertEquals(sim.connections(), { { localname = "X:", remote = "\\\\SRV1\\public", open_files = 0 } })
  lu.assertEquals(N.report("netuse", karvo.netuse, "X:", "\\\\DC1\\NETLOGON"), "Already assigned..")
end

function TestConnections:test_a_letter_of_a_local_drive_is_already_assigned()
  -- C: is the machine's own disk: the router refuses the letter and makes no connection.
  lu.assertEquals(N.report("netuse", karvo.netuse, "C:", "\\\\SRV1\\public"), "Already assigned..")
  lu.assertEquals(N.report("netuse", karvo.netuse, "c:", "\\\\SRV1\\public"), "Already assigned..")
  lu.assertEquals(sim.connections(), {})
end

function TestConnections:test_router_errors_are_reported()
  lu.assertEquals(N.report("netuse", karvo.netuse, "Y:", "\\\\OFFLINE\\x"), "Bad network path..")
  lu.assertEquals(N.report("netuse", karvo.netuse, "Y:", "\\\\SRV1\\nothing"), "Bad network name..")
  -- A provider's own error arrives through the router's extended error, on two lines.
  lu.assertEquals(N.report("netuse", karvo.netuse, "Y:", "\\\\SRV1\\sealed"),
    "Karvo Simulated Network failed with code 5;\nThe share is sealed for maintenance..")
end

function TestConnections:test_disconnect_is_forced_and_updates_the_profile()
  N.quiet(karvo.netuse, "X:", "\\\\SRV1\\public")
  lu.assertTrue(sim.open_files("X:", 3))
  N.quiet(karvo.netdel, "X:")
  N.assert_record("WNetCancelConnection2A", { lpName = "X:", dwFlags = 1, fForce = 1 })
  lu.assertEquals(sim.connections(), {})
  lu.assertEquals(N.report("netdel", karvo.netdel, "X:"), "This network connection does not exist..")
  -- By its remote name too.
  N.quiet(karvo.netuse, "W:", "\\\\SRV1\\public")  -- a letter no local drive holds
  N.quiet(karvo.netdel, "\\\\srv1\\PUBLIC")
  lu.assertEquals(sim.connections(), {})
end

TestMessages = N.class()

function TestMessages:test_message_is_sent_with_its_byte_length()
  N.quiet(karvo.netsend, nil, "DC1", "hello")
  N.quiet(karvo.netsend, "DC1", "Administrator", "")
  local m = sim.messages()
  lu.assertEquals(#m, 2)
  lu.assertEquals(m[1], { server = sim.computer(), to = "DC1", from = sim.computer(), text = "hello", length = 10 })
  lu.assertEquals(m[2], { server = "DC1", to = "Administrator", from = sim.computer(), text = "", length = 0 })
  N.assert_record("NetMessageBufferSend", { server = "\\\\DC1", msgname = "Administrator", fromname = false, buflen = 0 })
end

function TestMessages:test_unknown_recipient_is_reported()
  lu.assertEquals(N.report("netsend", karvo.netsend, nil, "nobody", "x"),
    "The message alias could not be found on the network..")
  lu.assertEquals(#sim.messages(), 0)
end

TestDomain = N.class()

function TestDomain:test_primary_controller()
  lu.assertEquals(N.quiet(karvo.netgetpdc, nil, "KARVO"), "DC1")
  N.assert_record("NetGetDCName", { server = false, domainname = "KARVO" })
  lu.assertEquals(karvo.netgetpdc("SRV1"), "DC1")
  N.assert_record("NetGetDCName", { server = "\\\\SRV1", domainname = false })
  lu.assertEquals(karvo.netgetpdc("DC1", "karvo"), "DC1")
end

function TestDomain:test_outside_a_domain_reports_and_answers_nil()
  local text, result = N.report("netgetpdc", karvo.netgetpdc)
  lu.assertEquals(text, "Could not find domain controller for this domain..")
  lu.assertNil(result)
  lu.assertEquals(N.count(karvo.netgetpdc), 1)
  N.report("netgetpdc", karvo.netgetpdc, nil, "ELSEWHERE")
  N.report("netgetpdc", karvo.netgetpdc, "OFFLINE")
end

function TestDomain:test_process_domain_is_the_machine_for_a_local_account()
  lu.assertEquals(N.quiet(karvo.netgetdomain), sim.computer())
  lu.assertEquals(select("#", karvo.netgetdomain()), 1)
end

function TestDomain:test_host_address()
  lu.assertEquals(N.quiet(karvo.ipaddress, "localhost"), "127.0.0.1")
  lu.assertEquals(N.quiet(karvo.ipaddress, "127.0.0.1"), "127.0.0.1")
  local text, result = N.report("ipaddress", karvo.ipaddress, "no-such-host.invalid")
  lu.assertNil(result)
  lu.assertTrue(#text > 1)
  lu.assertStrContains(N.raises("ipaddress"), "bad argument #1 to 'ipaddress'")
end
