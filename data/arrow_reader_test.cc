/*
 * Checks the reader against files made from small generated tables. Most tests write a valid file,
 * change known bytes of it through addresses obtained from its own flatbuffers, and compare the
 * resulting error text; others build a footer or a whole file by hand for what the sample table
 * cannot express. Further tests run truncated, corrupted and stored inputs for memory errors
 * alone, and compare joined batches with frames made directly from their source tables. The
 * helpers that look into a file do not verify it, so they may only be given well-formed files.
 */
#include "data/arrow_reader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <functional>
#include <string>
#include <vector>

#include "data/arrow_ipc.h"
#include "data/fbs/file_generated.h"
#include "data/fbs/message_generated.h"

namespace orvane::data {
namespace {

namespace fb = arrowfb;

// Three rows: int32 with a null, utf8 with a null, bool.
ArrowTable Sample(int64_t rows, int seed) {
  // The columns are int32, utf8 and bool, with as many rows as asked for. The seed shifts the null
  // pattern and changes the values, so tables with different seeds have the same schema but can be
  // told apart after a join. With 5 rows and seed 0, rows 1 and 4 are null and the integers are 0,
  // 0, 20, 30, 0.
  ArrowTable t;
  t.num_rows = rows;
  t.schema.metadata = {{"name", "n"}, {"refId", "R"}};
  t.schema.fields = {{"i", ArrowType::Int(32, true), true, {{"tstype", "number"}}},
                     {"s", ArrowType::Utf8(), true, {{"tstype", "string"}}},
                     {"b", ArrowType::Bool(), false, {{"tstype", "boolean"}}}};
  std::vector<int32_t> ints;
  // Starts with the leading zero, so that n rows give n + 1 offsets.
  std::vector<int32_t> offsets{0};
  std::string text;
  std::vector<uint8_t> valid(BitmapBytes(rows), 0);
  std::vector<uint8_t> bools(BitmapBytes(rows), 0);
  int64_t nulls = 0;
  for (int64_t i = 0; i < rows; ++i) {
    const bool null = (i + seed) % 3 == 1;
    ints.push_back(null ? 0 : static_cast<int32_t>(i * 10 + seed));
    if (!null) {
      // The length cycles through 0 to 3, so some present strings are empty and a reader that
      // confused empty with null would be noticed. For 5 rows and seed 0 the offsets are 0, 0, 0,
      // 2, 5, 5.
      text += std::string(static_cast<size_t>(i % 4), static_cast<char>('a' + seed));
      valid[i / 8] |= 1 << (i % 8);
    } else {
      ++nulls;
    }
    // Written for null rows too; they repeat the previous offset and so span no bytes.
    offsets.push_back(static_cast<int32_t>(text.size()));
    if ((i + seed) % 2) bools[i / 8] |= 1 << (i % 8);
  }
  // Without nulls the bitmap is left empty, as it is for a single row with seed 0. Both nullable
  // columns share one null pattern, so they use the same buffer.
  ArrowBuffer validity = nulls ? ArrowBuffer::Copy(valid.data(), valid.size()) : ArrowBuffer();
  t.columns.push_back({rows, nulls, validity, {}, ArrowBuffer::Copy(ints.data(), ints.size() * 4)});
  t.columns.push_back({rows, nulls, validity, ArrowBuffer::Copy(offsets.data(), offsets.size() * 4),
                       ArrowBuffer::Copy(text.data(), text.size())});
  t.columns.push_back({rows, 0, {}, {}, ArrowBuffer::Copy(bools.data(), bools.size())});
  return t;
}

std::string Write(const ArrowTable& t) {
  // A failed write is reported here, and the empty string lets the calling test go on to fail in
  // its own checks.
  base::Result<std::string> file = WriteArrowFile(t);
  EXPECT_TRUE(file.ok()) << file.error().Message();
  return file.ok() ? *file : std::string();
}

const fb::Footer* FooterOf(const std::string& file) {
  // The last 10 bytes are the 4-byte footer length and the 6-byte magic. The result points into
  // file and becomes invalid when the string is reallocated or destroyed.
  int32_t len;
  std::memcpy(&len, file.data() + file.size() - 10, 4);
  return flatbuffers::GetRoot<fb::Footer>(file.data() + file.size() - 10 - len);
}

// The record batch message of the file's first block.
const fb::RecordBatch* BatchOf(const std::string& file) {
  // Adding 8 to the block's offset skips the continuation marker and the length that stand before
  // the message.
  const fb::Block* b = FooterOf(file)->recordBatches()->Get(0);
  return flatbuffers::GetRoot<fb::Message>(file.data() + b->offset() + 8)->header_as_RecordBatch();
}

// Overwrites bytes of `file` at the address of `field` (which points into `file`).
template <class T>
void Patch(std::string& file, const void* field, T value) {
  // The position is computed from the address, so field must come from this very string and not
  // from a copy. The replacement has the same length, so the file keeps its size and all other
  // offsets stay true. T is given explicitly at the calls because it decides how many bytes are
  // written.
  const size_t at = static_cast<size_t>(static_cast<const char*>(field) - file.data());
  ASSERT_LE(at + sizeof value, file.size());
  file.replace(at, sizeof value, reinterpret_cast<const char*>(&value), sizeof value);
}

std::string ReadError(const std::string& file) {
  // Folds success into the text "ok", so that both outcomes can be compared as strings.
  base::Result<ArrowTable> t = ReadArrowFile(file);
  return t.ok() ? "ok" : t.error().Message();
}

TEST(ArrowReader, RejectsMalformedFilesWithClearErrors) {
  // spoil changes a fresh copy of a valid file, and want is only the beginning of the expected
  // message, which lets a case leave out lengths that depend on the writer's layout.
  struct Case {
    const char* name;
    std::function<void(std::string&)> spoil;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty", [](std::string& f) { f.clear(); }, "arrow: file of 0 bytes is too short"},
      {"leading magic", [](std::string& f) { f[0] = 'X'; }, "arrow: file does not start with ARROW1"},
      {"trailing magic", [](std::string& f) { f.back() = 'X'; }, "arrow: file does not end with ARROW1"},
      {"footer length", [](std::string& f) { Patch<int32_t>(f, f.data() + f.size() - 10, 1 << 30); },
       "arrow: footer length 1073741824 out of range"},
      {"footer bytes",
       [](std::string& f) {
         // The first 4 bytes of a flatbuffer give the position of its root table. Filled with 0xee
         // they point far outside the buffer, so the verifier refuses it.
         int32_t len;
         std::memcpy(&len, f.data() + f.size() - 10, 4);
         std::memset(f.data() + f.size() - 10 - len, 0xee, 8);
       },
       "arrow: footer is not a valid flatbuffer"},
      {"block alignment", [](std::string& f) { Patch<int64_t>(f, FooterOf(f)->recordBatches()->Get(0), 12); },
       "arrow: record batch block (offset 12, metadata "},
      {"block past footer",
       [](std::string& f) {
         // The body length stands 16 bytes into the block. 2^40 is a multiple of 8, so the value
         // passes the test for malformed blocks and is refused by the bounds check, which is the
         // one meant here.
         Patch<int64_t>(f, reinterpret_cast<const char*>(FooterOf(f)->recordBatches()->Get(0)) + 16, int64_t{1} << 40);
       },
       "arrow: record batch block runs past the footer"},
      {"block sum wraps around",
       [](std::string& f) {
         const char* b = reinterpret_cast<const char*>(FooterOf(f)->recordBatches()->Get(0));
         // Offset and body of 2^63 - 8 each: with the metadata their sum wraps past 2^64.
         Patch<int64_t>(f, b, std::numeric_limits<int64_t>::max() - 7);
         // Both values are positive multiples of 8, so the malformed test lets them through. The
         // reader never forms the sum and already refuses the offset on its own.
         Patch<int64_t>(f, b + 16, std::numeric_limits<int64_t>::max() - 7);
       },
       "arrow: record batch block runs past the footer"},
      {"block metadata length",
       [](std::string& f) {
         const fb::Block* b = FooterOf(f)->recordBatches()->Get(0);
         // Taking off 8 keeps the length a multiple of 8 and the block inside the file, so the
         // only thing left to object to is the message's own length, which is now 8 more than the
         // block leaves room for.
         Patch<int32_t>(f, reinterpret_cast<const char*>(b) + 8, b->metaDataLength() - 8);
       },
       "arrow: record batch metadata length "},
      {"buffer outside body",
       [](std::string& f) { Patch<int64_t>(f, BatchOf(f)->buffers()->Get(1), int64_t{1} << 40); },
       "arrow: buffer 1 (offset 1099511627776, length 20) lies outside the record batch body"},
      {"node length", [](std::string& f) { Patch<int64_t>(f, BatchOf(f)->nodes()->Get(2), 4); },
       "arrow: column 2 (\"b\", bool): length differs from the record batch's"},
      {"node null count",
       [](std::string& f) { Patch<int64_t>(f, reinterpret_cast<const char*>(BatchOf(f)->nodes()->Get(0)) + 8, 9); },
       "arrow: column 0 (\"i\", int32): null count out of range"},
      {"short values",
       [](std::string& f) { Patch<int64_t>(f, reinterpret_cast<const char*>(BatchOf(f)->buffers()->Get(1)) + 8, 16); },
       "arrow: column 0 (\"i\", int32): values buffer too short"},
      {"validity disagrees with null count",
       [](std::string& f) {
         // Buffer 0 is the validity bitmap of the first column. With 5 rows and 2 nulls it holds
         // 0b01101; 0xff marks all rows present while the null count still says 2.
         const fb::Block* b = FooterOf(f)->recordBatches()->Get(0);
         const fb::Buffer* v = BatchOf(f)->buffers()->Get(0);
         f[b->offset() + b->metaDataLength() + v->offset()] = '\xff';
       },
       "arrow: column 0 (\"i\", int32): null count does not match the validity bitmap"},
      {"decreasing offsets",
       [](std::string& f) {
         // Buffer 3 holds the offsets of the utf8 column, after validity and values of the first
         // column and its own validity. Eight bytes in is the third offset, so -1 follows a 0.
         const fb::Block* b = FooterOf(f)->recordBatches()->Get(0);
         const fb::Buffer* o = BatchOf(f)->buffers()->Get(3);
         Patch<int32_t>(f, f.data() + b->offset() + b->metaDataLength() + o->offset() + 8, -1);
       },
       "arrow: column 1 (\"s\", utf8): offsets decrease"},
  };
  // Five rows fix the numbers in the expected texts: the int32 values take 5 * 4 = 20 bytes, and
  // cutting them to 16 leaves room for only 4 rows.
  const std::string good = Write(Sample(5, 0));
  // Shows that the unspoiled file reads, so each error below comes from its own change.
  ASSERT_EQ(ReadError(good), "ok");
  for (const Case& c : cases) {
    std::string f = good;
    c.spoil(f);
    EXPECT_EQ(ReadError(f).substr(0, c.want.size()), c.want) << c.name << ": " << ReadError(f);
  }
}

// A file holding only the footer built by `build` (readers take the schema from the footer).
std::string FileWithFooter(
    const std::function<flatbuffers::Offset<fb::Footer>(flatbuffers::FlatBufferBuilder&)>& build) {
  // The builder must outlive the copying of its bytes below, since the pointer it gives out leads
  // into its own memory.
  flatbuffers::FlatBufferBuilder fbb;
  fbb.Finish(build(fbb));
  // The length of 16 is needed because the literal contains zero bytes and would otherwise end at
  // the first one. It holds the padded magic, then a continuation marker with length 0. No schema
  // message comes before it, which the reader does not mind.
  std::string f("ARROW1\0\0\xff\xff\xff\xff\0\0\0\0", 16);
  f.append(reinterpret_cast<const char*>(fbb.GetBufferPointer()), fbb.GetSize());
  int32_t len = static_cast<int32_t>(fbb.GetSize());
  f.append(reinterpret_cast<const char*>(&len), 4);
  f += "ARROW1";
  return f;
}

// A footer with one field made by `field` (or a schema tweak) and no batches.
std::string FileWithField(const std::function<flatbuffers::Offset<fb::Field>(flatbuffers::FlatBufferBuilder&)>& field,
                          fb::MetadataVersion version = fb::MetadataVersion_V5,
                          fb::Endianness endianness = fb::Endianness_Little) {
  return FileWithFooter([&](flatbuffers::FlatBufferBuilder& fbb) {
    // Flatbuffers cannot nest one table's construction in another's, so the field is finished
    // before the vector, the schema and the footer that refer to it.
    auto f = field(fbb);
    auto fields = fbb.CreateVector(std::vector{f});
    auto schema = fb::CreateSchema(fbb, endianness, fields);
    return fb::CreateFooter(fbb, version, schema);
  });
}

// A plain int32 field that the reader accepts. It serves as the valid baseline, and as the child
// in the nested case.
flatbuffers::Offset<fb::Field> IntField(flatbuffers::FlatBufferBuilder& fbb) {
  auto name = fbb.CreateString("x");
  auto type = fb::CreateInt(fbb, 32, true);
  return fb::CreateField(fbb, name, true, fb::Type_Int, type.Union());
}

TEST(ArrowReader, RejectsWhatTheFramesNeverHold) {
  // The baseline: the hand-built file is accepted as it is, so the refusals below are due to what
  // each case changes.
  EXPECT_EQ(ReadError(FileWithField(IntField)), "ok");
  // The message shows the enum's number, which is 3 for V4.
  EXPECT_EQ(ReadError(FileWithField(IntField, fb::MetadataVersion_V4)),
            "arrow: unsupported metadata version 3 (want V5)");
  EXPECT_EQ(ReadError(FileWithField(IntField, fb::MetadataVersion_V5, fb::Endianness_Big)),
            "arrow: big-endian files are not supported");
  EXPECT_EQ(ReadError(FileWithField([](flatbuffers::FlatBufferBuilder& fbb) {
              auto name = fbb.CreateString("list");
              auto type = fb::CreateNull(fbb);  // any table; the tag says List (12)
              return fb::CreateField(fbb, name, true, static_cast<fb::Type>(12), type.Union());
            })),
            "arrow: unsupported type (type id 12) of field \"list\"");
  EXPECT_EQ(ReadError(FileWithField([](flatbuffers::FlatBufferBuilder& fbb) {
              auto name = fbb.CreateString("none");
              // The tag says Int but the offset 0 leaves the type table out, which takes the
              // reader through its path for a type without details.
              return fb::CreateField(fbb, name, true, fb::Type_Int, 0);
            })),
            "arrow: field \"none\" has no type");
  EXPECT_EQ(ReadError(FileWithField([](flatbuffers::FlatBufferBuilder& fbb) {
              auto name = fbb.CreateString("d");
              // An int32 is supported by itself, so only the dictionary encoding can be the reason
              // for the refusal.
              auto type = fb::CreateInt(fbb, 32, true);
              auto dict = fb::CreateDictionaryEncoding(fbb, 0, fb::CreateInt(fbb, 8, true));
              return fb::CreateField(fbb, name, true, fb::Type_Int, type.Union(), dict);
            })),
            "arrow: dictionary-encoded field \"d\" is not supported");
  EXPECT_EQ(ReadError(FileWithField([](flatbuffers::FlatBufferBuilder& fbb) {
              auto child = IntField(fbb);
              auto children = fbb.CreateVector(std::vector{child});
              auto name = fbb.CreateString("nested");
              auto type = fb::CreateInt(fbb, 32, true);
              return fb::CreateField(fbb, name, true, fb::Type_Int, type.Union(), 0, children);
            })),
            "arrow: nested field \"nested\" is not supported");
  EXPECT_EQ(ReadError(FileWithField([](flatbuffers::FlatBufferBuilder& fbb) {
              auto name = fbb.CreateString("w");
              auto type = fb::CreateInt(fbb, 12, true);
              return fb::CreateField(fbb, name, true, fb::Type_Int, type.Union());
            })),
            "arrow: unsupported integer width 12");
  EXPECT_EQ(ReadError(FileWithField([](flatbuffers::FlatBufferBuilder& fbb) {
              auto name = fbb.CreateString("h");
              auto type = fb::CreateFloatingPoint(fbb, fb::Precision_HALF);
              return fb::CreateField(fbb, name, true, fb::Type_FloatingPoint, type.Union());
            })),
            "arrow: unsupported floating-point precision 0");
  EXPECT_EQ(ReadError(FileWithFooter(
                [](flatbuffers::FlatBufferBuilder& fbb) { return fb::CreateFooter(fbb, fb::MetadataVersion_V5); })),
            "arrow: footer has no schema");
}

// Every truncation and every single-byte change of a valid file is read without a fault: each
// gives a table or an error (the sanitizer builds make this a memory-safety check).
TEST(ArrowReader, SurvivesTruncationAndCorruption) {
  // Eleven rows make each bitmap two bytes long, so the last byte is only partly used and its
  // spare bits are changed as well.
  const std::string good = Write(Sample(11, 1));
  for (size_t n = 0; n < good.size(); ++n) {
    // No proper prefix may be accepted, down to the empty one. The view is over a temporary, which
    // lives until ReadError has returned its text.
    EXPECT_NE(ReadError(good.substr(0, n)), "ok") << "truncated to " << n;
  }
  int accepted = 0;
  for (size_t i = 0; i < good.size(); ++i) {
    // Each byte is set to all zeros and all ones, has its top bit flipped, which turns the sign of
    // a number when it hits the highest byte, and is raised by one, which gives lengths and
    // offsets that are just slightly off.
    for (uint8_t v :
         {uint8_t{0x00}, uint8_t{0xff}, static_cast<uint8_t>(good[i] ^ 0x80), static_cast<uint8_t>(good[i] + 1)}) {
      std::string f = good;
      f[i] = static_cast<char>(v);
      // The table may borrow from f, so f must stay alive and unchanged until the frame has been
      // made.
      base::Result<ArrowTable> t = ReadArrowFile(f);
      if (!t.ok()) continue;
      ++accepted;
      // Whether a frame results does not matter. The conversion runs to touch every value of an
      // accepted table.
      base::Result<std::shared_ptr<Frame>> frame = FrameFromArrowTable(*t);
      (void)frame;
    }
  }
  // Guards the test itself: if every change were refused, the conversion to a frame would never
  // have run.
  EXPECT_GT(accepted, 0) << "changes in values and padding are still valid files";
}

// Inputs the fuzzer once found faults with (fuzz/corpus/arrow_reader_fuzz/): each must now give a
// table or an error, cleanly under the sanitizers.
TEST(ArrowReader, FuzzRegressions) {
  const char* root = std::getenv("ORVANE_SOURCE_DIR");
  // The stored inputs are found through the source directory, so the test is skipped, not failed,
  // when the variable is not set.
  if (!root) GTEST_SKIP() << "ORVANE_SOURCE_DIR is not set";
  const std::filesystem::path dir = std::filesystem::path(root) / "fuzz/corpus/arrow_reader_fuzz";
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    // The extra parentheses around the first iterator keep the line from being parsed as a
    // function declaration. Stream buffer iterators take every byte, including white space.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    base::Result<ArrowTable> t = ReadArrowFile(bytes);
    if (t.ok()) (void)FrameFromArrowTable(*t);
    ++files;
  }
  // An empty directory would let the loop pass without testing anything.
  EXPECT_GT(files, 0);
}

TEST(ArrowReader, ReadsUnalignedInput) {
  const std::string good = Write(Sample(6, 2));
  // One byte in front moves the whole file off its 8-byte alignment, which sends the footer and
  // the batch metadata through the copying branch of MetadataBlock. The string is a named variable
  // because the table borrows from it.
  std::string shifted = " " + good;
  base::Result<ArrowTable> t = ReadArrowFile(std::string_view(shifted).substr(1));
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(t->num_rows, 6);
  EXPECT_EQ(t->schema, Sample(6, 2).schema);
}

// The record batch of a one-batch file: its framed metadata and its body.
struct Batch {
  std::string metadata;
  std::string body;
};
// Cuts out the first block's bytes. Buffer offsets count from the start of the body, so the pair
// can be placed at another position in another file without being changed.
Batch BatchBytes(const std::string& file) {
  const fb::Block* b = FooterOf(file)->recordBatches()->Get(0);
  return {file.substr(b->offset(), b->metaDataLength()),
          file.substr(b->offset() + b->metaDataLength(), b->bodyLength())};
}

// A file with the schema of `first` (a file of Sample()) and the given record batches.
std::string Assemble(const std::string& first, const std::vector<Batch>& batches) {
  int32_t schema_len;
  // The schema length stands at byte 12, after 8 bytes of magic and padding and a 4-byte
  // continuation marker. The message itself starts at byte 16, so the first 16 + schema_len bytes
  // are taken over as they are.
  std::memcpy(&schema_len, first.data() + 12, 4);
  std::string out = first.substr(0, 16 + schema_len);
  std::vector<fb::Block> blocks;
  for (const Batch& b : batches) {
    // The block must be recorded before the bytes are appended, as the current size of out is
    // where the batch will start. That position stays a multiple of 8 only while every batch's
    // metadata and body have such sizes.
    blocks.emplace_back(static_cast<int64_t>(out.size()), static_cast<int32_t>(b.metadata.size()),
                        static_cast<int64_t>(b.body.size()));
    out += b.metadata + b.body;
  }
  // The explicit length keeps the four zero bytes of the literal.
  out.append("\xff\xff\xff\xff\0\0\0\0", 8);
  // The footer, with the schema re-built field by field from the first file's.
  flatbuffers::FlatBufferBuilder fbb;
  // Points into first, which therefore has to stay unchanged until the footer is finished.
  const fb::Schema* s = FooterOf(first)->schema();
  std::vector<flatbuffers::Offset<fb::Field>> fields;
  for (const fb::Field* f : *s->fields()) {
    auto name = fbb.CreateString(f->name()->str());
    flatbuffers::Offset<void> type;
    // Covers just the three types of the sample table and fixes the integer width at 32. A column
    // of another type would be left without a type table and be refused by the reader.
    if (f->type_type() == fb::Type_Int) type = fb::CreateInt(fbb, 32, true).Union();
    if (f->type_type() == fb::Type_Utf8) type = fb::CreateUtf8(fbb).Union();
    if (f->type_type() == fb::Type_Bool) type = fb::CreateBool(fbb).Union();
    std::vector<flatbuffers::Offset<fb::KeyValue>> kvs;
    // Each sample field has metadata, so the pointer can be followed without a check. The schema's
    // own pairs are not carried over, so a frame read from an assembled file has an empty name and
    // RefID.
    for (const fb::KeyValue* kv : *f->custom_metadata()) {
      kvs.push_back(fb::CreateKeyValue(fbb, fbb.CreateString(kv->key()->str()), fbb.CreateString(kv->value()->str())));
    }
    auto md = fbb.CreateVector(kvs);
    fields.push_back(fb::CreateField(fbb, name, f->nullable(), f->type_type(), type, 0, 0, md));
  }
  auto schema = fb::CreateSchema(fbb, fb::Endianness_Little, fbb.CreateVector(fields));
  auto bl = fbb.CreateVectorOfStructs(blocks);
  // The 0 stands for the absent list of dictionaries, and the blocks follow it.
  fbb.Finish(fb::CreateFooter(fbb, fb::MetadataVersion_V5, schema, 0, bl));
  out.append(reinterpret_cast<const char*>(fbb.GetBufferPointer()), fbb.GetSize());
  int32_t len = static_cast<int32_t>(fbb.GetSize());
  out.append(reinterpret_cast<const char*>(&len), 4);
  return out + "ARROW1";
}

TEST(ArrowReader, RejectsCompressedBatches) {
  // A single row with seed 0 has no nulls. The row count of 1 has to match the length given to the
  // rebuilt batch below.
  std::string f = Write(Sample(1, 0));
  const fb::RecordBatch* rb = BatchOf(f);
  std::vector<fb::FieldNode> nodes;
  // Nodes and buffers are copied unchanged, so the new message differs from the valid one in its
  // compression entry.
  for (const fb::FieldNode* node : *rb->nodes()) nodes.push_back(*node);
  std::vector<fb::Buffer> buffers;
  for (const fb::Buffer* buf : *rb->buffers()) buffers.push_back(*buf);
  Batch batch = BatchBytes(f);
  flatbuffers::FlatBufferBuilder fbb;
  auto n = fbb.CreateVectorOfStructs(nodes);
  auto bu = fbb.CreateVectorOfStructs(buffers);
  auto comp = fb::CreateBodyCompression(fbb, fb::CompressionType_ZSTD);
  auto nrb = fb::CreateRecordBatch(fbb, 1, n, bu, comp);
  // Repeats the body's true length, as the reader compares it with the block before it looks at
  // the compression.
  fbb.Finish(fb::CreateMessage(fbb, fb::MetadataVersion_V5, fb::MessageHeader_RecordBatch, nrb.Union(),
                               static_cast<int64_t>(batch.body.size())));
  // Rounds up to a multiple of 8, which the block check demands: 204 bytes become 208. The length
  // written in front counts the padding but not the 8 bytes of marker and length.
  const size_t padded = (fbb.GetSize() + 7) / 8 * 8;
  const int32_t len = static_cast<int32_t>(padded);
  batch.metadata = std::string("\xff\xff\xff\xff", 4) + std::string(reinterpret_cast<const char*>(&len), 4) +
                   std::string(reinterpret_cast<const char*>(fbb.GetBufferPointer()), fbb.GetSize()) +
                   std::string(padded - fbb.GetSize(), '\0');
  // Rules out that Assemble itself causes the refusal in the next line.
  EXPECT_EQ(ReadError(Assemble(f, {BatchBytes(f)})), "ok");
  EXPECT_EQ(ReadError(Assemble(f, {batch})), "arrow: compressed record batches are not supported");
}

TEST(ArrowReader, RefusesOverlappingBlocks) {
  // One batch listed twice would be joined twice: the footer could multiply the allocation.
  const std::string a = Write(Sample(4, 0));
  // The same bytes stored twice at different places are two distinct blocks, which the reader
  // accepts.
  std::string f = Assemble(a, {BatchBytes(a), BatchBytes(a)});
  ASSERT_EQ(ReadError(f), "ok");
  const fb::Block* blocks = FooterOf(f)->recordBatches()->Get(0);
  // Blocks lie one after the other in the footer, so blocks + 1 is the second, and its offset is
  // its first member. Set to the first block's offset, it lies before the end of the block already
  // read.
  Patch<int64_t>(f, blocks + 1, blocks->offset());
  EXPECT_EQ(ReadError(f), "arrow: record batch blocks overlap or are out of order");
}

TEST(ArrowReader, JoinsSeveralRecordBatchesIntoOneChunk) {
  // Batches of 3 and 6 rows: the second batch starts mid-byte in the joined bitmaps.
  const std::string a = Write(Sample(3, 0));
  // The joined rows 3 to 8 come from the second batch and cross a byte boundary, so the bits of
  // the first batch are copied as bytes and those of the second one by one. Rows 1, 3 and 6 are
  // null in the result.
  std::string joined = Assemble(a, {BatchBytes(a), BatchBytes(Write(Sample(6, 1)))});
  base::Result<ArrowTable> t = ReadArrowFile(joined);
  ASSERT_TRUE(t.ok()) << t.error().Message();
  ASSERT_EQ(t->num_rows, 9);
  base::Result<std::shared_ptr<Frame>> frame = FrameFromArrowTable(*t);
  ASSERT_TRUE(frame.ok()) << frame.error().Message();
  const Frame& fr = **frame;
  // Row by row against the two sources.
  for (int part = 0; part < 2; ++part) {
    // The reference frame is made straight from the source table without a file, so a difference
    // points to the writing, reading or joining and not to the conversion they share.
    ArrowTable src = Sample(part == 0 ? 3 : 6, part);
    base::Result<std::shared_ptr<Frame>> want = FrameFromArrowTable(src);
    ASSERT_TRUE(want.ok());
    for (int64_t r = 0; r < src.num_rows; ++r) {
      const int64_t row = part == 0 ? r : 3 + r;
      for (int c = 0; c < 3; ++c) {
        // Nulls are compared through the field's interface for all three columns, the bool column
        // included, whose type has no optional.
        EXPECT_EQ(fr.Fields[c]->NilAt(row), (*want)->Fields[c]->NilAt(r)) << c << "," << row;
      }
      EXPECT_EQ(fr.Fields[0]->Values<std::optional<int32_t>>()[row],
                (*want)->Fields[0]->Values<std::optional<int32_t>>()[r]);
      EXPECT_EQ(fr.Fields[1]->Values<std::optional<std::string>>()[row],
                (*want)->Fields[1]->Values<std::optional<std::string>>()[r]);
      EXPECT_EQ(fr.Fields[2]->Values<bool>()[row], (*want)->Fields[2]->Values<bool>()[r]);
    }
  }
}

TEST(ArrowReader, FrameMetadataThatDoesNotParseFails) {
  ArrowTable t = Sample(2, 0);
  // The JSON stops after the colon. The checks compare only the start of the message, since the
  // parser's own wording follows it.
  t.schema.metadata.emplace_back("meta", "{\"typeVersion\":");
  base::Result<std::shared_ptr<Frame>> f = FrameFromArrowTable(t);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().Message().rfind("arrow: meta of the frame: ", 0), 0u) << f.error().Message();

  // The table is made anew for each case because the frame's metadata is parsed before any field,
  // so the earlier error would hide the next one.
  t = Sample(2, 0);
  // Valid JSON of the wrong shape, an array where labels need an object. The index in the message
  // is the field's position.
  t.schema.fields[1].metadata.emplace_back("labels", "[1]");
  f = FrameFromArrowTable(t);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().Message().rfind("arrow: labels of field 1: ", 0), 0u) << f.error().Message();

  t = Sample(2, 0);
  t.schema.fields[0].metadata.emplace_back("config", "{\"decimals\":\"x\"}");
  f = FrameFromArrowTable(t);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().Message().rfind("arrow: config of field 0: ", 0), 0u) << f.error().Message();

  ArrowTable nulls;
  nulls.num_rows = 1;
  nulls.schema.fields.push_back({"n", ArrowType{}, true, {}});
  // A null column has only its counts, with the null count equal to the length. The table is valid
  // as such, and the refusal comes from the choice of a vector for the column.
  nulls.columns.push_back({1, 1, {}, {}, {}});
  f = FrameFromArrowTable(nulls);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().Message(), "arrow: field \"n\" of type null has no frame field type");
}

}  // namespace
}  // namespace orvane::data
