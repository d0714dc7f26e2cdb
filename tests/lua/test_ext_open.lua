-- kx.open: file objects on W calls that behave as Lua's own handles. Lua's io on an ASCII
-- path is the oracle for read formats, writes and positions in both text and binary mode;
-- then what only kx.open can do (names beyond ASCII, paths past MAX_PATH), sharing with
-- other openers, misuse of a closed file, the collector closing the handle, what-if.
local kx = require("karvo.ext")

local ROOT = "C:\\kxop_" .. (T.sandbox:match("([^\\]+)$") or "run")
local SAMPLE = "alpha\r\nbeta\n\r\n12 3.5e2\r\n-7x\r\n\r\nlone\rcr\r\nlast"

local function set_up()
  if kx.stat(ROOT) then assert(kx.rmtree(ROOT)) end
  assert(kx.mkdir(ROOT))
end

local function tear_down()
  kx.whatif(false)
  collectgarbage("collect")
  if kx.stat(ROOT) then assert(kx.rmtree(ROOT)) end
end

local function pack(...) return { n = select("#", ...), ... } end

local function count_handles()
  collectgarbage("collect")
  collectgarbage("collect")
  return probe.handles()
end

-- Runs the same steps on a Lua handle and on a kx.open object; each step is
-- {method, args...}; answers both lists of results.
local function both(path, mode, steps)
  local f = assert(io.open(path, mode))
  local g = assert(kx.open(path, mode))
  local want, got = {}, {}
  for i, s in ipairs(steps) do
    want[i] = pack(f[s[1]](f, unpack(s, 2)))
    got[i] = pack(g[s[1]](g, unpack(s, 2)))
    -- a write answers its own file: compare what it stands for
    if want[i][1] == f then want[i][1] = "file" end
    if got[i][1] == g then got[i][1] = "file" end
  end
  f:close()
  g:close()
  return want, got
end

TestOpen = { setUp = set_up, tearDown = tear_down }

