-- karvo.ext paths name exactly the item they were given for: names that a path without the
-- long-path prefix would turn into others (a component ending in a dot or a space, a device
-- name) are given in their "\\?\" form, and only those; every function takes that form
-- back and acts on that item alone; a path a script writes keeps the system's meaning. An
-- empty path answers "path not found" whatever failed before, and boolean options take
-- booleans only. The fixtures are made through "\\?\" paths, the way other tools make them.
local kx = require("karvo.ext")

local ROOT = T.path("names")
local LONG = "\\\\?\\" .. ROOT  -- the sandbox is on C:, so this is its long-path form

-- A file of the given contents at `path` (any form kx.copy takes).
local function put(path, contents)
  local seed = T.path("seed.tmp")
  T.write_file(seed, contents)
  assert(kx.copy(seed, path, { overwrite = true }))
  assert(kx.remove(seed))
end

-- The contents of a file at a path of any form (copied out to a plain name first).
local function contents_of(path)
  local out = T.path("read.tmp")
  local ok, err = kx.copy(path, out, { overwrite = true })
  if not ok then return nil, err end
  local text = T.read_file(out)
  assert(kx.remove(out))
  return text
end

local function walked(root)
  local out = {}
  for path in assert(kx.walk(root)) do out[#out + 1] = path end
  table.sort(out)
  return out
end

local function listed(dir)
  local out = {}
  for name in assert(kx.dir(dir)) do out[#out + 1] = name end
  table.sort(out)
  return out
end

local function sorted(list)
  table.sort(list)
  return list
end

-- The system's own text for a code, as a failing call answers it.
local function text_of(code)
  local probes = {
    [2] = function() return kx.stat(ROOT .. "\\absent") end,
    [3] = function() return kx.stat(ROOT .. "\\absent\\below") end,
  }
  local _, message, got = probes[code]()
  assert(got == code, "probe for " .. code .. " answered " .. tostring(got))
  return message
end

local function set_up()
  if kx.stat(LONG) then assert(kx.rmtree(LONG)) end
  assert(kx.mkdir(ROOT))
end

local function tear_down()
  kx.whatif(false)
  if kx.stat(LONG) then
    local ok, err = kx.rmtree(LONG)
    assert(ok, err)
  end
end

local function suite() return { setUp = set_up, tearDown = tear_down } end

-- `old` holds precious.doc, `old.` beside it stale.tmp: the two that trimming confused.
local function old_and_old_dot()
  assert(kx.mkdir(ROOT .. "\\old"))
  put(ROOT .. "\\old\\precious.doc", "precious")
  assert(kx.mkdir(LONG .. "\\old."))
  put(LONG .. "\\old.\\stale.tmp", "stale")
end

TestTrailingDotsAndSpaces = suite()

function TestTrailingDotsAndSpaces:test_walk_and_dir_give_the_prefixed_form_for_those_names_only()
  old_and_old_dot()
  lu.assertEquals(listed(ROOT), { "old", "old." })
  lu.assertEquals(walked(ROOT), sorted({
    ROOT .. "\\old",
    ROOT .. "\\old\\precious.doc",
    LONG .. "\\old.",
    LONG .. "\\old.\\stale.tmp",
  }))
  -- A trailing space: the system drops it from a last component only.
  assert(kx.mkdir(LONG .. "\\spaced "))
  put(LONG .. "\\spaced \\inner.txt", "inner")
  put(LONG .. "\\end ", "end")
  local got = {}
  for path in assert(kx.walk(ROOT)) do got[path] = true end
  lu.assertTrue(got[LONG .. "\\spaced "])
  lu.assertTrue(got[ROOT .. "\\spaced \\inner.txt"])
  lu.assertTrue(got[LONG .. "\\end "])
  -- The same from a relative root (the harness runs each file in its sandbox): the plain
  -- paths stay relative, the others are full.
  lu.assertEquals(walked("names"), sorted({
    "names\\old", "names\\old\\precious.doc", LONG .. "\\old.", LONG .. "\\old.\\stale.tmp",
    LONG .. "\\spaced ", "names\\spaced \\inner.txt", LONG .. "\\end ",
  }))
end

function TestTrailingDotsAndSpaces:test_rmtree_of_the_listed_form_removes_only_that_tree()
  old_and_old_dot()
  local target
  for path, info in assert(kx.walk(ROOT)) do
    if info.name == "old." then target = path end
  end
  lu.assertEquals(target, LONG .. "\\old.")
  local ok, counts = kx.rmtree(target)
  lu.assertTrue(ok)
  lu.assertEquals(counts, { files = 1, directories = 1, bytes = 5 })
  lu.assertEquals(contents_of(ROOT .. "\\old\\precious.doc"), "precious")
  lu.assertNil(kx.stat(LONG .. "\\old."))
  lu.assertEquals(listed(ROOT), { "old" })
end

function TestTrailingDotsAndSpaces:test_remove_and_other_calls_on_the_listed_form_act_on_that_file()
  put(ROOT .. "\\report", "keep me")
  put(LONG .. "\\report.", "remove me")
  put(LONG .. "\\report ", "space")
  local forms = {}
  for path, info in assert(kx.walk(ROOT)) do forms[info.name] = path end
  lu.assertEquals(forms, { report = ROOT .. "\\report", ["report."] = LONG .. "\\report.",
                           ["report "] = LONG .. "\\report " })
  -- each listed form reads, stamps, copies and renames its own file
  for name, path in pairs(forms) do
    lu.assertEquals(kx.stat(path).size, #contents_of(path), name)
  end
  lu.assertEquals(contents_of(forms["report."]), "remove me")
  lu.assertTrue(kx.settimes(forms["report."], { written = 86400 * 400 }))
  lu.assertEquals(kx.stat(forms["report."]).written, 86400 * 400)
  lu.assertNotEquals(kx.stat(forms.report).written, 86400 * 400)
  lu.assertTrue(kx.setattributes(forms["report "], { readonly = true }))
  lu.assertStrContains(kx.stat(forms["report "]).attributes, "r")
  lu.assertNotStrContains(kx.stat(forms.report).attributes, "r")
  local refused = { kx.remove(forms["report "]) }  -- read-only: the file itself was marked
  lu.assertNil(refused[1])
  lu.assertEquals(refused[3], 5)
  lu.assertTrue(kx.remove(forms["report "], { force = true }))
  lu.assertTrue(kx.move(forms["report."], LONG .. "\\moved."))
  lu.assertEquals(contents_of(LONG .. "\\moved."), "remove me")
  lu.assertTrue(kx.remove(LONG .. "\\moved."))
  lu.assertEquals(listed(ROOT), { "report" })
  lu.assertEquals(contents_of(ROOT .. "\\report"), "keep me")
end

function TestTrailingDotsAndSpaces:test_a_listed_root_is_walked_as_itself_a_typed_one_as_the_system_reads_it()
  assert(kx.mkdir(ROOT .. "\\data"))
  put(ROOT .. "\\data\\real.txt", "real")
  assert(kx.mkdir(LONG .. "\\data."))
  put(LONG .. "\\data.\\dotted.txt", "dotted")
  local root
  for path, info in assert(kx.dir(ROOT)) do
    if info.name == "data." then root = ROOT .. "\\" .. path end
  end
  lu.assertEquals(root, ROOT .. "\\data.")  -- kx.dir gives names, the plain join means data
  lu.assertEquals(walked(LONG .. "\\data."), { LONG .. "\\data.\\dotted.txt" })
  -- what a script types keeps the system's meaning, and each path given names what it lists
  lu.assertEquals(walked(ROOT .. "\\data."), { ROOT .. "\\data\\real.txt" })
  lu.assertEquals(walked(ROOT .. "\\data. "), { ROOT .. "\\data\\real.txt" })
  lu.assertEquals(contents_of(ROOT .. "\\data.\\real.txt"), "real")
  lu.assertEquals(kx.stat(ROOT .. "\\data.").kind, "directory")
  -- a directory made by its listed form, and a copy of a tree into one
  lu.assertTrue(kx.mkdir(LONG .. "\\data.\\sub.", { parents = true }))
  lu.assertTrue(kx.rmdir(LONG .. "\\data.\\sub."))
  lu.assertTrue(kx.copytree(LONG .. "\\data.", LONG .. "\\copy."))
  lu.assertEquals(walked(LONG .. "\\copy."), { LONG .. "\\copy.\\dotted.txt" })
  lu.assertNil(kx.stat(ROOT .. "\\copy"))
end

function TestTrailingDotsAndSpaces:test_failures_lists_give_the_prefixed_form()
  -- a copy lists the source's item that it could not copy
  assert(kx.mkdir(LONG .. "\\src."))
  put(LONG .. "\\src.\\f.txt", "new")
  assert(kx.mkdir(ROOT .. "\\src"))
  put(ROOT .. "\\src\\f.txt", "decoy")
  assert(kx.mkdir(ROOT .. "\\dst"))
  put(ROOT .. "\\dst\\f.txt", "old")
  local ok, message, code, failures = kx.copytree(LONG .. "\\src.", ROOT .. "\\dst")
  lu.assertNil(ok)
  lu.assertEquals(code, 80)
  lu.assertEquals(#failures, 1)
  lu.assertEquals(failures[1].path, LONG .. "\\src.\\f.txt")
  lu.assertEquals(failures[1].message, message)
  lu.assertEquals(contents_of(failures[1].path), "new")
  lu.assertEquals(contents_of(ROOT .. "\\dst\\f.txt"), "old")
  -- a what-if failure names the path as the real call would
  kx.whatif(true)
  local lines, r = T.capture(kx.rmtree, LONG .. "\\absent.")
  kx.whatif(false)
  lu.assertEquals(#lines, 1)
  lu.assertEquals(lines[1].text:sub(-#r[2] - 14), " (predicted: " .. r[2] .. ")")
  lu.assertEquals(r[3], 2)
  lu.assertEquals(r[4][1].path, LONG .. "\\absent.")
end

function TestTrailingDotsAndSpaces:test_ansipath_never_names_another_file()
  old_and_old_dot()
  -- old. has an 8.3 alias (Wine makes one for every name that is not its own 8.3 form):
  -- that is the form answered, and the classic side opens stale.tmp through it.
  local answer = assert(kx.ansipath(LONG .. "\\old.\\stale.tmp"))
  lu.assertNotStrContains(answer, "old.")
  local f = assert(io.open(answer, "rb"))
  lu.assertEquals(f:read("*a"), "stale")
  f:close()
  lu.assertEquals(karvo.filesize(answer), 5)
  -- the plain sibling keeps its own form
  lu.assertEquals(kx.ansipath(ROOT .. "\\old\\precious.doc"), ROOT .. "\\old\\precious.doc")
  -- a device name that is its own 8.3 form has no form the classic side would not read
  -- as the device: refused
  put(LONG .. "\\CON", "con")
  put(LONG .. "\\nul.txt", "nul")
  local invalid = select(2, kx.mkdir(ROOT .. "\\bad|name"))
  lu.assertEquals({ kx.ansipath(LONG .. "\\CON") }, { nil, invalid, 123 })
  lu.assertEquals({ kx.ansipath(LONG .. "\\nul.txt") }, { nil, invalid, 123 })
end

TestDeviceNames = suite()

local DEVICES = { "CON", "AUX", "nul.txt", "com1.log", "prn ", "LPT3.tar.gz", "conout$" }

function TestDeviceNames:test_files_named_as_devices_are_listed_reached_and_removed()
  for i, name in ipairs(DEVICES) do put(LONG .. "\\" .. name, ("x"):rep(i)) end
  put(ROOT .. "\\plain.txt", "p")
  local expected = { ROOT .. "\\plain.txt" }
  for _, name in ipairs(DEVICES) do expected[#expected + 1] = LONG .. "\\" .. name end
  lu.assertEquals(walked(ROOT), sorted(expected))
  for path, info in assert(kx.walk(ROOT)) do
    local st = kx.stat(path)
    lu.assertNotNil(st, path)
    lu.assertEquals(st.kind, "file", path)
    lu.assertEquals(st.size, info.size, path)
  end
  for i, name in ipairs(DEVICES) do
    lu.assertEquals(contents_of(LONG .. "\\" .. name), ("x"):rep(i), name)
    lu.assertTrue(kx.remove(LONG .. "\\" .. name), name)
  end
  lu.assertEquals(listed(ROOT), { "plain.txt" })
end

function TestDeviceNames:test_a_typed_device_path_answers_that_it_names_a_device()
  local invalid = select(2, kx.mkdir(ROOT .. "\\bad|name"))
  for _, name in ipairs(DEVICES) do
    local typed = ROOT .. "\\" .. name
    lu.assertEquals({ kx.mkdir(typed) }, { nil, invalid, 123 }, name)
    lu.assertEquals({ kx.stat(typed) }, { nil, invalid, 123 }, name)
    lu.assertEquals({ kx.remove(typed) }, { nil, invalid, 123 }, name)
  end
  lu.assertEquals(listed(ROOT), {})
  -- the file itself is made in its long-path form
  lu.assertTrue(kx.mkdir(LONG .. "\\CON"))
  lu.assertEquals(walked(ROOT), { LONG .. "\\CON" })
end

function TestDeviceNames:test_a_device_name_inside_a_path_is_a_plain_directory()
  assert(kx.mkdir(LONG .. "\\CON"))
  put(ROOT .. "\\CON\\a.txt", "a")
  lu.assertEquals(walked(ROOT), sorted({ LONG .. "\\CON", ROOT .. "\\CON\\a.txt" }))
  lu.assertEquals(contents_of(ROOT .. "\\CON\\a.txt"), "a")
  local ok, counts = kx.rmtree(LONG .. "\\CON")
  lu.assertTrue(ok)
  lu.assertEquals(counts, { files = 1, directories = 1, bytes = 1 })
end

TestEmptyPath = suite()

function TestEmptyPath:test_an_empty_path_answers_path_not_found_whatever_failed_before()
  local not_found = text_of(3)
  local before = {
    function() return kx.mkdir(ROOT) end,                      -- 183
    function() return kx.stat(ROOT .. "\\absent") end,         -- 2
    function() return kx.rmdir(ROOT .. "\\absent\\x") end,     -- 3
  }
  local calls = {
    mkdir = function() return kx.mkdir("") end,
    mkdir_parents = function() return kx.mkdir("", { parents = true }) end,
    rmdir = function() return kx.rmdir("") end,
    remove = function() return kx.remove("") end,
    stat = function() return kx.stat("") end,
    settimes = function() return kx.settimes("", { written = 0 }) end,
    copy = function() return kx.copy("", ROOT .. "\\x") end,
    move = function() return kx.move(ROOT, "") end,
    setattributes = function() return kx.setattributes("", { hidden = true }) end,
    ansipath = function() return kx.ansipath("") end,
  }
  for _, b in ipairs(before) do
    lu.assertNil((b()))
    for name, call in pairs(calls) do
      lu.assertEquals({ call() }, { nil, not_found, 3 }, name)
      lu.assertNil((b()))
    end
    for _, tree in ipairs({ { "rmtree", "" }, { "copytree", "", ROOT }, { "copytree", ROOT, "" } }) do
      local r = { kx[tree[1]](tree[2], tree[3]) }
      lu.assertEquals(r, { nil, not_found, 3, { { path = "", message = not_found, code = 3 } },
                           { files = 0, directories = 0, bytes = 0 } }, tree[1])
      lu.assertNil((b()))
    end
  end
  lu.assertEquals(listed(ROOT), {})
end

TestBooleanOptions = suite()

function TestBooleanOptions:test_an_option_that_must_be_a_boolean_refuses_anything_else()
  local file = ROOT .. "\\f.txt"
  put(file, "f")
  local calls = {
    { "follow", function(v) return kx.walk(ROOT, { follow = v }) end },
    { "parents", function(v) return kx.mkdir(ROOT .. "\\d", { parents = v }) end },
    { "force", function(v) return kx.remove(file, { force = v }) end },
    { "overwrite", function(v) return kx.copy(file, ROOT .. "\\g.txt", { overwrite = v }) end },
    { "overwrite", function(v) return kx.move(file, ROOT .. "\\g.txt", { overwrite = v }) end },
    { "overwrite", function(v) return kx.copytree(ROOT, T.path("copy"), { overwrite = v }) end },
    { "readonly", function(v) return kx.setattributes(file, { readonly = v }) end },
  }
  for _, c in ipairs(calls) do
    for _, v in ipairs({ "yes", 1, 0, {}, "false" }) do
      local ok, err = pcall(c[2], v)
      lu.assertFalse(ok, c[1] .. " = " .. tostring(v))
      lu.assertStrContains(err, "bad argument #")
      lu.assertStrContains(err, c[1] .. ": boolean expected, got " .. type(v))
    end
  end
  lu.assertEquals(listed(ROOT), { "f.txt" })
  -- booleans and nil are taken
  for _, v in ipairs({ true, false }) do
    local iter, cursor = kx.walk(ROOT, { follow = v })
    lu.assertEquals(type(iter), "function")
    cursor:close()
  end
  lu.assertEquals(type((kx.walk(ROOT, { follow = nil }))), "function")
end
