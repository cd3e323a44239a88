# SPDX-License-Identifier: MIT
# Cross build for 64-bit Windows with Debian's mingw-w64 (scripts/deps). The
# posix flavour of the compilers, whose std::thread works. Everything links
# statically, so one .exe imports only system DLLs and needs nothing beside it.
#
#   cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QUILBE_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QUILBE_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUILBE_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QUILBE_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${QUILBE_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Test programs, and GoogleTest's listing of them, run under wine; only
# through scripts/wine-test, which gives every run a prefix of its own.
find_program(QUILBE_WINE wine)
if(QUILBE_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUILBE_WINE})
endif()
