# Labels, field configuration, value mappings and the frame string table.
list(APPEND ORVANE_DATA_SRCS
  labels.cc
  field_config.cc
  value_mapping.cc
  string_table.cc
  internal/record_json.cc
  internal/ascii_table.cc
)
list(APPEND ORVANE_DATA_TESTS
  labels_test.cc
  field_config_test.cc
  value_mapping_test.cc
  string_table_test.cc
  internal/ascii_table_test.cc
)
