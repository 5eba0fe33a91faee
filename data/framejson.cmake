# The JSON document of frames: writing and reading.
list(APPEND ORVANE_DATA_SRCS
  frame_json_reader.cc
  frame_json_writer.cc
)
list(APPEND ORVANE_DATA_TESTS
  frame_json_test.cc
)
