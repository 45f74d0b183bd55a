# The Windows build (cross-built with cmake/toolchain-mingw64.cmake by tools/build-windows.sh):
# the layers with the platform layer's Windows backend, quillon.exe, and quillon_win_tests.exe,
# which tests/CMakeLists.txt runs under Wine on Linux. OpenSSL, jsoncpp and simdjson are linked
# statically; the programs import only Windows' own DLLs. libsystemd and NSS are not looked for:
# rootplant.exe loads the installed Firefox's NSS at run time.
if(NOT QUILLON_WIN_DEPS)
  message(FATAL_ERROR "The Windows build needs QUILLON_WIN_DEPS, the prefix of the cross-built "
                      "libraries: build it with tools/build-windows.sh")
endif()
enable_language(RC)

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
# The platform layer's: sockets, the TCP table, the service manager and registry, sessions.
set(QUILLON_PLATFORM_SYSTEM_LIBS ws2_32 iphlpapi advapi32 wtsapi32 userenv ${QUILLON_WIN_OPENSSL_SYSTEM_LIBS})

set(QUILLON_WARNINGS -Wall -Wextra -Wshadow -Wno-missing-field-initializers)
# Windows 7's interfaces and later.
add_compile_definitions(_WIN32_WINNT=0x0601 WINVER=0x0601 WIN32_LEAN_AND_MEAN NOMINMAX)

# Certificates made at build time with the build machine's openssl, and the .rc of "BIN" 101.
include(cmake/resources.cmake)

include(cmake/layers.cmake)
include(cmake/default_settings.cmake)
foreach(layer platform log config protocol pipes process agents dispatch websocket service certtool)
  add_subdirectory(${layer})
endforeach()

add_executable(quillon service/main.cpp ${QUILLON_RESOURCE_SCRIPT})
add_dependencies(quillon quillon_certs)
target_compile_options(quillon PRIVATE ${QUILLON_WARNINGS})
target_link_libraries(quillon PRIVATE quillon_service)

# Everything but the program entries, for the example programs and the tests.
add_library(quillon_core INTERFACE)
target_link_libraries(quillon_core INTERFACE quillon_service)

enable_testing()
add_subdirectory(examples)
add_subdirectory(tests/windows)
add_subdirectory(tests/certtool/win)
