#pragma once
// A small reader of gzip-compressed profile.proto messages for the tests: inflates the stream and
// decodes the fields the kit writes, with string indexes resolved.

#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace orvane::deltaprof::testing {

// A label that sets only one of str and num leaves the other at its default, since an absent
// string index is 0 and resolves to "".
struct PLabel {
  std::string key, str;
  int64_t num = 0;
};
struct PSample {
  std::vector<uint64_t> locs;
  std::vector<int64_t> values;
  std::vector<PLabel> labels;
};
struct PLine {
  uint64_t function_id = 0;
  int64_t line = 0;
};
// One address can hold several lines, one for each frame when calls were inlined there.
struct PLocation {
  uint64_t id = 0, mapping_id = 0, address = 0;
  std::vector<PLine> lines;
};
struct PFunction {
  uint64_t id = 0;
  std::string name, system_name, filename;
  int64_t start_line = 0;
};
struct PMapping {
  uint64_t id = 0, start = 0, limit = 0, offset = 0;
  std::string filename, build_id;
  bool has_functions = false;
};
struct PValueType {
  std::string type, unit;
  bool operator==(const PValueType&) const = default;
};
struct Profile {
  std::vector<PValueType> sample_types;
  std::vector<PSample> samples;
  std::vector<PMapping> mappings;
  std::vector<PLocation> locations;
  std::vector<PFunction> functions;
  std::vector<std::string> strings;
  int64_t time_nanos = 0, duration_nanos = 0, period = 0;
  PValueType period_type;
  std::string default_sample_type;

  // Ids are used as 1-based positions: id 3 reads locations[2], and the stored id is not compared.
  // Id 0 wraps to the largest uint64_t, so at() throws std::out_of_range. Fn works the same way.
  const PLocation& Loc(uint64_t id) const { return locations.at(id - 1); }
  const PFunction& Fn(uint64_t id) const { return functions.at(id - 1); }
  // The function names of a sample's stack, innermost first, inlined frames included.
  std::vector<std::string> Names(const PSample& s) const {
    std::vector<std::string> out;
    for (uint64_t l : s.locs)
      for (const PLine& line : Loc(l).lines) out.push_back(Fn(line.function_id).name);
    return out;
  }
};

inline std::string Gunzip(std::string_view gz) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) throw std::runtime_error("inflateInit2");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[16384];
  int rc;
  // Each round refills buf from its start and appends only what inflate produced. Truncated or
  // empty input ends the loop too, because inflate then reports Z_BUF_ERROR instead of Z_OK.
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  // Z_STREAM_END rules out truncated and corrupt data; avail_in == 0 rules out bytes after the
  // trailer, including a second gzip member.
  const bool at_end = rc == Z_STREAM_END && zs.avail_in == 0;
  inflateEnd(&zs);
  if (!at_end) throw std::runtime_error("not one complete gzip stream");
  return out;
}

class WireReader {
 public:
  explicit WireReader(std::string_view b) : b_(b) {}
  bool More() const { return pos_ < b_.size(); }
  uint64_t Varint() {
    uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
      if (pos_ >= b_.size() || shift > 63) throw std::runtime_error("bad varint");
      const auto c = static_cast<unsigned char>(b_[pos_++]);
      v |= static_cast<uint64_t>(c & 0x7f) << shift;
      if (!(c & 0x80)) return v;
    }
  }
  // Next field: number and wire type; length-delimited bytes land in `bytes`, varints in `v`.
  void Next(int& field, uint64_t& v, std::string_view& bytes) {
    const uint64_t key = Varint();
    field = static_cast<int>(key >> 3);
    const int wire = static_cast<int>(key & 7);
    if (wire == 0) {
      v = Varint();
    } else if (wire == 2) {
      const uint64_t n = Varint();
      if (n > b_.size() - pos_) throw std::runtime_error("length past end");
      bytes = b_.substr(pos_, n);
      pos_ += n;
    } else {
      throw std::runtime_error("unexpected wire type");
    }
  }

 private:
  std::string_view b_;
  size_t pos_ = 0;
};

template <class T>
std::vector<T> PackedVarints(std::string_view bytes) {
  std::vector<T> out;
  WireReader r(bytes);
  while (r.More()) out.push_back(static_cast<T>(r.Varint()));
  return out;
}

