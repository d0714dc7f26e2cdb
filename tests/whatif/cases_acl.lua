-- What-if cases of the ACL family's changing functions: each makes a file in the case's
-- sandbox directory, snapshots the listing of everything below it (Wine rebuilds a
-- written DACL from mode bits, so a real write would show there), and checks the line of
-- the one DACL the call would write.

local function fixture(box)
  if not karvo.exist(box) then karvo.mkdir(box) end
  local f = assert(io.open(box .. "\\f.txt", "wb"))
  f:write("x")
  f:close()
  return box .. "\\f.txt"
end

local function snapshot(box)
  local out = {}
  local saved = karvo.print
  karvo.print = function(line) out[#out + 1] = line end
  local ok, err = pcall(karvo.dumpacls, box, 1)
  karvo.print = saved
  assert(ok, err)
  return out
end

-- A replace of the file's DACL by a deny of Users and full control for Everyone.
local function items(box)
  return { '  dacl "' .. box .. '\\f.txt": BUILTIN\\Users:N, Everyone:F' }
end

return {
  ["karvo.cacls"] = {
    args = function(box) return fixture(box), 0, 0, 1, { Everyone = "F" }, nil, nil, { "Users" } end,
    snapshot = snapshot,
    items = items,
    real = true,
  },
  ["kx.editacl"] = {
    args = function(box) return fixture(box), { replace = true, grant = { Everyone = "F" }, deny = { "Users" } } end,
    snapshot = snapshot,
    items = items,
    results = { true, 1 },
    real = true,
  },
}
