-- Access control lists: list a file's DACL, change it, and see what a refusal looks like.
-- (Under Wine a DACL that is written comes back rebuilt from the file's Unix mode.)
local karvo, work = ...
local report = work .. "\\report.txt"
local f = io.open(report, "w")
if f then f:write("quarterly figures\n") f:close() end

karvo.echo("dumpacls: the path, one line per entry, a closing blank line")
karvo.dumpacls(report, 0)

karvo.echo("cacls editing: grant Everyone read; success prints nothing")
karvo.cacls(report, 0, 0, 0, { Everyone = "R" }, nil, nil, nil)

karvo.echo("cacls with an unknown account: the system's message as an error line")
karvo.cacls(report, 0, 0, 0, { ["no-such-account"] = "F" }, nil, nil, nil)

karvo.echo("a malformed request (an empty deny table when replacing) does nothing at all")
karvo.cacls(report, 0, 0, 1, { Everyone = "F" }, nil, nil, {})

karvo.echo("a whole tree: dumpacls with recursion over the work directory's *.txt files")
karvo.dumpacls(work .. "\\*.txt", 1)