inline Profile ReadProfile(std::string_view gz) {
  const std::string raw = Gunzip(gz);
  Profile p;
  std::vector<std::pair<int64_t, int64_t>> sample_types;
  std::pair<int64_t, int64_t> period_type{0, 0};
  int64_t default_type = 0;
  struct RawLabel {
    size_t sample;
    int64_t key, str, num;
  };
  std::vector<RawLabel> labels;
  std::vector<std::pair<int64_t, int64_t>> mapping_strings;
  std::vector<std::tuple<int64_t, int64_t, int64_t>> function_strings;
  auto value_type = [](std::string_view b) {
    std::pair<int64_t, int64_t> t{0, 0};
    WireReader r(b);
    int f;
    uint64_t v = 0;
    std::string_view s;
    while (r.More()) {
      r.Next(f, v, s);
      if (f == 1) t.first = static_cast<int64_t>(v);
      if (f == 2) t.second = static_cast<int64_t>(v);
    }
    return t;
  };
  WireReader r(raw);
  while (r.More()) {
    int f;
    uint64_t v = 0;
    std::string_view b;
    r.Next(f, v, b);
    switch (f) {
      case 1:
        sample_types.push_back(value_type(b));
        break;
      case 2: {
        PSample s;
        WireReader sr(b);
        while (sr.More()) {
          int sf;
          uint64_t sv = 0;
          std::string_view sb;
          sr.Next(sf, sv, sb);
          if (sf == 1) s.locs = PackedVarints<uint64_t>(sb);
          if (sf == 2) s.values = PackedVarints<int64_t>(sb);
          if (sf == 3) {
            RawLabel l{p.samples.size(), 0, 0, 0};
            WireReader lr(sb);
            while (lr.More()) {
              int lf;
              uint64_t lv = 0;
              std::string_view lb;
              lr.Next(lf, lv, lb);
              if (lf == 1) l.key = static_cast<int64_t>(lv);
              if (lf == 2) l.str = static_cast<int64_t>(lv);
              if (lf == 3) l.num = static_cast<int64_t>(lv);
            }
            labels.push_back(l);
          }
        }
        p.samples.push_back(std::move(s));
        break;
      }
      case 3: {
        PMapping m;
        int64_t file = 0, build = 0;
        WireReader mr(b);
        while (mr.More()) {
          int mf;
          uint64_t mv = 0;
          std::string_view mb;
          mr.Next(mf, mv, mb);
          if (mf == 1) m.id = mv;
          if (mf == 2) m.start = mv;
          if (mf == 3) m.limit = mv;
          if (mf == 4) m.offset = mv;
          if (mf == 5) file = static_cast<int64_t>(mv);
          if (mf == 6) build = static_cast<int64_t>(mv);
          if (mf == 7) m.has_functions = mv != 0;
        }
        mapping_strings.emplace_back(file, build);
        p.mappings.push_back(m);
        break;
      }
      case 4: {
        PLocation l;
        WireReader lr(b);
        while (lr.More()) {
          int lf;
          uint64_t lv = 0;
          std::string_view lb;
          lr.Next(lf, lv, lb);
          if (lf == 1) l.id = lv;
          if (lf == 2) l.mapping_id = lv;
          if (lf == 3) l.address = lv;
          if (lf == 4) {
            PLine line;
            WireReader nr(lb);
            while (nr.More()) {
              int nf;
              uint64_t nv = 0;
              std::string_view nb;
              nr.Next(nf, nv, nb);
              if (nf == 1) line.function_id = nv;
              if (nf == 2) line.line = static_cast<int64_t>(nv);
            }
            l.lines.push_back(line);
          }
        }
        p.locations.push_back(l);
        break;
      }
      case 5: {
        PFunction fn;
        int64_t name = 0, sys = 0, file = 0;
        WireReader fr(b);
        while (fr.More()) {
          int ff;
          uint64_t fv = 0;
          std::string_view fb;
          fr.Next(ff, fv, fb);
          if (ff == 1) fn.id = fv;
          if (ff == 2) name = static_cast<int64_t>(fv);
          if (ff == 3) sys = static_cast<int64_t>(fv);
          if (ff == 4) file = static_cast<int64_t>(fv);
          if (ff == 5) fn.start_line = static_cast<int64_t>(fv);
        }
        function_strings.emplace_back(name, sys, file);
        p.functions.push_back(fn);
        break;
      }
      case 6:
        p.strings.emplace_back(b);
        break;
      case 9:
        p.time_nanos = static_cast<int64_t>(v);
        break;
      case 10:
        p.duration_nanos = static_cast<int64_t>(v);
        break;
      case 11:
        period_type = value_type(b);
        break;
      case 12:
        p.period = static_cast<int64_t>(v);
        break;
      case 14:
        default_type = static_cast<int64_t>(v);
        break;
      default:
        break;
    }
  }
  auto str = [&](int64_t i) -> std::string {
    if (i < 0 || static_cast<size_t>(i) >= p.strings.size()) throw std::runtime_error("string index out of range");
    return p.strings[static_cast<size_t>(i)];
  };
  if (p.strings.empty() || !p.strings[0].empty()) throw std::runtime_error("string table must start with \"\"");
  for (auto [t, u] : sample_types) p.sample_types.push_back({str(t), str(u)});
  p.period_type = {str(period_type.first), str(period_type.second)};
  p.default_sample_type = str(default_type);
  for (const RawLabel& l : labels) p.samples[l.sample].labels.push_back({str(l.key), str(l.str), l.num});
  for (size_t i = 0; i < p.mappings.size(); ++i) {
    p.mappings[i].filename = str(mapping_strings[i].first);
    p.mappings[i].build_id = str(mapping_strings[i].second);
  }
  for (size_t i = 0; i < p.functions.size(); ++i) {
    p.functions[i].name = str(std::get<0>(function_strings[i]));
    p.functions[i].system_name = str(std::get<1>(function_strings[i]));
    p.functions[i].filename = str(std::get<2>(function_strings[i]));
  }
  return p;
}

}  // namespace orvane::deltaprof::testing
