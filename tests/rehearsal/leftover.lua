-- Leaves two programs running: the rehearsal gives them 5 seconds, then ends them and says so.
local karvo = require "karvo"
karvo.start("cmd /c ping -n 60 127.0.0.1 >NUL")
karvo.start("ping -n 60 127.0.0.1")
