# Cross build of the 32-bit Windows console program with MinGW-w64
# (Debian package g++-mingw-w64-i686-posix). The C and C++ runtimes and
# winpthread are linked statically, so idxmerge.exe needs no DLL beside it.
# Tests run under Wine, if it is installed.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(IDXMERGE_MINGW_TRIPLET i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)

find_program(IDXMERGE_WINE wine)
if(IDXMERGE_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${IDXMERGE_WINE})
endif()
