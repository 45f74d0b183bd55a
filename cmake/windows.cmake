# The Windows build (cross-built with cmake/toolchain-mingw64.cmake by tools/build-windows.sh).
#
# The platform layer has no Windows backend yet, so no layer library is built for Windows: only
# quillon_win_tests.exe, the tests of the portable code (the pipe cipher's base64, JSON reading)
# and of the libraries the service relies on (OpenSSL, jsoncpp, simdjson, the C++ threads), which
# tests/CMakeLists.txt runs under Wine on Linux. libsystemd and NSS are not looked for.
if(NOT QUILLON_WIN_DEPS)
  message(FATAL_ERROR "The Windows build needs QUILLON_WIN_DEPS, the prefix of the cross-built "
                      "libraries: build it with tools/build-windows.sh")
endif()

find_package(Threads REQUIRED)
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(OPENSSL_ROOT_DIR ${QUILLON_WIN_DEPS})
find_package(OpenSSL 3 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(JSONCPP REQUIRED IMPORTED_TARGET jsoncpp)
pkg_check_modules(SIMDJSON REQUIRED IMPORTED_TARGET simdjson)
find_package(GTest CONFIG REQUIRED)

# The static libcrypto's own needs from Windows.
set(QUILLON_WIN_OPENSSL_SYSTEM_LIBS ws2_32 gdi32 crypt32 advapi32 user32 bcrypt)

set(QUILLON_WARNINGS -Wall -Wextra -Wshadow -Wno-missing-field-initializers)

enable_testing()
add_subdirectory(tests/windows)
