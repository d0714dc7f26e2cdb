-- kx.acl and kx.editacl in UTF-8 against Wine's real descriptors: files whose names go
-- beyond ASCII and a path past MAX_PATH (made through the W functions by textprobe), the
-- names of the entries, the rights each entry's mask names, and invalid UTF-8.
local kx = require "karvo.ext"

local textprobe = T.bin .. "\\textprobe.exe"
-- The sandbox is on C: (the prefix's own drive): an ACL edit on a drive that leads out
-- would change the host's files.
local work = T.path("acl")
assert(work:match("^[Cc]:\\"), "the sandbox is on C:")

local names = require "textnames"

-- A directory chain whose deepest file lies past MAX_PATH.
local deep = work
for i = 1, 5 do deep = deep .. "\\" .. i .. string.rep("d", 60) end
local long_file = deep .. "\\" .. names[4] .. ".txt"

local function list()
  local lines = { work .. "\\", work .. "\\ascii.txt" }
  for _, n in ipairs(names) do lines[#lines + 1] = work .. "\\" .. n .. ".txt" end
  local d = work
  for i = 1, 5 do
    d = d .. "\\" .. i .. string.rep("d", 60)
    lines[#lines + 1] = d .. "\\"
  end
  lines[#lines + 1] = long_file
  local file = T.path("acl.list")
  T.write_file(file, table.concat(lines, "\n") .. "\n")
  return file
end

local function probe(...)
  local cmd = '"' .. textprobe .. '" ' .. table.concat({ ... }, " ")
  lu.assertEquals(os.execute('"' .. cmd .. '"'), 0, cmd)
end

-- The entries of a DACL as comparable text: account, type, mask, flags.
local function entries(acl)
  local out = {}
  for i, e in ipairs(acl) do out[i] = ("%s %s 0x%X %d"):format(tostring(e.account), e.type, e.mask, e.flags) end
  return out
end

TestAclText = {}

function TestAclText:setUp()
  kx.whatif(false)
  probe("touch", list())
end

function TestAclText:tearDown()
  kx.whatif(false)
  probe("remove", list())
end

function TestAclText:test_files_of_every_name_and_a_long_path_have_the_dacl_of_an_ascii_sibling()
  local reference = assert(kx.acl(work .. "\\ascii.txt"))
  lu.assertTrue(#reference >= 1)
  for _, n in ipairs(names) do
    local path = work .. "\\" .. n .. ".txt"
    local acl, err = kx.acl(path)
    lu.assertNotNil(acl, err)
    lu.assertEquals(entries(acl), entries(reference), n)
  end
  lu.assertTrue(#long_file > 300, "the deepest path lies past MAX_PATH")
  local acl, err = kx.acl(long_file)
  lu.assertNotNil(acl, err)
  lu.assertEquals(entries(acl), entries(reference))
  -- The long-path form names the same file, and so does the form with forward slashes.
  lu.assertEquals(entries(assert(kx.acl("\\\\?\\" .. long_file))), entries(reference))
  lu.assertEquals(entries(assert(kx.acl(long_file:gsub("\\", "/")))), entries(reference))
end

function TestAclText:test_failures_name_the_path_or_the_account_in_utf8()
  local missing = work .. "\\" .. names[3] .. "-missing.txt"
  local r = { kx.acl(missing) }
  lu.assertEquals({ r[1], r[3] }, { nil, 2 })
  lu.assertStrContains(r[2], missing .. ": ", false)
  local deep_missing = deep .. "\\" .. names[1] .. "-missing.txt"
  r = { kx.acl(deep_missing) }
  lu.assertEquals(r[3], 2)
  lu.assertStrContains(r[2], deep_missing .. ": ", false)
  -- No account of this name: it comes back as it was given.
  local path = work .. "\\" .. names[1] .. ".txt"
  r = { kx.editacl(path, { grant = { ["J\195\188rgen"] = "R" } }) }
  lu.assertEquals({ r[1], r[3] }, { nil, 1332 })
  lu.assertStrContains(r[2], "J\195\188rgen: ", false)
end

function TestAclText:test_an_edit_of_a_file_with_such_a_name_writes_its_dacl_and_its_rehearsal_shows_the_name()
  local path = work .. "\\" .. names[2] .. ".txt"
  lu.assertEquals({ kx.editacl(path, { grant = { Users = "R" } }) }, { true, 1 })
  local lines, results = T.rehearse(kx.editacl, path, { grant = { Users = "R" } })
  lu.assertEquals({ results[1], results[2] }, { true, 1 })
  lu.assertEquals(#lines, 2)
  lu.assertStrContains(lines[1].text, 'kx.editacl "' .. path .. '"', false)
  lu.assertStrContains(lines[2].text, '  dacl "' .. path .. '": ', false)
end

function TestAclText:test_an_edit_reaches_a_long_path_alone_and_through_a_tree()
  lu.assertEquals({ kx.editacl(long_file, { grant = { Users = "R" } }) }, { true, 1 })
  -- The chain's first directory and everything below it: five directories and the file.
  local top = work .. "\\1" .. string.rep("d", 60)
  lu.assertEquals({ kx.editacl(top, { grant = { Users = "R" }, tree = true }) }, { true, 6 })
  local lines, results = T.rehearse(kx.editacl, top, { grant = { Users = "R" }, tree = true })
  lu.assertEquals({ results[1], results[2] }, { true, 6 })
  lu.assertEquals(#lines, 7)
  lu.assertStrContains(lines[7].text, '  dacl "' .. long_file .. '": ', false)
  -- A missing file deep down is named whole, without the long-path prefix.
  local missing = deep .. "\\" .. names[1] .. "-missing.txt"
  local r = { kx.editacl(missing, { grant = { Users = "R" } }) }
  lu.assertEquals({ r[1], r[3] }, { nil, 2 })
  lu.assertStrContains(r[2], missing .. ": ", false)
  lu.assertNotStrContains(r[2], "\\\\?\\", false)
end

-- read, write, execute, delete, readpermissions, changepermissions, takeownership, full
local rights_of_mask = {
  [0x1F01FF] = { true, true, true, true, true, true, true, true },
  [0x1301FF] = { true, true, true, true, true, false, false, false },
  [0x1301BF] = { true, true, true, true, true, false, false, false },
  [0x1200A9] = { true, false, true, false, true, false, false, false },
}
local right_names = { "read", "write", "execute", "delete", "readpermissions", "changepermissions", "takeownership",
  "full" }

function TestAclText:test_the_rights_of_the_entries_wine_gives_are_named()
  -- A new file, a read-only one and a directory: Wine rebuilds each DACL from the mode.
  os.execute('attrib +r "' .. work .. '\\ascii.txt"')
  local seen = {}
  for _, path in ipairs({ work .. "\\" .. names[1] .. ".txt", work .. "\\ascii.txt", deep }) do
    for _, e in ipairs(assert(kx.acl(path))) do
      lu.assertEquals(type(e.rights), "table", path)
      local count = 0
      for _ in pairs(e.rights) do count = count + 1 end
      lu.assertEquals(count, #right_names, "eight named rights")
      local want = rights_of_mask[e.mask]
      if want then
        seen[e.mask] = true
        for i, name in ipairs(right_names) do
          lu.assertEquals(e.rights[name], want[i], ("0x%X %s"):format(e.mask, name))
        end
      end
    end
  end
  os.execute('attrib -r "' .. work .. '\\ascii.txt"')
  lu.assertTrue(seen[0x1F01FF], "the owner's and SYSTEM's full entries")
  lu.assertTrue(seen[0x1200A9], "Everyone's read entry")
end

function TestAclText:test_invalid_utf8_raises()
  local path = work .. "\\" .. names[1] .. ".txt"
  local cases = {
    { "bad argument #1", kx.acl, { work .. "\\M\252ller.txt" } },
    { "invalid UTF-8", kx.acl, { "C:\\\128" } },
    { "invalid UTF-8", kx.editacl, { work .. "\\M\252ller.txt", { grant = { Users = "R" } } } },
    { "grant: invalid UTF-8 in an account name", kx.editacl, { path, { grant = { ["J\252rgen"] = "R" } } } },
    { "deny: invalid UTF-8 in an account name", kx.editacl, { path, { deny = { "\237\160\128\237\176\128" } } } },
  }
  for i, c in ipairs(cases) do
    local ok, err = pcall(c[2], unpack(c[3], 1, 2))
    lu.assertFalse(ok, "case " .. i)
    lu.assertStrContains(err, c[1], false, "case " .. i)
    lu.assertStrContains(err, "invalid UTF-8", false, "case " .. i)
  end
end
