# Cross-builds for 64-bit Windows with mingw-w64's POSIX-threads compilers against the static
# libraries that scripts/windows-deps builds. Give the tree with -DTALVO_WINDOWS_DEPS=<path> or the
# environment variable of the same name. The executables link every library statically, so that
# they import only the system's own DLLs; the tests run under wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)

# try_compile projects re-read this file without the cache; the environment carries the path.
if(NOT TALVO_WINDOWS_DEPS AND DEFINED ENV{TALVO_WINDOWS_DEPS})
  set(TALVO_WINDOWS_DEPS "$ENV{TALVO_WINDOWS_DEPS}")
endif()
if(NOT TALVO_WINDOWS_DEPS)
  message(FATAL_ERROR "set TALVO_WINDOWS_DEPS to the tree that scripts/windows-deps prints")
endif()
set(ENV{TALVO_WINDOWS_DEPS} "${TALVO_WINDOWS_DEPS}")

set(CMAKE_FIND_ROOT_PATH "${TALVO_WINDOWS_DEPS}" /usr/${triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} "${TALVO_WINDOWS_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# The static archives, never the import libraries beside them.
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ZLIB_USE_STATIC_LIBS TRUE)
set(Boost_NO_BOOST_CMAKE TRUE)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

find_program(TALVO_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(TALVO_WINE)
  # Through a script that starts a test again when wine ended it before its main began.
  get_filename_component(wine_run "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run" ABSOLUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${wine_run};${TALVO_WINE}")
endif()
