#include "tools/plugin_host/flame.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace orvane::tools {
namespace {

// A minimal protobuf writer for hand-made profiles.
std::string Varint(uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
  return out;
}
std::string Int(uint32_t field, uint64_t v) { return Varint(field << 3) + Varint(v); }
std::string Bytes(uint32_t field, const std::string& b) { return Varint((field << 3) | 2) + Varint(b.size()) + b; }
std::string Packed(uint32_t field, const std::vector<uint64_t>& vs) {
  std::string body;
  for (uint64_t v : vs) body += Varint(v);
  return Bytes(field, body);
}

// Strings: 0 "", 1 samples, 2 count, 3 cpu, 4 nanoseconds, 5 main, 6 work, 7 helper.
// Location 20 is helper inlined into work; both samples pass through main.
std::string Profile(bool default_samples) {
  std::string p;
  p += Bytes(1, Int(1, 1) + Int(2, 2));
  p += Bytes(1, Int(1, 3) + Int(2, 4));
  p += Bytes(2, Packed(1, {20, 10}) + Packed(2, {1, 100}));
  p += Bytes(2, Int(1, 10) + Int(2, 2) + Int(2, 50));  // unpacked repeated fields
  p += Bytes(4, Int(1, 10) + Bytes(4, Int(1, 1)));
  p += Bytes(4, Int(1, 20) + Bytes(4, Int(1, 3)) + Bytes(4, Int(1, 2)));
  p += Bytes(5, Int(1, 1) + Int(2, 5));
  p += Bytes(5, Int(1, 2) + Int(2, 6));
  p += Bytes(5, Int(1, 3) + Int(2, 7));
  for (const char* s : {"", "samples", "count", "cpu", "nanoseconds", "main", "work", "helper"}) p += Bytes(6, s);
  if (default_samples) p += Int(14, 1);
  return p;
}

TEST(Flame, MergesStacksRootFirstWithInlinedFrames) {
  base::Result<FlameGraph> g = BuildFlameGraph(Profile(false), "");
  ASSERT_TRUE(g.ok()) << g.error().Message();
  EXPECT_EQ(g->sample_type, "cpu");  // no default: the last sample type
  EXPECT_EQ(g->unit, "nanoseconds");
  EXPECT_EQ(FlameGraphJSON(*g),
            R"({"sampleType":"cpu","unit":"nanoseconds","root":{"name":"root","value":150,"children":[)"
            R"({"name":"main","value":150,"children":[{"name":"work","value":100,"children":[)"
            R"({"name":"helper","value":100}]}]}]}})");

  g = BuildFlameGraph(Profile(true), "");
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g->sample_type, "samples");
  EXPECT_EQ(g->root.value, 3);
  EXPECT_EQ(BuildFlameGraph(Profile(false), "inuse_space").error().Message(),
            "profile: no sample type \"inuse_space\"");
}

TEST(Flame, RefusesWhatIsNotAProfile) {
  const std::string p = Profile(false);
  for (const std::string& bad : {p.substr(0, p.size() - 1), std::string("\xff\xff\xff"), std::string()}) {
    EXPECT_FALSE(BuildFlameGraph(bad, "").ok());
  }
}

TEST(Flame, GunzipsAndRefusesBrokenStreams) {
  const std::string p = Profile(false);
  z_stream z{};
  ASSERT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string gz(deflateBound(&z, p.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p.data()));
  z.avail_in = static_cast<uInt>(p.size());
  z.next_out = reinterpret_cast<Bytef*>(gz.data());
  z.avail_out = static_cast<uInt>(gz.size());
  ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  gz.resize(z.total_out);
  deflateEnd(&z);

  base::Result<std::string> raw = Gunzip(gz);
  ASSERT_TRUE(raw.ok()) << raw.error().Message();
  EXPECT_EQ(*raw, p);
  EXPECT_EQ(*Gunzip(p), p);  // not compressed: as it is
  EXPECT_EQ(Gunzip(gz.substr(0, gz.size() - 6)).error().Message(), "profile: not valid gzip");
}

}  // namespace
}  // namespace orvane::tools
