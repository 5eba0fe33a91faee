# orvane_static_executable(target), shared by the kit's own build and by plugin projects that use
# the installed kit (find_package(OrvanePluginKit) brings it along).
include_guard(GLOBAL)
find_package(PkgConfig REQUIRED)

# orvane_static_executable(target): links the executable `target` as one statically linked file
# (`file` says "statically linked"), as the host expects a plugin to be. The imported pkg-config
# targets carry shared libraries, so the link goes through a launcher that swaps every
# /path/libX.so on the command CMake made for /path/libX.a, adds -static and appends the static
# link flags of gRPC, protobuf, OpenSSL, RE2 and zlib (their private dependencies, abseil and
# c-ares included) in one group, which settles the archives' mutual references.
# The linker warns that getaddrinfo, gethostbyname, getservbyname and dlopen (referenced by gRPC's
# DNS resolver, c-ares and OpenSSL) need the build machine's glibc at run time: those paths serve
# outbound names only, never the plugin's Unix socket, and the serving layer reads /etc/group
# itself for the same reason. Sanitizer builds stay dynamic: their runtimes cannot be linked into
# a static glibc executable.
function(orvane_static_executable target)
  if("${CMAKE_CXX_FLAGS} ${CMAKE_EXE_LINKER_FLAGS}" MATCHES "-fsanitize=")
    return()
  endif()
  pkg_check_modules(ORVANE_STATIC_DEPS REQUIRED QUIET grpc++ protobuf openssl re2 zlib libcares)
  string(JOIN " " ORVANE_STATIC_LIBS ${ORVANE_STATIC_DEPS_STATIC_LDFLAGS})
  set(script ${CMAKE_BINARY_DIR}/orvane_static_link.sh)
  file(CONFIGURE OUTPUT ${script} @ONLY CONTENT [=[#!/bin/bash
# Link launcher written by orvane_static_executable (cmake/Orvane.cmake).
set -e
cmd=()
for arg in "$@"; do
  case "$arg" in
    /*.so) if [ -f "${arg%.so}.a" ]; then arg="${arg%.so}.a"; fi ;;
  esac
  cmd+=("$arg")
done
exec "${cmd[@]}" -static -Wl,--start-group @ORVANE_STATIC_LIBS@ -Wl,--end-group
]=])
  file(CHMOD ${script} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
       WORLD_READ WORLD_EXECUTE)
  set_property(TARGET ${target} PROPERTY RULE_LAUNCH_LINK ${script})
  # Profiles name each mapping by its build ID.
  target_link_options(${target} PRIVATE -Wl,--build-id)
endfunction()
