-- What-if mode for the files family: the changing commands announce themselves and change
-- nothing; the tree operations list every item they would touch, in the order they would.

local kx = require "karvo.ext"

local build = T.build_tree

-- Every entry below root with its contents and attribute letters.
local function snapshot(root)
  local out = {}
  if not karvo.exist(root) then return out end
  out["."] = karvo.attrib(root)
  karvo.forfiles(root, "*.*", 1, function(path, event)
    if event ~= -1 then
      out[path:sub(#root + 2)] = (event == 0 and T.read_file(path) or "<dir>") .. "|" .. karvo.attrib(path)
    end
    return 1
  end)
  return out
end

local rehearse = T.rehearse  -- what-if on for the call, output captured

local function texts(lines)
  local out = {}
  for i, l in ipairs(lines) do
    lu.assertEquals(l.state, 0, l.text)
    out[i] = l.text
  end
  return out
end

TestFilesWhatif = {}

function TestFilesWhatif:tearDown()
  kx.whatif(false)
end

function TestFilesWhatif:test_single_commands_announce_and_change_nothing()
  local root = build(T.path("single"), { f = "file", empty = {}, ro = "ro" })
  karvo.attrib(root .. "\\ro", "r")
  local f, new, empty = root .. "\\f", root .. "\\new", root .. "\\empty"
  local cases = {
    { "mkdir", "mkdir", { new } },
    { "md", "mkdir", { new } },
    { "rmdir", "rmdir", { empty } },
    { "rd", "rmdir", { empty } },
    { "copy", "copy", { f, new } },
    { "cp", "copy", { f, new } },
    { "move", "move", { f, new } },
    { "mv", "move", { f, new } },
    { "rename", "move", { f, new } },
    { "del", "del", { f } },
    { "remove", "del", { f } },
    { "rm", "del", { f } },
    { "erase", "del", { f } },
  }
  local before = snapshot(root)
  for _, c in ipairs(cases) do
    local fn, name, args = c[1], c[2], c[3]
    local lines, r = rehearse(karvo[fn], unpack(args))
    local quoted = {}
    for i, a in ipairs(args) do quoted[i] = '"' .. a .. '"' end
    lu.assertEquals(texts(lines), { "what if: " .. name .. " " .. table.concat(quoted, ", ") }, fn)
    lu.assertEquals(r.n, 0, fn)
    lu.assertEquals(snapshot(root), before, fn)
  end
end

function TestFilesWhatif:test_attrib_sets_nothing_and_answers_as_on_success_while_reading_works()
  local root = build(T.path("attrs"), { f = "x" })
  local f = root .. "\\f"
  karvo.attrib(f, "r")
  local lines, r = rehearse(karvo.attrib, f, "hs")
  lu.assertEquals(texts(lines), { 'what if: attrib "' .. f .. '", "hs"' })
  lu.assertEquals(r.n, 1)
  lu.assertEquals(r[1], "hs")
  lu.assertEquals(karvo.attrib(f), "ar")
  -- reading is a query: it answers in what-if mode too, printing nothing
  local lines2, r2 = rehearse(karvo.attrib, f)
  lu.assertEquals(#lines2, 0)
  lu.assertEquals(r2[1], "ar")
  -- a missing path is reported as in the real run
  local lines3, r3 = rehearse(karvo.attrib, root .. "\\missing", "r")
  lu.assertEquals(T.assert_report(lines3, "attrib"), "\nattrib: cannot find file.")
  lu.assertNil(r3[1])
end

-- The lines a deltree rehearsal must print: what the real walk deletes, in its order
-- (files as met, each directory after its contents, the top one last).
local function expected_delete_lines(root)
  local out = { 'what if: deltree "' .. root .. '"' }
  karvo.forfiles(root, "*.*", 1, function(path, event)
    if event == 0 then out[#out + 1] = '  del "' .. path .. '"' end
    if event == -1 then out[#out + 1] = '  rmdir "' .. path .. '"' end
    return 1
  end)
  out[#out + 1] = '  rmdir "' .. root .. '"'
  return out
end

function TestFilesWhatif:test_deltree_lists_what_it_would_delete_in_deletion_order()
  local root = build(T.path("dt"), { a = "a", b = "b", s = { c = "c", t = { d = "d" }, e = "e" }, u = {} })
  karvo.attrib(root .. "\\a", "r")
  karvo.attrib(root .. "\\s", "h")
  local before = snapshot(root)
  local expected = expected_delete_lines(root)
  lu.assertEquals(#expected, 10)   -- the line above, 5 files, 3 directories, the top
  for _, fn in ipairs({ "deltree", "prune" }) do
    local lines, r = rehearse(karvo[fn], root)
    lu.assertEquals(texts(lines), expected, fn)
    lu.assertEquals(r.n, 0)
    lu.assertEquals(snapshot(root), before)
  end
  -- the real run removes the same tree
  lu.assertEquals(#T.capture(karvo.deltree, root), 0)
  lu.assertNil(karvo.exist(root))
end

function TestFilesWhatif:test_copydir_lists_each_directory_it_would_make_and_each_copy()
  local src = build(T.path("cp_src"), { a = "a", s = { c = "c", t = { d = "d" } } })
  local dst = T.path("cp_dst")
  local function expected(made)
    local out = { 'what if: copydir "' .. src .. '", "' .. dst .. '"' }
    if not made[""] then out[#out + 1] = '  mkdir "' .. dst .. '"' end
    karvo.forfiles(src, "*.*", 1, function(path, event)
      local rel = path:sub(#src + 2)
      if event == 1 and not made[rel] then out[#out + 1] = '  mkdir "' .. dst .. "\\" .. rel .. '"' end
      if event == 0 then out[#out + 1] = '  copy "' .. path .. '", "' .. dst .. "\\" .. rel .. '"' end
      return 1
    end)
    return out
  end
  local before_src = snapshot(src)
  local lines = rehearse(karvo.copydir, src, dst)
  lu.assertEquals(texts(lines), expected({}))
  lu.assertNil(karvo.exist(dst))
  -- onto a destination that already has s: only what is missing is made
  build(dst, { s = { old = "o" } })
  local before_dst = snapshot(dst)
  lines = rehearse(karvo.copydir, src, dst)
  lu.assertEquals(texts(lines), expected({ [""] = true, s = true }))
  lu.assertEquals(snapshot(dst), before_dst)
  lu.assertEquals(snapshot(src), before_src)
end

function TestFilesWhatif:test_refusals_and_read_failures_are_reported_as_in_the_real_run()
  local src = build(T.path("rf"), { a = "a", s = { b = "b" } })
  local before = snapshot(src)
  local cases = {
    { karvo.deltree, { "" }, "deltree", "\ndeltree: Invalid name.." },
    { karvo.deltree, { T.path("rf_missing") }, "deltree", "\ndeltree: Path not found.." },
    { karvo.copydir, { src, src .. "\\s" }, "copydir", "\ncopydir: cannot copy a directory into itself." },
    { karvo.copydir, { "", T.path("rf_dst") }, "copydir", "\ncopydir: Invalid name.." },
  }
  for _, c in ipairs(cases) do
    local lines = rehearse(c[1], unpack(c[2]))
    lu.assertEquals(#lines, 2, c[3])
    lu.assertEquals(lines[1].state, 0)
    lu.assertStrContains(lines[1].text, "what if: " .. c[3] .. " ", false)
    lu.assertEquals(lines[2].state, 2)
    lu.assertEquals(lines[2].text, c[4])
  end
  lu.assertEquals(snapshot(src), before)
  lu.assertNil(karvo.exist(T.path("rf_dst")))
end

function TestFilesWhatif:test_print_raising_during_the_item_lines_stops_the_rehearsal()
  local root = build(T.path("raise"), { a = "a", b = "b", s = { c = "c" } })
  local before = snapshot(root)
  collectgarbage("collect")
  local registry = probe.registry_size()
  for _, call in ipairs({ function() karvo.deltree(root) end, function() karvo.copydir(root, T.path("raise_dst")) end }) do
    local n = 0
    local saved = karvo.print
    karvo.print = function() n = n + 1 if n == 3 then error("print broke") end end
    kx.whatif(true)
    local ok, err = pcall(call)
    kx.whatif(false)
    karvo.print = saved
    lu.assertFalse(ok)
    lu.assertStrContains(err, "print broke")
    lu.assertEquals(n, 3)
  end
  lu.assertEquals(snapshot(root), before)
  lu.assertNil(karvo.exist(T.path("raise_dst")))
  collectgarbage("collect")
  lu.assertEquals(probe.registry_size(), registry)
  -- no search was left open on the tree
  karvo.deltree(root)
  lu.assertNil(karvo.exist(root))
end

function TestFilesWhatif:test_chdir_keeps_working_so_that_relative_paths_stay_right()
  local root = build(T.path("cd"), { inner = { f = "f" } })
  local cwd = karvo.getcwd()
  local lines = rehearse(function()
    karvo.chdir(root .. "\\inner")
    lu.assertEquals(karvo.exist("f"), 1)
    karvo.del("f")
  end)
  local now = karvo.getcwd()
  karvo.chdir(cwd)
  lu.assertEquals(now:upper(), (root .. "\\inner"):upper())
  lu.assertEquals(texts(lines), { 'what if: del "f"' })
  lu.assertEquals(T.read_file(root .. "\\inner\\f"), "f")
end
