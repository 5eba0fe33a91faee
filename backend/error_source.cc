#include "backend/error_source.h"

#include <optional>
#include <string>

#include "genproto/google/rpc/error_details.pb.h"
#include "genproto/google/rpc/status.pb.h"

namespace orvane::backend {

namespace {
constexpr int kGrpcUnknown = 2;
}  // namespace

base::Error enrichWithErrorSourceInfo(const base::Error& err) {
  if (!err) return err;
  std::optional<Source> source;
  if (IsDownstreamError(err)) {
    source = Source(kSourceDownstream);
  } else if (experimental::status::HasSource(err, kSourcePlugin)) {
    source = Source(kSourcePlugin);
  } else {
    return err;
  }

  base::GrpcStatus status{kGrpcUnknown, err.Message(), {}};
  google::rpc::ErrorInfo info;
  (*info.mutable_metadata())[std::string(kErrorSourceMetadataKey)] = source->String();
  google::rpc::Status wire;
  wire.set_code(status.code);
  wire.set_message(status.message);
  if (!wire.add_details()->PackFrom(info)) return err;
  if (!wire.SerializeToString(&status.details)) return err;
  return base::FromGrpcStatus(std::move(status));
}

}  // namespace orvane::backend
