/*
 * Converts frame metadata, with its notices and query statistics, to and from JSON. Writers emit
 * members in a fixed order into a shared json::Writer; those that can fail save its state first
 * and restore it on error, so the caller's output keeps no half-written object. Readers take one
 * key at a time from a shared json::Reader, hand nested values to the nested type's own reader,
 * and skip unknown keys. A false result means failure, and the UnmarshalJSON entry points then
 * fetch the details from the reader.
 */
#include "data/frame_meta.h"

#include <cmath>

#include "json/any.h"
#include "json/raw_message.h"
#include "json/reader.h"

namespace orvane::data {

namespace {

// Members of the generic record decoding: null leaves the member as it is.
bool ReadStringMember(json::Reader& r, std::string& out) {
  if (r.TryReadNull()) return true;
  return r.ReadString(out);
}

bool Match(std::string_view key, std::string_view want) {
  return json::Reader::MatchKey(key, want, /*ignore_case=*/true);
}

// A list member: null empties it; otherwise the elements replace its contents.
template <class T, class ReadOne>
bool ReadList(json::Reader& r, std::vector<T>& out, ReadOne&& read_one) {
  // Elements gather in a local list, so a failure partway leaves the caller's vector untouched. A
  // key that occurs twice ends with the later list, not both joined.
  std::vector<T> list;
  bool ok = r.ReadArray([&] {
    list.emplace_back();
    return read_one(list.back());
  });
  if (!ok) return false;
  out = std::move(list);
  return true;
}

// Picks the error once json::WriteAny has refused a value. A double or float holding NaN or
// infinity is reported by value, since its type is otherwise writable; the rest are reported by
// type name.
base::Error NoJSONForm(const base::Any& v) {
  if (const double* d = v.Get<double>(); d != nullptr && !std::isfinite(*d)) {
    return UnsupportedValueError(*d);
  }
  if (const float* f = v.Get<float>(); f != nullptr && !std::isfinite(*f)) {
    return UnsupportedValueError(*f);
  }
  return base::New("unsupported type: " + v.TypeName());
}

}  // namespace

// --- NoticeSeverity -----------------------------------------------------------------------------

std::string_view NoticeSeverity::String() const {
  switch (value_) {
    case 0:
      return "info";
    case 1:
      return "warning";
    case 2:
      return "error";
    // Values outside 0 to 2 give an empty string, which WriteJSON then emits as "" and
    // ParseSeverity does not accept back.
    default:
      return "";
  }
}

void NoticeSeverity::WriteJSON(json::Writer& w) const { w.String(String()); }

namespace {
// Compares against String() so that the names are spelled in one place. The match is
// case-sensitive, unlike that of object keys, and out is untouched when nothing matches.
bool ParseSeverity(std::string_view s, NoticeSeverity& out) {
  for (NoticeSeverity sev : {NoticeSeverityInfo, NoticeSeverityWarning, NoticeSeverityError}) {
    if (s == sev.String()) {
      out = sev;
      return true;
    }
  }
  return false;
}
}  // namespace

bool NoticeSeverity::ReadJSON(json::Reader& r) {
  std::string s;
  if (!r.ReadString(s)) return false;
  if (!ParseSeverity(s, *this)) {
    // The bool result carries no reason, so the message has to be recorded on the reader before
    // returning.
    r.ReportError("unmarshalerDecoder", "unrecognized notice severity " + s);
    return false;
  }
  return true;
}

base::Error NoticeSeverity::UnmarshalJSON(std::string_view data) {
  json::Reader r(data);
  std::string s;
  // ReadEnd also makes the call fail when more input follows the string, and it runs before the
  // severity is assigned.
  if (!r.ReadString(s) || !r.ReadEnd()) return r.error();
  if (!ParseSeverity(s, *this)) return base::New("unrecognized notice severity " + s);
  return nullptr;
}

// --- InspectType --------------------------------------------------------------------------------

std::string_view InspectType::String() const {
  switch (value_) {
    case 1:
      return "meta";
    case 2:
      return "error";
    case 3:
      return "data";
    case 4:
      return "stats";
    default:
      return "";
  }
}

// --- Notice -------------------------------------------------------------------------------------

void Notice::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.RawKey("severity");
  Severity.WriteJSON(w);
  w.RawKey("text");
  w.String(Text);
  if (!Link.empty()) {
    w.RawKey("link");
    w.String(Link);
  }
  // Zero means unset and is omitted. Unlike severity, this member travels as its number, not its
  // name.
  if (Inspect.value() != 0) {
    w.RawKey("inspect");
    w.Int(Inspect.value());
  }
  w.EndObject();
}

bool Notice::ReadJSON(json::Reader& r) {
  return r.ReadObject([&](std::string_view key) {
    if (Match(key, "severity")) return Severity.ReadJSON(r);
    if (Match(key, "text")) return ReadStringMember(r, Text);
    if (Match(key, "link")) return ReadStringMember(r, Link);
    if (Match(key, "inspect")) {
      if (r.TryReadNull()) return true;
      int32_t v = 0;
      if (!r.ReadInt32(v)) return false;
      // The number is not range-checked: 7 is kept and written back as 7, though String() gives ""
      // for it.
      Inspect = InspectType(v);
      return true;
    }
    return r.Skip();
  });
}

// --- QueryStat ----------------------------------------------------------------------------------

