-- Reads and changes nothing: a rehearsal of it reports no change at all.
local karvo = require "karvo"
local kx = require "karvo.ext"
assert(kx.users("DC1"))
karvo.netuserenum(nil, function() return 1 end)
