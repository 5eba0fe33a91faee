# How a plugin executable is linked: one file for the kit's own build (cmake/Orvane.cmake includes
# it) and for plugin projects that use the installed kit (find_package(OrvanePluginKit) brings it
# along), so a plugin built outside the tree is linked exactly as the kit's own executables are.
# cmake/Install.cmake writes the same options into the pkg-config file.
include_guard(GLOBAL)
# Only the program is looked up here: the launcher asks it for the static libraries at link time,
# so configuring a plugin project runs no pkg-config query.
find_package(PkgConfig REQUIRED)

# Programs symbolize their own stacks (profiles, the panic log line), so a Release build keeps line
# tables and inline information (-g1: functions, lines, inline chains; no variables). The kit
# compiles all of its code so; orvane_static_executable gives the plugin's own sources the same.
set(ORVANE_SYMBOLS_COMPILE_OPTIONS $<$<CONFIG:Release>:-g1>)
# Options every executable's behaviour depends on:
#   --build-id       profiles name each mapping by its GNU build ID;
#   --eh-frame-hdr   the signal-safe stack walk finds call-frame information through
#                    .eh_frame_hdr, which GCC asks the linker for only in dynamic links: without it
#                    a static plugin's profiles have no stacks and the symbol route names nothing;
# The debug sections stay uncompressed on purpose: the symbolizer then maps them from the file and
# touches only the pages its lookups read (shared between processes of one binary, given back under
# memory pressure), where compressed ones must be inflated whole into each process's own memory
# (28 MB more resident at the first lookup instead of 9 MB). The plugin is so 41 MB on disk instead
# of 28 MB.
set(ORVANE_EXECUTABLE_LINK_OPTIONS -Wl,--build-id -Wl,--eh-frame-hdr)
# The static plugin also drops unreferenced sections: about 1 MB less, no longer link.
set(ORVANE_STATIC_LINK_OPTIONS -static -Wl,--gc-sections)
# Allocation sampling wraps the C allocator (runtime/malloc_hooks.cc); --undefined pulls the hooks
# out of the archive before any other object asks for them. orvane_runtime carries these as its
# interface link options; the pkg-config file lists them itself.
set(ORVANE_ALLOCATOR_WRAP_OPTIONS
    "-Wl,--undefined=__wrap_malloc"
    "-Wl,--wrap=malloc,--wrap=free,--wrap=calloc,--wrap=realloc,--wrap=reallocarray"
    "-Wl,--wrap=aligned_alloc,--wrap=posix_memalign,--wrap=memalign,--wrap=valloc,--wrap=pvalloc")
# The system libraries a static plugin links, by their pkg-config names.
set(ORVANE_STATIC_PKG_MODULES grpc++ protobuf openssl re2 zlib libcares)

# orvane_static_executable(target): links the executable `target` as one statically linked file
# (`file` says "statically linked"), as the host expects a plugin to be, with the options above.
# The imported targets of gRPC, protobuf and the others name shared libraries, so the link goes
# through a launcher that swaps every /path/libX.so[.N] on the command CMake made for /path/libX.a
# and appends the static link flags of gRPC, protobuf, OpenSSL, RE2 and zlib (their private
# dependencies, abseil and c-ares included) in one group, which settles the archives' mutual
# references. docs/GUIDE.md lists the linker's warnings about glibc functions and why they are
# harmless for a plugin. Sanitizer builds stay dynamic: their runtimes cannot be linked into a
# static glibc executable.
function(orvane_static_executable target)
  target_compile_options(${target} PRIVATE ${ORVANE_SYMBOLS_COMPILE_OPTIONS})
  target_link_options(${target} PRIVATE ${ORVANE_EXECUTABLE_LINK_OPTIONS})
  if("${CMAKE_CXX_FLAGS} ${CMAKE_EXE_LINKER_FLAGS}" MATCHES "-fsanitize=")
    return()
  endif()
  string(JOIN " " static_options ${ORVANE_STATIC_LINK_OPTIONS})
  string(JOIN " " modules ${ORVANE_STATIC_PKG_MODULES})
  set(script ${CMAKE_BINARY_DIR}/orvane_static_link.sh)
  file(CONFIGURE OUTPUT ${script} @ONLY CONTENT [=[#!/bin/bash
# Link launcher written by orvane_static_executable (OrvaneStaticExecutable.cmake).
set -eo pipefail
libs=$('@PKG_CONFIG_EXECUTABLE@' --static --libs @modules@)
cmd=()
for arg in "$@"; do
  case "$arg" in
    /*.so | /*.so.[0-9]*) if [ -f "${arg%%.so*}.a" ]; then arg="${arg%%.so*}.a"; fi ;;
  esac
  cmd+=("$arg")
done
# $libs is a list of flags: split on blanks on purpose.
# shellcheck disable=SC2086
exec "${cmd[@]}" @static_options@ -Wl,--start-group $libs -Wl,--end-group
]=])
  file(CHMOD ${script} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
       WORLD_READ WORLD_EXECUTE)
  set_property(TARGET ${target} PROPERTY RULE_LAUNCH_LINK ${script})
endfunction()
