-- The walkers' directory arguments: empty ones, bare drive letters and drive roots on a
-- scratch drive letter mapped to a sandbox directory; copydir into its own tree; copydir
-- over an item it cannot replace.

local prefix = os.getenv("WINEPREFIX")
local sandbox_unix = os.getenv("KARVO_SANDBOX_UNIX")

-- Every file and directory below root: relative path -> contents (files) or "<dir>",
-- with the attribute letters, so that any change shows.
local function snapshot(root)
  local out = {}
  karvo.forfiles(root, "*.*", 1, function(path, event)
    if event == -1 then return 1 end
    local rel = path:sub(#root + 2)
    out[rel] = (event == 0 and (T.read_file(path) or "<unreadable>") or "<dir>") .. "|" .. tostring(karvo.attrib(path))
    return 1
  end)
  return out
end

local function count(t)
  local n = 0
  for _ in pairs(t) do n = n + 1 end
  return n
end

-- The entries of `snap` below rel (rel itself excluded), with rel's prefix cut off;
-- without_below: the others (rel itself excluded too).
local function below(snap, rel)
  local out = {}
  for k, v in pairs(snap) do
    if k:sub(1, #rel + 1) == rel .. "\\" then out[k:sub(#rel + 2)] = v end
  end
  return out
end

local function without_below(snap, rel)
  local out = {}
  for k, v in pairs(snap) do
    if k ~= rel and k:sub(1, #rel + 1) ~= rel .. "\\" then out[k] = v end
  end
  return out
end

local build = T.build_tree

-- The scratch drive: a free letter whose dosdevices entry points at sandbox\drive, which
-- holds sub (the drive's current directory in the tests), other and a file at its root.
-- Beside it, outside the drive, sandbox\outside.
local letter
local cwd_before

-- The file runs under both hosts at once in one prefix, whose drive links both see: each host
-- takes its letters (and its alias name below) from a set of its own.
local function free_letter()
  for c in (jit and "VWXY" or "QRSTU"):gmatch(".") do
    if not karvo.exist(c .. ":\\") then return c end
  end
end

local function fill_drive()
  local drive = T.path("drive")
  -- the current directory (drive\sub) stays and is reported; its contents go
  if karvo.exist(drive) then T.capture(karvo.deltree, drive) end
  build(drive, {
    ["top.txt"] = "top",
    sub = { a = "a", b = "bb", inner = { c = "ccc" } },
    other = { x = "x", y = "yy", deep = { z = "zzz" } },
  })
  build(T.path("outside"), { o1 = "o1", o2 = { o3 = "o3" } })
end

TestWalkerArguments = {}

function TestWalkerArguments:setUp()
  cwd_before = karvo.getcwd()
  fill_drive()
  if not letter then
    letter = free_letter()
    lu.assertNotNil(letter, "no free drive letter")
    -- -f: a link left behind by an interrupted run (its target gone) is replaced
    T.unix(("/bin/ln -sfn %s/drive %s/dosdevices/%s:"):format(sandbox_unix, prefix, letter:lower()),
      function() return T.read_file(letter .. ":\\top.txt") ~= nil end)
  end
  lu.assertEquals(T.read_file(letter .. ":\\top.txt"), "top", "the scratch drive was not mapped")
  karvo.chdir(letter .. ":\\sub")
  lu.assertEquals(karvo.getcwd():upper(), (letter .. ":\\sub"):upper())
end

function TestWalkerArguments:tearDown()
  karvo.chdir(cwd_before)
end

-- Runs one walker with the directory argument `dir`, printing captured; answers the lines
-- and what the walk saw (forfiles: the item paths; getdir: the table).
local walkers = {
  forfiles = function(dir)
    local seen = {}
    local lines = T.capture(karvo.forfiles, dir, "*.*", 1, function(p) seen[#seen + 1] = p return 1 end)
    return lines, seen
  end,
  getdir = function(dir)
    local lines, r = T.capture(karvo.getdir, dir, nil, 1)
    return lines, r[1]
  end,
  copydir = function(dir)
    return T.capture(karvo.copydir, dir, T.path("copied"))
  end,
  copydir_destination = function(dir)
    return T.capture(karvo.copydir, T.path("outside"), dir)
  end,
  deltree = function(dir)
    return T.capture(karvo.deltree, dir)
  end,
}
local reported_as = { copydir_destination = "copydir" }

function TestWalkerArguments:test_empty_directory_is_refused_and_nothing_is_touched()
  for name, run in pairs(walkers) do
    fill_drive()
    local before = snapshot(T.sandbox)
    local lines, seen = run("")
    lu.assertEquals(T.assert_report(lines, reported_as[name] or name),
      "\n" .. (reported_as[name] or name) .. ": Invalid name..", name)
    lu.assertEquals(snapshot(T.sandbox), before, name)
    if name == "forfiles" then lu.assertEquals(seen, {}) end
    if name == "getdir" then lu.assertEquals(seen, {}) end
  end
end

function TestWalkerArguments:test_bare_drive_letter_is_the_drives_current_directory()
  local drive = letter .. ":"
  for _, name in ipairs({ "forfiles", "getdir", "copydir", "deltree" }) do
    fill_drive()
    if karvo.exist(T.path("copied")) then karvo.deltree(T.path("copied")) end
    local before = snapshot(T.sandbox)
    local lines, seen = walkers[name](drive)
    local after = snapshot(T.sandbox)
    -- everything outside drive\sub is as it was
    lu.assertEquals(without_below(without_below(after, "copied"), "drive\\sub"),
      without_below(without_below(before, "copied"), "drive\\sub"), name)
    if name == "forfiles" then
      lu.assertEquals(#lines, 0)
      lu.assertEquals(#seen, 5)   -- a, b, inner (in and out), inner\c
      for _, p in ipairs(seen) do lu.assertEquals(p:sub(1, #drive + 5):upper(), (drive .. "\\sub\\"):upper(), p) end
    elseif name == "getdir" then
      lu.assertEquals(#lines, 0)
      lu.assertItemsEquals(seen, { "a", "b", inner = { "c" } })
    elseif name == "copydir" then
      lu.assertEquals(#lines, 0)
      lu.assertEquals(below(after, "copied"), below(before, "drive\\sub"))
    else
      -- the current directory itself cannot go; everything in it has
      lu.assertEquals(below(after, "drive\\sub"), {})
    end
  end
end

function TestWalkerArguments:test_drive_root_is_the_root()
  local root = letter .. ":\\"
  local lines, seen = walkers.getdir(root)
  lu.assertEquals(#lines, 0)
  lu.assertItemsEquals(seen, { "top.txt", sub = { "a", "b", inner = { "c" } }, other = { "x", "y", deep = { "z" } } })
  local before = snapshot(T.sandbox)
  if karvo.exist(T.path("copied")) then karvo.deltree(T.path("copied")) end
  lu.assertEquals(#walkers.copydir(root), 0)
  lu.assertEquals(below(snapshot(T.sandbox), "copied"), below(before, "drive"))
  karvo.chdir(cwd_before)
  walkers.deltree(root)
  local after = snapshot(T.sandbox)
  lu.assertEquals(below(after, "drive"), {})
  lu.assertEquals(below(after, "outside"), below(before, "outside"))
end

function TestWalkerArguments:test_zz_unmap_the_scratch_drive()
  -- last in this class (luaunit runs methods in name order): the mapping goes away
  karvo.chdir(cwd_before)
  lu.assertTrue(T.unix(("/bin/rm -f %s/dosdevices/%s:"):format(prefix, letter:lower()),
    function() return karvo.exist(letter .. ":\\") == nil end), "the scratch drive stayed mapped")
  letter = nil
end

TestCopydirOwnTree = {}

-- The source: a, b (read-only), h (hidden directory) holding c, s holding d and t.
local function source_tree(name)
  local root = T.path(name)
  if karvo.exist(root) then karvo.deltree(root) end
  build(root, { a = "a", b = "bb", h = { c = "ccc" }, s = { d = "dddd", t = { e = "e" } } })
  karvo.attrib(root .. "\\b", "r")
  karvo.attrib(root .. "\\h", "h")
  return root
end

function TestCopydirOwnTree:test_destination_inside_the_source_is_refused_before_anything_is_written()
  local root = source_tree("own")
  local short = karvo.fileshortpath(root)
  local cases = {
    { root, root },
    { root, root .. "\\" },
    { root .. "\\", root },
    { root, root:upper() },
    { root:lower(), root .. "\\s" },
    { root, root .. "\\s\\t" },
    { root, root .. "\\s\\new" },          -- a new directory inside the source
    { root, root .. "/s" },
    { root, root .. "\\s\\..\\h" },
    { short, root .. "\\s" },               -- the short form of the same directory
    { root, short .. "\\s" },
  }
  local before = snapshot(root)
  for _, c in ipairs(cases) do
    local lines = T.capture(karvo.copydir, c[1], c[2])
    lu.assertEquals(T.assert_report(lines, "copydir"), "\ncopydir: cannot copy a directory into itself.",
      c[1] .. " -> " .. c[2])
    lu.assertEquals(snapshot(root), before, c[1] .. " -> " .. c[2])
  end
  -- relative forms too, from inside the source
  local cwd = karvo.getcwd()
  karvo.chdir(root .. "\\s")
  local lines = T.capture(karvo.copydir, "..", "t\\new")
  karvo.chdir(cwd)
  lu.assertEquals(T.assert_report(lines, "copydir"), "\ncopydir: cannot copy a directory into itself.")
  lu.assertEquals(snapshot(root), before)
end

function TestCopydirOwnTree:test_sibling_sharing_a_prefix_is_no_subtree()
  local root = source_tree("pre")
  for _, dst in ipairs({ T.path("prefix"), T.path("pre2"), T.path("PRE.x") }) do
    lu.assertEquals(#T.capture(karvo.copydir, root, dst), 0, dst)
    lu.assertEquals(snapshot(dst), snapshot(root), dst)
    karvo.deltree(dst)
  end
end

function TestCopydirOwnTree:test_item_that_cannot_be_replaced_keeps_its_attributes()
  local src = source_tree("keep_src")
  local dst = T.path("keep_dst")
  if karvo.exist(dst) then karvo.deltree(dst) end
  -- a hidden system directory stands where the file a must land
  build(dst, { a = { inside = "i" } })
  lu.assertEquals(karvo.attrib(dst .. "\\a", "hs"), "hs")
  local lines = T.capture(karvo.copydir, src, dst)
  lu.assertStrContains(T.assert_report(lines, "copydir"), "\ncopydir: " .. src .. "\\a: ", false)
  lu.assertEquals(karvo.attrib(dst .. "\\a"), "dhs")
  lu.assertEquals(T.read_file(dst .. "\\a\\inside"), "i")
end

-- A copy into the source under another name: a drive letter linked to the source, a UNC
-- name that leads to it, its 8.3 short name and its \\.\ form. Each such destination is
-- the source or lies inside it and is refused before anything is written, by copydir and
-- kx.copytree alike, and their rehearsals say so first. A refusal that went missing would
-- copy the tree into itself until the path limit; the rehearsal runs first, and the real
-- call only after it refused, so a regression fails at once.
TestCopyIntoItselfByAnotherName = {}

local kx = require "karvo.ext"
local alias_host = jit and "karvoaliasjit" or "karvoalias"

-- Runs fn(letter) with links in the prefix's dosdevices, a free drive letter and the UNC
-- name \\karvoalias\share, both to the sandbox's directory src_rel, made once the file
-- `marker` below it shows through both; removes them afterwards, also when fn or the making
-- fails (and the unc directory with them: the prefix had none).
local function with_alias(src_rel, marker, fn)
  local l = free_letter()
  lu.assertNotNil(l, "no free drive letter")
  local dev = prefix .. "/dosdevices"
  local ok, err = pcall(function()
    lu.assertTrue(T.unix(('/bin/sh -c "mkdir -p %s/unc/%s; ln -sfn %s/%s %s/unc/%s/share; ln -sfn %s/%s %s/%s:"')
        :format(dev, alias_host, sandbox_unix, src_rel, dev, alias_host, sandbox_unix, src_rel, dev, l:lower()),
      function() return T.read_file(l .. ":\\" .. marker) ~= nil end), "the drive alias was not made")
    lu.assertNotNil(T.read_file("\\\\" .. alias_host .. "\\share\\" .. marker), "the UNC alias was not made")
    fn(l)
  end)
  lu.assertTrue(T.unix(('/bin/sh -c "rm -f %s/%s: %s/unc/%s/share; rmdir %s/unc/%s %s/unc"')
      :format(dev, l:lower(), dev, alias_host, dev, alias_host, dev),
    function()
      return karvo.exist(l .. ":\\") == nil and T.read_file("\\\\" .. alias_host .. "\\share\\" .. marker) == nil
    end), "the drive or UNC alias stayed")
  if not ok then error(err, 0) end
end

-- Every spelling of a destination inside the source `root` (a, b, h\c, s\d, s\t\e).
local function other_names(root, l)
  local short = karvo.fileshortpath(root)
  lu.assertNotEquals(short:upper(), root:upper(), "no short name differs from the long one")
  local unc = "\\\\" .. alias_host .. "\\share"
  return {
    l .. ":\\", l .. ":\\inner", l .. ":\\s", l .. ":\\s\\t\\new",
    unc, unc .. "\\inner", unc .. "\\s\\new",
    short, short .. "\\inner", short .. "\\s\\new",
    "\\\\.\\" .. root, "\\\\.\\" .. root .. "\\inner", "\\\\.\\" .. root .. "\\s\\new",
  }
end

local refusal = "\ncopydir: cannot copy a directory into itself."
local ext_refusal = { nil, "cannot copy a directory into itself", 87 }

function TestCopyIntoItselfByAnotherName:test_each_other_name_is_refused_before_anything_is_written()
  local root = source_tree("alias_source_tree")
  local before = snapshot(root)
  with_alias("alias_source_tree", "a", function(l)
    for _, dst in ipairs(other_names(root, l)) do
      for _, workers in ipairs({ 1, 2 }) do
        kx.treeworkers(workers)
        local what = dst .. " (" .. workers .. ")"
        -- the classic function, rehearsed and then for real
        local lines = T.rehearse(karvo.copydir, root, dst)
        lu.assertEquals(#lines, 2, what)
        lu.assertEquals(lines[2].text, refusal, what)
        lu.assertEquals(T.assert_report(T.capture(karvo.copydir, root, dst), "copydir"), refusal, what)
        lu.assertEquals(snapshot(root), before, what)
        -- karvo.ext's, rehearsed and then for real
        local wlines, r = T.rehearse(kx.copytree, root, dst)
        lu.assertEquals({ r[1], r[2], r[3] }, ext_refusal, what)
        lu.assertStrContains(wlines[#wlines].text, "(predicted: cannot copy a directory into itself)", false)
        lu.assertEquals({ kx.copytree(root, dst) }, ext_refusal, what)
        lu.assertEquals(snapshot(root), before, what)
        -- and the other way round: the alias as the source, the long name as destination
        if dst:sub(-6) == "\\inner" then
          lu.assertEquals({ kx.copytree(dst:sub(1, -7), root .. "\\inner") }, ext_refusal, what)
          lu.assertEquals(T.assert_report(T.capture(karvo.copydir, dst:sub(1, -7), root .. "\\inner"), "copydir"),
            refusal, what)
          lu.assertEquals(snapshot(root), before, what)
        end
      end
    end
  end)
  kx.treeworkers(nil)
end

-- Under Wine the serial a directory answers comes from a table of drive letters that each
-- process renews once a second: in the second after a letter is made, one directory answers
-- another serial before the renewal than after it. A check that reads the source before it
-- and the destination's ancestors after it must refuse all the same, and so must the copy's
-- own check after it. Each round makes the alias anew and calls the copies in turn until the
-- clock has turned twice, past the renewal; the destination lies deep in the source, so
-- that most of each call lies between its reading of the source and of the source again.
function TestCopyIntoItselfByAnotherName:test_the_refusal_holds_while_a_new_drive_letter_settles()
  local root = T.path("settle_source_tree")
  if karvo.exist(root) then karvo.deltree(root) end
  local deep, tree = "", { a = "a" }
  local level = tree
  for i = 1, 12 do
    level["d" .. i] = {}
    level = level["d" .. i]
    deep = deep .. "\\d" .. i
  end
  build(root, tree)
  local before = snapshot(root)
  for round = 1, 3 do
    with_alias("settle_source_tree", "a", function(l)
      local calls, start = 0, os.time()
      repeat
        calls = calls + 1
        local what = "round " .. round .. ", call " .. calls
        lu.assertEquals({ kx.copytree(root, l .. ":" .. deep .. "\\new") }, ext_refusal, what)
        lu.assertEquals({ kx.copytree(l .. ":\\", root .. deep .. "\\new") }, ext_refusal, what)
        lu.assertEquals(T.assert_report(T.capture(karvo.copydir, root, l .. ":" .. deep .. "\\new"), "copydir"),
          refusal, what)
      until os.difftime(os.time(), start) >= 2
      lu.assertTrue(calls > 1, "round " .. round)
    end)
    lu.assertEquals(snapshot(root), before, "round " .. round)
  end
end

-- What still is no copy into itself: a sibling beside the source on the alias drive's
-- own volume, reached through the alias, is copied as usual.
function TestCopyIntoItselfByAnotherName:test_a_sibling_through_the_alias_is_copied()
  local outer = T.path("alias_outer")
  if karvo.exist(outer) then karvo.deltree(outer) end
  build(outer, { src = { a = "a", s = { d = "dddd" } } })
  with_alias("alias_outer", "src\\a", function(l)
    local want = snapshot(outer .. "\\src")
    lu.assertEquals(#T.capture(karvo.copydir, outer .. "\\src", l .. ":\\copy1"), 0)
    lu.assertEquals(snapshot(outer .. "\\copy1"), want)
    local r = { kx.copytree(l .. ":\\src", outer .. "\\copy2") }
    lu.assertTrue(r[1], tostring(r[2]))
    lu.assertEquals(snapshot(outer .. "\\copy2"), want)
  end)
end

-- A destination below a link into the source passes the check before the copy (the
-- path to it leads through the link's target, not through the source). The copy then
-- writes into the source, but it never enters a directory it has made: the directory of
-- the destination met again in the source is one failure, 87, and the copy ends after a
-- single pass instead of running into itself until the path limit.
function TestCopyIntoItselfByAnotherName:test_a_destination_behind_a_link_into_the_source_is_copied_once()
  for _, workers in ipairs({ 1, 2 }) do
    kx.treeworkers(workers)
    for _, fn in ipairs({ "copytree", "copydir" }) do
      local name = "behind_" .. fn .. workers
      local root = T.path(name)
      if karvo.exist(root) then karvo.deltree(root) end
      build(root, { src = { a = "a", s = { d = "dddd" } } })
      lu.assertTrue(T.unix(('/bin/ln -s "%s/%s/src/s" "%s/%s/link"'):format(sandbox_unix, name, sandbox_unix, name),
        function() return karvo.exist(root .. "\\link\\d") == 1 end), "the link was not made")
      -- a long leaf name leaves room for few levels below the path limit, so that a copy
      -- that ran into itself again would stop there soon (MAX_PATH bounds copydir's)
      local leaf = fn == "copytree" and ("n"):rep(150) or "new"
      local src, dst = root .. "\\src", root .. "\\link\\" .. leaf
      local what = fn .. " " .. workers
      if fn == "copytree" then
        local r = { kx.copytree(src, dst) }
        lu.assertNil(r[1], what)
        lu.assertEquals(r[3], 87, what)
        lu.assertEquals(#r[4], 1, what)
        lu.assertEquals(r[4][1].path, src .. "\\s\\" .. leaf, what)
        lu.assertEquals(r[4][1].code, 87, what)
      else
        local lines = T.capture(karvo.copydir, src, dst)
        lu.assertEquals(#lines, 1, what)
        lu.assertStrContains(lines[1].text, "\ncopydir: " .. src .. "\\s\\" .. leaf .. ": ", false)
      end
      -- one pass: the top files and s's once, nothing deeper
      lu.assertEquals(T.read_file(src .. "\\s\\" .. leaf .. "\\a"), "a", what)
      lu.assertNil(kx.stat(src .. "\\s\\" .. leaf .. "\\s\\" .. leaf), what)
      local n = 0
      for _ in pairs(snapshot(src)) do n = n + 1 end
      lu.assertTrue(n <= 8, what .. ": " .. n .. " entries")
    end
  end
  kx.treeworkers(nil)
end

-- copydir writes through a directory link standing in the destination (kx.copytree
-- refuses those). Where such a link leads back to the source itself, or to the very
-- directory of the source that would be copied onto it, the copy of that directory would
-- land in the source: it is one failure, 87, and the source keeps what it had, contents
-- and attributes.
function TestCopyIntoItselfByAnotherName:test_a_link_in_the_destination_back_to_the_source_is_not_written_through()
  for _, case in ipairs({ { 1, "src", "a" }, { 2, "src", "a" }, { 1, "src/sub", "x" }, { 2, "src/sub", "x" } }) do
    local workers, target, marker = case[1], case[2], case[3]
    kx.treeworkers(workers)
    local name = "back" .. workers .. target:gsub("/", "_")
    local root = T.path(name)
    if karvo.exist(root) then karvo.deltree(root) end
    build(root, { src = { a = "a", sub = { x = "xx", deep = { y = "y" } } }, dst = {} })
    karvo.attrib(root .. "\\src\\sub", "h")
    lu.assertTrue(T.unix(('/bin/ln -s "%s/%s/%s" "%s/%s/dst/sub"'):format(sandbox_unix, name, target, sandbox_unix, name),
      function() return karvo.exist(root .. "\\dst\\sub\\" .. marker) == 1 end), "the link was not made")
    local src = root .. "\\src"
    local before = snapshot(src)
    local lines = T.capture(karvo.copydir, src, root .. "\\dst")
    local what = workers .. " " .. target
    lu.assertEquals(#lines, 1, what)
    lu.assertStrContains(lines[1].text, "\ncopydir: " .. src .. "\\sub: ", false)
    lu.assertEquals(snapshot(src), before, what)
    lu.assertEquals(karvo.attrib(src), "d", what)
    lu.assertEquals(T.read_file(root .. "\\dst\\a"), "a", what)
  end
  kx.treeworkers(nil)
end
