// Fuzzes the SOCKS5 client's reading of the proxy's replies (method choice, username/password
// status, CONNECT reply). The first byte chooses whether the dialer offers authentication (bit 0)
// and which kind of target it asks for (bits 1-2: IPv4, IPv6, domain name, a malformed address);
// the rest is what the proxy sends, served by an in-memory connection that swallows the writes.
//
// Checks, beyond "no crash, no hang, no sanitizer report": the dial gives a connection or an
// error naming the operation; a connection comes only after a complete reply, read exactly to its
// end so that the tunnel's first bytes stay unread; the password never appears in an error.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "backend/proxy/socks5.h"

namespace {

using namespace orvane;
using namespace orvane::backend::proxy;

using orvane::fuzz::Check;

constexpr char kPassword[] = "fuzz-secret-password";

// Answers reads from the fuzz input, in pieces of at most `chunk` bytes so that short reads are
// exercised too.
class MemConn final : public Conn {
 public:
  MemConn(std::string_view in, size_t chunk, size_t* consumed) : in_(in), chunk_(chunk), consumed_(consumed) {}
  base::Result<size_t> Read(const base::Context&, char* buf, size_t n) override {
    Check(n > 0, "reads ask for at least one byte");
    if (pos_ == in_.size()) return ErrEOF();
    const size_t k = std::min({n, chunk_, in_.size() - pos_});
    std::memcpy(buf, in_.data() + pos_, k);
    pos_ += k;
    *consumed_ = pos_;
    return k;
  }
  base::Error Write(const base::Context&, std::string_view data) override {
    written_ += data.size();
    return nullptr;
  }
  int fd() const override { return -1; }

 private:
  std::string_view in_;
  size_t chunk_;
  size_t* consumed_;
  size_t pos_ = 0;
  size_t written_ = 0;
};

class MemDialer final : public ContextDialer {
 public:
  MemDialer(std::string_view in, size_t chunk, size_t* consumed) : in_(in), chunk_(chunk), consumed_(consumed) {}
  base::Result<std::unique_ptr<Conn>> DialContext(const base::Context&, std::string_view,
                                                  std::string_view) const override {
    return std::unique_ptr<Conn>(std::make_unique<MemConn>(in_, chunk_, consumed_));
  }

 private:
  std::string_view in_;
  size_t chunk_;
  size_t* consumed_;
};

// The length of a complete successful exchange at the start of `in`, or 0 when there is none.
size_t ExpectedLength(std::string_view in, bool auth) {
  auto at = [&](size_t i) { return i < in.size() ? static_cast<unsigned char>(in[i]) : 0x100u; };
  size_t p = 0;
  if (at(0) != 5) return 0;
  if (at(1) == 2 && auth) {
    if (at(2) != 1 || at(3) != 0) return 0;
    p = 4;
  } else if (at(1) == 0) {
    p = 2;
  } else {
    return 0;
  }
  if (at(p) != 5 || at(p + 1) != 0 || at(p + 2) != 0) return 0;
  size_t len = 0;
  switch (at(p + 3)) {
    case 1:
      len = p + 4 + 4 + 2;
      break;
    case 4:
      len = p + 4 + 16 + 2;
      break;
    case 3:
      if (at(p + 4) == 0 || at(p + 4) == 0x100u) return 0;
      len = p + 5 + at(p + 4) + 2;
      break;
    default:
      return 0;
  }
  return len <= in.size() ? len : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool auth = (data[0] & 1) != 0;
  static constexpr const char* kTargets[] = {"10.1.2.3:5432", "[2001:db8::1]:443", "db.internal:80", "no-port"};
  const char* target = kTargets[(data[0] >> 1) & 3];
  const size_t chunk = 1 + (data[0] >> 3);  // 1..32 bytes per read
  const std::string_view reply(reinterpret_cast<const char*>(data) + 1, size - 1);

  size_t consumed = 0;
  auto forward = std::make_shared<MemDialer>(reply, chunk, &consumed);
  std::optional<AuthOptions> options;
  if (auth) options = AuthOptions{"fuzz-user", kPassword};
  SOCKS5Dialer dialer("proxy.test:1080", forward, options);
  auto conn = dialer.DialContext(base::Context::Background(), "tcp", target);
  if (conn.ok()) {
    Check(*conn != nullptr, "a connection is given");
    const size_t expected = ExpectedLength(reply, auth);
    Check(expected != 0, "only a complete successful reply gives a connection");
    Check(consumed == expected, "the reply is read exactly to its end");
    return 0;
  }
  const std::string message = conn.error().Message();
  Check(message.rfind("socks connect tcp proxy.test:1080->", 0) == 0, "the error names the operation");
  Check(message.find(kPassword) == std::string::npos, "the password is not in the error");
  return 0;
}
