# Every build compiles through ccache where there is one (scripts/setup
# --tests installs it), set so that a clone in another folder, such as CI's
# fresh one, hits what an earlier clone compiled:
# - paths under the source tree are hashed relative to the build dir
#   (base_dir), and the build dir itself is not hashed (hash_dir), which the
#   debug information would otherwise name: each object names its files
#   relative to the source tree instead (-ffile-prefix-map);
# - the precompiled header is cached too: its macros are hashed with it,
#   no file uses __DATE__ or __TIME__, and the header is always newer than
#   the files it was made from (sloppiness).
# TUNNEL_CCACHE=OFF, or a launcher given on the command line, builds without.
option(TUNNEL_CCACHE "Compile through ccache when it is installed" ON)
if(TUNNEL_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  find_program(TUNNEL_CCACHE_PROGRAM ccache)
  if(TUNNEL_CCACHE_PROGRAM)
    set(CMAKE_CXX_COMPILER_LAUNCHER
        ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=1
        CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
        ${TUNNEL_CCACHE_PROGRAM})
  endif()
endif()
if(CMAKE_CXX_COMPILER_LAUNCHER)
  add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=)
  # Clang writes each header's time into the precompiled header, and a
  # fresh clone's headers are all new: every object would miss. Without the
  # times, a fresh clone in the same folder hits. One in another folder
  # still misses under clang: its precompiled header names its files by
  # absolute path, which base_dir cannot rewrite.
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    add_compile_options("SHELL:-Xclang -fno-pch-timestamp")
  endif()
endif()
