// Fuzzes the reading of query-response JSON ({"results":{"<refId>":{...,"frames":[...]}}}) and of
// single answers with arbitrary bytes.
//
// Checks, beyond "no crash, no sanitizer report": a response that reads and writes reads again, and
// after one round (which turns an unexplained invalid status into an unset one) writes the very
// same bytes each time; its deep copy writes those bytes too; emptiness survives the round trip.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <type_traits>

#include "fuzz/check.h"
#include "backend/json.h"

namespace {

using namespace orvane::backend;

using orvane::fuzz::Check;

template <class T>
void RoundTrip(std::string_view input) {
  T value;
  if (UnmarshalJSON(value, input)) return;
  auto first = MarshalJSON(value);
  if (!first.ok()) return;  // a frame that cannot be written (unequal field lengths, ...)
  // One round normalises the answers: a status that is neither valid nor explained by an error is
  // not written and reads back as unset, which is then written as 200. From there on the form is
  // stable.
  T read_once;
  orvane::base::Error err = UnmarshalJSON(read_once, *first);
  Check(!err, "a written response reads again", err.Message() + "\n" + *first);
  auto doc = MarshalJSON(read_once);
  Check(doc.ok(), "a read-back response writes", *first);
  T again;
  err = UnmarshalJSON(again, *doc);
  Check(!err, "a normalised response reads again", err.Message() + "\n" + *doc);
  auto doc2 = MarshalJSON(again);
  Check(doc2.ok() && *doc2 == *doc, "write, read and write give the same bytes", *doc);
  auto copy = MarshalJSON(DeepCopy(value));
  Check(copy.ok() && *copy == *doc, "a deep copy writes what a round trip writes", *doc);
  if constexpr (std::is_same_v<T, orvane::backend::QueryDataResponse>) {
    // The form always has "results": what is read back has its map, even when the input had none.
    Check(!IsEmpty(again), "a read-back response has its map of answers", *doc);
  } else {
    Check(IsEmpty(again) == IsEmpty(value), "emptiness survives", *doc);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  RoundTrip<QueryDataResponse>(input);
  RoundTrip<DataResponse>(input);
  return 0;
}
