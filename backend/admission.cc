#include "backend/admission.h"

namespace orvane::backend {

std::string String(AdmissionRequestOperation op) {
  switch (op) {
    case AdmissionRequestOperation::kCreate: return "CREATE";
    case AdmissionRequestOperation::kUpdate: return "UPDATE";
    case AdmissionRequestOperation::kDelete: return "DELETE";
  }
  return std::to_string(static_cast<int32_t>(op));
}

}  // namespace orvane::backend
