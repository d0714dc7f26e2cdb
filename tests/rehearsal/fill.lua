-- Writes up to 3 GiB into the prefix, 1 MiB at a time, until a write fails; says how far
-- it got and how the write failed.
local chunk = ("x"):rep(1024 * 1024)
local f = assert(io.open("C:\\rehearsal\\fill.bin", "wb"))
local written, err = 0, nil
for _ = 1, 3072 do
  local ok, why = f:write(chunk)
  if ok then ok, why = f:flush() end
  if not ok then err = why break end
  written = written + 1
end
f:close()
print(("wrote %d MiB; %s"):format(written, err or "no write failed"))
