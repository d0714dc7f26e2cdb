# The Lua 5.1 to build against, as the target lua51 (include directory and library):
# - LUA_SOURCE_DIR: a source tree, from which lua51.dll, its import library and lua.exe are
#   built with this toolchain (what the tests run);
# - LUA_INCLUDE_DIR and LUA_LIBRARY: a Lua that is already installed (its headers, and its
#   lua51.dll or import library); nothing of Lua is built, and the tests are off.
set(LUA_SOURCE_DIR "" CACHE PATH "Lua 5.1 source directory (the one holding lua.c)")
set(LUA_INCLUDE_DIR "" CACHE PATH "Include directory of an installed Lua 5.1 (lua.h, lauxlib.h)")
set(LUA_LIBRARY "" CACHE FILEPATH "Library of an installed Lua 5.1 (lua51.dll or its import library)")

# karvo_add_lua(<library target> <program target> <source directory> <output directory>):
# lua51.dll and lua.exe from a Lua 5.1 source tree, with this toolchain.
# loslib.c is compiled through cmake/lua/loslib-karvo.c, which keeps os.difftime off a C runtime
# function that older Windows releases lack; the source tree itself is never changed.
# Full debug information (kept beside the zips when the binaries are stripped), and the
# source directory's path replaced by a fixed one, so that the binaries do not depend on
# where the sources are.
function(karvo_add_lua lib exe source_dir out_dir)
  file(GLOB core_sources "${source_dir}/*.c")
  list(FILTER core_sources EXCLUDE REGEX "/(lua|luac|print|loslib)\\.c$")
  add_library(${lib} SHARED ${core_sources} ${CMAKE_SOURCE_DIR}/cmake/lua/loslib-karvo.c)
  target_compile_definitions(${lib} PUBLIC LUA_BUILD_AS_DLL)
  target_include_directories(${lib} PUBLIC "${source_dir}")
  set_target_properties(${lib} PROPERTIES PREFIX "" OUTPUT_NAME lua51 RUNTIME_OUTPUT_DIRECTORY ${out_dir})
  target_link_options(${lib} PRIVATE ${KARVO_STATIC_LINK} ${KARVO_LINK_FIXED} ${KARVO_LUA_IMAGE_BASE})
  add_executable(${exe} "${source_dir}/lua.c")
  target_link_libraries(${exe} PRIVATE ${lib})
  set_target_properties(${exe} PROPERTIES OUTPUT_NAME lua RUNTIME_OUTPUT_DIRECTORY ${out_dir})
  target_link_options(${exe} PRIVATE ${KARVO_STATIC_LINK} ${KARVO_LINK_FIXED})
  if(NOT MSVC)
    get_filename_component(lua_dir "${source_dir}" ABSOLUTE)
    get_filename_component(lua_real "${source_dir}" REALPATH)
    set(lua_maps -ffile-prefix-map=${lua_dir}=${KARVO_LUA_SOURCE_ROOT} -ffile-prefix-map=${lua_real}=${KARVO_LUA_SOURCE_ROOT})
    target_compile_options(${lib} PRIVATE -g ${lua_maps})
    target_compile_options(${exe} PRIVATE -g ${lua_maps})
  endif()
endfunction()

if(EXISTS "${LUA_SOURCE_DIR}/lua.c")
  karvo_add_lua(lua51 lua "${LUA_SOURCE_DIR}" ${KARVO_OUTPUT_DIR})
  # API checks make a binding that misuses the stack fail loudly in the tests.
  target_compile_definitions(lua51 PRIVATE LUA_USE_APICHECK)
elseif(LUA_INCLUDE_DIR AND LUA_LIBRARY)
  if(NOT EXISTS "${LUA_INCLUDE_DIR}/lua.h" OR NOT EXISTS "${LUA_LIBRARY}")
    message(FATAL_ERROR "LUA_INCLUDE_DIR must hold lua.h and LUA_LIBRARY must name an existing file")
  endif()
  if(KARVO_TESTS)
    message(FATAL_ERROR "the tests build their own Lua: with an installed Lua, set KARVO_TESTS=OFF")
  endif()
  add_library(lua51 UNKNOWN IMPORTED)
  set_target_properties(lua51 PROPERTIES IMPORTED_LOCATION "${LUA_LIBRARY}"
                        INTERFACE_INCLUDE_DIRECTORIES "${LUA_INCLUDE_DIR}"
                        INTERFACE_COMPILE_DEFINITIONS LUA_BUILD_AS_DLL)
else()
  message(FATAL_ERROR "Name a Lua 5.1: LUA_SOURCE_DIR (a source directory; run scripts/bootstrap.sh), "
                      "or LUA_INCLUDE_DIR and LUA_LIBRARY (an installed Lua, with KARVO_TESTS=OFF)")
endif()
