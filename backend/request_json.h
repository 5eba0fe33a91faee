// The standard JSON form of data-query requests and of the plugin context, as objects exchanged
// with the host carry them (a conversion request may hold data-query requests in JSON).
//
//   backend::QueryDataRequest req;
//   if (base::Error err = backend::UnmarshalJSON(req, bytes)) ...
//
// Members go under the records' own names ("PluginContext", "Headers", "Queries", "Format";
// a query's "RefID", "QueryType", "MaxDataPoints", "Interval", "TimeRange" with "From" and "To",
// "JSON"). Reading matches member names without regard to letter case and passes over members it
// does not know; durations are integers of nanoseconds, instants RFC 3339 texts, and the query
// model is kept as its raw bytes. A null member leaves its target as it is (a null query model
// is kept as the bytes null). The plugin context is read over without being decoded: a caller
// that decodes a request on behalf of a call puts the call's own context in.
//
// Writing gives every member (Go-style standard JSON, no omissions) except in the plugin context,
// where the decrypted secure settings and the host configuration are never written: they hold
// secrets that have no business in an object that may be logged or stored.
//
// Pure functions over caller-owned values: reentrant.
#pragma once

#include <string>
#include <string_view>

#include "backend/common.h"
#include "backend/data.h"
#include "base/error.h"
#include "base/result.h"

namespace orvane::json {
class Reader;
class Writer;
}  // namespace orvane::json

namespace orvane::backend {

// Reads one whole JSON text into `req` (nothing but whitespace may follow). Errors are the JSON
// reader's positional errors, or "parsing time ...: <cause>" for an instant that is not RFC 3339.
base::Error UnmarshalJSON(QueryDataRequest& req, std::string_view data);
// Reads the next value of `r` into `req`; false with the reader's error on failure.
bool ReadJSON(json::Reader& r, QueryDataRequest& req);
bool ReadJSON(json::Reader& r, DataQuery& query);

// The standard JSON forms. Raw JSON (the query model, instance settings) is written compact and
// escaped as the writer escapes, not as the bytes came. A query whose model bytes are empty writes
// "JSON":null; model bytes that are not one JSON value fail with "invalid JSON in query model", settings bytes likewise
// with "invalid JSON in instance settings". On error the writer is left as it was.
base::Error WriteJSON(json::Writer& w, const DataQuery& query);
base::Error WriteJSON(json::Writer& w, const QueryDataRequest& req);
base::Error WriteJSON(json::Writer& w, const PluginContext& plugin_context);
base::Result<std::string> MarshalJSON(const QueryDataRequest& req);
base::Result<std::string> MarshalJSON(const DataQuery& query);

// Whether a plugin context has nothing in it (left out of the records that omit empty members).
bool IsEmpty(const PluginContext& plugin_context);

}  // namespace orvane::backend
