# Cross-compiles for Debian arm64 on a Debian of another architecture with
# Debian's own cross toolchain (crossbuild-essential-arm64) against the
# arm64 libraries multiarch installs beside this machine's (libssl-dev:arm64
# puts them in /usr/lib/aarch64-linux-gnu and /usr/include/aarch64-linux-gnu,
# where the cross compiler looks already). scripts/deb-gateway --arch arm64
# uses it for the arm64 package.
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/debian-arm64.cmake ...
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_AR aarch64-linux-gnu-ar CACHE FILEPATH "")
set(CMAKE_RANLIB aarch64-linux-gnu-ranlib CACHE FILEPATH "")
set(CMAKE_STRIP aarch64-linux-gnu-strip CACHE FILEPATH "")
# The multiarch directory CMake searches first for libraries.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# This machine's own libraries must not be found: pkg-config (FindOpenSSL
# asks it first) reads only the arm64 packages' .pc files, and CMake skips
# this machine's multiarch directory. The architecture-independent headers
# in /usr/include (Asio, nlohmann-json) serve both.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
execute_process(COMMAND dpkg-architecture -qDEB_BUILD_MULTIARCH
                OUTPUT_VARIABLE build_multiarch OUTPUT_STRIP_TRAILING_WHITESPACE)
if(build_multiarch)
  list(APPEND CMAKE_IGNORE_PATH /usr/lib/${build_multiarch} /lib/${build_multiarch}
       /usr/include/${build_multiarch})
endif()
