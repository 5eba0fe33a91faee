// Object conversion: the host asks the plugin to turn objects into another version of their
// schema. A plugin may also give a `QueryConversionHandler` for objects that are data-query
// requests in JSON.
//
// The conversion adapter converts the host's call into a `ConversionRequest` and calls the plugin's
// handlers, which must be safe to call concurrently. Records belong to their call.
//
// The records have a standard JSON form like the admission records (admission.h): "group",
// "version"; "pluginContext", "uid", "target_version", "objects"; "uid", "result", "objects";
// each left out when empty. A raw object has no members in JSON ({}): its bytes and content type
// travel only on the wire. QueryConversionResponse has no JSON form.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/admission.h"
#include "backend/common.h"
#include "backend/data.h"
#include "base/any.h"
#include "base/context.h"
#include "base/result.h"

namespace orvane::backend {

struct GroupVersion {
  std::string Group;
  std::string Version;

  friend bool operator==(const GroupVersion&, const GroupVersion&) = default;
};

struct RawObject {
  std::string Raw;  // the object's bytes
  std::string ContentType;

  friend bool operator==(const RawObject&, const RawObject&) = default;
};

struct ConversionRequest {
  backend::PluginContext PluginContext;
  std::string UID;
  GroupVersion TargetVersion;
  std::vector<RawObject> Objects;
};

struct ConversionResponse {
  std::string UID;
  std::optional<StatusResult> Result;
  std::vector<RawObject> Objects;
};

struct QueryConversionResponse {
  // The converted queries; each must have a JSON form (see json::WriteAny).
  std::vector<base::Any> Queries;
  std::optional<StatusResult> Result;
};

// Standard JSON forms (see the file comment).
base::Result<std::string> MarshalJSON(const GroupVersion& version);
base::Result<std::string> MarshalJSON(const ConversionRequest& req);
base::Result<std::string> MarshalJSON(const ConversionResponse& resp);
// Reads one whole JSON text; the plugin context is passed over, objects read as empty raw
// objects. Members not in the text keep their values.
base::Error UnmarshalJSON(GroupVersion& version, std::string_view data);
base::Error UnmarshalJSON(ConversionRequest& req, std::string_view data);
base::Error UnmarshalJSON(ConversionResponse& resp, std::string_view data);

class ConversionHandler {
 public:
  virtual ~ConversionHandler() = default;
  virtual base::Result<ConversionResponse> ConvertObjects(const base::Context& ctx, const ConversionRequest& req) = 0;
};

class QueryConversionHandler {
 public:
  virtual ~QueryConversionHandler() = default;
  virtual base::Result<QueryConversionResponse> ConvertQueryDataRequest(const base::Context& ctx,
                                                                        const QueryDataRequest& req) = 0;
};

}  // namespace orvane::backend
