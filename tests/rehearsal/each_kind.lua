-- One change of each kind the rehearsal reports, on the example domain, and one report line.
local karvo = require "karvo"
karvo.print = function() end  -- the script's own output is not part of the check

karvo.netuseradd("DC1", "newbie", "New Bie", "joined", "Long-enough-1")   -- account added
karvo.netusersetinfo("DC1", "asmith", "comment", "Support lead")          -- account changed
karvo.netuserchangepassword("KARVO", "newbie", "Long-enough-1", "Changed-pw-2")
karvo.netuserchangepassword("KARVO", "jdoe", "", "First-pw-3")            -- a password set on an account
karvo.netuserdel("DC1", "olduser")                                         -- account (and its memberships) removed
karvo.netgroupadd("DC1", 0, "Interns", "summer interns")                   -- group added
karvo.netgroupsetinfo("DC1", 0, "Support", "Support and help desk")        -- group changed
karvo.netgroupdel("DC1", 0, "Sales")                                       -- group removed
karvo.netgroupadduser("DC1", 0, "Interns", "newbie")                       -- member added
karvo.netgroupdeluser(nil, 1, "Users", "KARVO\\Domain Users")              -- member removed
karvo.netshareadd("SRV1", "interns", "D:\\interns", "Intern files")        -- share added
karvo.netsharedel("SRV1", "sales")                                         -- share removed
karvo.netuse("S:", "\\\\SRV1\\home")                                       -- connection added
karvo.netsend("DC1", "jdoe", "Welcome the interns")                        -- message sent
karvo.md("C:\\acme")                                                       -- directory created
karvo.rd("C:\\users\\Public\\Videos")                                      -- directory deleted
local f = assert(io.open("C:\\acme\\notes.txt", "w"))                      -- file created
f:write("twelve bytes")
f:close()
karvo.del("C:\\windows\\system32\\drivers\\etc\\hosts")                     -- file deleted
karvo.writeinikey("C:\\windows\\win.ini", "mail", "mapi", "0")             -- ini value changed (file changed)
karvo.writeinikey("C:\\windows\\win.ini", "karvo", "rehearsed", "yes")     -- ini value added
karvo.writeinikey("C:\\windows\\system.ini", "mci", "cdaudio")             -- ini value deleted
karvo.writeregkey(karvo.KEY_CURRENT_USER, "Software\\Acme", "Mode", "fast")  -- registry key and value added
karvo.writeregkey(karvo.KEY_CURRENT_USER, "Control Panel\\Desktop", "DoubleClickHeight", "5")  -- value changed
karvo.setenv("ACME_HOME", "C:\\acme")                                      -- environment variable added
karvo.writeregkey(karvo.KEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment",
  "OS", "Windows_NT")                                                      -- environment variable changed (its type)
karvo.netuserdel("DC1", "nobody")                                          -- a report line
local kx = require "karvo.ext"
assert(kx.regdelete("HKCU", "Control Panel\\Desktop", "BlockSendInputResets"))   -- registry value deleted
assert(kx.regdeletekey("HKCU", "Software\\Microsoft\\Windows\\CurrentVersion\\Run"))  -- registry key deleted (empty)
assert(kx.unsetenv("TMP", "user", { broadcast = false }))                          -- environment variable removed
assert(kx.shareset("SRV1", "home", { permissions = { Everyone = "read", ["KARVO\\Domain Users"] = "change" } }))  -- share permissions
