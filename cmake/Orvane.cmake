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

# Every source of the kit keeps the line tables its stacks are symbolized with, and every
# executable, static or not, is linked with the options a plugin gets: one definition for both, in
# OrvaneStaticExecutable.cmake (also installed).
include(${CMAKE_CURRENT_LIST_DIR}/OrvaneStaticExecutable.cmake)
add_compile_options(${ORVANE_SYMBOLS_COMPILE_OPTIONS})
add_link_options(${ORVANE_EXECUTABLE_LINK_OPTIONS})
# Debug information and __FILE__ name files relative to the checkout ("./backend/serve/serve.cc"), so the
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
