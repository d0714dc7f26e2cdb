-- The output channel: a replaced karvo.print sees every line and its kind.
local karvo = ...
karvo.echo("echo writes one ordinary line")
karvo.print("a replaced karvo.print receives every line; karvo._state says its kind")
