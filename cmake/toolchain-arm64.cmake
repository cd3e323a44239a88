# SPDX-License-Identifier: MIT
# Cross build for arm64 (Raspberry Pi OS 64-bit, Debian arm64) with Debian's
# own means: the aarch64-linux-gnu compilers of crossbuild-essential-arm64 and
# the multiarch arm64 -dev packages (scripts/deps-arm64). Headers live in
# /usr/include for both architectures and arm64 libraries in
# /usr/lib/aarch64-linux-gnu, so no sysroot and no CMAKE_FIND_ROOT_PATH: the
# library architecture steers find_library and find_package.
#
#   cmake -S . -B build/arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-arm64.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_PREFIX_PATH /usr/lib/aarch64-linux-gnu/cmake)

# moc, rcc and uic run here: the amd64 Qt host tools.
set(QT_HOST_PATH /usr CACHE PATH "Qt host tools (amd64)")

# pkg-config modules (xkbcommon, xcb, wayland-client) of the arm64 packages.
set(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config CACHE FILEPATH "pkg-config for arm64")

# Test programs, and gtest_discover_tests' listing of them at build time, run
# through qemu's user-mode emulator; binfmt is not needed. -L / takes the
# arm64 dynamic loader from the same glibc build as the multiarch libc
# (libc6:arm64): the cross toolchain's loader in /usr/aarch64-linux-gnu is
# another build, whose private layout differs, and every program then hangs
# at its first thread start.
find_program(QUILBE_QEMU_AARCH64 qemu-aarch64-static)
if(QUILBE_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${QUILBE_QEMU_AARCH64};-L;/")
endif()

