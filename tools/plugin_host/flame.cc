#include "tools/plugin_host/flame.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <vector>

#include "base/strings.h"
#include "base/unique_fd.h"
#include "json/writer.h"

namespace orvane::tools {
namespace {

using Clock = std::chrono::steady_clock;

// The protobuf wire format, read without a schema: varints and length-delimited fields, which
// is all that profile.proto uses.
class Wire {
 public:
  explicit Wire(std::string_view data) : d_(data) {}
  bool done() const { return d_.empty(); }
  bool Varint(uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (d_.empty()) return false;
      const auto b = static_cast<uint8_t>(d_[0]);
      d_.remove_prefix(1);
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return true;
    }
    return false;
  }
  // The next field's number and wire type; its value is read by Value.
  bool Field(uint32_t& number, uint32_t& type) {
    uint64_t key = 0;
    if (!Varint(key)) return false;
    number = static_cast<uint32_t>(key >> 3);
    type = static_cast<uint32_t>(key & 7);
    return number != 0;
  }
  // Reads a value of `type`: a varint into `v`, bytes into `bytes`; fixed widths are skipped.
  bool Value(uint32_t type, uint64_t& v, std::string_view& bytes) {
    switch (type) {
      case 0:
        return Varint(v);
      case 1:
        return Skip(8);
      case 5:
        return Skip(4);
      case 2: {
        uint64_t n = 0;
        if (!Varint(n) || n > d_.size()) return false;
        bytes = d_.substr(0, n);
        d_.remove_prefix(n);
        return true;
      }
      default:
        return false;
    }
  }

 private:
  bool Skip(size_t n) {
    if (d_.size() < n) return false;
    d_.remove_prefix(n);
    return true;
  }
  std::string_view d_;
};

// A repeated integer field, packed or not.
bool AppendInts(uint32_t type, uint64_t v, std::string_view bytes, std::vector<uint64_t>& out) {
  if (type == 0) {
    out.push_back(v);
    return true;
  }
  if (type != 2) return false;
  Wire packed(bytes);
  while (!packed.done()) {
    uint64_t x = 0;
    if (!packed.Varint(x)) return false;
    out.push_back(x);
  }
  return true;
}

struct Sample {
  std::vector<uint64_t> locations;  // leaf first
  std::vector<uint64_t> values;
};

// Values come from the plugin: a sum that would overflow stays at the bound.
void AddSaturating(int64_t& sum, int64_t v) {
  if (__builtin_add_overflow(sum, v, &sum)) {
    sum = v > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
}

base::Error Malformed(const char* what) { return base::Errorf("profile: malformed %s", what); }

void WriteNode(json::Writer& w, const FlameNode& n) {
  w.BeginObject();
  w.Key("name");
  w.String(n.name);
  w.Key("value");
  w.Int(n.value);
  if (!n.children.empty()) {
    std::vector<const FlameNode*> kids;
    for (const auto& [name, child] : n.children) kids.push_back(child.get());
    std::stable_sort(kids.begin(), kids.end(),
                     [](const FlameNode* a, const FlameNode* b) { return a->value > b->value; });
    w.Key("children");
    w.BeginArray();
    for (const FlameNode* k : kids) WriteNode(w, *k);
    w.EndArray();
  }
  w.EndObject();
}

}  // namespace

base::Result<std::string> FetchProfile(int port, std::string_view target, base::Duration timeout) {
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
  auto left = [&] {
    return static_cast<int>(std::clamp<int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count(), 0, 1000));
  };
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return base::Wrap(base::FromErrno(errno), "profiling server: socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    return base::Wrap(base::FromErrno(errno), "profiling server: cannot connect to 127.0.0.1:" + std::to_string(port));
  }
  const std::string request = base::StrFormat("GET %.*s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n",
                                              static_cast<int>(target.size()), target.data(), port);
  std::string_view out = request;
  std::string in;
  bool eof = false;
  while (!eof) {
    if (Clock::now() >= deadline) return base::New("profiling server: no complete answer in time");
    pollfd p{fd.get(), static_cast<short>(out.empty() ? POLLIN : POLLIN | POLLOUT), 0};
    if (::poll(&p, 1, left()) <= 0) continue;
    if ((p.revents & POLLOUT) != 0 && !out.empty()) {
      const ssize_t n = ::send(fd.get(), out.data(), out.size(), MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        return base::Wrap(base::FromErrno(errno),
                          "profiling server: cannot connect to 127.0.0.1:" + std::to_string(port));
      }
      if (n > 0) out.remove_prefix(static_cast<size_t>(n));
    }
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char buf[65536];
      const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
      if (n == 0) eof = true;
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        return base::Wrap(base::FromErrno(errno), "profiling server: cannot reach 127.0.0.1:" + std::to_string(port));
      }
      if (n > 0) in.append(buf, static_cast<size_t>(n));
      if (in.size() > kMaxProfileBytes) return base::New("profiling server: answer too large");
    }
  }
  // The profiling server answers with Content-Length and closes; the body is what follows the head.
  const size_t head_end = in.find("\r\n\r\n");
  if (head_end == std::string::npos || in.rfind("HTTP/1.", 0) != 0) {
    return base::New("profiling server: not an HTTP answer");
  }
  const std::string status = in.substr(9, 3);
  if (status != "200") {
    return base::Errorf("profiling server: HTTP %s: %s", status.c_str(),
                        in.substr(head_end + 4, std::min<size_t>(200, in.size() - head_end - 4)).c_str());
  }
  return in.substr(head_end + 4);
}

