# LuaJIT 2.1 as a second host of the Lua tests: cross-built from its source tree with its
# own makefile (in a copy, as it builds in place), into luajit/bin with the simulated
# services beside it, as they are beside lua.exe. karvo.dll is the same file under both
# hosts; it binds to the lua51.dll that the host process has loaded.
set(LUAJIT_SOURCE_DIR "" CACHE PATH "LuaJIT 2.1 source tree (holding src/luajit.c): a second host for the Lua tests")
set(KARVO_LUAJIT "")
if(NOT EXISTS "${LUAJIT_SOURCE_DIR}/src/luajit.c")
  message(STATUS "LuaJIT: no LUAJIT_SOURCE_DIR, the Lua tests run under lua.exe only")
  return()
endif()
find_program(KARVO_HOST_MAKE NAMES make gmake REQUIRED)
set(luajit_dir ${CMAKE_BINARY_DIR}/luajit)
# LuaJIT's build tools run on this machine and must match the target's pointer size.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(luajit_host_cc "gcc")
else()
  set(luajit_host_cc "gcc -m32")
endif()
add_custom_command(OUTPUT ${luajit_dir}/bin/luajit.exe ${luajit_dir}/bin/lua51.dll
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${luajit_dir}/src
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${LUAJIT_SOURCE_DIR} ${luajit_dir}/src
  # Its own warnings go to a log beside it (shown when the build fails), not into ours.
  COMMAND sh -c "\"$0\" -C \"$1\" \"HOST_CC=$2\" CROSS=$3 TARGET_SYS=Windows TARGET_LDFLAGS=-static-libgcc TARGET_SHLDFLAGS=-static-libgcc >\"$4\" 2>&1 || { cat \"$4\"; exit 1; }"
          ${KARVO_HOST_MAKE} ${luajit_dir}/src/src ${luajit_host_cc} ${KARVO_MINGW_TRIPLE}- ${luajit_dir}/build.log
  COMMAND ${CMAKE_COMMAND} -E make_directory ${luajit_dir}/bin
  COMMAND ${CMAKE_COMMAND} -E copy ${luajit_dir}/src/src/luajit.exe ${luajit_dir}/src/src/lua51.dll ${luajit_dir}/bin
  COMMENT "Cross-building LuaJIT"
  VERBATIM)
add_custom_target(luajit_host ALL DEPENDS ${luajit_dir}/bin/luajit.exe)
# The simulated services are found beside the program that loads them.
add_custom_target(luajit_runtime ALL
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${KARVO_BIN}/netapi32.dll ${KARVO_BIN}/mpr.dll
          ${KARVO_BIN}/netmsg.dll ${luajit_dir}/bin
  DEPENDS luajit_host netsim VERBATIM)
set(KARVO_LUAJIT ${luajit_dir}/bin/luajit.exe)
