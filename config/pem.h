// PEM blocks and base64, as the host's configuration carries keys and certificates.
//
// `DecodeFirstPemBlock` finds the first well-formed PEM block of a text (RFC 7468 framing, with
// optional RFC 1421 header lines, which are skipped) and decodes its base64 body. The secure SOCKS
// proxy code uses it to check key and certificate texts before handing them to TLS; the host
// configuration uses it for the proxy hash. Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvane::config {

struct PemBlock {
  std::string type;   // the text between "-----BEGIN " and "-----", such as "PRIVATE KEY"
  std::string bytes;  // the decoded body
};

// The first PEM block of `text` whose framing and base64 body are valid, or nullopt when there is
// none. Text before the block and malformed blocks before it are skipped.
std::optional<PemBlock> DecodeFirstPemBlock(std::string_view text);

// Standard base64 (RFC 4648 alphabet, with padding).
std::string Base64Encode(std::string_view bytes);

// Decodes standard padded base64, ignoring spaces, tabs, carriage returns and line feeds.
// nullopt on any other character, wrong padding or a length that is not a multiple of 4.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace orvane::config
