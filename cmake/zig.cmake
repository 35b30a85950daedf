# Cross-compiles with Zig's bundled clang, libc++ and C libraries, so one
# Linux host builds for macOS and for static Linux.
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/zig.cmake -DZIG_TARGET=aarch64-macos \
#         -DZIG_DIR=<directory holding zig and the bin/ wrappers of scripts/zig> ...
#
# ZIG_TARGET is a Zig target triple: aarch64-macos, x86_64-macos,
# aarch64-linux-musl, x86_64-linux-musl. -DOPENSSL_ROOT_DIR=<prefix of
# OpenSSL's static libraries for that target> gives the gateway https.
if(NOT ZIG_TARGET OR NOT ZIG_DIR)
  message(FATAL_ERROR "cmake/zig.cmake needs ZIG_TARGET and ZIG_DIR (scripts/zig prints ZIG_DIR)")
endif()
# try_compile projects configure with this file again and need both.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZIG_TARGET ZIG_DIR)

if(ZIG_TARGET MATCHES "macos")
  set(CMAKE_SYSTEM_NAME Darwin)
else()
  set(CMAKE_SYSTEM_NAME Linux)
endif()
string(REGEX MATCH "^[^-]+" CMAKE_SYSTEM_PROCESSOR "${ZIG_TARGET}")

# Zig's driver takes a subcommand (`zig c++`), which CMake cannot call
# directly: scripts/zig puts one-line wrappers beside it.
set(CMAKE_CXX_COMPILER "${ZIG_DIR}/bin/c++")
set(CMAKE_AR "${ZIG_DIR}/bin/ar" CACHE FILEPATH "")
set(CMAKE_RANLIB "${ZIG_DIR}/bin/ranlib" CACHE FILEPATH "")
set(CMAKE_CXX_FLAGS_INIT "-target ${ZIG_TARGET}")
# Stripped: these builds are for handing out. Zig builds its libc++ to
# match, so every build here shares one copy of it in Zig's cache.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-s")
if(ZIG_TARGET MATCHES "musl")
  string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -static")
endif()

# Nothing of the build machine's own: headers and libraries come from Zig,
# Asio from the directory given as ASIO_INCLUDE_DIR, and OpenSSL, when
# given, from OPENSSL_ROOT_DIR (built for the target by scripts/openssl).
set(CMAKE_FIND_ROOT_PATH "${ZIG_DIR}")
if(OPENSSL_ROOT_DIR)
  list(APPEND CMAKE_FIND_ROOT_PATH "${OPENSSL_ROOT_DIR}")
  list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES OPENSSL_ROOT_DIR)
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Zig's driver makes no precompiled headers; every source includes what it
# uses, so the build only gets slower without them.
set(CMAKE_DISABLE_PRECOMPILE_HEADERS ON)
