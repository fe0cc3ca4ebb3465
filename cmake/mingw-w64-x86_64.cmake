# SPDX-License-Identifier: MIT
# Cross-builds for 64-bit Windows with Debian's mingw-w64 (posix thread model,
# so std::mutex and std::thread work). TAVRIMEL_DOCX_WIN_DEPS names the prefix
# that windows/deps.sh fills; Wine runs the built programs for tests.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(mingw_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${mingw_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${mingw_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${mingw_triple}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${mingw_triple} ${TAVRIMEL_DOCX_WIN_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
if(TAVRIMEL_DOCX_WIN_DEPS)
  set(ENV{PKG_CONFIG_LIBDIR} ${TAVRIMEL_DOCX_WIN_DEPS}/lib/pkgconfig)
endif()
# The dependencies are static libraries, so their own dependencies are linked too.
set(PKG_CONFIG_ARGN --static)

# libstdc++, libgcc and winpthread go inside each program and DLL, which then
# load only DLLs that every Windows has.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -static)

find_program(WINE_PROGRAM NAMES wine64 wine PATHS /usr/lib/wine)
if(WINE_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${WINE_PROGRAM})
endif()
