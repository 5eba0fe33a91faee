// Fuzzes the standard JSON forms of requests that reach the plugin inside other objects: the
// data-query request that a conversion request may carry, and the admission and conversion
// requests themselves.
//
// Checks, beyond "no crash, no sanitizer report": a request that reads and writes reads again and
// then writes the very same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "backend/admission.h"
#include "backend/conversion.h"
#include "backend/request_json.h"

namespace {

using namespace orvane::backend;

using orvane::fuzz::Check;

template <class T>
void RoundTrip(std::string_view input) {
  T value;
  if (UnmarshalJSON(value, input)) return;
  auto doc = MarshalJSON(value);
  if (!doc.ok()) return;  // e.g. a query model that is not one JSON value
  T again;
  orvane::base::Error err = UnmarshalJSON(again, *doc);
  Check(!err, "a written request reads again", err.Message() + "\n" + *doc);
  auto doc2 = MarshalJSON(again);
  Check(doc2.ok() && *doc2 == *doc, "write, read and write give the same bytes", *doc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  RoundTrip<QueryDataRequest>(input);
  RoundTrip<AdmissionRequest>(input);
  RoundTrip<ConversionRequest>(input);
  return 0;
}
