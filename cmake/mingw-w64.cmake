# Cross-builds corvane.exe for 64-bit Windows with Debian's mingw-w64
# (g++-mingw-w64-x86-64-posix), and runs the tests under Wine:
#
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
#
# The posix threads variant of the compiler is the one whose C++ runtime
# has std::thread and std::mutex. Every program is linked with -static, so
# that it needs no DLL beyond the system's own (KERNEL32, msvcrt).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(mingw_triple x86_64-w64-mingw32)
find_program(CMAKE_CXX_COMPILER NAMES ${mingw_triple}-g++-posix ${mingw_triple}-g++ REQUIRED)
find_program(CMAKE_C_COMPILER NAMES ${mingw_triple}-gcc-posix ${mingw_triple}-gcc)
find_program(CMAKE_RC_COMPILER NAMES ${mingw_triple}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${mingw_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

# Tests and test discovery run the cross-built programs through Wine, in
# the prefix CORVANE_WINEPREFIX: $WINEPREFIX if set, else "wine" in the
# build directory.
find_program(CORVANE_WINE_PROGRAM NAMES wine)
if(CORVANE_WINE_PROGRAM)
  if(DEFINED ENV{WINEPREFIX})
    set(CORVANE_WINEPREFIX $ENV{WINEPREFIX} CACHE PATH "Wine prefix of the tests")
  else()
    set(CORVANE_WINEPREFIX ${CMAKE_BINARY_DIR}/wine CACHE PATH "Wine prefix of the tests")
  endif()
  set(CMAKE_CROSSCOMPILING_EMULATOR
      env WINEDEBUG=-all WINEPREFIX=${CORVANE_WINEPREFIX} ${CORVANE_WINE_PROGRAM})
endif()
