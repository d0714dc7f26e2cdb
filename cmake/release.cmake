# karvo.dll, its install rules and the release zip.
#
# With the posix thread model (what the GoogleTest programs need), the static runtime
# would link winpthreads into the DLL, and with it imports of later Windows releases. So
# in such a build the DLL comes from a nested build of this same tree with the win32
# thread model, against the Lua built here through the installed-Lua route, tests off:
# the DLL under test is the one that ships, built the way a user builds it.
set(KARVO_INSTALL_CMOD "lib/lua/5.1" CACHE STRING "Where install puts karvo.dll (LuaRocks layout)")
set(KARVO_INSTALL_DOCDIR "share/doc/karvo" CACHE STRING "Where install puts README, LICENSE, reference and examples")
set(KARVO_PACKAGE_DIR "${CMAKE_BINARY_DIR}" CACHE PATH "Where the release zip is written")
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(KARVO_PACKAGE_ARCH win64)
else()
  set(KARVO_PACKAGE_ARCH win32)
endif()

if(KARVO_MINGW_THREADS STREQUAL "posix")
  include(ExternalProject)
  if(LUA_SOURCE_DIR AND EXISTS "${LUA_SOURCE_DIR}/lua.c")
    set(release_lua -DLUA_INCLUDE_DIR=${LUA_SOURCE_DIR} -DLUA_LIBRARY=$<TARGET_LINKER_FILE:lua51>)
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
               ${release_lua} -DKARVO_OUTPUT_DIR=${KARVO_OUTPUT_DIR}
               # The zip is flat: karvo.dll and the documents at its top.
               -DKARVO_INSTALL_CMOD=. -DKARVO_INSTALL_DOCDIR=. -DKARVO_PACKAGE_DIR=${KARVO_PACKAGE_DIR}
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    BUILD_BYPRODUCTS ${KARVO_OUTPUT_DIR}/karvo.dll
    DEPENDS lua51)
  add_custom_target(karvo_zip
    COMMAND ${CMAKE_COMMAND} --build ${KARVO_RELEASE_DIR} --target karvo_zip
    DEPENDS karvo VERBATIM USES_TERMINAL)
  return()
endif()

add_library(karvo SHARED $<TARGET_OBJECTS:karvo_objs>)
target_link_libraries(karvo PRIVATE lua51 ${KARVO_SYSTEM_LIBS})
set_target_properties(karvo PROPERTIES PREFIX "" OUTPUT_NAME karvo RUNTIME_OUTPUT_DIRECTORY ${KARVO_OUTPUT_DIR})
target_link_options(karvo PRIVATE ${KARVO_STATIC_LINK} ${KARVO_NO_AUTO_EXPORT} ${KARVO_HARDENING})

install(FILES $<TARGET_FILE:karvo> DESTINATION ${KARVO_INSTALL_CMOD})
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION ${KARVO_INSTALL_DOCDIR})
install(FILES ${CMAKE_SOURCE_DIR}/docs/reference.md DESTINATION ${KARVO_INSTALL_DOCDIR}/docs)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples/ DESTINATION ${KARVO_INSTALL_DOCDIR}/examples)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME karvo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME karvo-${PROJECT_VERSION}-${KARVO_PACKAGE_ARCH})
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_PACKAGE_DIRECTORY ${KARVO_PACKAGE_DIR})
set(CPACK_OUTPUT_CONFIG_FILE ${CMAKE_BINARY_DIR}/CPackConfig.cmake)
include(CPack)
add_custom_target(karvo_zip
  COMMAND ${CMAKE_CPACK_COMMAND} --config ${CMAKE_BINARY_DIR}/CPackConfig.cmake
  DEPENDS karvo VERBATIM USES_TERMINAL)
