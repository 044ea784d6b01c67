# Cross build for the router's processor: 32-bit little-endian MIPS (o32),
# with Debian's cross compiler. Programs run under QEMU user-mode emulation
# with the cross compiler's sysroot (binfmt is not relied on), which CTest
# uses for every test whose command is a built program.
#
#   cmake -S . -B build-mips -DCMAKE_TOOLCHAIN_FILE=cmake/mipsel.cmake \
#         -DZET_MIPS_PREFIX=<prefixes of what was built for the target: GoogleTest, NFQUEUE>
#
# scripts/build-mipsel does all of it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mipsel)

set(CMAKE_CXX_COMPILER mipsel-linux-gnu-g++)
set(CMAKE_C_COMPILER mipsel-linux-gnu-gcc)
set(ZET_MIPS_SYSROOT /usr/mipsel-linux-gnu)

# Libraries, headers and packages come from the target's side only; the
# GoogleTest built for the target sits in a prefix of its own.
set(CMAKE_FIND_ROOT_PATH ${ZET_MIPS_SYSROOT})
if(ZET_MIPS_PREFIX)
  list(APPEND CMAKE_FIND_ROOT_PATH ${ZET_MIPS_PREFIX})
endif()
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZET_MIPS_PREFIX)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config, too, reads only the target's packages in those prefixes.
set(ZET_MIPS_PKG_CONFIG "")
foreach(p ${ZET_MIPS_PREFIX})
  list(APPEND ZET_MIPS_PKG_CONFIG ${p}/lib/pkgconfig)
endforeach()
string(REPLACE ";" ":" ZET_MIPS_PKG_CONFIG "${ZET_MIPS_PKG_CONFIG}")
set(ENV{PKG_CONFIG_LIBDIR} "${ZET_MIPS_PKG_CONFIG}")
set(ENV{PKG_CONFIG_PATH} "")

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-mipsel -L ${ZET_MIPS_SYSROOT})

# 64-bit atomics (GoogleTest uses them) are a library call on 32-bit MIPS.
set(CMAKE_CXX_STANDARD_LIBRARIES "-latomic")
