-- What-if cases of the files family's changing functions: each builds its fixture in the
-- case's sandbox directory, snapshots everything below it (names, contents, attributes)
-- and, for the tree operations, checks the item lines that follow the announce line.

local function build(root, shape)
  if not karvo.exist(root) then karvo.mkdir(root) end
  for name, v in pairs(shape) do
    local p = root .. "\\" .. name
    if type(v) == "table" then
      build(p, v)
    else
      local f = assert(io.open(p, "wb"))
      f:write(v)
      f:close()
    end
  end
  return root
end

local function read(path)
  local f = io.open(path, "rb")
  if not f then return nil end
  local s = f:read("*a")
  f:close()
  return s
end

local function snapshot(box)
  local out = {}
  karvo.forfiles(box, "*.*", 1, function(path, event)
    if event ~= -1 then out[path] = (event == 0 and read(path) or "<dir>") .. "|" .. tostring(karvo.attrib(path)) end
    return 1
  end)
  return out
end

local function fixture(box)
  return build(box, { f = "file", empty = {}, tree = { a = "a", s = { b = "b" } } })
end

local function simple(args)
  return {
    args = function(box)
      fixture(box)
      return args(box)
    end,
    snapshot = snapshot,
  }
end

local cases = {}
for _, name in ipairs({ "mkdir", "md" }) do
  cases["karvo." .. name] = simple(function(box) return box .. "\\new" end)
end
for _, name in ipairs({ "rmdir", "rd" }) do
  cases["karvo." .. name] = simple(function(box) return box .. "\\empty" end)
end
for _, name in ipairs({ "copy", "cp", "move", "mv", "rename" }) do
  cases["karvo." .. name] = simple(function(box) return box .. "\\f", box .. "\\g" end)
end
for _, name in ipairs({ "del", "remove", "rm", "erase" }) do
  cases["karvo." .. name] = simple(function(box) return box .. "\\f" end)
end
cases["karvo.attrib"] = simple(function(box) return box .. "\\f", "rh" end)
cases["karvo.attrib"].results = { "rh" }

-- deltree and prune: one line per item, in the order of deletion, the top last
local function delete_lines(box)
  local root = box .. "\\tree"
  local want = {}
  karvo.forfiles(root, "*.*", 1, function(path, event)
    if event == 0 then want[#want + 1] = '  del "' .. path .. '"' end
    if event == -1 then want[#want + 1] = '  rmdir "' .. path .. '"' end
    return 1
  end)
  want[#want + 1] = '  rmdir "' .. root .. '"'
  return want
end
for _, name in ipairs({ "deltree", "prune" }) do
  cases["karvo." .. name] = {
    args = function(box)
      fixture(box)
      return box .. "\\tree"
    end,
    snapshot = snapshot,
    items = delete_lines,
  }
end

cases["karvo.copydir"] = {
  args = function(box)
    fixture(box)
    return box .. "\\tree", box .. "\\copy"
  end,
  snapshot = snapshot,
  items = function(box)
    local src, dst = box .. "\\tree", box .. "\\copy"
    local want = { '  mkdir "' .. dst .. '"' }
    karvo.forfiles(src, "*.*", 1, function(path, event)
      local target = dst .. path:sub(#src + 1)
      if event == 1 then want[#want + 1] = '  mkdir "' .. target .. '"' end
      if event == 0 then want[#want + 1] = '  copy "' .. path .. '", "' .. target .. '"' end
      return 1
    end)
    return want
  end,
}

return cases
