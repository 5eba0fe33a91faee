// Admission control: the host asks the plugin to validate an object, or to mutate it into an
// accepted form, when it is created, updated or deleted.
//
// The admission adapter converts the host's call into an `AdmissionRequest` and calls the plugin's
// `AdmissionHandler`, which must be safe to call concurrently. Records belong to their call.
//
// Each record has a standard JSON form (MarshalJSON / UnmarshalJSON): members under the names
// "pluginContext", "operation", "kind", "object_bytes", "old_object_bytes"; "status", "message",
// "reason", "code"; "allowed", "result", "warnings", each left out when empty (false, 0, empty
// text, list or bytes, an absent result, a kind or plugin context with nothing in it). Bytes are
// base64 texts; the plugin context has the form of request_json.h, and reading passes over it.
// Reading matches member names without regard to letter case and passes over unknown members.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "backend/common.h"
#include "base/context.h"
#include "base/result.h"

namespace orvane::json {
class Reader;
class Writer;
}  // namespace orvane::json

namespace orvane::backend {

enum class AdmissionRequestOperation : int32_t {
  kCreate = 0,
  kUpdate = 1,
  kDelete = 2,
};

// "CREATE", "UPDATE" or "DELETE"; the decimal number for any other value.
std::string String(AdmissionRequestOperation op);

struct AdmissionRequest {
  backend::PluginContext PluginContext;
  AdmissionRequestOperation Operation = AdmissionRequestOperation::kCreate;
  GroupVersionKind Kind;
  std::string ObjectBytes;     // the object
  std::string OldObjectBytes;  // the object before the change
};

struct StatusResult {
  std::string Status;
  std::string Message;
  std::string Reason;
  int32_t Code = 0;
};

struct ValidationResponse {
  bool Allowed = false;
  std::optional<StatusResult> Result;
  std::vector<std::string> Warnings;
};

struct MutationResponse {
  bool Allowed = false;
  std::optional<StatusResult> Result;
  std::vector<std::string> Warnings;
  std::string ObjectBytes;  // the mutated object
};

// Standard JSON forms (see the file comment). Writing fails only for a plugin context whose
// settings bytes are not JSON ("invalid JSON in instance settings").
base::Result<std::string> MarshalJSON(const AdmissionRequest& req);
base::Result<std::string> MarshalJSON(const StatusResult& result);
base::Result<std::string> MarshalJSON(const ValidationResponse& resp);
base::Result<std::string> MarshalJSON(const MutationResponse& resp);
base::Result<std::string> MarshalJSON(const GroupVersionKind& kind);
// Reads one whole JSON text; errors are the JSON reader's positional errors ("illegal base64
// data" for bytes that do not decode). Members not in the text keep their values.
base::Error UnmarshalJSON(AdmissionRequest& req, std::string_view data);
base::Error UnmarshalJSON(StatusResult& result, std::string_view data);
base::Error UnmarshalJSON(ValidationResponse& resp, std::string_view data);
base::Error UnmarshalJSON(MutationResponse& resp, std::string_view data);
base::Error UnmarshalJSON(GroupVersionKind& kind, std::string_view data);

// The pieces, for the records that hold them.
void WriteJSON(json::Writer& w, const StatusResult& result);
void WriteJSON(json::Writer& w, const GroupVersionKind& kind);
bool ReadJSON(json::Reader& r, StatusResult& result);
bool ReadJSON(json::Reader& r, GroupVersionKind& kind);
// Bytes as a base64 text, and back.
void WriteBytesJSON(json::Writer& w, std::string_view bytes);
bool ReadBytesJSON(json::Reader& r, std::string& bytes);

class AdmissionHandler {
 public:
  virtual ~AdmissionHandler() = default;
  virtual base::Result<MutationResponse> MutateAdmission(const base::Context& ctx, const AdmissionRequest& req) = 0;
  virtual base::Result<ValidationResponse> ValidateAdmission(const base::Context& ctx, const AdmissionRequest& req) = 0;
};

}  // namespace orvane::backend
