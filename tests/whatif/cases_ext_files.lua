-- What-if cases of the files family's karvo.ext functions that change something: settimes
-- rehearsed on a file and on a directory changes neither's stamps; every function that
-- makes, removes, copies, moves or sets attributes, on a name beyond ASCII, changes
-- nothing of the box's tree, and a failure a read can foresee is predicted at the end of
-- the line ("(predicted: <message>)") and answered as the real call answers it.
local kx = require "karvo.ext"

local function stamps(box)
  local out = {}
  for _, p in ipairs({ box .. "\\stamped.txt", box .. "\\dir" }) do
    local st = kx.stat(p)
    out[p] = st and (tostring(st.written) .. "|" .. tostring(st.accessed)) or "missing"
  end
  return out
end

local function fixture(box)
  if not karvo.exist(box) then karvo.mkdir(box) end
  local f = assert(io.open(box .. "\\stamped.txt", "wb"))
  f:write("x")
  f:close()
  if not karvo.exist(box .. "\\dir") then karvo.mkdir(box .. "\\dir") end
  kx.settimes(box .. "\\stamped.txt", { written = 1000000000, accessed = 1000000001 })
  kx.settimes(box .. "\\dir", { written = 1000000000, accessed = 1000000001 })
end

local cases = {}
cases["kx.settimes"] = {
  {
    args = function(box)
      fixture(box)
      return box .. "\\stamped.txt", { written = 5, accessed = 6 }
    end,
    snapshot = stamps,
    results = { true },
    real = true,
  },
  {
    args = function(box)
      fixture(box)
      return box .. "\\dir", { written = 7 }
    end,
    snapshot = stamps,
    results = { true },
    real = true,
  },
}
-- The box's whole tree, attributes and contents included.
local function tree(box)
  local t = {}
  for path, info in assert(kx.walk(box)) do
    local f = info.kind == "file" and io.open(assert(kx.ansipath(path)), "rb")
    t[path] = info.kind .. ":" .. info.attributes .. ":" .. (f and f:read("*a") or "")
    if f then f:close() end
  end
  return t
end

local NAME = "M\195\188ller"  -- Müller
local function put(box, name, text)
  local f = assert(io.open(assert(kx.ansipath(box)) .. "\\seed.tmp", "wb"))
  f:write(text)
  f:close()
  assert(kx.move(box .. "\\seed.tmp", box .. "\\" .. name))
  return box .. "\\" .. name
end

-- The system's text for a code, as karvo.ext answers it for a path that cannot be.
local function message_of(code)
  local probe = {
    [2] = function() return kx.remove("C:\\karvo-whatif-no-such-file") end,
    [3] = function() return kx.remove("C:\\karvo-whatif-no-such-dir\\x") end,
  }
  return (select(2, probe[code]()))
end

-- `failed`: for a tree function, the argument whose path fails; its failures list holds it.
local function failing(args, code, failed)
  return {
    args = args,
    snapshot = tree,
    results = function(_, ctx)
      if not failed then return { nil, message_of(code), code, n = 3 } end
      local item = { path = ctx.args[failed], message = message_of(code), code = code }
      -- a tree function's counts: nothing done
      return { nil, message_of(code), code, { item }, { files = 0, directories = 0, bytes = 0 }, n = 5 }
    end,
    predicted = function() return message_of(code) end,
  }
end

cases["kx.mkdir"] = {
  { args = function(box) return box .. "\\" .. NAME end, snapshot = tree, results = { true }, real = true },
  { args = function(box) return box .. "\\" .. NAME .. "\\a\\b", { parents = true } end, snapshot = tree,
    results = { true }, real = true },
  failing(function(box) return box .. "\\no\\" .. NAME end, 3),
}
cases["kx.rmdir"] = {
  { args = function(box) assert(kx.mkdir(box .. "\\" .. NAME)) return box .. "\\" .. NAME end, snapshot = tree,
    results = { true }, real = true },
  failing(function(box) return box .. "\\" .. NAME end, 2),
}
cases["kx.remove"] = {
  { args = function(box) return put(box, NAME .. ".txt", "x") end, snapshot = tree, results = { true }, real = true },
  { args = function(box)
      local p = put(box, NAME .. ".txt", "x")
      assert(kx.setattributes(p, { readonly = true }))
      return p, { force = true }
    end,
    snapshot = tree, results = { true }, real = true,
    teardown = function(box) kx.setattributes(box .. "\\" .. NAME .. ".txt", { readonly = false }) end },
  failing(function(box) return box .. "\\" .. NAME .. ".txt" end, 2),
}
cases["kx.copy"] = {
  { args = function(box) return put(box, NAME .. ".txt", "x"), box .. "\\copy " .. NAME end, snapshot = tree,
    results = { true }, real = true },
  failing(function(box) return box .. "\\none", box .. "\\copy" end, 2),
}
cases["kx.move"] = {
  { args = function(box) return put(box, NAME .. ".txt", "x"), box .. "\\moved " .. NAME, { overwrite = false } end,
    snapshot = tree, results = { true }, real = true },
  failing(function(box) return box .. "\\none", box .. "\\moved" end, 2),
}
cases["kx.setattributes"] = {
  { args = function(box) return put(box, NAME .. ".txt", "x"), { hidden = true } end, snapshot = tree,
    results = { true }, real = true },
  failing(function(box) return box .. "\\none", { hidden = true } end, 2),
}
cases["kx.rmtree"] = {
  { args = function(box)
      assert(kx.mkdir(box .. "\\" .. NAME .. "\\sub", { parents = true }))
      put(box .. "\\" .. NAME, "f.txt", "f")
      return box .. "\\" .. NAME
    end,
    -- the counts a real run would answer, read from the tree
    snapshot = tree, results = { true, { files = 1, directories = 2, bytes = 1 } }, real = true },
  failing(function(box) return box .. "\\" .. NAME end, 2, 1),
}
cases["kx.copytree"] = {
  { args = function(box)
      assert(kx.mkdir(box .. "\\" .. NAME))
      put(box .. "\\" .. NAME, "f.txt", "f")
      return box .. "\\" .. NAME, box .. "\\copy"
    end,
    snapshot = tree, results = { true, { files = 1, directories = 1, bytes = 1 } }, real = true },
  failing(function(box) return box .. "\\none", box .. "\\copy" end, 2, 1),
  failing(function(box)
    assert(kx.mkdir(box .. "\\" .. NAME))
    return box .. "\\" .. NAME, box .. "\\no\\copy"
  end, 3, 2),
}
cases["kx.writefile"] = {
  { args = function(box) return box .. "\\" .. NAME .. ".log", "new" end, snapshot = tree, results = { true },
    real = true },
  { args = function(box) return put(box, NAME .. ".log", "old"), "more", { append = true, bom = true } end,
    snapshot = tree, results = { true }, real = true },
  failing(function(box) return box .. "\\no\\" .. NAME .. ".log", "x" end, 3),
}
cases["kx.writecsv"] = {
  { args = function(box) return put(box, NAME .. ".csv", "old"), { { "=1", "a,b" } }, { columns = { "x", "y" } } end,
    snapshot = tree, results = { true }, real = true },
  failing(function(box) return box .. "\\no\\" .. NAME .. ".csv", { { 1 } } end, 3),
}
-- kx.transcript only records what the process does, rehearsals included.
cases._queries = { "kx.toansi", "kx.fromansi", "kx.ansipath", "kx.readfile", "kx.transcript" }

return cases
