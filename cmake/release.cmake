# karvo.dll, its install rules and the release zips.
#
# With the posix thread model (what the GoogleTest programs need), the static runtime
# would link winpthreads into the DLL, and with it imports of later Windows releases. So
# in such a build the DLL comes from a nested build of this same tree with the win32
# thread model, against the Lua built here through the installed-Lua route, tests off:
# the DLL under test is the one that ships, built the way a user builds it.
set(KARVO_INSTALL_CMOD "lib/lua/5.1" CACHE STRING "Where install puts karvo.dll (LuaRocks layout)")
set(KARVO_INSTALL_DOCDIR "share/doc/karvo" CACHE STRING "Where install puts README, LICENSE, reference and examples")
set(KARVO_PACKAGE_DIR "${CMAKE_BINARY_DIR}" CACHE PATH "Where the release zips (and the DLL's debug information) are written")
set(KARVO_BUNDLE_LUA_SOURCE_DIR "" CACHE PATH
    "Lua 5.1 source directory: also build lua.exe and lua51.dll for the zip that carries an interpreter")
option(KARVO_ALLOW_LATER_IMPORTS
       "Build karvo.dll even with a compiler whose runtime imports functions of later Windows releases" OFF)
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(KARVO_PACKAGE_ARCH win64)
  set(KARVO_RC_BITS 64-bit)
else()
  set(KARVO_PACKAGE_ARCH win32)
  set(KARVO_RC_BITS 32-bit)
endif()
set(KARVO_PACKAGE_NAME karvo-${PROJECT_VERSION}-${KARVO_PACKAGE_ARCH})
set(KARVO_FLOOR_CHECK ${CMAKE_SOURCE_DIR}/tests/support/check-floor.sh)

if(KARVO_MINGW_THREADS STREQUAL "posix")
  include(ExternalProject)
  if(LUA_SOURCE_DIR AND EXISTS "${LUA_SOURCE_DIR}/lua.c")
    set(release_lua -DLUA_INCLUDE_DIR=${LUA_SOURCE_DIR} -DLUA_LIBRARY=$<TARGET_LINKER_FILE:lua51>
                    -DKARVO_BUNDLE_LUA_SOURCE_DIR=${LUA_SOURCE_DIR})
  else()
    set(release_lua -DLUA_INCLUDE_DIR=${LUA_INCLUDE_DIR} -DLUA_LIBRARY=${LUA_LIBRARY})
  endif()
  get_filename_component(release_toolchain "${CMAKE_TOOLCHAIN_FILE}" ABSOLUTE)
  set(KARVO_RELEASE_DIR ${CMAKE_BINARY_DIR}/release)
  ExternalProject_Add(karvo
    SOURCE_DIR ${CMAKE_SOURCE_DIR}
    BINARY_DIR ${KARVO_RELEASE_DIR}
    CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${release_toolchain} -DKARVO_MINGW_THREADS=win32
               -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE} -DKARVO_TESTS=OFF -DKARVO_WERROR=${KARVO_WERROR}
               -DKARVO_UBSAN=${KARVO_UBSAN}
               ${release_lua} -DKARVO_OUTPUT_DIR=${KARVO_OUTPUT_DIR} -DKARVO_PACKAGE_DIR=${KARVO_PACKAGE_DIR}
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    BUILD_BYPRODUCTS ${KARVO_OUTPUT_DIR}/karvo.dll
    DEPENDS lua51)
  add_custom_target(karvo_zip
    COMMAND ${CMAKE_COMMAND} --build ${KARVO_RELEASE_DIR} --target karvo_zip
    DEPENDS karvo VERBATIM USES_TERMINAL)
  set(KARVO_BUNDLE_DIR ${KARVO_RELEASE_DIR}/lua-bundle)
  return()
endif()

