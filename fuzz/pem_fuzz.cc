// Fuzzes PEM reading: the first-block finder used for the host's proxy keys and certificates, the
// base64 decoder under it, and the certificate pool read from the host's client certificate.
//
// Checks, beyond "no crash, no sanitizer report": a block found writes back as PEM and is found
// again with the same type and bytes; base64 round-trips; the pool's own PEM reads back to a pool
// of the same size.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "backend/grpcplugin/auto_tls.h"
#include "config/pem.h"

namespace {

using orvane::fuzz::Check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane::config;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (std::optional<PemBlock> block = DecodeFirstPemBlock(text)) {
    const std::string pem =
        "-----BEGIN " + block->type + "-----\n" + Base64Encode(block->bytes) + "\n-----END " + block->type + "-----\n";
    std::optional<PemBlock> again = DecodeFirstPemBlock(pem);
    Check(again && again->type == block->type && again->bytes == block->bytes, "a found block writes back");
  }

  const std::string encoded = Base64Encode(text);
  std::optional<std::string> decoded = Base64Decode(encoded);
  Check(decoded && *decoded == text, "base64 round trip");
  if (std::optional<std::string> bytes = Base64Decode(text)) {
    std::optional<std::string> back = Base64Decode(Base64Encode(*bytes));
    Check(back && *back == *bytes, "decoded base64 encodes and decodes again");
  }

  const orvane::backend::grpcplugin::CertPool pool = orvane::backend::grpcplugin::ParseCertPool(text);
  if (pool.count > 0) {
    Check(orvane::backend::grpcplugin::ParseCertPool(pool.pem).count == pool.count, "a pool reads back");
  }
  return 0;
}
