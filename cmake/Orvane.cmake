# Helpers shared by every folder's CMakeLists.txt.
#
#   orvane_library(NAME SRCS a.cc b.cc DEPS other_lib ...)
#   orvane_test(NAME SRCS a_test.cc DEPS lib ...)   -> one ctest entry per test binary

set(ORVANE_WARNINGS -Wall -Wextra -Wpedantic -Wno-unused-parameter -Wnon-virtual-dtor
    -Wimplicit-fallthrough)
if(ORVANE_WERROR)
  list(APPEND ORVANE_WARNINGS -Werror)
endif()

# Programs symbolize their own stacks (profiles, the panic log line), so every build keeps line
# tables and inline information (-g1: functions, lines, inline chains; no variables), and every
# executable gets a GNU build ID, which profiles name beside each mapping. The signal-safe stack
# walk finds call-frame information through .eh_frame_hdr, which GCC asks the linker for only in
# dynamic links: static ones get it here. The debug sections are compressed (libbacktrace reads
# them so): the plugin is 28 MB with them instead of 41 MB, and 23 MB without any.
add_compile_options($<$<CONFIG:Release>:-g1>)
add_link_options(-Wl,--build-id -Wl,--eh-frame-hdr -Wl,--compress-debug-sections=zlib)

function(orvane_library name)
  cmake_parse_arguments(ARG "" "" "SRCS;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SRCS})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_compile_options(${name} PRIVATE ${ORVANE_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

function(orvane_test name)
  cmake_parse_arguments(ARG "" "" "SRCS;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SRCS})
  target_compile_options(${name} PRIVATE ${ORVANE_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main Threads::Threads)
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  set_tests_properties(${name} PROPERTIES TIMEOUT 600 ENVIRONMENT "ORVANE_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

function(orvane_bench name)
  cmake_parse_arguments(ARG "" "" "SRCS;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SRCS})
  target_compile_options(${name} PRIVATE ${ORVANE_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark Threads::Threads)
endfunction()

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
  pkg_check_modules(ORVANE_STATIC_DEPS REQUIRED QUIET grpc++ protobuf openssl re2 zlib)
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
endfunction()
