-- Helpers shared by the Lua test files.
local M = {}

M.sandbox = os.getenv("KARVO_SANDBOX")   -- this file's own temporary directory (Windows path)
M.source = os.getenv("KARVO_SOURCE")     -- the repository (Windows path)
M.bin = os.getenv("KARVO_BIN")           -- lua.exe, karvo.dll and the test programs
M.handle_slack = 0
-- Whether this run keeps root on purpose (KARVO_TESTS_AS_ROOT=1): then the Unix permissions
-- that Wine maps Windows' access checks onto refuse nothing. Every other run, as an ordinary
-- caller or as root through the harness's test user, meets the real refusals.
M.as_root = os.getenv("KARVO_TESTS_AS_ROOT") == "1"
M.as_root_reason = "the run keeps root (KARVO_TESTS_AS_ROOT=1), where nothing is refused"

-- Runs f with karvo.print replaced by a recorder; answers the list of {text, state} pairs
-- (state as read inside the print) and f's results packed.
function M.capture(f, ...)
  local lines = {}
  local saved = karvo.print
  karvo.print = function(text) lines[#lines + 1] = { text = text, state = karvo._state } end
  local packed = { n = 0 }
  local function pack(ok, ...)
    packed.ok, packed.n = ok, select("#", ...)
    for i = 1, packed.n do packed[i] = (select(i, ...)) end
  end
  pack(pcall(f, ...))
  karvo.print = saved
  if not packed.ok then error(packed[1], 0) end
  packed.ok = nil
  return lines, packed
end

-- The texts of captured lines, in order.
function M.texts(lines)
  local out = {}
  for i, l in ipairs(lines) do out[i] = l.text end
  return out
end

-- Runs f with output captured, asserts that it printed nothing, answers f's results.
function M.silently(f, ...)
  local lines, results = M.capture(f, ...)
  lu.assertEquals(#lines, 0, "no line expected, got: " .. tostring(lines[1] and lines[1].text))
  return unpack(results, 1, results.n)
end

-- pcall of karvo.<name> called by its field name and not as a tail call, so that an
-- argument error names the function as a script would see it.
function M.call_named(name, ...)
  local f = assert(loadstring("return function(...) return (karvo." .. name .. "(...)) end"))()
  return pcall(f, ...)
end

-- Asserts that exactly one report "\n<name>: <text>." arrived with state 2; answers the text.
function M.assert_report(lines, name)
  lu.assertEquals(#lines, 1, "expected one report line")
  lu.assertEquals(lines[1].state, 2)
  local text = lines[1].text
  lu.assertEquals(text:sub(1, 1), "\n")
  lu.assertStrContains(text, "\n" .. name .. ": ", false)
  lu.assertEquals(text:sub(-1), ".")
  return text
end

-- Runs a Unix program (the command line after "start /unix") and waits until done()
-- answers true: start cannot wait for a Unix program (it is no Windows process, so /wait
-- returns at once), so the caller says what the program's work looks like from here.
-- Answers whether it showed within 20 s.
function M.unix(command, done)
  os.execute("start /unix " .. command)
  for _ = 1, 400 do
    if done() then return true end
    karvo.wait(50)
  end
  return done() and true or false
end

-- A path inside this file's sandbox.
function M.path(...)
  local p = M.sandbox
  for _, part in ipairs({ ... }) do p = p .. "\\" .. part end
  return p
end

-- Writes a file with the given contents (created or replaced).
-- Whether this system keeps a file's hidden and system bits when read-only is set in the
-- same call. Windows does; Wine as an ordinary user makes the file read-only first (its
-- Unix mode) and may then no longer write the other bits (an extended attribute, which needs
-- write permission), and drops them without an error. Probed with filetool's one call of
-- SetFileAttributesA (7: read-only, hidden, system), so that no fault of the module can
-- answer for it.
local read_only_keeps_others
function M.read_only_keeps_others()
  if read_only_keeps_others == nil then
    local p = M.path("attrib_probe")
    local function set(value)  -- (the outer quotes are cmd's, which strips one pair)
      return os.execute('""' .. M.bin .. '\\filetool.exe" attrib "' .. p .. '" ' .. value .. '"')
    end
    M.write_file(p, "x")
    local status = set(7)
    assert(status == 0 or status == 1, "filetool attrib failed")
    read_only_keeps_others = status == 0
    assert(set(128) == 0, "filetool attrib could not clear the probe's attributes")
    os.remove(p)
  end
  return read_only_keeps_others
end
M.read_only_drops_others_reason = "Wine as an ordinary user drops hidden and system set together with read-only"

function M.write_file(path, contents)
  local f = assert(io.open(path, "wb"))
  f:write(contents or "")
  f:close()
end

-- Makes a tree below root (root included, parents first) from a nested table: strings
-- are file contents, tables subdirectories. Answers root.
function M.build_tree(root, shape)
  if not karvo.exist(root) then karvo.mkdir(root) end
  for name, v in pairs(shape) do
    local p = root .. "\\" .. name
    if type(v) == "table" then M.build_tree(p, v) else M.write_file(p, v) end
  end
  return root
end

function M.read_file(path)
  local f = io.open(path, "rb")
  if not f then return nil end
  local s = f:read("*a")
  f:close()
  return s
end

-- Runs f in what-if mode with output captured, as M.capture; what-if is off again
-- afterwards, also when f raises.
function M.rehearse(f, ...)
  local kx = require "karvo.ext"
  kx.whatif(true)
  local ok, lines, results = pcall(M.capture, f, ...)
  kx.whatif(false)
  if not ok then error(lines, 0) end
  return lines, results
end

-- The handles the process holds, counted by what they are (type and name: "File
-- \??\C:\work\x", "Key \REGISTRY\..."), or nil when they cannot be listed. Compared by
-- kind, a handle closed and another of the same kind opened at another value is no news.
function M.handle_kinds()
  local list = probe.handle_list()
  if not list or next(list) == nil then return nil end
  local kinds = {}
  for _, kind in pairs(list) do kinds[kind] = (kinds[kind] or 0) + 1 end
  return kinds
end

-- The handles of `after` that `before` does not account for, sorted, one entry each.
function M.new_handles(before, after)
  local new = {}
  for kind, n in pairs(after) do
    for _ = (before[kind] or 0) + 1, n do new[#new + 1] = kind end
  end
  table.sort(new)
  return new
end

-- The file of a loaded system DLL when it is our substitute (beside the Lua host), nil
-- when it is the system's own (in the Windows directory) or not loaded.
function M.substitute(dll)
  local path = probe.module(dll)
  local windir = karvo.windir():lower()
  if not path or path:lower():sub(1, #windir) == windir then return nil end
  return path
end

-- Counts the functions and the other fields of a table.
function M.count_fields(t)
  local funcs, others = 0, 0
  for _, v in pairs(t) do
    if type(v) == "function" then funcs = funcs + 1 else others = others + 1 end
  end
  return funcs, others
end

return M
