# Cross-compiles the programs for macOS on Linux with Zig's clang, which carries the macOS SDK
# headers, libSystem's stubs and LLVM's libc++ (scripts/dist-macos, `make dist-macos`). The same
# CMakeLists builds them; only the compiler and the place libraries are found in change. Set by
# that script:
#   LF_MACOS_TOOLS   a folder holding cc, c++, ar and ranlib for one target (Zig behind them,
#                    with the architecture and the minimum macOS in its -target)
#   LF_MACOS_PREFIX  the headers and libraries to build against: static RE2 and ICU, text stubs
#                    of macOS's libcurl, Expat and zlib, and header-only libraries
#   LF_MACOS_ARCH    arm64 or x86_64
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR ${LF_MACOS_ARCH})
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES LF_MACOS_TOOLS LF_MACOS_PREFIX LF_MACOS_ARCH)

set(CMAKE_C_COMPILER ${LF_MACOS_TOOLS}/cc)
set(CMAKE_CXX_COMPILER ${LF_MACOS_TOOLS}/c++)
set(CMAKE_AR ${LF_MACOS_TOOLS}/ar CACHE FILEPATH "archiver")
set(CMAKE_RANLIB ${LF_MACOS_TOOLS}/ranlib CACHE FILEPATH "ranlib")
# The target triple carries the minimum macOS; CMake must not add an SDK or flags of its own.
set(CMAKE_OSX_SYSROOT "" CACHE PATH "")
set(CMAKE_OSX_DEPLOYMENT_TARGET "" CACHE STRING "")

# Libraries come from the prefix only, never from this Linux machine.
set(CMAKE_FIND_ROOT_PATH ${LF_MACOS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} ${LF_MACOS_PREFIX}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Programs to ship: unused code and unused libraries dropped (without -dead_strip_dylibs a
# program keeps every library it was linked with, used or not), symbols stripped.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-dead_strip -Wl,-dead_strip_dylibs -s")

# The programs must not depend on, nor tell, the folder they were built in: paths of the source
# tree (in __FILE__ and source locations) start at its root. The cache's paths are mapped by the
# compiler wrappers of LF_MACOS_TOOLS.
get_filename_component(lf_source_tree "${CMAKE_CURRENT_LIST_DIR}" DIRECTORY)
set(CMAKE_C_FLAGS_INIT "-ffile-prefix-map=${lf_source_tree}=.")
set(CMAKE_CXX_FLAGS_INIT "-ffile-prefix-map=${lf_source_tree}=.")
