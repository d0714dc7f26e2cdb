-- What-if cases of the files family's karvo.ext functions that change something: settimes
-- rehearsed on a file and on a directory changes neither's stamps.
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
return cases
