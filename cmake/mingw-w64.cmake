# Cross-building the Windows program with Debian's mingw-w64 (posix threads,
# for std::thread and std::mutex) against the static libraries that
# scripts/win-sysroot builds:
#   cmake -S . -B build/windows --toolchain cmake/mingw-w64.cmake
# BETA_WIN_SYSROOT names that sysroot (default: build/win-sysroot of the
# source tree). Programs are run through Wine where the build or ctest needs
# to run them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)

if(NOT BETA_WIN_SYSROOT)
  get_filename_component(BETA_WIN_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../build/win-sysroot" ABSOLUTE)
endif()
set(BETA_WIN_SYSROOT "${BETA_WIN_SYSROOT}" CACHE PATH "Sysroot with the mingw-w64 builds of OpenSSL, libcurl and GoogleTest")
# try_compile projects read the toolchain file again; they need the same sysroot.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES BETA_WIN_SYSROOT)

# Libraries and headers only from the compiler's own tree and the sysroot,
# never from the build machine; programs (Wine, the host tools) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${triple} ${BETA_WIN_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config, which FindCURL consults, reads only the sysroot's files.
set(ENV{PKG_CONFIG_LIBDIR} "${BETA_WIN_SYSROOT}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

find_program(BETA_WINE NAMES wine wine64)
if(BETA_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${BETA_WINE})
endif()
