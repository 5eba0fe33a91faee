// The request conversion: every wire request of the plugin protocol (pluginv2) turned into the
// kit's call record, as the protocol adapters do before they call the handler chain.
//
//   base::Result<backend::QueryDataRequest> req =
//       backend::ConvertFromProtobuf::QueryDataRequest(std::move(wire));
//
// Byte fields (JSON documents, bodies, objects) and maps are taken over unchanged and unparsed.
// The request operations take the wire message by value: a caller that moves its message in hands
// over its bytes without a copy; one that passes an lvalue pays for one copy. Wire times are
// milliseconds since the Unix epoch and become instants in the process's local zone (0 is the
// epoch, not an unset time); `intervalMS` becomes a duration.
//
// The host always sends the plugin context of a request, the time range of every query, the kind
// of an admission request and the target version of a conversion request; a request without one
// is refused with an error naming what is missing ("missing pluginContext in request", ...).
//
// Pure functions of their arguments: thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "backend/admission.h"
#include "backend/chunked.h"
#include "backend/common.h"
#include "backend/conversion.h"
#include "backend/data.h"
#include "backend/diagnostics.h"
#include "backend/resource.h"
#include "backend/stream.h"
#include "base/result.h"
#include "genproto/pluginv2/backend.pb.h"

namespace orvane::backend {

// One operation per wire type, each giving a new record. Types are spelled with `backend::` inside
// because each operation carries the name of the record it makes.
struct ConvertFromProtobuf {
  // OrgID, PluginID, PluginVersion, APIVersion, Namespace as sent; User and AppInstanceSettings
  // absent when the wire has none; DataSourceInstanceSettings as below with the context's
  // pluginId; OrvaneConfig always present (empty when the host sends none); UserAgent parsed.
  static backend::PluginContext PluginContext(pluginv2::PluginContext proto);

  // Null input gives nullopt. Type is `plugin_id` (the data source's type is the plugin's id);
  // Updated from lastUpdatedMS.
  static std::optional<backend::DataSourceInstanceSettings> DataSourceInstanceSettings(
      const pluginv2::DataSourceInstanceSettings* proto, std::string_view plugin_id);

  // Null for an empty text and for a text the user-agent parser refuses (no error: the call goes
  // on without a user agent).
  static std::shared_ptr<const useragent::UserAgent> UserAgent(std::string_view text);

  static backend::TimeRange TimeRange(const pluginv2::TimeRange& proto);

  // Fails with "missing timeRange in query" when the query has none.
  static base::Result<backend::DataQuery> DataQuery(pluginv2::DataQuery proto);

  // Headers always present (empty when none were sent); queries in order; Format as a number.
  // A query without a time range fails the request with "missing timeRange in query <index>".
  static base::Result<backend::QueryDataRequest> QueryDataRequest(pluginv2::QueryDataRequest proto);
  // The same, converting `proto` in place (its strings are moved out): a message parsed onto an
  // arena is not copied first.
  static base::Result<backend::QueryDataRequest> TakeQueryDataRequest(pluginv2::QueryDataRequest& proto);
  // The same into `out`, a record made by the caller (which must be fresh): nothing is moved after
  // the conversion. On an error `out` holds what was converted before it.
  static base::Error TakeQueryDataRequest(pluginv2::QueryDataRequest& proto, backend::QueryDataRequest& out);
  static base::Result<backend::QueryChunkedDataRequest> QueryChunkedDataRequest(
      pluginv2::QueryChunkedDataRequest proto);
  static base::Result<backend::CheckHealthRequest> CheckHealthRequest(pluginv2::CheckHealthRequest proto);
  // Headers: each wire header name mapped to the values of its StringList.
  static base::Result<backend::CallResourceRequest> CallResourceRequest(pluginv2::CallResourceRequest proto);
  static base::Result<backend::SubscribeStreamRequest> SubscribeStreamRequest(pluginv2::SubscribeStreamRequest proto);
  static base::Result<backend::PublishStreamRequest> PublishStreamRequest(pluginv2::PublishStreamRequest proto);
  static base::Result<backend::RunStreamRequest> RunStreamRequest(pluginv2::RunStreamRequest proto);
  static base::Result<backend::AdmissionRequest> AdmissionRequest(pluginv2::AdmissionRequest proto);
  static base::Result<backend::ConversionRequest> ConversionRequest(pluginv2::ConversionRequest proto);
};

// The instant `ms` milliseconds after the Unix epoch, in the local zone. Exact for every int64
// value (a nanosecond count would wrap beyond the years 1677 and 2262).
base::Time TimeFromEpochMS(int64_t ms);

// A duration of `ms` milliseconds, saturated at the range of a nanosecond count.
base::Duration DurationFromMS(int64_t ms);

}  // namespace orvane::backend
