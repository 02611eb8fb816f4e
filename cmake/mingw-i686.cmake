# Cross-building the 32-bit Windows DLL and its hosts with MinGW-w64 (i686), on a Linux machine.
# Uses the -posix compilers (the win32 thread model has no std::mutex), windres for the version
# resource, dlltool for the import library, and wine to run the Windows test programs under ctest.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(QBX_MINGW_PREFIX i686-w64-mingw32)
set(CMAKE_C_COMPILER ${QBX_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QBX_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${QBX_MINGW_PREFIX}-windres)
set(QBX_DLLTOOL ${QBX_MINGW_PREFIX}-dlltool CACHE FILEPATH "dlltool that makes the import library")
# SSE2 for floating point, not the x87 (which reloads its control word for every conversion of a
# double to an integer). Every processor that Windows has needed since Windows 8 has SSE2. The stack
# is realigned where a function keeps 16-byte values on it: a host may call the exports, and
# Windows start threads, with a stack aligned to 4 bytes only.
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse -mstackrealign")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse -mstackrealign")
set(QBX_OBJDUMP ${QBX_MINGW_PREFIX}-objdump CACHE FILEPATH "objdump that reads the DLL's tables")

# Windows programs built here run through wine (add_test, try_run).
find_program(QBX_WINE wine)
if(QBX_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QBX_WINE})
endif()

# Libraries and headers come from the MinGW sysroot only (the <prefix> folder beside the compiler's
# bin folder); programs from the build machine.
find_program(QBX_MINGW_GCC ${CMAKE_C_COMPILER} REQUIRED)
get_filename_component(QBX_MINGW_BIN "${QBX_MINGW_GCC}" DIRECTORY)
get_filename_component(QBX_MINGW_SYSROOT "${QBX_MINGW_BIN}/../${QBX_MINGW_PREFIX}" ABSOLUTE)
set(CMAKE_FIND_ROOT_PATH "${QBX_MINGW_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
