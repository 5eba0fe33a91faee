/*
 * Checks the Arrow IPC writer from three sides: the raw bytes of the file, what ReadArrowFile gets
 * back from it, and the errors for tables that break their schema. Small helpers build columns,
 * and SampleTable joins them into one table of mixed types that most of the tests start from.
 * CheckLayout walks a finished file from its tail to the footer, then forward from the schema
 * message to the end-of-stream marker, and hands the footer back for closer checks. The refusal
 * test damages a fresh sample per case and compares the whole error text.
 */
#include "data/arrow_ipc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "data/arrow_reader.h"
#include "data/arrow_table.h"
#include "data/fbs/file_generated.h"
#include "data/fbs/message_generated.h"

namespace orvane::data {
namespace {

namespace fb = arrowfb;

// The braces follow the member order of ArrowColumn: length, null count, validity, offsets,
// values. Validity stays empty because the null count is 0, which is when the writer plans no
// validity bytes.
template <class T>
ArrowColumn FixedColumn(const std::vector<T>& v) {
  return ArrowColumn{static_cast<int64_t>(v.size()), 0, {}, {}, ArrowBuffer::Copy(v.data(), v.size() * sizeof(T))};
}

// An empty `valid` means that every row is valid. The text given for a null row is dropped, so it
// never reaches the data buffer.
ArrowColumn TextColumn(const std::vector<std::string>& v, std::vector<bool> valid = {}) {
  std::vector<int32_t> offsets{0};
  std::string data;
  std::vector<uint8_t> bits((v.size() + 7) / 8, 0);
  int64_t nulls = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    bool ok = valid.empty() || valid[i];
    // Bits count from the lowest upwards: with rows 0 and 2 of three valid, the byte is 1 + 4 = 5.
    if (ok) {
      data += v[i];
      bits[i / 8] |= 1 << (i % 8);
    } else {
      // Null rows still get an offset below, equal to the one before, so there is always one
      // offset more than rows.
      ++nulls;
    }
    offsets.push_back(static_cast<int32_t>(data.size()));
  }
  ArrowColumn c;
  c.length = static_cast<int64_t>(v.size());
  c.null_count = nulls;
  // The bitmap is attached only when a row is null, matching the writer, which gives validity a
  // size of 0 otherwise.
  if (nulls) c.validity = ArrowBuffer::Copy(bits.data(), bits.size());
  c.offsets = ArrowBuffer::Copy(offsets.data(), offsets.size() * 4);
  c.values = ArrowBuffer::Copy(data.data(), data.size());
  return c;
}

// A table of three rows: int64 (non-nullable), utf8 with a null, bool, timestamp.
ArrowTable SampleTable() {
  ArrowTable t;
  t.num_rows = 3;
  t.schema.metadata = {{"name", "x"}, {"refId", "A"}};
  t.schema.fields.push_back({"id", ArrowType::Int(64, true), false, {{"tstype", "number"}}});
  // 2^53 + 1 has no exact double, so a detour through floating point would show up as a changed
  // value.
  t.columns.push_back(FixedColumn<int64_t>({(int64_t{1} << 53) + 1, -1, 0}));
  t.schema.fields.push_back({"name", ArrowType::Utf8(), true, {{"", ""}}});
  // Gives offsets 0, 1, 1, 5 over the five bytes of "abc\xc3\xa9": the null row is an empty range,
  // and the last letter takes two bytes.
  t.columns.push_back(TextColumn({"a", "", "bc\xc3\xa9"}, {true, false, true}));
  t.schema.fields.push_back({"flag", ArrowType::Bool(), false, {}});
  uint8_t flags = 0b101 | 0xf0;  // stray high bits must not reach the file
  t.columns.push_back(ArrowColumn{3, 0, {}, {}, ArrowBuffer::Copy(&flags, 1)});
  t.schema.fields.push_back({"ts", ArrowType::Timestamp(), false, {}});
  t.columns.push_back(FixedColumn<int64_t>({1, -1, 1700000000000000000}));
  return t;
}

template <class T>
T Load(const std::string& s, size_t at) {
  // Copied out rather than read through a cast pointer, since `at` need not be aligned for T. The
  // caller keeps `at` + sizeof(T) within the string.
  T v;
  std::memcpy(&v, s.data() + at, sizeof v);
  return v;
}

// Checks the framing rules of an Arrow IPC file and gives the footer.
const fb::Footer* CheckLayout(const std::string& file, int64_t want_batches) {
  EXPECT_EQ(file.compare(0, 8, std::string("ARROW1\0\0", 8)), 0);
  EXPECT_EQ(file.compare(file.size() - 6, 6, "ARROW1"), 0);
  // The file ends with a 4-byte footer length and 6 bytes of magic, hence 10 bytes from the end.
  // Unlike the opening magic, the closing one has no zero padding.
  const int32_t footer_len = Load<int32_t>(file, file.size() - 10);
  const size_t footer_start = file.size() - 10 - footer_len;
  auto* fp = reinterpret_cast<const uint8_t*>(file.data()) + footer_start;
  flatbuffers::Verifier fv(fp, footer_len);
  EXPECT_TRUE(fv.VerifyBuffer<fb::Footer>(nullptr));
  const fb::Footer* footer = flatbuffers::GetRoot<fb::Footer>(fp);
  EXPECT_EQ(footer->version(), fb::MetadataVersion_V5);
  EXPECT_EQ(footer->dictionaries()->size(), 0u);
  EXPECT_EQ(footer->recordBatches()->size(), static_cast<uint32_t>(want_batches));

  // The schema message at offset 8, then the batches, then the end-of-stream marker.
  EXPECT_EQ(Load<uint32_t>(file, 8), 0xffffffffu);
  // The stored length leaves out the 8 bytes of marker and length but includes the padding: a
  // flatbuffer of 300 bytes is framed in 312 and stores 304.
  const int32_t schema_len = Load<int32_t>(file, 12);
  EXPECT_EQ(schema_len % 8, 0);
  auto* sp = reinterpret_cast<const uint8_t*>(file.data()) + 16;
  flatbuffers::Verifier sv(sp, schema_len);
  EXPECT_TRUE(sv.VerifyBuffer<fb::Message>(nullptr));
  const fb::Message* sm = flatbuffers::GetRoot<fb::Message>(sp);
  EXPECT_EQ(sm->version(), fb::MetadataVersion_V5);
  EXPECT_EQ(sm->header_type(), fb::MessageHeader_Schema);
  EXPECT_EQ(sm->bodyLength(), 0);
  size_t pos = 16 + schema_len;
  for (const fb::Block* b : *footer->recordBatches()) {
    EXPECT_EQ(static_cast<size_t>(b->offset()), pos) << "block must point at the marker";
    EXPECT_EQ(b->offset() % 8, 0);
    EXPECT_EQ(b->metaDataLength() % 8, 0);
    EXPECT_EQ(b->bodyLength() % 8, 0);
    EXPECT_EQ(Load<uint32_t>(file, pos), 0xffffffffu);
    // The block's metadata length counts the marker and length prefix, the prefix itself does not,
    // so the two differ by 8.
    EXPECT_EQ(8 + Load<int32_t>(file, pos + 4), b->metaDataLength());
    auto* mp = reinterpret_cast<const uint8_t*>(file.data()) + pos + 8;
    flatbuffers::Verifier mv(mp, b->metaDataLength() - 8);
    EXPECT_TRUE(mv.VerifyBuffer<fb::Message>(nullptr));
    const fb::Message* m = flatbuffers::GetRoot<fb::Message>(mp);
    EXPECT_EQ(m->version(), fb::MetadataVersion_V5);
    EXPECT_EQ(m->bodyLength(), b->bodyLength());
    const fb::RecordBatch* rb = m->header_as_RecordBatch();
    EXPECT_NE(rb, nullptr);
    // EXPECT_NE records a failure but does not stop the function, so the null case has to be
    // skipped here.
    if (rb) {
      for (const fb::Buffer* buf : *rb->buffers()) {
        EXPECT_EQ(buf->offset() % 8, 0);
        // Buffer lengths are exact while offsets advance by padded sizes: the sample's 5 bytes of
        // text take 8 in the body. The last buffer must therefore end at or before the body
        // length.
        EXPECT_LE(buf->offset() + buf->length(), b->bodyLength());
      }
    }
    pos += b->metaDataLength() + b->bodyLength();
  }
  EXPECT_EQ(file.compare(pos, 8, std::string("\xff\xff\xff\xff\0\0\0\0", 8)), 0) << "EOS marker";
  EXPECT_EQ(pos + 8, footer_start);
  EXPECT_EQ(footer_start % 8, 0u);
  // Points into the bytes of `file`, so it is valid only while the caller keeps that string alive
  // and unchanged.
  return footer;
}

// With four fields the schema is below the vtable sharing limit, so the footer's schema read here
// is the one copied from the schema message, not built a second time.
TEST(ArrowIpc, WritesTheFileLayout) {
  ArrowTable t = SampleTable();
  base::Result<std::string> file = WriteArrowFile(t);
  ASSERT_TRUE(file.ok()) << file.error().Message();
  const fb::Footer* footer = CheckLayout(*file, 1);
  // The footer's schema carries types, nullability and metadata as written.
  const auto* fields = footer->schema()->fields();
  ASSERT_EQ(fields->size(), 4u);
  EXPECT_EQ(fields->Get(0)->type_type(), fb::Type_Int);
  EXPECT_EQ(fields->Get(0)->type_as_Int()->bitWidth(), 64);
  EXPECT_TRUE(fields->Get(0)->type_as_Int()->is_signed());
  EXPECT_FALSE(fields->Get(0)->nullable());
  EXPECT_EQ(fields->Get(1)->type_type(), fb::Type_Utf8);
  EXPECT_TRUE(fields->Get(1)->nullable());
  // An empty key and value are both present, not omitted.
  ASSERT_EQ(fields->Get(1)->custom_metadata()->size(), 1u);
  EXPECT_NE(fields->Get(1)->custom_metadata()->Get(0)->key(), nullptr);
  EXPECT_NE(fields->Get(1)->custom_metadata()->Get(0)->value(), nullptr);
  EXPECT_EQ(fields->Get(3)->type_as_Timestamp()->unit(), fb::TimeUnit_NANOSECOND);
  // An empty timezone is left out of the table altogether, so the accessor gives null and not an
  // empty string.
  EXPECT_EQ(fields->Get(3)->type_as_Timestamp()->timezone(), nullptr);
  EXPECT_EQ(footer->schema()->custom_metadata()->Get(1)->value()->str(), "A");
}

TEST(ArrowIpc, RoundTripsThroughTheReader) {
  ArrowTable t = SampleTable();
  base::Result<std::string> file = WriteArrowFile(t);
  ASSERT_TRUE(file.ok()) << file.error().Message();
  base::Result<ArrowTable> back = ReadArrowFile(*file);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(back->schema, t.schema);
  EXPECT_EQ(back->num_rows, 3);
  EXPECT_EQ(back->columns[0].values.view(), t.columns[0].values.view());
  EXPECT_EQ(back->columns[1].null_count, 1);
  // Rows 0 and 2 are valid, 0b101. Comparing views also fixes the length at one byte, without the
  // padding that follows in the file.
  EXPECT_EQ(back->columns[1].validity.view(), std::string("\x05"));
  EXPECT_EQ(back->columns[1].offsets.view(), t.columns[1].offsets.view());
  EXPECT_EQ(back->columns[1].values.view(), "abc\xc3\xa9");
  EXPECT_EQ(back->columns[2].values.view(), std::string("\x05")) << "high bits cleared";
  EXPECT_EQ(back->columns[3].values.view(), t.columns[3].values.view());
}

TEST(ArrowIpc, NoRowsMeansNoRecordBatch) {
  ArrowTable t;
  t.schema.fields.push_back({"a", ArrowType::Float(64), true, {{"tstype", "number"}}});
  t.columns.push_back(ArrowColumn{});
  t.schema.fields.push_back({"s", ArrowType::Utf8(), false, {}});
  int32_t zero = 0;
  // Even without rows an offsets buffer holds one entry: the writer reads the offset at index
  // `length`, here 0, to learn the size of the text.
  t.columns.push_back(ArrowColumn{0, 0, {}, ArrowBuffer::Copy(&zero, 4), {}});
  base::Result<std::string> file = WriteArrowFile(t);
  ASSERT_TRUE(file.ok()) << file.error().Message();
  CheckLayout(*file, 0);
  base::Result<ArrowTable> back = ReadArrowFile(*file);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(back->schema, t.schema);
  EXPECT_EQ(back->num_rows, 0);

  // No fields and no rows: the smallest input, which must still give a complete frame.
  ArrowTable empty;
  file = WriteArrowFile(empty);
  ASSERT_TRUE(file.ok());
  CheckLayout(*file, 0);
}

TEST(ArrowIpc, BigOutputsAreWrittenWhole) {
  // Above the huge-page threshold: the advice path must still give every byte.
  const size_t n = internal::kHugePageOutputBytes / 8 + 1000;
  std::vector<double> v(n);
  // Each value differs from the others and is exact in binary, so lost or shifted pages would show
  // in the byte comparison. The values alone take 525288 * 8 = 4202304 bytes, above the threshold
  // of 4194304.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<double>(i) * 0.5;
  ArrowTable t;
  t.num_rows = static_cast<int64_t>(n);
  t.schema.fields.push_back({"v", ArrowType::Float(64), false, {}});
  t.columns.push_back(FixedColumn(v));
  base::Result<std::string> file = WriteArrowFile(t);
  ASSERT_TRUE(file.ok());
  base::Result<ArrowTable> back = ReadArrowFile(*file);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  // Must stop the test on a mismatch, because memcmp below reads n * 8 bytes from both sides.
  ASSERT_EQ(back->columns[0].values.size(), n * 8);
  EXPECT_EQ(std::memcmp(back->columns[0].values.data(), v.data(), n * 8), 0);
}

TEST(ArrowIpc, RefusesTablesThatDoNotFitTheirSchema) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*spoil)(ArrowTable&);
    const char* want;
  };
  const Case cases[] = {
      {"column count", [](ArrowTable& t) { t.columns.pop_back(); }, "arrow: table has 3 columns for 4 schema fields"},
      {"length", [](ArrowTable& t) { t.columns[0].length = 2; },
       "arrow: column 0 (\"id\", int64): length 2 differs from the table's 3 rows"},
      {"short values",
       [](ArrowTable& t) {
         // FixedColumn takes the length from its input, so the column now claims 2 rows and the
         // row count check is the one that answers.
         t.columns[3] = FixedColumn<int64_t>({1, 2});
       },
       "arrow: column 3 (\"ts\", timestamp[ns]): length 2 differs from the table's 3 rows"},
      {"nulls in non-nullable",
       [](ArrowTable& t) {
         // Row 0 is null and the count below is 1, so bitmap and count agree and only the field's
         // nullability is violated.
         uint8_t bits = 0b110;
         t.columns[0].validity = ArrowBuffer::Copy(&bits, 1);
         t.columns[0].null_count = 1;
       },
       "arrow: column 0 (\"id\", int64): nulls in a non-nullable field"},
      {"null count", [](ArrowTable& t) { t.columns[1].null_count = 2; },
       "arrow: column 1 (\"name\", utf8): null count does not match the validity bitmap"},
      {"decreasing offsets",
       [](ArrowTable& t) {
         // Row 1 would run from 2 back to 1. The final offset, 3, still lies within the 5 bytes of
         // text, so the order of the offsets is the only thing wrong.
         int32_t offsets[] = {0, 2, 1, 3};
         t.columns[1].offsets = ArrowBuffer::Copy(offsets, sizeof offsets);
       },
       "arrow: column 1 (\"name\", utf8): offsets decrease at row 1"},
      {"data too short", [](ArrowTable& t) { t.columns[1].values = ArrowBuffer::Copy("ab", 2); },
       "arrow: column 1 (\"name\", utf8): data buffer too short"},
      {"bad width", [](ArrowTable& t) { t.schema.fields[0].type.bit_width = 12; },
       "arrow: column 0 (\"id\", int12): unsupported type"},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so that one case's damage cannot cause the next one's error.
    ArrowTable t = SampleTable();
    c.spoil(t);
    base::Result<std::string> file = WriteArrowFile(t);
    ASSERT_FALSE(file.ok()) << c.name;
    EXPECT_EQ(file.error().Message(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace orvane::data
