/*
 * Turns the admission records into JSON text and back. Each MarshalJSON overload gives Marshal a
 * lambda that picks the WriteJSON for its record, and each UnmarshalJSON goes through Unmarshal to
 * the matching ReadJSON. Readers get one key at a time in a callback, which must consume that
 * key's value before it returns true. A false return stops the reading, and the error stays in the
 * reader until Unmarshal fetches it.
 */
#include "backend/admission.h"

#include <type_traits>
#include <utility>

#include "backend/request_json.h"
#include "config/pem.h"
#include "json/reader.h"
#include "json/writer.h"

namespace orvane::backend {

std::string String(AdmissionRequestOperation op) {
  switch (op) {
    case AdmissionRequestOperation::kCreate:
      return "CREATE";
    case AdmissionRequestOperation::kUpdate:
      return "UPDATE";
    case AdmissionRequestOperation::kDelete:
      return "DELETE";
  }
  // Reached for numbers outside the enumerators, which ReadJSON can store because it casts any
  // int32 it finds; 7 gives "7".
  return std::to_string(static_cast<int32_t>(op));
}

namespace {

using json::Reader;

bool Is(std::string_view key, std::string_view name) { return Reader::MatchKey(key, name, /*ignore_case=*/true); }

// Members that are left out when empty.
void StringMember(json::Writer& w, std::string_view key, const std::string& v) {
  if (v.empty()) return;
  w.RawKey(key);
  w.String(v);
}
// The test is on the raw bytes, before encoding. The three bytes abc become the member value
// "YWJj".
void BytesMember(json::Writer& w, std::string_view key, const std::string& v) {
  if (v.empty()) return;
  w.RawKey(key);
  WriteBytesJSON(w, v);
}
void WarningsMember(json::Writer& w, const std::vector<std::string>& warnings) {
  if (warnings.empty()) return;
  w.RawKey("warnings");
  w.BeginArray();
  for (const std::string& s : warnings) w.String(s);
  w.EndArray();
}
// Presence decides here, not content: a result whose fields are all empty is still written, as
// "result":{}.
void ResultMember(json::Writer& w, const std::optional<StatusResult>& result) {
  if (!result) return;
  w.RawKey("result");
  WriteJSON(w, *result);
}

// Null leaves the target as it is.
bool ReadString(Reader& r, std::string& out) { return r.TryReadNull() || r.ReadString(out); }
bool ReadBool(Reader& r, bool& out) { return r.TryReadNull() || r.ReadBool(out); }
bool ReadInt32(Reader& r, int32_t& out) { return r.TryReadNull() || r.ReadInt32(out); }
// Unlike the scalar readers above, null empties the list. The list is also cleared before an array
// is read, so the text replaces old warnings instead of adding to them. A null element keeps its
// place as an empty string: ["a",null] gives "a" and "".
bool ReadWarnings(Reader& r, std::vector<std::string>& out) {
  if (r.TryReadNull()) {
    out.clear();
    return true;
  }
  out.clear();
  return r.ReadArray([&] { return ReadString(r, out.emplace_back()); });
}
bool ReadResult(Reader& r, std::optional<StatusResult>& out) {
  if (r.TryReadNull()) {
    out.reset();
    return true;
  }
  // An existing result is filled in place, so fields the text lacks survive: with Code 400 already
  // set, {"message":"x"} changes only Message.
  if (!out) out.emplace();
  return ReadJSON(r, *out);
}

// Shared by the two responses, which have these three members in common but no base type. The last
// line consumes the value of an unknown key, so a caller must test its own members before coming
// here.
template <class Response>
bool ReadResponseMember(Reader& r, std::string_view key, Response& resp) {
  if (Is(key, "allowed")) return ReadBool(r, resp.Allowed);
  if (Is(key, "result")) return ReadResult(r, resp.Result);
  if (Is(key, "warnings")) return ReadWarnings(r, resp.Warnings);
  return r.Skip();
}

// Since false is left out, a bare refusal is written as {}. Reading that text into a response that
// is already allowed leaves it allowed, so read into a fresh record.
void WriteJSON(json::Writer& w, const ValidationResponse& resp) {
  w.BeginObject();
  if (resp.Allowed) {
    w.RawKey("allowed");
    w.Bool(true);
  }
  ResultMember(w, resp.Result);
  WarningsMember(w, resp.Warnings);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const MutationResponse& resp) {
  w.BeginObject();
  if (resp.Allowed) {
    w.RawKey("allowed");
    w.Bool(true);
  }
  ResultMember(w, resp.Result);
  WarningsMember(w, resp.Warnings);
  BytesMember(w, "object_bytes", resp.ObjectBytes);
  w.EndObject();
}

// The one record writer here that can fail, because of the plugin context. The state is saved
// before the opening brace so that a failure can undo the whole object.
base::Error WriteJSON(json::Writer& w, const AdmissionRequest& req) {
  const json::Writer::State start = w.Save();
  w.BeginObject();
  if (!IsEmpty(req.PluginContext)) {
    w.RawKey("pluginContext");
    if (base::Error err = WriteJSON(w, req.PluginContext)) {
      // Takes back the brace and the key already written, so the caller's writer is not left
      // inside a half-finished object.
      w.Restore(start);
      return err;
    }
  }
  // kCreate is 0 and so counts as empty. The others are written as numbers, not as the words
  // String gives: an update is "operation":1.
  if (req.Operation != AdmissionRequestOperation::kCreate) {
    w.RawKey("operation");
    w.Int(static_cast<int32_t>(req.Operation));
  }
  // One non-empty field is enough to write the kind.
  if (!(req.Kind == GroupVersionKind{})) {
    w.RawKey("kind");
    WriteJSON(w, req.Kind);
  }
  BytesMember(w, "object_bytes", req.ObjectBytes);
  BytesMember(w, "old_object_bytes", req.OldObjectBytes);
  w.EndObject();
  return nullptr;
}

bool ReadJSON(Reader& r, ValidationResponse& resp) {
  return r.ReadObject([&](std::string_view key) { return ReadResponseMember(r, key, resp); });
}

bool ReadJSON(Reader& r, MutationResponse& resp) {
  return r.ReadObject([&](std::string_view key) {
    if (Is(key, "object_bytes")) return ReadBytesJSON(r, resp.ObjectBytes);
    return ReadResponseMember(r, key, resp);
  });
}

bool ReadJSON(Reader& r, AdmissionRequest& req) {
  return r.ReadObject([&](std::string_view key) {
    // The context does not survive a round trip: the target keeps the PluginContext it had before.
    if (Is(key, "pluginContext")) return r.Skip();
    if (Is(key, "operation")) {
      // Starts from the present value so that null keeps the operation. The number is not checked
      // against the enumerators; 9 is stored as 9.
      int32_t op = static_cast<int32_t>(req.Operation);
      if (!ReadInt32(r, op)) return false;
      req.Operation = static_cast<AdmissionRequestOperation>(op);
      return true;
    }
    if (Is(key, "kind")) return ReadJSON(r, req.Kind);
    // For bytes null means empty, while for the text and number members it means unchanged.
    if (Is(key, "object_bytes")) return ReadBytesJSON(r, req.ObjectBytes);
    if (Is(key, "old_object_bytes")) return ReadBytesJSON(r, req.OldObjectBytes);
    return r.Skip();
  });
}

// Accepts writers that return an error and writers that return nothing, choosing at compile time
// by the lambda's return type. On an error the partial text is dropped with the local string.
template <class Record, class Write>
base::Result<std::string> Marshal(const Record& record, Write&& write) {
  std::string out;
  json::Writer w(out);
  if constexpr (std::is_same_v<decltype(write(w, record)), base::Error>) {
    ORVANE_RETURN_IF_ERROR(write(w, record));
  } else {
    write(w, record);
  }
  return out;
}

// ReadEnd runs only after the record was read, and makes text left over after the object an error.
// Fields are assigned as they are met, so after a failure the record may be partly changed.
template <class Record>
base::Error Unmarshal(Record& record, std::string_view data) {
  Reader r(data);
  if (!ReadJSON(r, record) || !r.ReadEnd()) return r.error();
  return nullptr;
}

}  // namespace

void WriteBytesJSON(json::Writer& w, std::string_view bytes) { w.String(config::Base64Encode(bytes)); }

// The target is replaced only after decoding succeeds, so a text that does not decode leaves the
// old bytes in place.
bool ReadBytesJSON(Reader& r, std::string& bytes) {
  if (r.TryReadNull()) {
    bytes.clear();
    return true;
  }
  std::string_view text;
  if (!r.ReadStringView(text)) return false;
  std::optional<std::string> decoded = config::Base64Decode(text);
  if (!decoded) {
    // The JSON string itself was read without error, so the decoding failure must be reported to
    // the reader here; Unmarshal returns whatever error the reader holds.
    r.ReportError("ReadBytes", "illegal base64 data");
    return false;
  }
  bytes = std::move(*decoded);
  return true;
}

void WriteJSON(json::Writer& w, const StatusResult& result) {
  w.BeginObject();
  StringMember(w, "status", result.Status);
  StringMember(w, "message", result.Message);
  StringMember(w, "reason", result.Reason);
  if (result.Code != 0) {
    w.RawKey("code");
    w.Int(result.Code);
  }
  w.EndObject();
}

// An empty kind gives {} here. Leaving the member out altogether is decided by the record that
// holds the kind.
void WriteJSON(json::Writer& w, const GroupVersionKind& kind) {
  w.BeginObject();
  StringMember(w, "group", kind.Group);
  StringMember(w, "version", kind.Version);
  StringMember(w, "kind", kind.Kind);
  w.EndObject();
}

bool ReadJSON(Reader& r, StatusResult& result) {
  return r.ReadObject([&](std::string_view key) {
    if (Is(key, "status")) return ReadString(r, result.Status);
    if (Is(key, "message")) return ReadString(r, result.Message);
    if (Is(key, "reason")) return ReadString(r, result.Reason);
    if (Is(key, "code")) return ReadInt32(r, result.Code);
    return r.Skip();
  });
}

bool ReadJSON(Reader& r, GroupVersionKind& kind) {
  return r.ReadObject([&](std::string_view key) {
    if (Is(key, "group")) return ReadString(r, kind.Group);
    if (Is(key, "version")) return ReadString(r, kind.Version);
    if (Is(key, "kind")) return ReadString(r, kind.Kind);
    return r.Skip();
  });
}

// This lambda returns the writer's error, which selects the checking branch in Marshal; the
// lambdas below return nothing.
base::Result<std::string> MarshalJSON(const AdmissionRequest& req) {
  return Marshal(req, [](json::Writer& w, const AdmissionRequest& v) { return WriteJSON(w, v); });
}
base::Result<std::string> MarshalJSON(const StatusResult& result) {
  return Marshal(result, [](json::Writer& w, const StatusResult& v) { WriteJSON(w, v); });
}
base::Result<std::string> MarshalJSON(const ValidationResponse& resp) {
  return Marshal(resp, [](json::Writer& w, const ValidationResponse& v) { WriteJSON(w, v); });
}
base::Result<std::string> MarshalJSON(const MutationResponse& resp) {
  return Marshal(resp, [](json::Writer& w, const MutationResponse& v) { WriteJSON(w, v); });
}
base::Result<std::string> MarshalJSON(const GroupVersionKind& kind) {
  return Marshal(kind, [](json::Writer& w, const GroupVersionKind& v) { WriteJSON(w, v); });
}

base::Error UnmarshalJSON(AdmissionRequest& req, std::string_view data) { return Unmarshal(req, data); }
base::Error UnmarshalJSON(StatusResult& result, std::string_view data) { return Unmarshal(result, data); }
base::Error UnmarshalJSON(ValidationResponse& resp, std::string_view data) { return Unmarshal(resp, data); }
base::Error UnmarshalJSON(MutationResponse& resp, std::string_view data) { return Unmarshal(resp, data); }
base::Error UnmarshalJSON(GroupVersionKind& kind, std::string_view data) { return Unmarshal(kind, data); }

}  // namespace orvane::backend
