-- karvo.ext's file functions on names of every script and on paths longer than MAX_PATH:
-- what they make is listed, stat'ed, stamped, renamed, copied and removed with the same
-- bytes; whole trees are copied and removed past failed items; the ANSI bridges. Works on
-- C: (a short Unix path inside the prefix, so that Wine's 4,095-byte limit leaves room).
local kx = require("karvo.ext")

local ROOT = "C:\\kxuf_" .. (T.sandbox:match("([^\\]+)$") or "run")

local NAMES = {
  "M\195\188ller",                                  -- Müller
  "\195\134r\195\184sk\195\184bing",               -- Ærøskøbing
  "\206\160\206\172\207\132\207\129\206\177",      -- Πάτρα
  "\230\188\162\232\170\158",                      -- 漢語
  "\240\159\152\128 smile",                        -- U+1F600, outside the BMP
  "Cafe\204\129",                                   -- e and a combining acute accent
}

local function clean(path)
  if kx.stat(path) then
    local ok, err = kx.rmtree(path)
    assert(ok, err)
  end
end

local function seed(path, text)
  local f = assert(io.open(path, "wb"))
  f:write(text)
  f:close()
end

local function entries(root)
  local out = {}
  for path in assert(kx.walk(root)) do out[#out + 1] = path end
  table.sort(out)
  return out
end

local function set_of(list)
  local s = {}
  for _, v in ipairs(list) do s[v] = true end
  return s
end

local function set_up()
  clean(ROOT)
  assert(kx.mkdir(ROOT))
  seed(ROOT .. "\\seed.txt", "seed contents\n")
end

local function tear_down()
  kx.whatif(false)
  clean(ROOT)
end

-- Every class starts from an empty root holding seed.txt (14 bytes), and leaves nothing.
local function suite()
  return { setUp = set_up, tearDown = tear_down }
end

TestUnicodeNames = suite()

function TestUnicodeNames:test_each_name_is_made_listed_stated_stamped_renamed_copied_and_removed()
  for _, name in ipairs(NAMES) do
    local dir = ROOT .. "\\" .. name
    lu.assertEquals({ kx.mkdir(dir) }, { true }, name)
    local file = dir .. "\\" .. name .. ".txt"
    lu.assertEquals({ kx.copy(ROOT .. "\\seed.txt", file) }, { true }, name)
    -- listed with the same bytes by both iterators
    local listed = {}
    for entry, info in assert(kx.dir(ROOT)) do
      listed[entry] = info.kind
      lu.assertEquals(info.name, entry)
    end
    lu.assertEquals(listed[name], "directory", name)
    local walked = set_of(entries(ROOT))
    lu.assertTrue(walked[dir], name)
    lu.assertTrue(walked[file], name)
    for entry, info in assert(kx.dir(dir)) do
      lu.assertEquals(entry, name .. ".txt")
      lu.assertEquals(info.size, 14)
    end
    -- stat'ed and given times
    local st = assert(kx.stat(file))
    lu.assertEquals(st.kind, "file")
    lu.assertEquals(st.size, 14)
    lu.assertEquals({ kx.settimes(file, { written = 1000000000 }) }, { true }, name)
    lu.assertEquals(kx.stat(file).written, 1000000000, name)
    -- renamed, copied, removed
    local moved = dir .. "\\" .. name .. " (2).txt"
    lu.assertEquals({ kx.move(file, moved) }, { true }, name)
    lu.assertNil(kx.stat(file), name)
    local copied = dir .. "\\" .. name .. " (3).txt"
    lu.assertEquals({ kx.copy(moved, copied) }, { true }, name)
    lu.assertEquals(kx.stat(copied).size, 14, name)
    lu.assertEquals({ kx.remove(moved) }, { true }, name)
    lu.assertEquals({ kx.remove(copied) }, { true }, name)
    lu.assertEquals({ kx.rmdir(dir) }, { true }, name)
    lu.assertNil(kx.stat(dir), name)
  end
end

function TestUnicodeNames:test_invalid_utf8_in_a_name_raises()
  local bad = {
    "\255",            -- no UTF-8 byte at all
    "caf\233",         -- Latin-1 é
    "\195",            -- a sequence cut short
    "\192\175",        -- an overlong slash
    "\237\160\189\237\184\128",  -- a surrogate pair spelt as two sequences
  }
  local calls = {
    { "stat", function(p) return kx.stat(p) end },
    { "settimes", function(p) return kx.settimes(p, { written = 1 }) end },
    { "dir", function(p) return kx.dir(p) end },
    { "walk", function(p) return kx.walk(p) end },
    { "match", function(p) return kx.match(p, "*") end },
    { "mkdir", function(p) return kx.mkdir(p) end },
    { "rmdir", function(p) return kx.rmdir(p) end },
    { "remove", function(p) return kx.remove(p) end },
    { "copy", function(p) return kx.copy(ROOT .. "\\seed.txt", p) end },
    { "move", function(p) return kx.move(p, ROOT .. "\\x") end },
    { "setattributes", function(p) return kx.setattributes(p, { hidden = true }) end },
    { "rmtree", function(p) return kx.rmtree(p) end },
    { "copytree", function(p) return kx.copytree(ROOT, p) end },
    { "toansi", function(p) return kx.toansi(p) end },
    { "ansipath", function(p) return kx.ansipath(p) end },
  }
  for _, c in ipairs(calls) do
    for _, b in ipairs(bad) do
      lu.assertErrorMsgContains("invalid UTF-8", c[2], ROOT .. "\\" .. b)
    end
    lu.assertErrorMsgContains("string contains a zero byte", c[2], ROOT .. "\\a\0b")
  end
  lu.assertErrorMsgContains("invalid UTF-8", kx.walk, ROOT, { pattern = "\255*" })
  -- nothing was made on the way
  lu.assertEquals(entries(ROOT), { ROOT .. "\\seed.txt" })
end

function TestUnicodeNames:test_a_lone_surrogate_is_taken_and_answered_not_raised()
  -- WTF-8 spells U+DC00 alone as ED B0 80; Wine refuses such a file name with a code
  local name = ROOT .. "\\v\237\176\128w"
  local r = { kx.mkdir(name) }
  if r[1] then
    lu.assertNotNil(kx.stat(name))
    lu.assertTrue(set_of(entries(ROOT))[name])
    lu.assertEquals({ kx.rmdir(name) }, { true })
  else
    lu.assertEquals(type(r[2]), "string")
    lu.assertEquals(type(r[3]), "number")
  end
end

TestLongPaths = suite()

-- A chain of directories of 50-character ASCII names below `root`, the deepest path about
-- `length` characters long.
local function chain(root, length)
  local path, names = root, {}
  local i = 0
  while #path < length - 25 do
    i = i + 1
    local component = ("%02d"):format(i) .. ("abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKL")
    path = path .. "\\" .. component
    names[#names + 1] = path
  end
  return path, names
end

function TestLongPaths:test_trees_of_300_1000_and_3000_characters()
  for _, length in ipairs({ 300, 1000, 3000 }) do
    local top = ROOT .. "\\long" .. length
    local deepest, dirs = chain(top, length)
    lu.assertTrue(#deepest > 260)
    lu.assertEquals({ kx.mkdir(deepest, { parents = true }) }, { true }, length)
    local file = deepest .. "\\leaf.txt"
    lu.assertEquals({ kx.copy(ROOT .. "\\seed.txt", file) }, { true }, length)
    lu.assertTrue(#file >= length - 25 and #file <= length + 35, length)
    -- walked: every directory and the file, none shown with the long-path prefix
    local walked = entries(top)
    lu.assertEquals(#walked, #dirs + 1, length)
    for _, p in ipairs(walked) do lu.assertEquals(p:sub(1, 4) ~= "\\\\?\\", true, p) end
    lu.assertTrue(set_of(walked)[file], length)
    for _, p in ipairs(walked) do lu.assertNotNil(kx.stat(p), p) end
    local st = assert(kx.stat(file))
    lu.assertEquals(st.size, 14)
    lu.assertEquals({ kx.settimes(file, { written = 1200000000 }) }, { true })
    lu.assertEquals(kx.stat(file).written, 1200000000)
    -- the prefixed spelling names the same file
    lu.assertEquals(kx.stat("\\\\?\\" .. file).size, 14)
    -- copied whole and removed whole, nothing left
    local copy = ROOT .. "\\copy" .. length
    local ok, counts = kx.copytree(top, copy)
    lu.assertTrue(ok, tostring(counts))
    lu.assertEquals({ counts.files, counts.directories, counts.bytes }, { 1, #dirs + 1, 14 }, length)
    local copied = entries(copy)
    lu.assertEquals(#copied, #walked)
    lu.assertEquals(kx.stat(copy .. file:sub(#top + 1)).size, 14)
    for _, t in ipairs({ top, copy }) do
      local done, c = kx.rmtree(t)
      lu.assertTrue(done, tostring(c))
      lu.assertEquals({ c.files, c.directories, c.bytes }, { 1, #dirs + 1, 14 })
      local gone = { kx.stat(t) }
      lu.assertNil(gone[1])
      lu.assertEquals(gone[3], 2)
    end
  end
  lu.assertEquals(entries(ROOT), { ROOT .. "\\seed.txt" })
end

-- Under Wine a long-path form past 32,766 units wrapped round to its first units: a path
-- 32,768 units longer than a directory named that directory (kx.stat answered its
-- attributes, a removal would have removed it). Such a path reaches no system call now.
function TestLongPaths:test_a_path_past_the_systems_limit_names_nothing_and_changes_nothing()
  local victim = ROOT .. "\\victim"
  assert(kx.mkdir(victim))
  seed(victim .. "\\keep.txt", "kept\n")
  local filler = ("x"):rep(32768)
  local forms = { victim .. filler, "\\\\?\\" .. victim .. filler, victim .. "\\" .. filler,
    "\\\\?\\" .. victim .. ("\\"):rep(32768) }
  local calls = {
    stat = function(p) return kx.stat(p) end,
    dir = function(p) return kx.dir(p) end,
    walk = function(p) return kx.walk(p) end,
    remove = function(p) return kx.remove(p, { force = true }) end,
    rmdir = function(p) return kx.rmdir(p) end,
    rmtree = function(p) return kx.rmtree(p) end,
    setattributes = function(p) return kx.setattributes(p, { hidden = true }) end,
    settimes = function(p) return kx.settimes(p, { written = 1200000000 }) end,
    copy_from = function(p) return kx.copy(p, ROOT .. "\\copied") end,
    copy_to = function(p) return kx.copy(ROOT .. "\\seed.txt", p, { overwrite = true }) end,
    move = function(p) return kx.move(p, ROOT .. "\\moved") end,
    copytree = function(p) return kx.copytree(p, ROOT .. "\\tree") end,
    mkdir = function(p) return kx.mkdir(p, { parents = true }) end,
    acl = function(p) return kx.acl(p) end,
    editacl = function(p) return kx.editacl(p, { grant = { Everyone = "R" } }) end,
    ansipath = function(p) return kx.ansipath(p) end,
  }
  for name, call in pairs(calls) do
    for i, p in ipairs(forms) do
      local r = { call(p) }
      lu.assertNil(r[1], name .. " " .. i)
      lu.assertEquals(type(r[2]), "string", name .. " " .. i)
      lu.assertEquals(r[3], 206, name .. " " .. i)
    end
  end
  -- A root of exactly the longest length reaches the system (a missing path: 2), but its
  -- listing would search the root joined with "\\*", which is past the limit.
  local at_limit = "\\\\?\\C:\\" .. ("a"):rep(32766 - 7)
  lu.assertEquals(#at_limit, 32766)
  lu.assertEquals(select(3, kx.stat(at_limit)), 2)
  lu.assertEquals(select(3, kx.dir(at_limit)), 206)
  lu.assertEquals(select(3, kx.walk(at_limit)), 206)
  -- the directory those paths begin with is as it was
  lu.assertEquals(entries(victim), { victim .. "\\keep.txt" })
  local st = assert(kx.stat(victim))
  lu.assertNil(st.attributes:find("h", 1, true), st.attributes)
  lu.assertNotEquals(st.written, 1200000000)
  lu.assertNil(kx.stat(ROOT .. "\\copied"))
  lu.assertNil(kx.stat(ROOT .. "\\tree"))
end

TestTrees = suite()

function TestTrees:test_break_out_of_walk_then_deltree_at_once()
  T.build_tree(ROOT .. "\\w", { a = "1", sub = { b = "2", deeper = { c = "3" } }, z = "4" })
  for _ in assert(kx.walk(ROOT .. "\\w")) do break end
  for _ in assert(kx.dir(ROOT .. "\\w\\sub")) do break end
  local lines = T.capture(karvo.deltree, ROOT .. "\\w")
  lu.assertEquals(lines, {})
  lu.assertNil(kx.stat(ROOT .. "\\w"))
end

function TestTrees:test_rmtree_lists_a_held_file_and_removes_the_rest()
  T.build_tree(ROOT .. "\\r", { a = "1", held = "22", sub = { b = "333", inner = { c = "4444" } }, z = "5" })
  karvo.attrib(ROOT .. "\\r\\sub\\b", "ar")  -- read-only: removed all the same
  local f = assert(io.open(ROOT .. "\\r\\held", "rb"))
  local ok, message, code, failures = kx.rmtree(ROOT .. "\\r")
  f:close()
  lu.assertNil(ok)
  lu.assertEquals(code, 32)
  lu.assertEquals(type(message), "string")
  lu.assertEquals(#failures, 1)
  lu.assertEquals(failures[1].path, ROOT .. "\\r\\held")
  lu.assertEquals(failures[1].code, 32)
  lu.assertEquals(failures[1].message, message)
  -- only the held file and the directory that holds it are left
  lu.assertEquals(entries(ROOT .. "\\r"), { ROOT .. "\\r\\held" })
  local done, counts = kx.rmtree(ROOT .. "\\r")
  lu.assertTrue(done)
  lu.assertEquals({ counts.files, counts.directories, counts.bytes }, { 1, 1, 2 })
end

function TestTrees:test_copytree_lists_a_directory_where_a_file_must_land_and_copies_the_rest()
  T.build_tree(ROOT .. "\\src", { ["x.txt"] = "xx", keep = "k", sub = { ["y.txt"] = "yyy" } })
  T.build_tree(ROOT .. "\\dst", { ["x.txt"] = { inside = "i" } })
  local ok, message, code, failures = kx.copytree(ROOT .. "\\src", ROOT .. "\\dst")
  lu.assertNil(ok)
  lu.assertEquals(type(message), "string")
  lu.assertEquals(type(code), "number")
  lu.assertEquals(#failures, 1)
  lu.assertEquals(failures[1].path, ROOT .. "\\src\\x.txt")
  lu.assertEquals(failures[1].code, code)
  lu.assertEquals(T.read_file(ROOT .. "\\dst\\keep"), "k")
  lu.assertEquals(T.read_file(ROOT .. "\\dst\\sub\\y.txt"), "yyy")
  lu.assertEquals(T.read_file(ROOT .. "\\dst\\x.txt\\inside"), "i")
  -- an existing file is kept unless overwrite is asked for
  T.write_file(ROOT .. "\\dst\\keep", "old")
  local _, _, exists, kept = kx.copytree(ROOT .. "\\src", ROOT .. "\\dst")
  lu.assertEquals(exists, 80)
  local paths = {}
  for _, item in ipairs(kept) do paths[#paths + 1] = item.path end
  table.sort(paths)
  lu.assertEquals(paths, { ROOT .. "\\src\\keep", ROOT .. "\\src\\sub\\y.txt", ROOT .. "\\src\\x.txt" })
  lu.assertEquals(T.read_file(ROOT .. "\\dst\\keep"), "old")
  local _, _, _, again = kx.copytree(ROOT .. "\\src", ROOT .. "\\dst", { overwrite = true })
  lu.assertEquals(#again, 1)
  lu.assertEquals(T.read_file(ROOT .. "\\dst\\keep"), "k")
end

function TestTrees:test_copytree_with_one_worker_and_with_two_agree()
  T.build_tree(ROOT .. "\\s", { a = "1", b = { c = "22", d = { e = "333" } }, f = "4444" })
  for _, n in ipairs({ 1, 2 }) do
    kx.treeworkers(n)
    local dst = ROOT .. "\\d" .. n
    local ok, counts = kx.copytree(ROOT .. "\\s", dst)
    lu.assertTrue(ok)
    lu.assertEquals({ counts.files, counts.directories, counts.bytes }, { 4, 3, 10 }, n)
    lu.assertEquals(T.read_file(dst .. "\\b\\d\\e"), "333")
  end
  kx.treeworkers(nil)  -- the default again: the state holds no setting
end

function TestTrees:test_copytree_refuses_its_own_inside_and_a_missing_source()
  T.build_tree(ROOT .. "\\s", { a = "1" })
  lu.assertEquals({ kx.copytree(ROOT .. "\\s", ROOT .. "\\s\\inner") },
    { nil, "cannot copy a directory into itself", 87 })
  lu.assertNil(kx.stat(ROOT .. "\\s\\inner"))
  local r = { kx.copytree(ROOT .. "\\missing", ROOT .. "\\d") }
  lu.assertNil(r[1])
  lu.assertEquals(r[3], 2)
  lu.assertEquals(r[4][1].path, ROOT .. "\\missing")
  lu.assertNil(kx.stat(ROOT .. "\\d"))
end

TestSingleItems = suite()

function TestSingleItems:test_failures_answer_the_systems_codes()
  local file = ROOT .. "\\seed.txt"
  local cases = {
    { "mkdir existing", function() return kx.mkdir(ROOT) end, 183 },
    { "mkdir below a missing parent", function() return kx.mkdir(ROOT .. "\\no\\such") end, 3 },
    { "rmdir missing", function() return kx.rmdir(ROOT .. "\\none") end, 2 },
    { "rmdir not empty", function() return kx.rmdir(ROOT) end, 145 },
    { "remove missing", function() return kx.remove(ROOT .. "\\none") end, 2 },
    { "copy onto an existing file", function() return kx.copy(file, file) end, 80 },
    { "copy of a missing file", function() return kx.copy(ROOT .. "\\none", ROOT .. "\\x") end, 2 },
    { "move onto an existing file", function()
      seed(ROOT .. "\\other.txt", "o")
      return kx.move(ROOT .. "\\other.txt", file)
    end, 183 },
    { "setattributes of a missing file", function() return kx.setattributes(ROOT .. "\\none", { hidden = true }) end, 2 },
  }
  for _, c in ipairs(cases) do
    local r = { c[2]() }
    lu.assertNil(r[1], c[1])
    lu.assertEquals(type(r[2]), "string", c[1])
    lu.assertEquals(r[3], c[3], c[1])
  end
end

function TestSingleItems:test_parents_readonly_force_and_overwrite()
  lu.assertEquals({ kx.mkdir(ROOT, { parents = true }) }, { true })  -- existing: success
  lu.assertEquals({ kx.mkdir(ROOT .. "\\p\\q\\r", { parents = true }) }, { true })
  lu.assertEquals(kx.stat(ROOT .. "\\p\\q\\r").kind, "directory")
  local file = ROOT .. "\\ro.txt"
  seed(file, "r")
  lu.assertEquals({ kx.setattributes(file, { readonly = true, hidden = true }) }, { true })
  lu.assertEquals(kx.stat(file).attributes, karvo.attrib(file))
  lu.assertStrContains(kx.stat(file).attributes, "r")
  -- (where the system keeps hidden beside read-only set in one call: not Wine as a user)
  if T.read_only_keeps_others() then lu.assertStrContains(kx.stat(file).attributes, "h") end
  local r = { kx.remove(file) }
  lu.assertEquals(r[3], 5)
  lu.assertNotNil(kx.stat(file))
  lu.assertEquals({ kx.setattributes(file, { hidden = false }) }, { true })
  lu.assertEquals(kx.stat(file).attributes:find("h"), nil)
  lu.assertEquals({ kx.remove(file, { force = true }) }, { true })
  lu.assertNil(kx.stat(file))
  seed(ROOT .. "\\new.txt", "new")
  lu.assertEquals({ kx.copy(ROOT .. "\\new.txt", ROOT .. "\\seed.txt", { overwrite = true }) }, { true })
  lu.assertEquals(T.read_file(ROOT .. "\\seed.txt"), "new")
  lu.assertEquals({ kx.move(ROOT .. "\\new.txt", ROOT .. "\\seed.txt", { overwrite = true }) }, { true })
  lu.assertNil(kx.stat(ROOT .. "\\new.txt"))
  lu.assertErrorMsgContains("unknown option 'parent'", kx.mkdir, ROOT .. "\\x", { parent = true })
  lu.assertErrorMsgContains("boolean expected", kx.remove, ROOT .. "\\x", { force = 1 })
  lu.assertErrorMsgContains("unknown attribute 'compressed'", kx.setattributes, ROOT, { compressed = true })
end

-- A read-only target: Windows refuses to replace it (access denied, 5), and the file keeps
-- its content and its attribute; without overwrite the answer is that it exists (80).
function TestSingleItems:test_a_read_only_target_is_refused_and_kept()
  lu.skipIf(T.as_root, T.as_root_reason)
  lu.assertEquals({ kx.mkdir(ROOT, { parents = true }) }, { true })
  local src, dst = ROOT .. "\\src.txt", ROOT .. "\\ro target.txt"
  seed(src, "new")
  seed(dst, "kept")
  lu.assertEquals({ kx.setattributes(dst, { readonly = true }) }, { true })
  for _, c in ipairs({ { { overwrite = true }, 5, "Access denied." }, { nil, 80 } }) do
    local r = { T.silently(kx.copy, src, dst, c[1]) }
    lu.assertNil(r[1], c[2])
    lu.assertEquals(r[3], c[2])
    if c[3] then lu.assertEquals(r[2], c[3]) end
    lu.assertEquals(T.read_file(dst), "kept")
    lu.assertStrContains(kx.stat(dst).attributes, "r")
  end
  lu.assertEquals({ kx.setattributes(dst, { readonly = false }) }, { true })
  lu.assertEquals({ kx.copy(src, dst, { overwrite = true }) }, { true })
  lu.assertEquals(T.read_file(dst), "new")
end

TestBridges = suite()

function TestBridges:test_toansi_never_guesses_and_converts_a_literal_question_mark()
  for _, s in ipairs({ "\196\128", "\196\177", "a\196\128b", "\230\188\162" }) do  -- U+0100, U+0131, 漢
    local r = { kx.toansi(s) }
    lu.assertNil(r[1], s)
    lu.assertEquals(type(r[2]), "string")
    lu.assertEquals(r[3], 1113, s)
  end
  lu.assertEquals(kx.toansi("?"), "?")
  lu.assertEquals(kx.toansi("why? because"), "why? because")
  lu.assertEquals(kx.toansi(""), "")
  local ansi = assert(kx.toansi("M\195\188ller"))
  lu.assertEquals(#ansi, 6)
  lu.assertEquals(kx.fromansi(ansi), "M\195\188ller")
  lu.assertEquals(kx.fromansi("plain?"), "plain?")
end

function TestBridges:test_ansipath_gives_what_io_open_opens()
  for _, name in ipairs(NAMES) do
    local path = ROOT .. "\\" .. name .. ".txt"
    seed(kx.ansipath(ROOT) .. "\\tmp.txt", name)
    assert(kx.move(ROOT .. "\\tmp.txt", path))
    local ansi = assert(kx.ansipath(path))
    local f = assert(io.open(ansi, "rb"), ansi)
    lu.assertEquals(f:read("*a"), name)
    f:close()
    lu.assertEquals(karvo.exist(ansi), 1, ansi)  -- the classic functions take it too
  end
  local r = { kx.ansipath(ROOT .. "\\missing.txt") }
  lu.assertNil(r[1])
  lu.assertEquals(r[3], 2)
end

TestWhatifPredictions = suite()

function TestWhatifPredictions:test_a_foreseeable_failure_is_predicted_and_nothing_changes()
  seed(ROOT .. "\\ro.txt", "r")
  karvo.attrib(ROOT .. "\\ro.txt", "ar")
  local cases = {
    { function() return kx.mkdir(ROOT) end, 183 },
    { function() return kx.mkdir(ROOT .. "\\a\\b") end, 3 },
    { function() return kx.rmdir(ROOT) end, 145 },
    { function() return kx.remove(ROOT .. "\\ro.txt") end, 5 },
    { function() return kx.remove(ROOT .. "\\none") end, 2 },
    { function() return kx.copy(ROOT .. "\\seed.txt", ROOT .. "\\ro.txt") end, 80 },
    { function() return kx.move(ROOT .. "\\none", ROOT .. "\\x") end, 2 },
    { function() return kx.rmtree(ROOT .. "\\seed.txt") end, 267 },
    { function() return kx.copytree(ROOT .. "\\none", ROOT .. "\\x") end, 2 },
  }
  local before = entries(ROOT)
  for i, c in ipairs(cases) do
    local lines, r = T.rehearse(c[1])
    lu.assertNil(r[1], i)
    lu.assertEquals(r[3], c[2], i)
    lu.assertEquals(#lines, 1, i)
    lu.assertStrContains(lines[1].text, "what if: kx.")
    lu.assertEquals(lines[1].text:sub(-#r[2] - 14), (" (predicted: %s)"):format(r[2]), i)
    lu.assertEquals(lines[1].state, 0)
    -- the real call fails the same way
    local real = { c[1]() }
    lu.assertEquals({ real[1], real[2], real[3] }, { r[1], r[2], r[3] }, i)
  end
  lu.assertEquals(entries(ROOT), before)
end
