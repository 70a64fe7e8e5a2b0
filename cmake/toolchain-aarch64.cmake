# Cross build for the board (aarch64 Linux) with Debian's cross compiler
# (crossbuild-essential-arm64) and the arm64 libraries installed side by side through dpkg
# multiarch (libmosquitto-dev:arm64, libcjson-dev:arm64, libgtest-dev:arm64).
# scripts/build-arm64.sh installs all of it and uses this file.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# Multiarch: the target's libraries live in /usr/lib/aarch64-linux-gnu of this root.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# pkg-config must see only the arm64 .pc files, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Test programs (and gtest's test discovery at build time) run under user-mode emulation with
# the multiarch loader and libraries (libc6:arm64, libstdc++6:arm64). Not with -L
# /usr/aarch64-linux-gnu: that loader is the cross toolchain's, a different glibc build than
# the multiarch libc the other libraries pull in, and the mix hangs in pthread_create.
find_program(ZANTH_QEMU_AARCH64 qemu-aarch64-static)
if(ZANTH_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${ZANTH_QEMU_AARCH64}")
endif()
