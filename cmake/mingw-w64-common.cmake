# What the MinGW-w64 toolchain files share; IDXMERGE_MINGW_TRIPLET names the
# target. The C and C++ runtimes and winpthread are linked statically.
set(CMAKE_C_COMPILER ${IDXMERGE_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${IDXMERGE_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${IDXMERGE_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${IDXMERGE_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
