-- The ACL part of a rehearsal's change report. The simulated network service keeps the
-- DACLs that karvo writes (Wine keeps only mode bits): mark() notes each file's DACL before
-- the script runs, changes() lists every file or directory whose DACL the script changed,
-- with its DACL before and after as dumpacls lists it, and its protection and owner where
-- those changed.
local M = {}

function M.mark(netsim) netsim.query("dacl_mark") end

-- The entry lines dumpacls prints for one path (UTF-8), without the path line, the closing
-- line and the blanks around each entry. dumpacls takes the ANSI form of the path.
local function listing(karvo, path)
  local lines = {}
  local ansi, why = require("karvo.ext").ansipath(path)
  if not ansi then return { "(not listed: " .. tostring(why) .. ")" } end
  local saved = rawget(karvo, "print")
  rawset(karvo, "print", function(line) lines[#lines + 1] = tostring(line) end)
  local ok, err = pcall(karvo.dumpacls, ansi, 0)
  rawset(karvo, "print", saved)
  if not ok then return { "(not listed: " .. tostring(err) .. ")" } end
  local out = {}
  for i = 2, #lines do
    local entry = lines[i]:gsub("^%s+", ""):gsub("%s+$", "")
    if entry ~= "" then out[#out + 1] = entry end
  end
  if #out == 0 then out[1] = "(no entries)" end
  return out
end

local function block(label, entries)
  local pad = (" "):rep(#label)
  local out = {}
  for i, e in ipairs(entries) do out[i] = "    " .. (i == 1 and label or pad) .. e end
  return table.concat(out, "\n")
end

-- The protection and owner of a path as text ("?" where they cannot be read).
local function security(path)
  local acl = require("karvo.ext").acl(path)
  if not acl then return "?", "?" end
  return tostring(acl.protected), acl.owner or acl.owner_sid or "?"
end

-- One item per changed path: "~ <path>" (in UTF-8, as the rest of the report) and its
-- "before:" and "after:" entries, then "protected: <before> -> <after>" and
-- "owner: <before> -> <after>" where those changed.
function M.changes(karvo, netsim)
  local items = {}
  for path in (netsim.query("dacl_changes", "utf8") or ""):gmatch("([^\n]+)") do
    netsim.query("dacl_view\tmark")
    local before = listing(karvo, path)
    local protected_before, owner_before = security(path)
    netsim.query("dacl_view\tcurrent")
    local after = listing(karvo, path)
    local protected_after, owner_after = security(path)
    local item = "~ " .. path .. "\n" .. block("before: ", before) .. "\n" .. block("after:  ", after)
    if protected_before ~= protected_after then
      item = item .. "\n    protected: " .. protected_before .. " -> " .. protected_after
    end
    if owner_before ~= owner_after then item = item .. "\n    owner: " .. owner_before .. " -> " .. owner_after end
    items[#items + 1] = item
  end
  return items
end

return M
