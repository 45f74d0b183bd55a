# Cross-building for 64-bit Windows with Debian's mingw-w64, POSIX threads variant (std::thread,
# std::mutex and std::condition_variable work), linked statically: the programs need nothing but
# Windows' own DLLs (no libstdc++-6.dll, libgcc_s_seh-1.dll or libwinpthread-1.dll beside them).
#
# QUILLON_WIN_DEPS (cache variable or environment) names the prefix of the cross-built libraries
# (OpenSSL, jsoncpp, simdjson, GoogleTest); tools/build-windows.sh makes it and passes it on.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QUILLON_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QUILLON_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUILLON_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${QUILLON_MINGW}-windres)
set(CMAKE_AR ${QUILLON_MINGW}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${QUILLON_MINGW}-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT QUILLON_WIN_DEPS AND DEFINED ENV{QUILLON_WIN_DEPS})
  set(QUILLON_WIN_DEPS "$ENV{QUILLON_WIN_DEPS}")
endif()
if(QUILLON_WIN_DEPS)
  # try_compile projects read this file again without the cache: hand the prefix on.
  set(ENV{QUILLON_WIN_DEPS} "${QUILLON_WIN_DEPS}")
  list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUILLON_WIN_DEPS)
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${QUILLON_MINGW} ${QUILLON_WIN_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads only the cross-built libraries' .pc files, never the build machine's.
if(QUILLON_WIN_DEPS)
  set(ENV{PKG_CONFIG_LIBDIR} "${QUILLON_WIN_DEPS}/lib/pkgconfig:${QUILLON_WIN_DEPS}/share/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()

# The runtime libraries (libgcc, libstdc++, winpthread) linked in, not loaded from DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
