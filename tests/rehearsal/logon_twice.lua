-- The logon recipe run twice in one rehearsal, as at two logons of the same user:
--   logon_twice.lua RECIPE USER
-- The second run finds the drives the first one connected.
local recipe, user = arg[1], arg[2]
for run = 1, 2 do
  karvo.echo("-- logon " .. run)
  arg = { [0] = recipe, user }
  dofile(recipe)
end
