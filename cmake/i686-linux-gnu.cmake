# 32-bit x86 Linux build of the in-process test programs (Debian package
# g++-i686-linux-gnu), run under user-mode emulation (qemu-user-static).
# There std::size_t and long are 32 bits wide and the address space is
# 4 GiB, as on 32-bit Windows, on a host whose kernel runs no 32-bit code.
# The emulator finds the cross runtime (libc6-i386-cross and friends, which
# g++-i686-linux-gnu brings) under its -L prefix, so no i386 libraries of the
# host need be installed. Where the host has some (wine32 brings libc6:i386),
# LD_LIBRARY_PATH keeps the loader from taking them: a C library of another
# build than the cross loader hangs the first thread a program starts.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)

set(CMAKE_FIND_ROOT_PATH /usr/i686-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

find_program(IDXMERGE_QEMU_I386 qemu-i386-static)
if(IDXMERGE_QEMU_I386)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${IDXMERGE_QEMU_I386} -L /usr/i686-linux-gnu
      -E LD_LIBRARY_PATH=/usr/i686-linux-gnu/lib)
endif()