function TestOpen:test_reads_match_lua_io_in_text_and_binary_mode()
  local path = ROOT .. "\\sample.txt"
  assert(kx.writefile(path, SAMPLE))
  local crlf = ROOT .. "\\crlf.txt"
  assert(kx.writefile(crlf, (SAMPLE:gsub("\r?\n", "\r\n"))))
  local reads = {
    { { "read" }, { "read" }, { "read" }, { "read" }, { "read" } },
    { { "read", "*l", "*l", "*l", "*l", "*l", "*l", "*l", "*l", "*l", "*l" } },
    { { "read", "*a" }, { "read", "*a" }, { "read", "*l" }, { "read", 0 } },
    { { "read", 3 }, { "read", 6 }, { "read", 0 }, { "read", 1000 }, { "read", 1 } },
    { { "read", "*n" }, { "read", "*l" }, { "read", "*l" }, { "read", "*n", "*n" }, { "read", "*n" }, { "read", "*l" } },
  }
  -- with positions: the runtime's text-mode ftell assumes every LF stood for CR LF, so in
  -- text mode it is the oracle only on a file whose line ends are all CR LF
  local seeks = {
    { { "read", 3 }, { "seek" }, { "read", 6 }, { "seek" }, { "read", 0 }, { "read", 1000 }, { "read", 1 } },
    { { "read", "*n" }, { "seek" }, { "read", "*l" }, { "read", "*l" }, { "read", "*n", "*n" }, { "seek" },
      { "read", "*n" }, { "read", "*l" } },
    { { "seek", "set", 6 }, { "read", 1 }, { "seek", "cur" }, { "seek", "end", -4 }, { "read", "*a" },
      { "seek", "set", 5 }, { "read", "*l" }, { "seek", "cur", 0 } },
    { { "seek", "end" }, { "read", "*l" }, { "read", 0 }, { "read", "*a" } },
    { { "read", "*l", "*l", "*l" }, { "seek" }, { "read", "*n" }, { "seek", "cur", -3 }, { "read", "*l" } },
  }
  local runs = {}
  for _, file in ipairs({ path, crlf }) do
    for _, mode in ipairs({ "r", "rb" }) do
      for _, steps in ipairs(reads) do runs[#runs + 1] = { file, mode, steps } end
      if mode == "rb" or file == crlf then
        for _, steps in ipairs(seeks) do runs[#runs + 1] = { file, mode, steps } end
      end
    end
  end
  for i, run in ipairs(runs) do
    local want, got = both(run[1], run[2], run[3])
    lu.assertEquals(got, want, ("%s %s case %d"):format(run[1], run[2], i))
  end
  -- text mode positions are byte offsets in the file, bare LF or not
  local g = assert(kx.open(path))
  lu.assertEquals({ g:read(7), g:seek() }, { "alpha\nb", 8 })
  lu.assertEquals({ g:read("*l"), g:seek() }, { "eta", 12 })
  lu.assertEquals({ g:seek("cur", -6), g:read("*l") }, { 6, "" })
  g:close()
  -- the iterator of lines, both modes
  for _, mode in ipairs({ "r", "rb" }) do
    local want, got = {}, {}
    local f = assert(io.open(path, mode))
    for l in f:lines() do want[#want + 1] = l end
    f:close()
    local g = assert(kx.open(path, mode))
    for l in g:lines() do got[#got + 1] = l end
    g:close()
    lu.assertEquals(got, want, mode)
  end
  -- the translation itself, not only agreement: text mode drops the CR of CR LF only
  g = assert(kx.open(path))
  lu.assertEquals(g:read("*a"), (SAMPLE:gsub("\r\n", "\n")))
  g:close()
end

function TestOpen:test_writes_match_lua_io_and_text_mode_writes_cr_lf()
  local cases = {
    -- mode, steps
    { "w", { { "write", "one\ntwo\r\n", 12, " ", 3.5, "\n" }, { "seek" }, { "write", "" }, { "seek", "set", 2 },
             { "write", "XY" }, { "seek", "end" } } },
    { "wb", { { "write", "one\ntwo\r\n", 12, " ", 3.5, "\n" }, { "seek" }, { "seek", "set", 2 },
              { "write", "XY" } } },
    { "w+", { { "write", "a\nb\n" }, { "seek", "set" }, { "read", "*a" }, { "seek", "cur" }, { "write", "c\n" },
              { "seek", "set", 1 }, { "read", "*l", "*l" } } },
    { "w+b", { { "write", "a\nb\n" }, { "seek", "set" }, { "read", 2, "*l" }, { "seek", "cur", -1 },
               { "read", "*a" } } },
    { "r+", { { "write", "ZZ\n" }, { "seek", "cur" }, { "read", "*l" }, { "seek", "cur" }, { "write", "Q" },
              { "seek", "set" }, { "read", "*a" } } },
    { "r+b", { { "seek", "set", 1 }, { "write", "\n" }, { "seek", "cur" }, { "read", 2 }, { "seek", "end", -1 },
               { "write", "E" } } },
  }
  for i, c in ipairs(cases) do
    local a, b = ROOT .. "\\io.txt", ROOT .. "\\kx.txt"
    -- CR LF throughout: the runtime's text-mode positions are wrong past a bare LF
    assert(kx.writefile(a, "0123456789\r\nrest\r\n"))
    assert(kx.writefile(b, "0123456789\r\nrest\r\n"))
    local f = assert(io.open(a, c[1]))
    local g = assert(kx.open(b, c[1]))
    for j, s in ipairs(c[2]) do
      local want = pack(f[s[1]](f, unpack(s, 2)))
      local got = pack(g[s[1]](g, unpack(s, 2)))
      if want[1] == true or want[1] == f then want[1] = "ok" end
      if got[1] == g then got[1] = "ok" end
      lu.assertEquals(got, want, ("%s step %d"):format(c[1], j))
    end
    f:close()
    g:close()
    lu.assertEquals(kx.readfile(b), kx.readfile(a), c[1] .. " case " .. i)
  end
  local path = ROOT .. "\\text.txt"
  local g = assert(kx.open(path, "w"))
  lu.assertIs(g:write("a\nb", 1, "\r\n"), g)
  g:close()
  lu.assertEquals(kx.readfile(path), "a\r\nb1\r\r\n")
  -- switching between reading and writing needs no seek here (C asks for one)
  assert(kx.writefile(path, "0123456789"))
  g = assert(kx.open(path, "r+b"))
  lu.assertEquals(g:read(2), "01")
  lu.assertIs(g:write("AB"), g)
  lu.assertEquals(g:read(2), "45")
  g:close()
  lu.assertEquals(kx.readfile(path), "01AB456789")
end

function TestOpen:test_append_writes_at_the_end_wherever_the_position_stands()
  local path = ROOT .. "\\app.log"
  assert(kx.writefile(path, "old\r\n"))
  local g = assert(kx.open(path, "a+"))
  lu.assertEquals(g:read("*l"), "old")          -- a+ reads from the start
  assert(g:write("new\n"))
  lu.assertEquals(g:seek("set", 0), 0)
  assert(g:write("more\n"))
  lu.assertEquals(g:seek("set", 0), 0)
  lu.assertEquals(g:read("*a"), "old\nnew\nmore\n")
  g:close()
  g = assert(kx.open(path, "ab"))
  assert(g:write("bin\n"))
  g:close()
  lu.assertEquals(kx.readfile(path), "old\r\nnew\r\nmore\r\nbin\n")
  -- a missing file is made by a, not by r+
  lu.assertEquals(pack(kx.open(ROOT .. "\\none.txt", "r+")), pack(nil, select(2, kx.readfile(ROOT .. "\\none.txt"))))
  g = assert(kx.open(ROOT .. "\\made.txt", "a"))
  g:close()
  lu.assertEquals(kx.readfile(ROOT .. "\\made.txt"), "")
end

function TestOpen:test_names_beyond_ascii_and_paths_past_max_path()
  local dir = ROOT
  for i = 1, 6 do dir = dir .. "\\" .. ("d%d_"):format(i) .. ("x"):rep(50) end
  assert(kx.mkdir(dir, { parents = true }))
  local paths = {
    ROOT .. "\\M\195\188ller \230\188\162\232\170\158.log",  -- Müller 漢語
    ROOT .. "\\\240\159\152\128 smile.txt",                   -- outside the BMP
    dir .. "\\report.txt",
  }
  lu.assertTrue(#paths[3] > 300)
  for _, path in ipairs(paths) do
    local g = assert(kx.open(path, "w"))
    assert(g:write("first\n", "\195\169t\195\169\n"))
    assert(g:close())
    lu.assertEquals(kx.readfile(path), "first\r\n\195\169t\195\169\r\n", path)
    local lines = {}
    for l in assert(kx.open(path)):lines() do lines[#lines + 1] = l end
    lu.assertEquals(lines, { "first", "\195\169t\195\169" }, path)
  end
end

function TestOpen:test_a_writer_lets_readers_in_and_refuses_a_second_writer()
  local path = ROOT .. "\\shared.log"
  local w = assert(kx.open(path, "a"))
  assert(w:write("line 1\n"))
  assert(w:flush())
  local r = assert(kx.open(path, "r"))
  lu.assertEquals(r:read("*l"), "line 1")
  lu.assertNil(r:read("*l"))
  assert(w:write("line 2\n"))
  assert(w:flush())
  lu.assertEquals(r:read("*l"), "line 2")  -- the reader follows the log as it grows
  local results = pack(kx.open(path, "w"))
  lu.assertEquals({ results[1], results[3] }, { nil, 32 })
  lu.assertEquals(type(results[2]), "string")
  w:close()
  r:close()
  -- a reader first: a writer may still open the file (the reader shares writing)
  r = assert(kx.open(path, "rb"))
  w = assert(kx.open(path, "ab"))
  assert(w:write("line 3\n"))
  w:close()
  lu.assertEquals(r:read("*a"), "line 1\r\nline 2\r\nline 3\n")
  r:close()
  lu.assertEquals(io.open(path, "rb"):read("*a"), "line 1\r\nline 2\r\nline 3\n")
end

function TestOpen:test_failures_answer_nil_message_code_and_misuse_raises()
  local missing = pack(kx.open(ROOT .. "\\missing.txt"))
  lu.assertEquals({ missing[1], missing[3], missing.n }, { nil, 2, 3 })
  lu.assertEquals(missing[2], select(2, kx.readfile(ROOT .. "\\missing.txt")))
  lu.assertEquals(pack(kx.open(ROOT .. "\\no\\x.txt", "w"))[3], 3)
  lu.assertEquals(pack(kx.open(ROOT, "w"))[3], 5)  -- a directory
  for _, mode in ipairs({ "", "x", "rw", "r++", "rbb", "b", "+r" }) do
    lu.assertErrorMsgContains("invalid mode", kx.open, ROOT .. "\\m.txt", mode)
  end
  lu.assertErrorMsgContains("string expected", kx.open, nil)
  lu.assertErrorMsgContains("UTF-8", kx.open, ROOT .. "\\bad\255.txt", "w")
  local path = ROOT .. "\\rw.txt"
  assert(kx.writefile(path, "data"))
  local r = assert(kx.open(path, "r"))
  lu.assertEquals(pack(r:write("x"))[3], 5)
  lu.assertErrorMsgContains("invalid format", r.read, r, "*x")
  lu.assertErrorMsgContains("invalid format", r.read, r, {})
  lu.assertEquals(r:read("*a"), "data")  -- the refused calls consumed nothing
  lu.assertEquals(r:seek("set", 1), 1)
  lu.assertEquals(r:read(math.huge), "ata")  -- a count past any size: all there is
  r:close()
  local w = assert(kx.open(path, "w"))
  lu.assertEquals(pack(w:read("*a"))[3], 5)
  lu.assertErrorMsgContains("string expected", w.write, w, {})
  lu.assertErrorMsgContains("invalid option", w.seek, w, "middle")
  for _, offset in ipairs({ 0 / 0, math.huge, -1e300 }) do
    lu.assertEquals(pack(w:seek("set", offset))[3], 87, tostring(offset))
  end
  lu.assertEquals(pack(w:seek("cur", -1))[3], 131)  -- before the start
  lu.assertEquals(w:seek("end"), 0)
  w:close()
end

function TestOpen:test_a_closed_file_refuses_every_use()
  local path = ROOT .. "\\closed.txt"
  assert(kx.writefile(path, "a\nb\n"))
  local g = assert(kx.open(path))
  lu.assertStrContains(tostring(g), "kx.file (")
  local it = g:lines()
  lu.assertEquals(it(), "a")
  lu.assertEquals(g:close(), true)
  lu.assertEquals(tostring(g), "kx.file (closed)")
  for _, call in ipairs({ { "read" }, { "write", "x" }, { "lines" }, { "seek" }, { "close" }, { "flush" },
                          { "setvbuf", "no" } }) do
    lu.assertErrorMsgContains("attempt to use a closed file", g[call[1]], g, unpack(call, 2))
  end
  lu.assertErrorMsgContains("file is already closed", it)
  lu.assertErrorMsgContains("kx.file expected", g.read, io.stdout)
  -- a second __gc by hand finds it closed, harmlessly
  getmetatable(g).__gc(g)
  getmetatable(g).__gc(g)
  lu.assertErrorMsgContains("attempt to use a closed file", g.read, g)
end

function TestOpen:test_the_collector_closes_a_forgotten_file_and_flushes_it()
  local before = count_handles()
  if not before then lu.skip("handles cannot be counted here") end
  local path = ROOT .. "\\gc.txt"
  local g = assert(kx.open(path, "w"))
  g:write("kept\n")
  lu.assertEquals(count_handles(), before + 1)
  g = nil  -- luacheck: ignore
  lu.assertEquals(count_handles(), before)
  lu.assertEquals(kx.readfile(path), "kept\r\n")
  -- closed ones and failed opens hold nothing either
  for _ = 1, 20 do
    assert(kx.open(path)):close()
    kx.open(ROOT .. "\\missing.txt")
  end
  lu.assertEquals(count_handles(), before)
end

function TestOpen:test_setvbuf_line_and_no_hand_out_writes_at_once()
  local path = ROOT .. "\\vbuf.log"
  local w = assert(kx.open(path, "wb"))
  assert(w:write("held"))
  lu.assertEquals(kx.readfile(path), "")  -- fully buffered by default
  lu.assertTrue(w:setvbuf("line"))
  lu.assertEquals(kx.readfile(path), "held")
  assert(w:write(" a\npartial"))
  lu.assertEquals(kx.readfile(path), "held a\n")
  lu.assertTrue(w:setvbuf("no"))
  assert(w:write("!"))
  lu.assertEquals(kx.readfile(path), "held a\npartial!")
  w:close()
end

function TestOpen:test_whatif_announces_writing_modes_and_changes_nothing()
  local path = ROOT .. "\\wi \195\169.log"
  assert(kx.writefile(path, "old\r\nline\r\n"))
  for _, mode in ipairs({ "w", "a", "r+", "w+", "a+b", "r+b" }) do
    local lines, results = T.rehearse(kx.open, path, mode)
    lu.assertEquals(T.texts(lines), { ('what if: kx.open "%s", "%s"'):format(path, mode) }, mode)
    local g = results[1]
    lu.assertEquals(tostring(g):sub(1, 9), "kx.file (", mode)
    lu.assertIs(g:write("discarded\n"), g, mode)
    lu.assertTrue(g:flush(), mode)
    g:seek("set", 0)
    local want = (mode == "r+" and "old\nline\n") or (mode == "w+" and "") or "old\r\nline\r\n"
    if mode == "w" or mode == "a" then
      lu.assertEquals(pack(g:read("*a"))[3], 5, mode)  -- a write-only file reads nothing
    else
      lu.assertEquals(g:read("*a"), want, mode)
    end
    lu.assertTrue(g:close(), mode)
    lu.assertEquals(kx.readfile(path), "old\r\nline\r\n", mode)
  end
  -- a read is no change: no line, and it reads
  local lines, results = T.rehearse(function() local g = kx.open(path) return g:read("*l"), g:close() end)
  lu.assertEquals(T.texts(lines), {})
  lu.assertEquals(results[1], "old")
  -- nothing is made, and a failure a read foresees is predicted
  local new = ROOT .. "\\new.log"
  lines, results = T.rehearse(kx.open, new, "a")
  lu.assertEquals(T.texts(lines), { ('what if: kx.open "%s", "a"'):format(new) })
  results[1]:write("x")
  results[1]:close()
  lu.assertNil(kx.stat(new))
  local deep = ROOT .. "\\no\\x.log"
  lines, results = T.rehearse(kx.open, deep, "w")
  local real = pack(kx.open(deep, "w"))
  lu.assertEquals(results, real)
  lu.assertEquals(T.texts(lines), { ('what if: kx.open "%s", "w" (predicted: %s)'):format(deep, real[2]) })
  lines, results = T.rehearse(kx.open, new, "r+")
  lu.assertEquals(results, pack(kx.open(new, "r+")))
  lu.assertEquals(results[3], 2)
end
