# Helpers shared by every folder's CMakeLists.txt.
#
#   orvane_library(NAME SRCS a.cc b.cc DEPS other_lib ...)
#   orvane_test(NAME SRCS a_test.cc DEPS lib ...)   -> one ctest entry per test binary
#   orvane_static_executable(target)                -> see OrvaneStaticExecutable.cmake
# Every orvane_library is listed in the global property ORVANE_LIBRARIES; the kit's own ones make
# up the installed target orvane::plugin_kit (see cmake/Install.cmake).

set(ORVANE_WARNINGS -Wall -Wextra -Wpedantic -Wno-unused-parameter -Wnon-virtual-dtor
    -Wimplicit-fallthrough)
if(ORVANE_WERROR)
  list(APPEND ORVANE_WARNINGS -Werror)
endif()

# Programs symbolize their own stacks (profiles, the panic log line), so every build keeps line
# tables and inline information (-g1: functions, lines, inline chains; no variables), and every
# executable gets a GNU build ID, which profiles name beside each mapping. The signal-safe stack
# walk finds call-frame information through .eh_frame_hdr, which GCC asks the linker for only in
# dynamic links: static ones get it here. The debug sections stay uncompressed: the symbolizer then
# maps them from the file and touches only the pages its lookups read (shared between processes of
# one binary, given back under memory pressure), where compressed ones had to be inflated whole
# into each process's own memory (28 MB more resident at the first lookup instead of 9 MB). The
# plugin is 41 MB so, 28 MB compressed, 23 MB without debug sections.
add_compile_options($<$<CONFIG:Release>:-g1>)
add_link_options(-Wl,--build-id -Wl,--eh-frame-hdr)
# Debug information and __FILE__ name files relative to the checkout ("./backend/serve.cc"), so the
# installed archives and the executables hold no path of the build machine.
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}=. -ffile-prefix-map=${PROJECT_BINARY_DIR}=build)

function(orvane_library name)
  cmake_parse_arguments(ARG "" "" "SRCS;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SRCS})
  # Installed, the headers live in one folder of their own (include/orvane-plugin-kit), so an author
  # writes the same includes as the kit's own code ("backend/datasource/serve.h").
  target_include_directories(${name} PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
                             $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}> $<INSTALL_INTERFACE:include/orvane-plugin-kit>)
  set_property(GLOBAL APPEND PROPERTY ORVANE_LIBRARIES ${name})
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

include(${CMAKE_CURRENT_LIST_DIR}/OrvaneStaticExecutable.cmake)
