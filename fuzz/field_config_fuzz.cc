// Fuzzes the readers of field configuration JSON with arbitrary bytes: the whole FieldConfig, its
// thresholds and its value mappings, each read on its own from the same input.
//
// Checks, beyond "no crash, no sanitizer report": what reads writes back (a FieldConfig may refuse
// only with a value error), and what is written reads again and writes the very same bytes; read
// thresholds and mappings equal their read-back copies.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "data/field_config.h"
#include "json/writer.h"

namespace {

using namespace orvane::data;

using orvane::fuzz::Check;

template <class T>
std::string Write(const T& v) {
  std::string out;
  orvane::json::Writer w(out);
  v.WriteJSON(w);
  return out;
}

template <class T>
void RoundTrip(std::string_view input) {
  T value;
  if (value.UnmarshalJSON(input)) return;
  const std::string doc = Write(value);
  T again;
  orvane::base::Error err = again.UnmarshalJSON(doc);
  Check(!err, "a written document reads again", err.Message() + "\n" + doc);
  Check(Write(again) == doc, "write, read and write give the same bytes", doc);
  Check(again == value, "the read-back value equals the one read", doc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  RoundTrip<ThresholdsConfig>(input);
  RoundTrip<ValueMappings>(input);

  FieldConfig cfg;
  if (!cfg.UnmarshalJSON(input)) {
    auto doc = cfg.MarshalJSON();
    if (!doc.ok()) {
      Check(doc.error().Message().starts_with("unsupported value: "), "only a value error refuses writing",
            doc.error().Message());
      return 0;
    }
    FieldConfig again;
    orvane::base::Error err = again.UnmarshalJSON(*doc);
    Check(!err, "a written field config reads again", err.Message() + "\n" + *doc);
    auto doc2 = again.MarshalJSON();
    Check(doc2.ok() && *doc2 == *doc, "a field config writes, reads and writes the same bytes", *doc);
  }
  return 0;
}
