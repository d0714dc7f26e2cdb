-- The network call layer as scripts see it: server names, callbacks and their errors,
-- long walks, and the texts of network statuses.
local N = dofile(T.source .. "\\tests\\net\\nettest.lua")
local sim = N.sim

TestServerNames = N.class()

function TestServerNames:test_absent_empty_and_own_name_mean_this_machine()
  for _, server in ipairs({ false, "", sim.computer() }) do
    local lines = N.lines(karvo.netuserenum, server or nil)
    lu.assertEquals(lines[1], "Administrator", tostring(server))
  end
  lu.assertEquals(sim.record().fields.server, "\\\\" .. sim.computer())
end

function TestServerNames:test_a_name_with_its_own_backslashes_fails_as_the_system_says()
  lu.assertEquals(N.report("netuserenum", karvo.netuserenum, "\\\\DC1"), "This computer name is invalid..")
  lu.assertEquals(sim.record().fields.server, "\\\\\\\\DC1")
  lu.assertEquals(N.report("netshareenum", karvo.netshareenum, "OFFLINE"), "Bad network path..")
end

function TestServerNames:test_ansi_text_survives_the_round_trip()
  local name = "Jos\233 M\252ller"
  N.quiet(karvo.netuseradd, nil, "jose", name, "caf\233")
  local full, comment = karvo.netusergetinfo(nil, "jose")
  lu.assertEquals(full, name)
  lu.assertEquals(comment, "caf\233")
end

TestCallbacks = N.class()

function TestCallbacks:test_nil_or_a_non_function_raises_before_anything_is_done()
  local before = sim.calls("NetUserEnum")
  for _, f in ipairs({
    function() return karvo.netuserenum(nil, nil) end,
    function() return karvo.netuserenum(nil, 1) end,
    function() return karvo.netshareenum(nil, "f") end,
    function() return karvo.netusergroupsenum(nil, "Administrator", 1, {}) end,
  }) do
    local ok, err = pcall(f)
    lu.assertFalse(ok)
    lu.assertStrContains(err, "invalid function parameter")
  end
  lu.assertEquals(sim.calls("NetUserEnum"), before)
end

function TestCallbacks:test_results_that_are_not_numbers_raise_at_the_first_entry()
  for _, answer in ipairs({ "nothing", true, "x", {} }) do
    local count = 0
    local cb = function() count = count + 1; if answer == "nothing" then return end return answer end
    local ok, err = pcall(function() karvo.netuserenum(nil, cb) end)
    lu.assertFalse(ok)
    lu.assertStrContains(err, "invalid return value")
    lu.assertEquals(count, 1)
  end
end

function TestCallbacks:test_a_raising_callback_ends_the_call_with_its_message()
  local ok, err = pcall(karvo.netshareenum, nil, function() error("boom", 0) end)
  lu.assertFalse(ok)
  lu.assertEquals(err, "error running function: boom")
end

function TestCallbacks:test_a_failing_print_ends_the_walk_with_its_message()
  local saved = karvo.print
  local calls = 0
  karvo.print = function() calls = calls + 1; error("printer jam", 0) end
  local ok, err = pcall(karvo.netgroupenum, nil, 1)
  karvo.print = saved
  lu.assertFalse(ok)
  lu.assertEquals(err, "error running function: printer jam")
  lu.assertEquals(calls, 1)
  karvo.print = 42
  ok, err = pcall(karvo.netshareenum)
  karvo.print = saved
  lu.assertFalse(ok)
  lu.assertStrContains(err, "error running function:")
end

function TestCallbacks:test_a_failing_print_of_a_report_raises_too()
  local saved = karvo.print
  karvo.print = function() error("no paper", 0) end
  local ok, err = pcall(karvo.netuserenum, "OFFLINE", function() return 1 end)
  karvo.print = saved
  lu.assertFalse(ok)
  lu.assertEquals(err, "error running function: no paper")
end

function TestCallbacks:test_long_walks_leave_stack_and_registry_as_they_were()
  sim.add_users(nil, 3000, "walker")
  collectgarbage("collect")
  local registry = probe.registry_size()
  local count = 0
  local before, after = probe.call_depth(function()
    karvo.netuserenum(nil, function() count = count + 1; return 1 end)
  end)
  lu.assertEquals(after, before)
  lu.assertEquals(count, 3003)
  local printed = 0
  local saved = karvo.print
  karvo.print = function() printed = printed + 1 end
  before, after = probe.call_depth(function() karvo.netuserenum() end)
  karvo.print = saved
  lu.assertEquals(after, before)
  lu.assertEquals(printed, 3003)
  -- Errors raised from a walk release the callback's reference too.
  for _ = 1, 20 do pcall(karvo.netuserenum, nil, function() error("x") end) end
  for _ = 1, 20 do pcall(karvo.netuserenum, nil, function() return {} end) end
  collectgarbage("collect")
  lu.assertEquals(probe.registry_size(), registry)
end

TestStatusTexts = N.class()

function TestStatusTexts:test_network_statuses_read_as_sentences()
  -- Wine's own table lacks these; the network message file beside the program has them.
  local cases = {
    { "netgroupgetinfo", karvo.netgroupgetinfo, { "DC1", 0, "Nope" }, "The group name could not be found.." },
    { "netsharedel", karvo.netsharedel, { nil, "Nope" }, "This shared resource does not exist.." },
  }
  for _, c in ipairs(cases) do
    local text = N.report(c[1], c[2], unpack(c[3], 1, 3))
    lu.assertEquals(text, c[4])
    lu.assertNotStrContains(text, "Unknown error")
  end
end

TestPartialAnswers = N.class()

function TestPartialAnswers:test_more_data_is_a_failure_and_its_buffer_is_still_freed()
  -- PARTIAL hands back part of each list with ERROR_MORE_DATA: no entry is visited.
  local cases = {
    { "netuserenum", function(...) return karvo.netuserenum("PARTIAL", ...) end },
    { "netgroupenum", function(...) return karvo.netgroupenum("PARTIAL", 1, ...) end },
    { "netusergroupsenum", function(...) return karvo.netusergroupsenum("PARTIAL", "Administrator", 1, ...) end },
    { "netshareenum", function(...) return karvo.netshareenum("PARTIAL", ...) end },
  }
  for _, c in ipairs(cases) do
    local text = N.report(c[1], c[2], function() error("never called") end)
    lu.assertEquals(text, N.more_data, c[1])
    lu.assertEquals(N.report(c[1], c[2]), N.more_data, c[1])
    N.assert_buffers_freed()
  end
  local text, result = N.report("ifmember", karvo.ifmember, "PARTIAL", "Administrator", 1, "Users")
  lu.assertEquals(text, N.more_data)
  lu.assertNil(result)
end
