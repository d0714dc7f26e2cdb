rockspec_format = "3.0"
package = "karvo"
version = "3.0-1"
-- The release's source archive, karvo-3.0.tar.gz (the commit's files), which
-- ./scripts/package.sh writes into dist/ together with a copy of this rockspec that names
-- it by its public address (--source-url) or, when none is given, by the placeholder below,
-- with its md5. A publisher who puts the archive on a web server and did not give its
-- address replaces that url (https://<server>/<path>/karvo-3.0.tar.gz), keeping md5 and
-- dir. In a checkout, `luarocks make rockspecs/karvo-3.0-1.rockspec` builds the checkout
-- itself.
source = {
  url = "https://example.org/karvo/karvo-3.0.tar.gz",
  dir = "karvo-3.0",
}
description = {
  summary = "Windows administration from Lua 5.1: accounts, groups, shares, files, ACLs, registry",
  detailed = [[
karvo gives Windows administrators one table of script functions for user accounts, groups,
shares, network drives, file trees, ACLs, registry values, INI files, environment variables
and processes. Failures are printed as report lines, never raised.
]],
  license = "MIT",
}
-- Windows, or MinGW-w64 building for it (a cross build declares the mingw32 platform).
supported_platforms = { "windows", "mingw32" }
dependencies = {
  "lua >= 5.1, < 5.2",
}
build = {
  type = "cmake",
  -- The installed-Lua route: this host's headers and library, the tests off.
  variables = {
    CMAKE_BUILD_TYPE = "Release",
    CMAKE_INSTALL_PREFIX = "$(PREFIX)",
    LUA_INCLUDE_DIR = "$(LUA_INCDIR)",
    LUA_LIBRARY = "$(LUA_LIBDIR)/$(LUALIB)",
    KARVO_TESTS = "OFF",
    KARVO_INSTALL_CMOD = "$(LIBDIR)",
    KARVO_INSTALL_LMOD = "$(LUADIR)",
    KARVO_INSTALL_DOCDIR = "$(PREFIX)/doc",
    -- LuaRocks removes its build tree, and a debug file kept there with it: no debug link.
    KARVO_DEBUG_LINK = "OFF",
  },
}
