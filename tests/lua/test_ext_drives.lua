-- karvo.ext drives and connections: every drive letter against what df, exist and vol say,
-- the network connections against what netuse made on the simulated network.
local kx = require("karvo.ext")
local N = dofile(T.source .. "\\tests\\net\\nettest.lua")
local sim = N.sim

local provider = "Karvo Simulated Network"
local types = { fixed = true, removable = true, remote = true, cdrom = true, ramdisk = true, unknown = true }

-- Free space moves while other programs write; the totals do not.
local slack = 256 * 1024 * 1024

local function by_letter(list)
  local out = {}
  for _, d in ipairs(list) do out[d.drive] = d end
  return out
end

TestDrives = N.class()

function TestDrives:test_every_letter_agrees_with_df()
  local drives = T.silently(kx.drives)
  lu.assertTrue(#drives >= 1)
  local last = ""
  for _, d in ipairs(drives) do
    lu.assertStrMatches(d.drive, "%u:")
    lu.assertTrue(d.drive > last, "in order, each letter once")
    last = d.drive
    lu.assertEquals(d.root, d.drive .. "\\")
    lu.assertTrue(types[d.type], d.type)
    if d.ready then
      local free, total, total_free = karvo.df(d.root, "b")
      lu.assertEquals(d.total, total, d.drive)
      lu.assertTrue(math.abs(d.free - free) < slack, d.drive)
      lu.assertTrue(math.abs(d.totalfree - total_free) < slack, d.drive)
      lu.assertTrue(d.free <= d.totalfree + slack and d.totalfree <= d.total, d.drive)
      lu.assertEquals(type(d.label), "string")
      lu.assertEquals(type(d.filesystem), "string")
      lu.assertTrue(#d.filesystem > 0, d.drive)
      lu.assertNil(d.error)
    else
      lu.assertEquals(type(d.error), "string")
      lu.assertEquals(type(d.code), "number")
      lu.assertNil(d.free)
    end
  end
  local c = by_letter(drives)["C:"]
  lu.assertNotNil(c, "the system drive")
  lu.assertEquals(c.type, "fixed")
  lu.assertTrue(c.ready)
end

function TestDrives:test_the_letters_are_those_that_exist()
  local listed = by_letter(kx.drives())
  for i = 0, 25 do
    local letter = string.char(65 + i) .. ":"
    lu.assertEquals(listed[letter] ~= nil, karvo.exist(letter .. "\\") ~= nil, letter)
  end
end

function TestDrives:test_label_and_serial_are_what_vol_shows()
  local c = by_letter(kx.drives())["C:"]
  local pipe = io.popen("cmd /c vol C:")
  local text = pipe:read("*a")
  pipe:close()
  local serial = text:match("Serial Number is (%x%x%x%x%-%x%x%x%x)")
  if not serial then lu.skip("vol shows no serial number here") end
  lu.assertEquals(string.format("%04X-%04X", math.floor(c.serial / 65536), c.serial % 65536), serial:upper())
  if text:find("has no label", 1, true) then
    lu.assertEquals(c.label, "")
  else
    lu.assertEquals(c.label, text:match("Volume in drive C is ([^\r\n]*)"))
  end
end

function TestDrives:test_a_connected_letter_is_a_remote_drive_with_its_remote_name()
  lu.assertNil(by_letter(kx.drives())["X:"])
  N.quiet(karvo.netuse, "X:", "\\\\SRV1\\public")
  local x = by_letter(T.silently(kx.drives))["X:"]
  lu.assertNotNil(x)
  lu.assertEquals(x.type, "remote")
  lu.assertEquals(x.remote, "\\\\SRV1\\public")
  -- the simulated share has no volume behind it: the record says why
  lu.assertFalse(x.ready)
  lu.assertEquals(type(x.code), "number")
  N.quiet(karvo.netdel, "X:")
  lu.assertNil(by_letter(kx.drives())["X:"])
end

TestConnections = N.class()

function TestConnections:test_connections_are_what_netuse_made()
  lu.assertEquals(T.silently(kx.connections), {})
  N.quiet(karvo.netuse, "X:", "\\\\SRV1\\public")
  N.quiet(karvo.netuse, "", "\\\\DC1\\NETLOGON")
  local list = T.silently(kx.connections)
  lu.assertEquals(list, {
    { drive = "X:", remote = "\\\\SRV1\\public", provider = provider },
    { remote = "\\\\DC1\\NETLOGON", provider = provider },
  })
  -- the same as the service holds
  local held = sim.connections()
  lu.assertEquals(#held, #list)
  for i, c in ipairs(held) do
    lu.assertEquals(list[i].drive or "", c.localname)
    lu.assertEquals(list[i].remote, c.remote)
  end
  N.assert_record("WNetOpenEnumW", { dwScope = 1, dwType = 1, dwUsage = 0, lpNetResource = 0 })
  N.quiet(karvo.netdel, "X:")
  N.quiet(karvo.netdel, "\\\\DC1\\NETLOGON")
  lu.assertEquals(kx.connections(), {})
end

function TestConnections:test_many_connections_take_several_buffers()
  -- 300 entries do not fit in one 16 KiB buffer: the enumeration goes on to the end
  local n = 300
  for _ = 1, n do N.quiet(karvo.netuse, "", "\\\\SRV1\\public") end
  local before = sim.calls("WNetEnumResourceW")
  local list = T.silently(kx.connections)
  lu.assertEquals(#list, n)
  for _, c in ipairs(list) do
    lu.assertEquals(c.remote, "\\\\SRV1\\public")
    lu.assertNil(c.drive)
  end
  -- two buffers' worth and the call that says there is no more
  lu.assertTrue(sim.calls("WNetEnumResourceW") - before >= 3)
  lu.assertEquals(sim.calls("WNetOpenEnumW"), sim.calls("WNetCloseEnum"))
end

function TestConnections:test_every_enumeration_is_closed()
  N.quiet(karvo.netuse, "X:", "\\\\SRV1\\public")
  local opened, closed = sim.calls("WNetOpenEnumW") or 0, sim.calls("WNetCloseEnum") or 0
  kx.connections()
  kx.drives()
  lu.assertEquals(sim.calls("WNetOpenEnumW") - opened, 2)
  lu.assertEquals(sim.calls("WNetCloseEnum") - closed, 2)
end

function TestConnections:test_a_provider_refusal_answers_the_providers_code_and_text()
  N.quiet(karvo.netuse, "X:", "\\\\SRV1\\public")
  kx.setenv("KARVO_NETSIM_ENUM_REFUSAL", "1", "process")
  local r = { pcall(T.silently, kx.connections) }
  local drives = { pcall(kx.drives) }
  kx.unsetenv("KARVO_NETSIM_ENUM_REFUSAL", "process")
  lu.assertTrue(r[1], tostring(r[2]))
  lu.assertEquals({ r[2], r[3], r[4] }, { nil, provider .. ": The connection list is locked for maintenance.", 7 })
  -- the drive list goes on without the router's names
  lu.assertTrue(drives[1], tostring(drives[2]))
  for _, d in ipairs(drives[2]) do lu.assertNil(d.remote) end
  lu.assertEquals(#kx.connections(), 1)
end

-- The router's W functions carry names that no ANSI code page holds whole: a share named
-- in Greek and one with "ü", connected through kx.connect, come back as the same UTF-8.
function TestConnections:test_non_ascii_share_names_come_back_in_utf8()
  local greek, umlaut = "\206\160\206\172\207\132\207\129\206\177", "J\195\188rgen"
  lu.assertEquals(N.quiet(kx.shareadd, "SRV1", { name = greek, path = "D:\\greek" }), true)
  lu.assertEquals(N.quiet(kx.shareadd, "SRV1", { name = umlaut, path = "D:\\home" }), true)
  local ansi_opened = sim.calls("WNetOpenEnumA") or 0
  lu.assertEquals(N.quiet(kx.connect, { drive = "U:", remote = "\\\\SRV1\\" .. umlaut }), true)
  lu.assertEquals(N.quiet(kx.connect, { remote = "\\\\SRV1\\" .. greek }), true)
  lu.assertEquals(T.silently(kx.connections), {
    { drive = "U:", remote = "\\\\SRV1\\" .. umlaut, provider = provider },
    { remote = "\\\\SRV1\\" .. greek, provider = provider },
  })
  local u = by_letter(T.silently(kx.drives))["U:"]
  lu.assertNotNil(u)
  lu.assertEquals(u.type, "remote")
  lu.assertEquals(u.remote, "\\\\SRV1\\" .. umlaut)
  -- karvo.ext asked the W functions only
  lu.assertEquals(sim.calls("WNetOpenEnumA") or 0, ansi_opened)
  -- the service's own list (its query answers in the ANSI code page) holds the same name
  local held = sim.connections()
  lu.assertEquals(held[1].remote, kx.toansi("\\\\SRV1\\" .. umlaut))
  lu.assertEquals(N.quiet(kx.disconnect, "U:"), true)
  lu.assertEquals(N.quiet(kx.disconnect, "\\\\SRV1\\" .. greek), true)
  lu.assertEquals(kx.connections(), {})
end
