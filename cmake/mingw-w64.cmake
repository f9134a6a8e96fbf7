# Cross-building the Windows program with mingw-w64 on Debian.
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
# The -posix compilers: the -win32 ones of GCC 12 have no std::thread or
# std::mutex, which the database layer's watchdog and connect thread use.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KORVELIN_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KORVELIN_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KORVELIN_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${KORVELIN_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${KORVELIN_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Statically linked, the programs import system DLLs only: no libstdc++,
# libgcc or winpthread DLL has to travel with them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Test programs run through Wine's 64-bit loader (Debian has no wine64 on
# PATH; the loader lives in /usr/lib/wine).
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(KORVELIN_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
  if(NOT KORVELIN_WINE64)
    find_program(KORVELIN_WINE64 NAMES wine64 wine)
  endif()
  if(KORVELIN_WINE64)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${KORVELIN_WINE64})
  endif()
endif()
