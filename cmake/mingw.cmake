# Shared part of the MinGW-w64 toolchain files: KARVO_MINGW_ARCH (i686 or x86_64) comes
# from the file that includes this one. The thread model is posix by default (GoogleTest
# needs std::mutex); the shipped DLL is built with KARVO_MINGW_THREADS=win32, whose runtime
# brings in no winpthreads and so no import newer than the oldest supported release.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${KARVO_MINGW_ARCH})
# (KARVO_MINGW_THREADS may also come from the environment, for builds driven by other
# tools, such as LuaRocks.)
if(NOT KARVO_MINGW_THREADS AND DEFINED ENV{KARVO_MINGW_THREADS})
  set(KARVO_MINGW_THREADS $ENV{KARVO_MINGW_THREADS})
elseif(NOT KARVO_MINGW_THREADS)
  set(KARVO_MINGW_THREADS posix)
endif()
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KARVO_MINGW_ARCH KARVO_MINGW_THREADS)
set(KARVO_MINGW_TRIPLE ${KARVO_MINGW_ARCH}-w64-mingw32)
set(CMAKE_C_COMPILER ${KARVO_MINGW_TRIPLE}-gcc-${KARVO_MINGW_THREADS})
set(CMAKE_CXX_COMPILER ${KARVO_MINGW_TRIPLE}-g++-${KARVO_MINGW_THREADS})
set(CMAKE_RC_COMPILER ${KARVO_MINGW_TRIPLE}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${KARVO_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
