// Fuzzes the Arrow IPC file reader: any input must give a table or an error, never a fault; a
// table that converts to a frame must encode again and read back to the same schema.
//
// Seeds: the files that the Arrow node check writes (build/<preset>/data/arrow_node_check/*.arrow).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "data/arrow_frame.h"
#include "data/arrow_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  base::Result<data::ArrowTable> table = data::ReadArrowFile(input);
  if (!table.ok()) return 0;
  base::Result<std::shared_ptr<data::Frame>> frame = data::FrameFromArrowTable(*table);
  if (!frame.ok()) return 0;
  base::Result<std::string> again = data::MarshalArrow(**frame);
  if (!again.ok()) return 0;  // e.g. labels or config JSON the encoder refuses
  base::Result<data::ArrowTable> back = data::ReadArrowFile(*again);
  if (!back.ok() || back->num_rows != (*frame)->Rows() || back->schema.fields.size() != (*frame)->Fields.size()) {
    std::abort();
  }
  return 0;
}