base::Error QueryStat::WriteJSON(json::Writer& w, json::FloatFormat floats) const {
  // Saved before the opening brace, so either failure below removes the whole object, including
  // members already written.
  json::Writer::State start = w.Save();
  w.BeginObject();
  if (base::Error err = WriteJSONMembers(w, floats)) {
    w.Restore(start);
    return err;
  }
  // JSON has no notation for NaN or infinity, so this is tested before the key is written.
  if (!std::isfinite(Value)) {
    w.Restore(start);
    return UnsupportedValueError(Value);
  }
  w.RawKey("value");
  w.Double(Value, floats);
  w.EndObject();
  return nullptr;
}

bool QueryStat::ReadJSON(json::Reader& r) {
  return r.ReadObject([&](std::string_view key) {
    if (Match(key, "value")) {
      if (r.TryReadNull()) return true;
      return r.ReadDouble(Value);
    }
    // True means the key was recognized, not that its value was read well; r.ok() supplies that
    // second answer. Returning true outright would hide a bad value.
    if (ReadJSONMember(r, key)) return r.ok();
    return r.Skip();
  });
}

// --- FrameMeta ----------------------------------------------------------------------------------

base::Error FrameMeta::WriteJSON(json::Writer& w, json::FloatFormat floats) const {
  json::Writer::State start = w.Save();
  auto text = [&w](std::string_view key, const std::string& value) {
    if (value.empty()) return;
    w.RawKey(key);
    w.String(value);
  };
  w.BeginObject();
  text("type", Type.str());
  // Written unconditionally, so even an otherwise empty FrameMeta yields an object with this
  // member.
  w.RawKey("typeVersion");
  TypeVersion.WriteJSON(w);
  text("path", Path);
  text("pathSeparator", PathSeparator);
  if (Custom.has_value()) {
    w.RawKey("custom");
    if (!json::WriteAny(w, Custom)) {
      w.Restore(start);
      return NoJSONForm(Custom);
    }
  }
  if (!Stats.empty()) {
    w.RawKey("stats");
    w.BeginArray();
    for (const QueryStat& s : Stats) {
      // A failing stat rewinds to its own start; the restore below goes further back and drops the
      // frame's opening brace and earlier members too.
      if (base::Error err = s.WriteJSON(w, floats)) {
        w.Restore(start);
        return err;
      }
    }
    w.EndArray();
  }
  if (!Notices.empty()) {
    w.RawKey("notices");
    w.BeginArray();
    for (const Notice& n : Notices) n.WriteJSON(w);
    w.EndArray();
  }
  text("channel", Channel);
  text("preferredVisualisationType", PreferredVisualization);
  text("preferredVisualisationPluginId", PreferredVisualizationPluginID);
  text("executedQueryString", ExecutedQueryString);
  text("dataTopic", DataTopic);
  if (!UniqueRowIDFields.empty()) {
    w.RawKey("uniqueRowIdFields");
    w.BeginArray();
    for (int64_t i : UniqueRowIDFields) w.Int(i);
    w.EndArray();
  }
  w.EndObject();
  return nullptr;
}

base::Result<std::string> FrameMeta::MarshalJSON(json::Escape escape, json::FloatFormat floats) const {
  std::string out;
  json::Writer w(out, escape);
  ORVANE_RETURN_IF_ERROR(WriteJSON(w, floats));
  return out;
}

bool FrameMeta::ReadJSON(json::Reader& r) {
  return r.ReadObject([&](std::string_view key) {
    if (Match(key, "type")) {
      if (r.TryReadNull()) return true;
      std::string t;
      if (!r.ReadString(t)) return false;
      Type = FrameType(std::move(t));
      return true;
    }
    if (Match(key, "typeVersion")) return TypeVersion.ReadJSON(r);
    if (Match(key, "path")) return ReadStringMember(r, Path);
    if (Match(key, "pathSeparator")) return ReadStringMember(r, PathSeparator);
    if (Match(key, "custom")) {
      if (r.TryReadNull()) {
        // Null clears this member, whereas for the string members it keeps the old value.
        Custom = base::Any();
        return true;
      }
      std::string_view raw;
      if (!r.Capture(raw)) return false;
      // The captured text is copied into an owned string and left undecoded, so Custom holds a
      // RawMessage after reading, whatever type it had when written.
      Custom = json::RawMessage{std::string(raw)};
      return true;
    }
    if (Match(key, "stats")) {
      return ReadList(r, Stats, [&](QueryStat& s) { return s.ReadJSON(r); });
    }
    if (Match(key, "notices")) {
      return ReadList(r, Notices, [&](Notice& n) { return n.ReadJSON(r); });
    }
    if (Match(key, "channel")) return ReadStringMember(r, Channel);
    if (Match(key, "preferredVisualisationType")) return ReadStringMember(r, PreferredVisualization);
    if (Match(key, "preferredVisualisationPluginId")) {
      return ReadStringMember(r, PreferredVisualizationPluginID);
    }
    if (Match(key, "executedQueryString")) return ReadStringMember(r, ExecutedQueryString);
    if (Match(key, "dataTopic")) return ReadStringMember(r, DataTopic);
    if (Match(key, "uniqueRowIdFields")) {
      return ReadList(r, UniqueRowIDFields, [&](int64_t& i) { return r.ReadInt64(i); });
    }
    return r.Skip();
  });
}

base::Error FrameMeta::UnmarshalJSON(std::string_view data) {
  json::Reader r(data);
  // Reading into a copy means a failure, even trailing input after a complete object, leaves this
  // object unchanged. Starting from the current values lets members absent from the input keep
  // theirs: with Path "a" and input that sets just "channel", Path stays "a". Calling ReadJSON
  // directly gives no such rollback.
  FrameMeta m = *this;
  if (!m.ReadJSON(r) || !r.ReadEnd()) return r.error();
  *this = std::move(m);
  return nullptr;
}

}  // namespace orvane::data
