-- kx.transcript and KARVO_TRANSCRIPT: report lines, what-if lines and ensure changes are
-- appended, stamped, to a UTF-8 file that others may read while it is written; secrets
-- stay masked; closing stops it. On C:.
local kx = require("karvo.ext")

local ROOT = "C:\\kxtr_" .. (T.sandbox:match("([^\\]+)$") or "run")
local BOM = "\239\187\191"
local STAMP = "^%d%d%d%d%-%d%d%-%d%d %d%d:%d%d:%d%d%.%d%d%d "

local function set_up()
  kx.transcript(nil)
  if kx.stat(ROOT) then assert(kx.rmtree(ROOT)) end
  assert(kx.mkdir(ROOT))
end

local function tear_down()
  kx.transcript(nil)
  kx.whatif(false)
  if kx.stat(ROOT) then assert(kx.rmtree(ROOT)) end
end

-- The transcript's lines without their stamps; each line must carry one.
local function lines_of(path)
  local text = assert(kx.readfile(path))
  lu.assertEquals(text:sub(1, 3), BOM)
  lu.assertEquals(text:sub(-2), "\r\n")
  local out = {}
  for line in text:sub(4):gmatch("(.-)\r\n") do
    lu.assertStrMatches(line:sub(1, 24), STAMP:sub(2), nil, nil, line)
    out[#out + 1] = line:sub(25)
  end
  return out
end

-- A classic call's report, kept from the test's output.
local function report(f, ...)
  local lines = T.capture(f, ...)
  lu.assertEquals(#lines, 1)
  lu.assertEquals(lines[1].state, 2)
  return lines[1].text
end

TestTranscript = { setUp = set_up, tearDown = tear_down }

function TestTranscript:test_reports_whatif_lines_and_ensure_changes_are_recorded_until_closed()
  local log = ROOT .. "\\Protokoll f\195\188r M\195\188ller.log"   -- "Protokoll für Müller"
  lu.assertEquals({ kx.transcript(log) }, { true })
  local missing = ROOT .. "\\none.txt"
  local shown = report(karvo.copy, missing, ROOT .. "\\x.txt")
  T.capture(karvo.echo, "plain output is not recorded")
  local made = ROOT .. "\\made"
  T.rehearse(kx.mkdir, made)
  local changed = { kx.ensuredir(made) }
  lu.assertEquals(changed[1], true)
  lu.assertEquals({ kx.transcript(nil) }, { true })
  report(karvo.copy, missing, ROOT .. "\\after-close.txt")
  lu.assertEquals(lines_of(log), {
    (shown:gsub("^\n", ""):gsub("\n$", "")),
    'what if: kx.mkdir "' .. made .. '"',
    "kx.ensuredir: " .. changed[2][1],
  })
  lu.assertEquals(changed[2][1], "+ directory " .. made)
end

-- An ensure function in what-if mode changes nothing, and what it would change reaches the
-- transcript as it reaches the output: each printed line, in order.
function TestTranscript:test_an_ensure_function_in_whatif_mode_records_what_it_would_change()
  local log = ROOT .. "\\would.log"
  assert(kx.transcript(log))
  local made = ROOT .. "\\would"
  local printed, r = T.rehearse(kx.ensuredir, made)
  assert(kx.transcript(nil))
  lu.assertEquals(r[1], true)
  lu.assertNil(kx.stat(made), "what-if made nothing")
  local texts = {}
  for i, p in ipairs(printed) do texts[i] = p.text end
  lu.assertTrue(#texts >= 1)
  lu.assertStrContains(texts[#texts], "+ directory " .. made)
  lu.assertEquals(lines_of(log), texts)
end

function TestTranscript:test_it_appends_and_is_readable_while_open()
  local log = ROOT .. "\\run.log"
  assert(kx.writefile(log, BOM .. "2000-01-01 00:00:00.000 earlier run\r\n"))
  assert(kx.transcript(log))
  T.rehearse(kx.rmdir, ROOT .. "\\gone")
  -- read by kx.readfile and by Lua's own io while the transcript holds it
  local text = assert(kx.readfile(log))
  local f = assert(io.open(assert(kx.ansipath(log)), "rb"))
  lu.assertEquals(f:read("*a"), text)
  f:close()
  assert(kx.transcript(nil))
  local lines = lines_of(log)
  lu.assertEquals(lines[1], "earlier run")
  -- the announcement, ending in its predicted failure
  lu.assertEquals(lines[2], 'what if: kx.rmdir "' .. ROOT .. '\\gone" (predicted: ' .. select(2, kx.rmdir(ROOT .. "\\gone")) .. ")")
  lu.assertEquals(#lines, 2)
end

function TestTranscript:test_secrets_stay_masked()
  local log = ROOT .. "\\secret.log"
  assert(kx.transcript(log))
  T.rehearse(karvo.netuserchangepassword, nil, "jdoe", "Old-S3cret", "New-S3cret")
  assert(kx.transcript(nil))
  local text = assert(kx.readfile(log))
  lu.assertStrContains(text, "netuserchangepassword")
  lu.assertStrContains(text, "***")
  lu.assertNil(text:find("S3cret", 1, true))
end

function TestTranscript:test_a_transcript_that_cannot_be_opened_keeps_the_one_before()
  local log = ROOT .. "\\first.log"
  assert(kx.transcript(log))
  local ok, message, code = kx.transcript(ROOT .. "\\nodir\\t.log")
  lu.assertNil(ok)
  lu.assertEquals(code, 3)
  lu.assertEquals(type(message), "string")
  T.rehearse(kx.mkdir, ROOT .. "\\still")
  assert(kx.transcript(nil))
  lu.assertEquals(lines_of(log), { 'what if: kx.mkdir "' .. ROOT .. '\\still"' })
  lu.assertErrorMsgContains("invalid UTF-8", kx.transcript, ROOT .. "\\\255.log")
end

-- A child lua.exe with KARVO_TRANSCRIPT set; answers its exit status and what it printed.
local function child(variable, code)
  local script, out = T.path("trchild.lua"), T.path("trchild.out")
  os.remove(out)
  T.write_file(script, table.concat({
    ("package.cpath = [[%s\\?.dll;]] .. package.cpath"):format(T.bin),
    ("local out = assert(io.open([[%s]], 'wb'))"):format(out),
    "local karvo = require 'karvo'",
    code,
    "out:close()",
    "os.exit(0)",
  }, "\n"))
  T.write_file(T.path("trchild.cmd"),
    ('@set "KARVO_TRANSCRIPT=%s"\r\n@"%s\\lua.exe" "%s" > "%s" 2>&1\r\n'):format(variable, T.bin, script, out .. ".std"))
  local status = os.execute('"' .. T.path("trchild.cmd") .. '"')
  return status, T.read_file(out .. ".std") or ""
end

function TestTranscript:test_the_environment_variable_starts_one_in_every_process()
  local log = ROOT .. "\\env.log"
  local status = child(log, "karvo.print = function() end\nkarvo.copy([[" .. ROOT .. "\\none.txt]], [[" ..
    ROOT .. "\\x.txt]])")
  lu.assertEquals(status, 0)
  local lines = lines_of(log)
  lu.assertEquals(#lines, 1)
  lu.assertStrContains(lines[1], "copy: ")
  -- a variable naming what cannot be opened: said once, as a report
  local printed
  status, printed = child(ROOT .. "\\nodir\\env.log", "")
  lu.assertEquals(status, 0)
  lu.assertStrContains(printed, "transcript: KARVO_TRANSCRIPT cannot be opened (3).")
  lu.assertNil(kx.stat(ROOT .. "\\nodir"))
end
