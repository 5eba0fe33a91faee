// Admission control: the host asks the plugin to validate an object, or to mutate it into an
// accepted form, when it is created, updated or deleted.
//
// The admission adapter converts the host's call into an `AdmissionRequest` and calls the plugin's
// `AdmissionHandler`, which must be safe to call concurrently. Records belong to their call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backend/common.h"
#include "base/context.h"
#include "base/result.h"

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

class AdmissionHandler {
 public:
  virtual ~AdmissionHandler() = default;
  virtual base::Result<MutationResponse> MutateAdmission(const base::Context& ctx,
                                                         const AdmissionRequest& req) = 0;
  virtual base::Result<ValidationResponse> ValidateAdmission(const base::Context& ctx,
                                                             const AdmissionRequest& req) = 0;
};

}  // namespace orvane::backend
