rockspec_format = "3.0"
package = "karvo"
version = "3.0-1"
-- Built from a checkout: `luarocks make rockspecs/karvo-3.0-1.rockspec` at its top.
source = {
  url = "git+file://.",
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
    KARVO_INSTALL_DOCDIR = "$(PREFIX)/doc",
  },
}
