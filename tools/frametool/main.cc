// frametool: see frametool.h. Reads all of standard input, runs the command and writes its output
// only when the command succeeded, so that a failure leaves standard output empty.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "tools/frametool/frametool.h"

namespace {

// Far beyond any frame a plugin author pipes through by hand, and a bound on what we allocate.
constexpr size_t kMaxInput = size_t{1} << 30;

int Fail(std::string message) {
  for (char& c : message) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  std::fprintf(stderr, "frametool: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
    const std::string usage = orvane::tools::FrametoolUsage();
    std::fwrite(usage.data(), 1, usage.size(), stdout);
    return 0;
  }
  std::string input;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(std::string("read standard input: ") + std::strerror(errno));
    if (n == 0) break;
    if (input.size() + static_cast<size_t>(n) > kMaxInput) {
      return Fail("input is larger than " + std::to_string(kMaxInput) + " bytes");
    }
    input.append(buf, static_cast<size_t>(n));
  }
  orvane::base::Result<std::string> out = orvane::tools::RunFrametool(args, input);
  if (!out.ok()) return Fail(out.error().Message());
  std::string_view rest = *out;
  while (!rest.empty()) {
    const ssize_t n = ::write(1, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(std::string("write standard output: ") + std::strerror(errno));
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}
