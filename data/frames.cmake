# Frames, fields, field types, vectors, frame operations and frame metadata.
list(APPEND ORVANE_DATA_SRCS
  field.cc
  field_type.cc
  frame.cc
  frame_meta.cc
  frame_type.cc
  vector.cc
)
list(APPEND ORVANE_DATA_TESTS
  field_test.cc
  field_type_test.cc
  frame_meta_test.cc
  frame_test.cc
  vector_test.cc
)
