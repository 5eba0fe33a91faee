# The Arrow IPC encoding of frames and its reader.
#
# The Arrow metadata (schema, message and footer flatbuffers) is described by the format subset in
# fbs/; flatc turns it into C++ headers at build time, under <build>/data/fbs/, included as
# "data/fbs/<name>_generated.h". Only the flatbuffers headers are used (no library to link).
find_program(ORVANE_FLATC flatc REQUIRED)

set(ORVANE_ARROW_FBS schema message file)
set(ORVANE_ARROW_FBS_OUT ${PROJECT_BINARY_DIR}/data/fbs)
set(ORVANE_ARROW_FBS_SRCS)
set(ORVANE_ARROW_FBS_HDRS)
foreach(name IN LISTS ORVANE_ARROW_FBS)
  list(APPEND ORVANE_ARROW_FBS_SRCS ${CMAKE_CURRENT_SOURCE_DIR}/fbs/${name}.fbs)
  list(APPEND ORVANE_ARROW_FBS_HDRS ${ORVANE_ARROW_FBS_OUT}/${name}_generated.h)
endforeach()
add_custom_command(
  OUTPUT ${ORVANE_ARROW_FBS_HDRS}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${ORVANE_ARROW_FBS_OUT}
  COMMAND ${ORVANE_FLATC} --cpp --no-warnings -o ${ORVANE_ARROW_FBS_OUT} ${ORVANE_ARROW_FBS_SRCS}
  DEPENDS ${ORVANE_ARROW_FBS_SRCS}
  COMMENT "Generating the Arrow flatbuffer headers"
  VERBATIM)

list(APPEND ORVANE_DATA_SRCS
  ${ORVANE_ARROW_FBS_HDRS}
  arrow_frame.cc
  arrow_ipc.cc
  arrow_reader.cc
  arrow_table.cc
)
# The tests include the generated headers too (to verify written metadata), so they list them as
# well: the generation then runs before either target compiles.
list(APPEND ORVANE_DATA_TESTS
  ${ORVANE_ARROW_FBS_HDRS}
  arrow_frame_test.cc
  arrow_ipc_test.cc
  arrow_reader_test.cc
)

# The check of the written files by an independent Arrow implementation (the npm package
# apache-arrow, run by node): the C++ test writes files and their expected descriptions into a
# directory, the node script reads every file back and compares. Skipped when npm is missing.
add_test(NAME data_arrow_node_check
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/../tests/node/run-arrow-check.sh $<TARGET_FILE:data_test>
          ${CMAKE_CURRENT_BINARY_DIR}/arrow_node_check)
set_tests_properties(data_arrow_node_check PROPERTIES TIMEOUT 600 SKIP_RETURN_CODE 77)
