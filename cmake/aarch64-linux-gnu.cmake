# Cross build for the board (64-bit ARM) with Debian's cross compiler and the arm64 multiarch
# development packages: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake ...
# Programs built here run under qemu-user, so gtest_discover_tests and ctest work on this machine.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(ZK_CROSS_TRIPLET aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${ZK_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${ZK_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${ZK_CROSS_TRIPLET})

# Libraries and CMake package files come from /usr/lib/aarch64-linux-gnu (multiarch) and the
# cross compiler's own tree; programs (pkg-config, qemu) are the host's.
set(CMAKE_FIND_ROOT_PATH /usr/${ZK_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# Packages made from this build are for the board, whatever this machine is.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)

# The host pkg-config would hand out the amd64 library folders as hints.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${ZK_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)

# The emulated programs load the arm64 C library of the multiarch packages. No "-L
# /usr/aarch64-linux-gnu": that would pair the cross compiler's older loader with the newer
# libc.so.6 from /usr/lib/aarch64-linux-gnu, and threads then hang.
#
# Without a binfmt handler (none can be registered in a container) an emulated program cannot
# execute itself again, which death tests in the "threadsafe" style do. So qemu gets this
# wrapper as the program's argv[0]: the re-executed child comes back through it and the
# wrapper starts qemu on the same program, which it finds in the environment.
find_program(ZK_QEMU_AARCH64 qemu-aarch64 REQUIRED)
set(ZK_QEMU_WRAPPER ${CMAKE_BINARY_DIR}/zk-qemu-aarch64)
if(NOT CMAKE_IN_TRY_COMPILE)
    file(WRITE ${CMAKE_BINARY_DIR}/CMakeFiles/zk-qemu-aarch64 "#!/bin/sh
# Runs an aarch64 program under qemu-user: zk-qemu-aarch64 PROGRAM [ARGS...]
if [ -z \"\${ZK_QEMU_PROGRAM:-}\" ]; then
    case \"\$1\" in
        /*) ZK_QEMU_PROGRAM=\$1 ;;
        *) ZK_QEMU_PROGRAM=\$PWD/\$1 ;;
    esac
    export ZK_QEMU_PROGRAM
    shift
fi
exec '${ZK_QEMU_AARCH64}' -0 '${ZK_QEMU_WRAPPER}' \"\$ZK_QEMU_PROGRAM\" \"\$@\"
")
    file(COPY ${CMAKE_BINARY_DIR}/CMakeFiles/zk-qemu-aarch64 DESTINATION ${CMAKE_BINARY_DIR}
        FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
        WORLD_READ WORLD_EXECUTE)
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${ZK_QEMU_WRAPPER})
