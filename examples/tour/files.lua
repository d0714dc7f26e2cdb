-- Files and directories: build a small tree, walk it, list it, copy it, inspect a file,
-- then remove everything again. Works only inside the tour's own directory.
local karvo, work = ...
local root = work .. "\\files_tour"

karvo.md(root)
karvo.md(root .. "\\logs")
for _, name in ipairs({ "readme.txt", "logs\\monday.log", "logs\\tuesday.log" }) do
  local f = assert(io.open(root .. "\\" .. name, "wb"))
  f:write("tour file ", name, "\n")
  f:close()
end

-- forfiles calls back for every entry: 0 file, 1 entering a directory, -1 leaving it
local files = 0
karvo.forfiles(root, "*.*", 1, function(path, event)
  if event == 0 then files = files + 1 end
  return 1
end)
karvo.echo(("forfiles saw %d files below %s"):format(files, karvo.filetitle(root)))

-- getdir answers the tree as nested tables
local listing = karvo.getdir(root, nil, 1)
karvo.echo(("getdir: %d file(s) at the top, %d in logs"):format(#listing, #listing.logs))

-- copydir copies the tree, attributes included; attrib reads and sets letters
karvo.attrib(root .. "\\readme.txt", "r")
karvo.copydir(root, root .. "_copy")
karvo.echo("copied readme.txt has attributes " .. karvo.attrib(root .. "_copy\\readme.txt"))

-- information about one file
local log = root .. "\\logs\\monday.log"
karvo.echo(("%s: %d bytes, in %s"):format(karvo.filetitle(log), karvo.filesize(log), karvo.filetitle(karvo.filepath(log))))
local _, _, written = karvo.filetime(log)
karvo.echo("last written " .. (written or "(no time)"):gsub("\n$", ""))
karvo.echo("cmd.exe is " .. tostring(karvo.where("cmd.exe")) .. ", a " .. tostring(karvo.bintype(karvo.where("cmd.exe"))) .. " program")
local free, total = karvo.df(root, "Gb")
karvo.echo(("disk: %.1f of %.1f GiB free"):format(free, total))

-- a failure is a report line, not a Lua error
karvo.rmdir(root .. "\\logs")   -- not empty: reported

-- deltree removes a tree, read-only files included
karvo.deltree(root .. "_copy")
karvo.prune(root)
karvo.echo("tree removed: " .. tostring(karvo.exist(root) == nil))