# The compiler's runtime must not bring imports of later releases: the posix thread
# model's static winpthreads imports GetTickCount64 (Vista) and more into any DLL that
# links it. Refused unless asked for; then the floor check says after the link what the
# DLL has lost.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND MINGW)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -v ERROR_VARIABLE compiler_about OUTPUT_QUIET)
  string(REGEX MATCH "Thread model: ([a-z0-9]+)" _ "${compiler_about}")
  set(KARVO_THREAD_MODEL "${CMAKE_MATCH_1}")
  if(KARVO_THREAD_MODEL AND NOT KARVO_THREAD_MODEL MATCHES "^(win32|single)$")
    string(CONCAT thread_model_text
      "${CMAKE_CXX_COMPILER} uses the ${KARVO_THREAD_MODEL} thread model: its static runtime links winpthreads "
      "into karvo.dll, which then imports functions of later Windows releases (GetTickCount64 of Windows Vista "
      "among them) and no longer loads on Windows 2000 or XP. Build with the win32 thread model: pass "
      "-DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/toolchain-<i686|x86_64>-mingw.cmake "
      "-DKARVO_MINGW_THREADS=win32, or name such a compiler with -DCMAKE_C_COMPILER and -DCMAKE_CXX_COMPILER "
      "(Debian: install g++-mingw-w64-i686-win32 or g++-mingw-w64-x86-64-win32, whose drivers end in -win32; "
      "MSYS2: a toolchain of the win32 thread model). To build anyway, pass -DKARVO_ALLOW_LATER_IMPORTS=ON.")
    if(NOT KARVO_ALLOW_LATER_IMPORTS)
      message(FATAL_ERROR "${thread_model_text}")
    endif()
    message(WARNING "KARVO_ALLOW_LATER_IMPORTS: building anyway. ${thread_model_text}")
  endif()
endif()

# The version resource: the project's version, the licence's copyright line.
file(STRINGS ${CMAKE_SOURCE_DIR}/LICENSE KARVO_RC_COPYRIGHT REGEX "^Copyright " LIMIT_COUNT 1)
string(REGEX REPLACE "^Copyright \\([cC]\\) [0-9, -]+ *" "" KARVO_RC_HOLDER "${KARVO_RC_COPYRIGHT}")
set(KARVO_RC_VERSION "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},0,0")
if(PROJECT_VERSION_PATCH)
  set(KARVO_RC_VERSION "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
endif()
# The strings in the same four-part form as the fixed part ("3.0.0.0").
string(REPLACE "," "." KARVO_RC_VERSION_TEXT "${KARVO_RC_VERSION}")
enable_language(RC)
configure_file(${CMAKE_SOURCE_DIR}/cmake/karvo.rc.in ${CMAKE_BINARY_DIR}/karvo.rc @ONLY)

add_library(karvo SHARED $<TARGET_OBJECTS:karvo_objs> ${CMAKE_BINARY_DIR}/karvo.rc)
# MinGW's linker lays out the import sections in the order of their libraries' file names.
# An absolute path to an installed Lua's import library would sort differently against the
# toolchain's own libraries (/usr/...) depending on where the tree is, so the release links
# it by its path relative to this tree (../liblua51.dll.a in every release tree).
set(karvo_lua lua51)
get_target_property(lua_imported lua51 IMPORTED)
if(lua_imported AND NOT MSVC AND CMAKE_CURRENT_BINARY_DIR STREQUAL CMAKE_BINARY_DIR)
  file(RELATIVE_PATH lua_relative ${CMAKE_BINARY_DIR} ${LUA_LIBRARY})
  set(karvo_lua -Wl,${lua_relative})
endif()
target_link_libraries(karvo PRIVATE ${karvo_lua} ${KARVO_SYSTEM_LIBS})
set_target_properties(karvo PROPERTIES PREFIX "" OUTPUT_NAME karvo RUNTIME_OUTPUT_DIRECTORY ${KARVO_OUTPUT_DIR})
target_link_options(karvo PRIVATE ${KARVO_STATIC_LINK} ${KARVO_NO_AUTO_EXPORT} ${KARVO_HARDENING} ${KARVO_LINK_FIXED}
                    ${KARVO_IMAGE_BASE})

# karvo_strip(<target>): the shipped binary carries no symbols or debug information; they
# stay in the build tree, beside the zips, as <name>.debug (gdb and addr2line find them
# through the DLL's debug link). objcopy and strip write the files anew, and binutils then
# stamps each with the time unless SOURCE_DATE_EPOCH says otherwise: 0, as the linker left
# it (--no-insert-timestamp). Without KARVO_DEBUG_LINK (the rocks: LuaRocks removes
# its build tree, and the debug file with it) the binary is only stripped.
option(KARVO_DEBUG_LINK "Keep the debug information beside the zips, linked from the stripped binaries" ON)
set(KARVO_DEBUG_DIR ${KARVO_PACKAGE_DIR}/${KARVO_PACKAGE_NAME}-debug)
function(karvo_strip target)
  if(MSVC OR NOT CMAKE_OBJCOPY OR NOT CMAKE_STRIP)
    return()
  endif()
  if(NOT KARVO_DEBUG_LINK)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=0 ${CMAKE_STRIP} --strip-all $<TARGET_FILE:${target}> VERBATIM)
    return()
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory ${KARVO_DEBUG_DIR}
    COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=0 ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> ${KARVO_DEBUG_DIR}/$<TARGET_FILE_NAME:${target}>.debug
    COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=0 ${CMAKE_STRIP} --strip-all $<TARGET_FILE:${target}>
    COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=0 ${CMAKE_OBJCOPY} --add-gnu-debuglink=${KARVO_DEBUG_DIR}/$<TARGET_FILE_NAME:${target}>.debug $<TARGET_FILE:${target}>
    VERBATIM)
