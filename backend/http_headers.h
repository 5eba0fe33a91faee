// HTTP headers forwarded by the host inside request records.
//
// Two shapes exist. Query, health-check and stream requests carry a flat map of text to text in
// which a forwarded header is stored under "http_" followed by its name ("Authorization",
// "X-Id-Token" and "Cookie" are also recognised without the prefix). Resource calls carry a map of
// text to list of texts under the headers' own names. The records' SetHTTPHeader, GetHTTPHeaders,
// GetHTTPHeader and DeleteHTTPHeader operations are built from the routines below.
//
// The routines touch only their arguments and take no lock; a record belongs to its call.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::backend {

// An HTTP header map: canonical header name to its values in order.
using HTTPHeader = std::map<std::string, std::vector<std::string>>;
// The flat header map of query, health-check and stream requests.
using FlatHeaders = std::map<std::string, std::string>;
// The header map of resource calls and responses, under the headers' own names.
using MultiHeaders = std::map<std::string, std::vector<std::string>>;

// The prefix under which a flat map stores forwarded headers.
inline constexpr std::string_view kHTTPHeaderPrefix = "http_";

// The canonical form of a header name: the first letter and every letter after a hyphen upper
// case, all other letters lower case ("content-type" -> "Content-Type", "x_foo" -> "X_foo"). A name
// holding a space or any byte that may not appear in a header name is given back unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// Flat-map routines (prefix scheme).
void SetFlatHTTPHeader(FlatHeaders& headers, std::string_view name, std::string_view value);
HTTPHeader GetFlatHTTPHeaders(const FlatHeaders& headers);
std::string GetFlatHTTPHeader(const FlatHeaders& headers, std::string_view name);
void DeleteFlatHTTPHeader(FlatHeaders& headers, std::string_view name);

// Routines for the resource call's map of lists.
void SetMultiHTTPHeader(MultiHeaders& headers, std::string_view name, std::string_view value);
HTTPHeader GetMultiHTTPHeaders(const MultiHeaders& headers);
std::string GetMultiHTTPHeader(const MultiHeaders& headers, std::string_view name);
void DeleteMultiHTTPHeader(MultiHeaders& headers, std::string_view name);

}  // namespace orvane::backend
