# The same Windows sources built for x86_64 with MinGW-w64 (Debian package
# g++-mingw-w64-x86-64-posix), so that the Windows file layer, console and
# signal handling can be tested under 64-bit Wine on a host that runs no
# 32-bit code. The program users get is the i686 one.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(IDXMERGE_MINGW_TRIPLET x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)

# The `wine` launcher picks the 32-bit loader whenever wine32 is installed,
# so the 64-bit loader is called directly (Debian package wine64).
find_program(IDXMERGE_WINE64 wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(IDXMERGE_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${IDXMERGE_WINE64})
endif()