endfunction()
if(NOT MSVC)
  # Debug information for the copy kept beside the zips (the shipped DLL is stripped).
  target_compile_options(karvo_objs PRIVATE -g)
endif()
karvo_strip(karvo)
if(KARVO_ALLOW_LATER_IMPORTS AND CMAKE_OBJDUMP)
  find_program(KARVO_BASH bash)
  if(KARVO_BASH)
    add_custom_command(TARGET karvo POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E env OBJDUMP=${CMAKE_OBJDUMP} ${KARVO_BASH} ${KARVO_FLOOR_CHECK} --warn $<TARGET_FILE:karvo>
      VERBATIM)
  endif()
endif()

# The interpreter of the zip for machines without Lua: Lua 5.1 as it is (no API checks, the
# win32 thread model of this build), lua51.dll under the name every Lua 5.1 module expects.
set(KARVO_BUNDLE_DIR ${CMAKE_BINARY_DIR}/lua-bundle)
set(bundle_targets)
set(bundle_dir "")
if(EXISTS "${KARVO_BUNDLE_LUA_SOURCE_DIR}/lua.c")
  karvo_add_lua(karvo_bundle_lua51 karvo_bundle_lua "${KARVO_BUNDLE_LUA_SOURCE_DIR}" ${KARVO_BUNDLE_DIR})
  karvo_strip(karvo_bundle_lua51)
  karvo_strip(karvo_bundle_lua)
  # Lua's licence: the COPYRIGHT file of its distribution, or the notice at the end of lua.h.
  get_filename_component(bundle_top "${KARVO_BUNDLE_LUA_SOURCE_DIR}" DIRECTORY)
  if(EXISTS "${bundle_top}/COPYRIGHT")
    configure_file("${bundle_top}/COPYRIGHT" ${KARVO_BUNDLE_DIR}/LICENSE-Lua.txt COPYONLY)
  else()
    configure_file("${KARVO_BUNDLE_LUA_SOURCE_DIR}/lua.h" ${KARVO_BUNDLE_DIR}/LICENSE-Lua.txt COPYONLY)
  endif()
  set(bundle_targets karvo_bundle_lua51 karvo_bundle_lua)
  set(bundle_dir ${KARVO_BUNDLE_DIR})
endif()

# The READMEs of the zips, for someone who unpacks one: the zip with the module alone, and
# the one that carries its own interpreter (its set-up comes first).
set(zip_readme_dir ${CMAKE_SOURCE_DIR}/cmake/zip)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${zip_readme_dir}/setup-module.md
             ${zip_readme_dir}/setup-lua.md ${CMAKE_SOURCE_DIR}/examples/first.lua ${CMAKE_SOURCE_DIR}/examples/first-ext.lua)
file(READ ${CMAKE_SOURCE_DIR}/examples/first.lua KARVO_FIRST_SCRIPT)
file(READ ${CMAKE_SOURCE_DIR}/examples/first-ext.lua KARVO_FIRST_EXT_SCRIPT)
set(KARVO_ZIP_NAME ${KARVO_PACKAGE_NAME})
set(KARVO_ZIP_LICENSES "")
file(READ ${zip_readme_dir}/setup-module.md KARVO_ZIP_SETUP)
# The set-up names the zip's top folder, which is the zip's name.
string(CONFIGURE "${KARVO_ZIP_SETUP}" KARVO_ZIP_SETUP @ONLY)
configure_file(${zip_readme_dir}/README.md.in ${CMAKE_BINARY_DIR}/zip/module/README.md @ONLY)
set(KARVO_ZIP_NAME ${KARVO_PACKAGE_NAME}-lua)
set(KARVO_ZIP_LICENSES "\n- `LICENSE-Lua.txt`: the licence of Lua 5.1 (MIT as well).")
file(READ ${zip_readme_dir}/setup-lua.md KARVO_ZIP_SETUP)
string(CONFIGURE "${KARVO_ZIP_SETUP}" KARVO_ZIP_SETUP @ONLY)
configure_file(${zip_readme_dir}/README.md.in ${CMAKE_BINARY_DIR}/zip/lua/README.md @ONLY)

