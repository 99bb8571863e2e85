# Windows x64 from Debian: MinGW-w64 with POSIX threads (GCC 12, the same C++23 as the Linux build).
# Libraries Windows does not provide come from build/windows-deps/prefix, a link scripts/windows-deps makes
# to its cache in the user's cache folder.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_AR x86_64-w64-mingw32-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB x86_64-w64-mingw32-gcc-ranlib-posix CACHE FILEPATH "")

get_filename_component(_tarnwell_top "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(TARNWELL_WINDOWS_DEPS "${_tarnwell_top}/build/windows-deps/prefix" CACHE PATH
    "Cross-built libraries for Windows (scripts/windows-deps)")
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 "${TARNWELL_WINDOWS_DEPS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# One self-contained .exe: the C and C++ runtimes and winpthreads linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# Tests (and gtest's discovery) run the Windows binaries under Wine; Debian keeps wine64 out of PATH.
find_program(TARNWELL_WINE64 wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
find_program(TARNWELL_WINE64 wine64)
if(TARNWELL_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TARNWELL_WINE64})
endif()
