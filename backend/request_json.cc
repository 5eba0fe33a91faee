#include "backend/request_json.h"

#include <utility>

#include "backend/useragent/user_agent.h"
#include "base/strings.h"
#include "config/orvane_cfg.h"
#include "json/any.h"
#include "json/reader.h"
#include "json/writer.h"

namespace orvane::backend {

namespace {

using json::Reader;

// Keys match in any case, so "refId" and "RefID" fill the same field, and the later one in the
// text wins.
bool Is(std::string_view key, std::string_view name) { return Reader::MatchKey(key, name, /*ignore_case=*/true); }

// An instant: a JSON string in RFC 3339; null leaves it as it is.
bool ReadTime(Reader& r, base::Time& out) {
  if (r.TryReadNull()) return true;
  std::string_view text;
  if (!r.ReadStringView(text)) return false;
  base::Result<base::Time> t = base::Time::ParseRFC3339(text);
  if (!t.ok()) {
    r.ReportError("ReadTime", "parsing time " + base::Quote(text) + ": " + t.error().Message());
    return false;
  }
  out = *t;
  return true;
}

bool ReadTimeRange(Reader& r, TimeRange& out) {
  return r.ReadObject([&](std::string_view key) {
    if (Is(key, "From")) return ReadTime(r, out.From);
    if (Is(key, "To")) return ReadTime(r, out.To);
    // An unknown key's value must still be consumed, or the Reader would stand on it when it looks
    // for the next key.
    return r.Skip();
  });
}

// Scalars: null leaves the target as it is.
bool ReadString(Reader& r, std::string& out) { return r.TryReadNull() || r.ReadString(out); }
bool ReadInt64(Reader& r, int64_t& out) { return r.TryReadNull() || r.ReadInt64(out); }

// Adds to `out` without clearing it. A null value leaves `value` empty, so {"a":null} stores "a"
// with "".
bool ReadHeaders(Reader& r, FlatHeaders& out) {
  return r.ReadObject([&](std::string_view key) {
    std::string name(key);
    std::string value;
    if (!ReadString(r, value)) return false;
    out[std::move(name)] = std::move(value);
    return true;
  });
}

void WriteTime(json::Writer& w, const base::Time& t) { w.String(t.FormatRFC3339Nano()); }

void WriteUser(json::Writer& w, const User& u) {
  w.BeginObject();
  w.RawKey("Login");
  w.String(u.Login);
  w.RawKey("Name");
  w.String(u.Name);
  w.RawKey("Email");
  w.String(u.Email);
  w.RawKey("Role");
  w.String(u.Role);
  w.EndObject();
}

// Raw JSON in the standard encoding: compact and escaped as the writer escapes, whatever spacing
// and escapes the bytes came with. Callers check the bytes first (IsOneJSONValue).
void WriteRawOrNull(json::Writer& w, const json::RawMessage& raw) {
  if (raw.empty() || !json::WriteCompact(w, raw.view())) w.Null();
}

// Skip accepts one value and ReadEnd refuses anything after it, so "{} {}" fails.
bool IsOneJSONValue(std::string_view bytes) {
  Reader r(bytes);
  return r.Skip() && r.ReadEnd();
}

}  // namespace

bool ReadJSON(Reader& r, DataQuery& query) {
  return r.ReadObject([&](std::string_view key) {
    if (Is(key, "RefID")) return ReadString(r, query.RefID);
    if (Is(key, "QueryType")) return ReadString(r, query.QueryType);
    if (Is(key, "MaxDataPoints")) return ReadInt64(r, query.MaxDataPoints);
    if (Is(key, "Interval")) {
      // Starts from the present value, so a null leaves the interval unchanged. The number is a
      // plain count in Duration's own unit, the same one WriteJSON emits.
      int64_t ns = query.Interval.count();
      if (!ReadInt64(r, ns)) return false;
      query.Interval = base::Duration(ns);
      return true;
    }
    if (Is(key, "TimeRange")) return ReadTimeRange(r, query.TimeRange);
    if (Is(key, "JSON")) {
      std::string_view raw;
      if (!r.Capture(raw)) return false;
      // Kept as text for a later decoder, and copied because the view doesn't own its bytes.
      query.JSON = json::RawMessage{std::string(raw)};
      return true;
    }
    return r.Skip();
  });
}

bool ReadJSON(Reader& r, QueryDataRequest& req) {
  return r.ReadObject([&](std::string_view key) {
    // The plugin context is checked as JSON but not decoded (see the header).
    if (Is(key, "PluginContext")) return r.Skip();
    if (Is(key, "Headers")) {
      if (r.TryReadNull()) {
        // Null empties the headers here, whereas for the scalar fields it changes nothing.
        req.Headers.clear();
        return true;
      }
      return ReadHeaders(r, req.Headers);
    }
    if (Is(key, "Queries")) {
      // A repeated key replaces the earlier list instead of adding to it.
      req.Queries.clear();
      return r.ReadArray([&] {
        DataQuery& q = req.Queries.emplace_back();
        return ReadJSON(r, q);
      });
    }
    if (Is(key, "Format")) {
      if (r.TryReadNull()) return true;
      int32_t format = 0;
      if (!r.ReadInt32(format)) return false;
      // The number is not compared with the named formats.
      req.Format = static_cast<DataFrameFormat>(format);
      return true;
    }
    return r.Skip();
  });
}

// Text after the request is an error. On failure `req` may already hold the fields read so far, so
// callers should not use it.
base::Error UnmarshalJSON(QueryDataRequest& req, std::string_view data) {
  Reader r(data);
  if (!ReadJSON(r, req) || !r.ReadEnd()) return r.error();
  return nullptr;
}

// A config equal to a default one counts as absent, but instance settings count as present even if
// their fields are all empty.
bool IsEmpty(const PluginContext& p) {
  return p.OrgID == 0 && p.PluginID.empty() && p.PluginVersion.empty() && !p.User && !p.AppInstanceSettings &&
         !p.DataSourceInstanceSettings && (!p.OrvaneConfig || p.OrvaneConfig->Equal(config::OrvaneCfg())) &&
         !p.UserAgent && p.APIVersion.empty() && p.Namespace.empty();
}

base::Error WriteJSON(json::Writer& w, const PluginContext& p) {
  // Both raw fragments are checked before the first write, so this error leaves the Writer
  // untouched. Empty fragments pass and are written as null.
  const auto invalid = [](const json::RawMessage& raw) { return !raw.empty() && !IsOneJSONValue(raw.view()); };
  if ((p.AppInstanceSettings && invalid(p.AppInstanceSettings->JSONData)) ||
      (p.DataSourceInstanceSettings && invalid(p.DataSourceInstanceSettings->JSONData))) {
    return base::New("invalid JSON in instance settings");
  }
  w.BeginObject();
  w.RawKey("OrgID");
  w.Int(p.OrgID);
  w.RawKey("PluginID");
  w.String(p.PluginID);
  w.RawKey("PluginVersion");
  w.String(p.PluginVersion);
  w.RawKey("User");
  if (p.User) {
    WriteUser(w, *p.User);
  } else {
    // Absent parts are written as null rather than left out, so the set of keys stays the same.
    w.Null();
  }
  w.RawKey("AppInstanceSettings");
  if (const auto& a = p.AppInstanceSettings) {
    w.BeginObject();
    w.RawKey("JSONData");
    WriteRawOrNull(w, a->JSONData);
    w.RawKey("Updated");
    WriteTime(w, a->Updated);
    w.RawKey("APIVersion");
    w.String(a->APIVersion);
    w.EndObject();
  } else {
    w.Null();
  }
  w.RawKey("DataSourceInstanceSettings");
  if (const auto& d = p.DataSourceInstanceSettings) {
    w.BeginObject();
    w.RawKey("ID");
    w.Int(d->ID);
    w.RawKey("UID");
    w.String(d->UID);
    w.RawKey("Type");
    w.String(d->Type);
    w.RawKey("Name");
    w.String(d->Name);
    w.RawKey("URL");
    w.String(d->URL);
    w.RawKey("User");
    w.String(d->User);
    w.RawKey("Database");
    w.String(d->Database);
    w.RawKey("BasicAuthEnabled");
    w.Bool(d->BasicAuthEnabled);
    w.RawKey("BasicAuthUser");
    w.String(d->BasicAuthUser);
    w.RawKey("JSONData");
    WriteRawOrNull(w, d->JSONData);
    w.RawKey("Updated");
    WriteTime(w, d->Updated);
    w.RawKey("APIVersion");
    w.String(d->APIVersion);
    w.EndObject();
  } else {
    w.Null();
  }
  w.RawKey("UserAgent");
  if (p.UserAgent) {
    w.String(p.UserAgent->String());
  } else {
    w.Null();
  }
  w.RawKey("APIVersion");
  w.String(p.APIVersion);
  w.RawKey("Namespace");
  w.String(p.Namespace);
  w.EndObject();
  return nullptr;
}

base::Error WriteJSON(json::Writer& w, const DataQuery& q) {
  // Checked before anything is written, so a refused query adds no output of its own.
  if (!q.JSON.empty() && !IsOneJSONValue(q.JSON.view())) return base::New("invalid JSON in query model");
  w.BeginObject();
  w.RawKey("RefID");
  w.String(q.RefID);
  w.RawKey("QueryType");
  w.String(q.QueryType);
  w.RawKey("MaxDataPoints");
  w.Int(q.MaxDataPoints);
  w.RawKey("Interval");
  w.Int(q.Interval.count());
  w.RawKey("TimeRange");
  w.BeginObject();
  w.RawKey("From");
  WriteTime(w, q.TimeRange.From);
  w.RawKey("To");
  WriteTime(w, q.TimeRange.To);
  w.EndObject();
  w.RawKey("JSON");
  WriteRawOrNull(w, q.JSON);
  w.EndObject();
  return nullptr;
}

base::Error WriteJSON(json::Writer& w, const QueryDataRequest& req) {
  // Remembers the position before the opening brace. Should the third query be refused, Restore
  // also takes back the context, the headers and the two queries already written.
  const json::Writer::State start = w.Save();
  w.BeginObject();
  w.RawKey("PluginContext");
  if (base::Error err = WriteJSON(w, req.PluginContext)) {
    w.Restore(start);
    return err;
  }
  w.RawKey("Headers");
  w.BeginObject();
  for (const auto& [k, v] : req.Headers) {
    w.Key(k);
    w.String(v);
  }
  w.EndObject();
  w.RawKey("Queries");
  w.BeginArray();
  for (const DataQuery& q : req.Queries) {
    if (base::Error err = WriteJSON(w, q)) {
      w.Restore(start);
      return err;
    }
  }
  w.EndArray();
  w.RawKey("Format");
  // Written as a number, which is the form ReadJSON expects.
  w.Int(static_cast<int32_t>(req.Format));
  w.EndObject();
  return nullptr;
}

base::Result<std::string> MarshalJSON(const QueryDataRequest& req) {
  std::string out;
  json::Writer w(out);
  // On failure the error is returned and the local text is dropped, so callers don't see partial
  // JSON.
  ORVANE_RETURN_IF_ERROR(WriteJSON(w, req));
  return out;
}

base::Result<std::string> MarshalJSON(const DataQuery& query) {
  std::string out;
  json::Writer w(out);
  ORVANE_RETURN_IF_ERROR(WriteJSON(w, query));
  return out;
}

}  // namespace orvane::backend