# The examples that run on any machine as they stand (the tour, the recipes); not the ones
# that need the build tree.
set(KARVO_EXAMPLE_FILES first.lua first-ext.lua tour.lua tour recipes/README.md recipes/logon.lua recipes/provision.lua
    recipes/cleanup.lua recipes/inventory.lua)

# The desired-state runner: pure Lua beside the DLL (karvo/apply.lua, its JSON library
# karvo/dkjson.lua) and its command line, karvo-apply.lua.
set(KARVO_INSTALL_LMOD "share/lua/5.1" CACHE STRING "Where install puts the Lua modules (LuaRocks layout)")
set(KARVO_APPLY_DIR ${CMAKE_SOURCE_DIR}/src/apply)
install(FILES ${KARVO_APPLY_DIR}/karvo/apply.lua DESTINATION ${KARVO_INSTALL_LMOD}/karvo)
if(EXISTS "${DKJSON_FILE}" AND EXISTS "${DKJSON_LICENSE}")
  install(FILES ${DKJSON_FILE} DESTINATION ${KARVO_INSTALL_LMOD}/karvo RENAME dkjson.lua)
  install(FILES ${DKJSON_LICENSE} DESTINATION ${KARVO_INSTALL_DOCDIR} RENAME LICENSE-dkjson.txt)
else()
  # A build elsewhere (a rock built on Windows): the runner then takes a dkjson module
  # installed on its own (the dkjson rock).
  message(WARNING "dkjson.lua (${DKJSON_FILE}) or its licence (${DKJSON_LICENSE}) is missing: the runner "
                  "will need a dkjson module of its own. Install Debian's lua-dkjson, or name the files with "
                  "-DDKJSON_FILE and -DDKJSON_LICENSE")
endif()
install(FILES ${KARVO_APPLY_DIR}/karvo-apply.lua DESTINATION ${KARVO_INSTALL_DOCDIR})
install(FILES $<TARGET_FILE:karvo> DESTINATION ${KARVO_INSTALL_CMOD})
install(FILES ${CMAKE_BINARY_DIR}/zip/module/README.md ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION ${KARVO_INSTALL_DOCDIR})
install(FILES ${CMAKE_SOURCE_DIR}/docs/reference.md DESTINATION ${KARVO_INSTALL_DOCDIR}/docs)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples/tour DESTINATION ${KARVO_INSTALL_DOCDIR}/examples)
install(FILES ${CMAKE_SOURCE_DIR}/examples/tour.lua ${CMAKE_SOURCE_DIR}/examples/first.lua
        ${CMAKE_SOURCE_DIR}/examples/first-ext.lua DESTINATION ${KARVO_INSTALL_DOCDIR}/examples)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples/recipes/ DESTINATION ${KARVO_INSTALL_DOCDIR}/examples/recipes
        FILES_MATCHING PATTERN "*.lua" PATTERN "README.md")

# The zips: karvo-<version>-<arch>.zip (the module) and karvo-<version>-<arch>-lua.zip (with
# lua.exe and lua51.dll). KARVO_SIGN_CERT and KARVO_SIGN_KEY in the environment sign every
# binary with Authenticode first (see cmake/package.cmake); KARVO_PACKAGE_OUT writes the
# zips elsewhere.
add_custom_target(karvo_zip
  COMMAND ${CMAKE_COMMAND} -DKARVO_SOURCE=${CMAKE_SOURCE_DIR} -DKARVO_TREE=${CMAKE_BINARY_DIR}
          -DKARVO_OUT=${KARVO_PACKAGE_DIR} -DKARVO_NAME=${KARVO_PACKAGE_NAME} -DKARVO_DLL=$<TARGET_FILE:karvo>
          "-DKARVO_EXAMPLES=${KARVO_EXAMPLE_FILES}" -DKARVO_BUNDLE_DIR=${bundle_dir}
          -DKARVO_APPLY_DIR=${KARVO_APPLY_DIR} -DDKJSON_FILE=${DKJSON_FILE} -DDKJSON_LICENSE=${DKJSON_LICENSE}
          -P ${CMAKE_SOURCE_DIR}/cmake/package.cmake
  DEPENDS karvo ${bundle_targets} VERBATIM USES_TERMINAL)
