-- Run as an ordinary user over T.sandbox\d, which holds a.txt, open\b.txt and locked\,
-- a directory that Wine refuses (mode 000): karvo.ext's files functions answer the
-- refusal as values and print nothing.
local kx = require("karvo.ext")

-- The classic report's text for the same refusal, without its name and full stop.
local function classic_text(f, name, ...)
  local lines = T.capture(f, ...)
  return T.assert_report(lines, name):match("^\n" .. name .. ": (.*)%.$")
end

TestDeniedExt = {}

function TestDeniedExt:test_a_walk_marks_a_directory_it_cannot_list_and_goes_on()
  local seen, locked = {}, nil
  T.silently(function()
    for path, info in kx.walk(T.path("d")) do
      seen[#seen + 1] = path:sub(#T.path("d") + 2)
      if path == T.path("d", "locked") then locked = info end
    end
  end)
  table.sort(seen)
  lu.assertEquals(seen, { "a.txt", "locked", "open", "open\\b.txt" })
  lu.assertEquals(locked.kind, "directory")
  lu.assertEquals(locked.code, 5)
  lu.assertEquals(locked.error, classic_text(karvo.forfiles, "forfiles", T.path("d", "locked"), "*.*", 0,
    function() return 1 end))
end

function TestDeniedExt:test_refusals_answer_nil_message_and_code()
  local cases = {
    { kx.dir, T.path("d", "locked") },
    { kx.walk, T.path("d", "locked") },
    { kx.stat, T.path("d", "locked", "c.txt") },
    { kx.settimes, T.path("d", "locked", "c.txt"), { written = 0 } },
  }
  local text = classic_text(karvo.forfiles, "forfiles", T.path("d", "locked"), "*.*", 0, function() return 1 end)
  for i, c in ipairs(cases) do
    local r = { T.silently(c[1], c[2], c[3]) }
    lu.assertEquals(#r, 3, i)
    lu.assertNil(r[1], i)
    lu.assertEquals(r[2], text, i)
    lu.assertEquals(r[3], 5, i)
  end
  -- the refused directory itself is still answered from its parent
  lu.assertEquals(kx.stat(T.path("d", "locked")).kind, "directory")
end
