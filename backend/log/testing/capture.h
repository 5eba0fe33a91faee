// Test helpers for code that logs through the backend logger. Internal: linked by tests only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "backend/log/json_logger.h"
#include "backend/log/log.h"

namespace orvane::backend::log::testing {

// Sends the backend logger's entries, from Debug up, to memory as JSON lines, every one stamped
// 2025-03-04T05:06:07Z, for the life of the object; the logger before it comes back after.
class CaptureBackendLog {
 public:
  CaptureBackendLog();
  ~CaptureBackendLog();
  CaptureBackendLog(const CaptureBackendLog&) = delete;
  CaptureBackendLog& operator=(const CaptureBackendLog&) = delete;

  std::vector<std::string> Lines() const { return sink_->Lines(); }

 private:
  std::shared_ptr<MemorySink> sink_;
  std::shared_ptr<Logger> original_;
};

}  // namespace orvane::backend::log::testing
