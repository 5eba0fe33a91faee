/*
 * Turns the conversion records and GroupVersion into JSON text and back. Each MarshalJSON makes a
 * writer over a local string and calls the WriteJSON for its record; each UnmarshalJSON goes
 * through Unmarshal to a ReadJSON that handles one key at a time. Plugin contexts and status
 * results are written by functions declared elsewhere in the namespace. Raw objects keep only
 * their number, not their content.
 */
#include "backend/conversion.h"

#include "backend/request_json.h"
#include "json/reader.h"
#include "json/writer.h"

namespace orvane::backend {

namespace {

using json::Reader;

bool Is(std::string_view key, std::string_view name) { return Reader::MatchKey(key, name, /*ignore_case=*/true); }

// Null is consumed and leaves the target as it is.
bool ReadString(Reader& r, std::string& out) { return r.TryReadNull() || r.ReadString(out); }

void WriteJSON(json::Writer& w, const GroupVersion& v) {
  w.BeginObject();
  if (!v.Group.empty()) {
    w.RawKey("group");
    w.String(v.Group);
  }
  if (!v.Version.empty()) {
    w.RawKey("version");
    w.String(v.Version);
  }
  w.EndObject();
}

bool ReadJSON(Reader& r, GroupVersion& v) {
  return r.ReadObject([&](std::string_view key) {
    if (Is(key, "group")) return ReadString(r, v.Group);
    if (Is(key, "version")) return ReadString(r, v.Version);
    return r.Skip();
  });
}

void UIDMember(json::Writer& w, const std::string& uid) {
  if (uid.empty()) return;
  w.RawKey("uid");
  w.String(uid);
}

// Raw objects have no members of their own in JSON.
void ObjectsMember(json::Writer& w, const std::vector<RawObject>& objects) {
  if (objects.empty()) return;
  w.RawKey("objects");
  w.BeginArray();
  // One {} for each object keeps the count: three objects give [{},{},{}].
  for (size_t i = 0; i < objects.size(); ++i) {
    w.BeginObject();
    w.EndObject();
  }
  w.EndArray();
}

// Replaces the old list. Each element adds one default object whatever its value is, so
// [{"a":1},5] gives two.
bool ReadObjects(Reader& r, std::vector<RawObject>& objects) {
  objects.clear();
  return r.ReadArray([&] {
    objects.emplace_back();
    return r.Skip();
  });
}

base::Error WriteJSON(json::Writer& w, const ConversionRequest& req) {
  // Saved before the opening brace, so that a plugin context that cannot be written leaves no
  // partial object behind.
  const json::Writer::State start = w.Save();
  w.BeginObject();
  if (!IsEmpty(req.PluginContext)) {
    w.RawKey("pluginContext");
    if (base::Error err = WriteJSON(w, req.PluginContext)) {
      w.Restore(start);
      return err;
    }
  }
  UIDMember(w, req.UID);
  if (!(req.TargetVersion == GroupVersion{})) {
    w.RawKey("target_version");
    WriteJSON(w, req.TargetVersion);
  }
  ObjectsMember(w, req.Objects);
  w.EndObject();
  return nullptr;
}

void WriteJSON(json::Writer& w, const ConversionResponse& resp) {
  w.BeginObject();
  UIDMember(w, resp.UID);
  if (resp.Result) {
    w.RawKey("result");
    // The qualified name picks the StatusResult writer declared outside this unnamed namespace.
    backend::WriteJSON(w, *resp.Result);
  }
  ObjectsMember(w, resp.Objects);
  w.EndObject();
}

bool ReadJSON(Reader& r, ConversionRequest& req) {
  return r.ReadObject([&](std::string_view key) {
    if (Is(key, "pluginContext")) return r.Skip();
    if (Is(key, "uid")) return ReadString(r, req.UID);
    if (Is(key, "target_version")) return ReadJSON(r, req.TargetVersion);
    if (Is(key, "objects")) return ReadObjects(r, req.Objects);
    return r.Skip();
  });
}

bool ReadJSON(Reader& r, ConversionResponse& resp) {
  return r.ReadObject([&](std::string_view key) {
    if (Is(key, "uid")) return ReadString(r, resp.UID);
    if (Is(key, "result")) {
      // Null removes a result the record already had.
      if (r.TryReadNull()) {
        resp.Result.reset();
        return true;
      }
      // A result that is already there is filled in place and keeps the fields the text does not
      // name.
      if (!resp.Result) resp.Result.emplace();
      return backend::ReadJSON(r, *resp.Result);
    }
    if (Is(key, "objects")) return ReadObjects(r, resp.Objects);
    return r.Skip();
  });
}

// Fails also when text follows the object. A failed read may leave the record partly filled, as
// members are stored while reading.
template <class Record>
base::Error Unmarshal(Record& record, std::string_view data) {
  Reader r(data);
  if (!ReadJSON(r, record) || !r.ReadEnd()) return r.error();
  return nullptr;
}

}  // namespace

base::Result<std::string> MarshalJSON(const GroupVersion& version) {
  std::string out;
  json::Writer w(out);
  WriteJSON(w, version);
  return out;
}

base::Result<std::string> MarshalJSON(const ConversionRequest& req) {
  std::string out;
  json::Writer w(out);
  // Only the request needs this check: its plugin context can fail to be written, while the
  // writers of the other two records return nothing.
  ORVANE_RETURN_IF_ERROR(WriteJSON(w, req));
  return out;
}

base::Result<std::string> MarshalJSON(const ConversionResponse& resp) {
  std::string out;
  json::Writer w(out);
  WriteJSON(w, resp);
  return out;
}

base::Error UnmarshalJSON(GroupVersion& version, std::string_view data) { return Unmarshal(version, data); }
base::Error UnmarshalJSON(ConversionRequest& req, std::string_view data) { return Unmarshal(req, data); }
base::Error UnmarshalJSON(ConversionResponse& resp, std::string_view data) { return Unmarshal(resp, data); }

}  // namespace orvane::backend
