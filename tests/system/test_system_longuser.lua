-- A user name longer than the 49 characters username can return (Wine takes the name from
-- the USER variable that this test entry sets): both names report under "username".

TestLongUserName = {}

function TestLongUserName:test_username_and_whoami_report_and_answer_nil()
  lu.assertTrue(#(os.getenv("USER") or "") > 49, "the entry did not set a long user name")
  for _, name in ipairs({ "username", "whoami" }) do
    local count, value
    local lines = T.capture(function()
      count = select("#", karvo[name]())
      value = karvo[name]()
    end)
    lu.assertEquals(count, 1)
    lu.assertNil(value)
    lu.assertEquals(#lines, 2)
    for _, line in ipairs(lines) do
      lu.assertEquals(line.state, 2)
      lu.assertStrMatches(line.text, "\nusername: .+%.", nil, nil, name)
    end
    lu.assertEquals(lines[2].text, lines[1].text)
    -- Wine's text for a buffer that is too small (ERROR_INSUFFICIENT_BUFFER).
    lu.assertStrContains(lines[1].text:lower(), "buffer", false, lines[1].text)
  end
end