base::Result<std::string> Gunzip(std::string_view bytes) {
  if (bytes.size() < 2 || static_cast<uint8_t>(bytes[0]) != 0x1f || static_cast<uint8_t>(bytes[1]) != 0x8b) {
    return std::string(bytes);
  }
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return base::New("profile: not valid gzip");
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  int rc = Z_OK;
  char buf[65536];
  while (rc != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out.append(buf, sizeof buf - z.avail_out);
    if (out.size() > kMaxProfileBytes) {
      inflateEnd(&z);
      return base::Errorf("profile: larger than %zu bytes", kMaxProfileBytes);
    }
    if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) break;
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return base::New("profile: not valid gzip");
  return out;
}

base::Result<FlameGraph> BuildFlameGraph(std::string_view profile, std::string_view want) {
  std::vector<std::pair<uint64_t, uint64_t>> sample_types;  // (type, unit) string indexes
  std::vector<Sample> samples;
  std::unordered_map<uint64_t, std::vector<uint64_t>> location_functions;  // innermost first
  std::unordered_map<uint64_t, uint64_t> function_names;
  std::vector<std::string_view> strings;
  uint64_t default_type = 0;

  Wire top(profile);
  uint32_t number = 0, type = 0;
  while (!top.done()) {
    uint64_t v = 0;
    std::string_view bytes;
    if (!top.Field(number, type) || !top.Value(type, v, bytes)) return Malformed("message");
    if (number == 1 && type == 2) {  // sample_type: ValueType {type = 1, unit = 2}
      Wire m(bytes);
      std::pair<uint64_t, uint64_t> vt{0, 0};
      while (!m.done()) {
        uint32_t n = 0, t = 0;
        uint64_t x = 0;
        std::string_view b;
        if (!m.Field(n, t) || !m.Value(t, x, b)) return Malformed("sample type");
        if (n == 1) vt.first = x;
        if (n == 2) vt.second = x;
      }
      sample_types.push_back(vt);
    } else if (number == 2 && type == 2) {  // sample {location_id = 1, value = 2}
      Wire m(bytes);
      Sample s;
      while (!m.done()) {
        uint32_t n = 0, t = 0;
        uint64_t x = 0;
        std::string_view b;
        if (!m.Field(n, t) || !m.Value(t, x, b)) return Malformed("sample");
        if (n == 1 && !AppendInts(t, x, b, s.locations)) return Malformed("sample");
        if (n == 2 && !AppendInts(t, x, b, s.values)) return Malformed("sample");
      }
      samples.push_back(std::move(s));
    } else if (number == 4 && type == 2) {  // location {id = 1, line = 4 {function_id = 1}}
      Wire m(bytes);
      uint64_t id = 0;
      std::vector<uint64_t> functions;
      while (!m.done()) {
        uint32_t n = 0, t = 0;
        uint64_t x = 0;
        std::string_view b;
        if (!m.Field(n, t) || !m.Value(t, x, b)) return Malformed("location");
        if (n == 1) id = x;
        if (n == 4 && t == 2) {
          Wire line(b);
          while (!line.done()) {
            uint32_t ln = 0, lt = 0;
            uint64_t lx = 0;
            std::string_view lb;
            if (!line.Field(ln, lt) || !line.Value(lt, lx, lb)) return Malformed("line");
            if (ln == 1) functions.push_back(lx);
          }
        }
      }
      location_functions[id] = std::move(functions);
    } else if (number == 5 && type == 2) {  // function {id = 1, name = 2}
      Wire m(bytes);
      uint64_t id = 0, name = 0;
      while (!m.done()) {
        uint32_t n = 0, t = 0;
        uint64_t x = 0;
        std::string_view b;
        if (!m.Field(n, t) || !m.Value(t, x, b)) return Malformed("function");
        if (n == 1) id = x;
        if (n == 2) name = x;
      }
      function_names[id] = name;
    } else if (number == 6 && type == 2) {
      strings.push_back(bytes);
    } else if (number == 14 && type == 0) {
      default_type = v;
    }
  }
  if (sample_types.empty()) return base::New("profile: no sample types");
  auto text = [&](uint64_t i) { return i < strings.size() ? std::string(strings[i]) : std::string(); };

  size_t column = sample_types.size() - 1;
  const std::string wanted = want.empty() ? text(default_type) : std::string(want);
  bool found = wanted.empty();
  for (size_t i = 0; i < sample_types.size(); ++i) {
    if (!wanted.empty() && text(sample_types[i].first) == wanted) {
      column = i;
      found = true;
    }
  }
  if (!found && !want.empty()) return base::Errorf("profile: no sample type \"%s\"", wanted.c_str());

  FlameGraph g;
  g.sample_type = text(sample_types[column].first);
  g.unit = text(sample_types[column].second);
  g.root.name = "root";
  std::vector<std::string> stack;
  for (const Sample& s : samples) {
    if (column >= s.values.size()) continue;
    const auto value = static_cast<int64_t>(s.values[column]);
    if (value == 0) continue;
    stack.clear();
    for (auto loc = s.locations.rbegin(); loc != s.locations.rend() && stack.size() < kMaxFlameDepth; ++loc) {
      auto it = location_functions.find(*loc);
      if (it == location_functions.end() || it->second.empty()) {
        stack.push_back(base::StrFormat("0x%llx", static_cast<unsigned long long>(*loc)));
        continue;
      }
      // The last line is the caller into which the earlier ones were inlined.
      for (auto f = it->second.rbegin(); f != it->second.rend(); ++f) {
        auto name = function_names.find(*f);
        stack.push_back(name == function_names.end() ? "?" : text(name->second));
      }
    }
    if (stack.size() > kMaxFlameDepth) stack.resize(kMaxFlameDepth);  // inlined frames may pass it
    AddSaturating(g.root.value, value);
    FlameNode* node = &g.root;
    for (const std::string& frame : stack) {
      auto it = node->children.find(frame);
      if (it == node->children.end()) {
        if (g.nodes >= kMaxFlameNodes) break;
        auto child = std::make_unique<FlameNode>();
        child->name = frame;
        ++g.nodes;
        it = node->children.emplace(frame, std::move(child)).first;
      }
      node = it->second.get();
      AddSaturating(node->value, value);
    }
  }
  return g;
}

std::string FlameGraphJSON(const FlameGraph& graph) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("sampleType");
  w.String(graph.sample_type);
  w.Key("unit");
  w.String(graph.unit);
  w.Key("root");
  WriteNode(w, graph.root);
  w.EndObject();
  return out;
}

}  // namespace orvane::tools
