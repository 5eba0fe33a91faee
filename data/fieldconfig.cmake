# Labels, field configuration, value mappings and the frame string table.
list(APPEND ORVANE_DATA_SRCS
  internal/ascii_table.cc
)
list(APPEND ORVANE_DATA_TESTS
  internal/ascii_table_test.cc
)
