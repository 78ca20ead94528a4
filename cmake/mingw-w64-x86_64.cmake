# Cross-build for 64-bit Windows with Debian's MinGW-w64, run under Wine.
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
#         [-DGTest_DIR=.../lib/cmake/GTest | -DCMAKE_PREFIX_PATH=...]
#
# Only the -posix thread model of Debian's MinGW-w64 has std::thread and std::mutex, so the
# -posix compilers are named outright rather than the alternatives the plain names follow.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VOSKET_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VOSKET_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VOSKET_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VOSKET_MINGW_TRIPLE}-windres)

# One .exe with nothing beside it: without -static the program needs libstdc++-6.dll,
# libgcc_s_seh-1.dll and libwinpthread-1.dll, and Windows (or Wine) refuses to start it.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -static)
set(CMAKE_MODULE_LINKER_FLAGS_INIT -static)

# Run the programs the build makes (gtest_discover_tests, add_test) under Wine. wine64 is
# called directly: Debian's /usr/bin/wine wrapper prefers a 32-bit loader and, when that is
# missing, prints a hint about it on every start unless WINEDEBUG silences all errors.
find_program(VOSKET_WINE NAMES wine64 PATHS /usr/lib/wine /usr/lib64/wine NO_CMAKE_FIND_ROOT_PATH)
if(NOT VOSKET_WINE)
  find_program(VOSKET_WINE NAMES wine NO_CMAKE_FIND_ROOT_PATH)
endif()
if(VOSKET_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VOSKET_WINE})
endif()

# Headers and libraries from the target's tree only, programs from the host. A package
# prefix given on the command line (a cross-built GoogleTest) is a root of its own, so that
# CMAKE_PREFIX_PATH finds it as well as GTest_DIR does.
set(CMAKE_FIND_ROOT_PATH /usr/${VOSKET_MINGW_TRIPLE} ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
