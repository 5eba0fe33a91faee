/*
 * Turns a FieldConfig into JSON and reads it back. The write helpers leave out most empty or
 * absent members and may stop with an error in the middle of an object, so the FieldConfig methods
 * save the writer's state first and restore it on failure. The read helpers return false on
 * failure and mostly build a local value that is moved to its target after success. ReadMember
 * maps a key to its helper and serves two paths: whole-object reads, which decode into a copy and
 * then replace the target, and ReadJSONMember, which reads in place for an embedding record.
 */
#include "data/field_config.h"

#include <cmath>

#include "data/internal/record_json.h"
#include "json/reader.h"

namespace orvane::data {

using internal::RecordDecoder;

namespace {

// Letter case is ignored, so "DisplayName" in the input matches "displayName".
bool Key(std::string_view key, std::string_view want) {
  return json::Reader::MatchKey(key, want, /*ignore_case=*/true);
}

// An empty string is omitted with its key, so a reader of the output cannot tell an empty value
// from one that was never set.
void StringMember(json::Writer& w, std::string_view key, const std::string& v) {
  if (v.empty()) return;
  w.Key(key);
  w.String(v);
}

void StringList(json::Writer& w, const std::vector<std::string>& list) {
  w.BeginArray();
  for (const std::string& s : list) w.String(s);
  w.EndArray();
}

// An empty map writes nothing, not even the key. On an error the object stays open in the writer,
// so the caller has to roll back. std::map iterates in key order, which makes the member order the
// same on each write.
base::Error AnyMap(json::Writer& w, std::string_view key, const std::map<std::string, base::Any>& m,
                   json::FloatFormat floats) {
  if (m.empty()) return nullptr;
  w.Key(key);
  w.BeginObject();
  for (const auto& [k, v] : m) {
    w.Key(k);
    ORVANE_RETURN_IF_ERROR(internal::WriteAnyValue(w, v, floats));
  }
  w.EndObject();
  return nullptr;
}

// Fails for a year outside 0 to 9999, since an RFC 3339 timestamp has exactly four digits for the
// year. The check comes before anything is written.
base::Error WriteInstant(json::Writer& w, const base::Time& t) {
  const int64_t year = t.ToCivil().year;
  if (year < 0 || year > 9999) return base::New("year outside of range [0,9999]");
  std::string text;
  t.AppendRFC3339Nano(text);
  w.String(text);
  return nullptr;
}

// A failure returns with objects still open; the state saved in WriteJSONMembers is what removes
// the partial text.
base::Error WriteInternalLink(json::Writer& w, const InternalDataLink& l, json::FloatFormat floats) {
  w.BeginObject();
  if (l.Query.has_value()) {
    w.Key("query");
    ORVANE_RETURN_IF_ERROR(internal::WriteAnyValue(w, l.Query, floats));
  }
  StringMember(w, "datasourceUid", l.DatasourceUID);
  StringMember(w, "datasourceName", l.DatasourceName);
  if (l.ExplorePanelsState.has_value()) {
    w.Key("panelsState");
    ORVANE_RETURN_IF_ERROR(internal::WriteAnyValue(w, l.ExplorePanelsState, floats));
  }
  // The list is optional, so a present but empty one is written as [] while an absent one is
  // omitted.
  if (l.Transformations) {
    w.Key("transformations");
    w.BeginArray();
    for (const LinkTransformationConfig& t : *l.Transformations) {
      w.BeginObject();
      StringMember(w, "type", t.Type);
      StringMember(w, "field", t.Field);
      StringMember(w, "expression", t.Expression);
      StringMember(w, "mapValue", t.MapValue);
      w.EndObject();
    }
    w.EndArray();
  }
  if (l.Range) {
    w.Key("timeRange");
    w.BeginObject();
    w.Key("from");
    ORVANE_RETURN_IF_ERROR(WriteInstant(w, l.Range->From));
    w.Key("to");
    ORVANE_RETURN_IF_ERROR(WriteInstant(w, l.Range->To));
    w.EndObject();
  }
  w.EndObject();
  return nullptr;
}

// targetBlank appears only when true; false is the default on reading, so leaving it out loses
// nothing.
base::Error WriteLink(json::Writer& w, const DataLink& l, json::FloatFormat floats) {
  w.BeginObject();
  StringMember(w, "title", l.Title);
  if (l.TargetBlank) {
    w.Key("targetBlank");
    w.Bool(true);
  }
  StringMember(w, "url", l.URL);
  if (l.Internal) {
    w.Key("internal");
    ORVANE_RETURN_IF_ERROR(WriteInternalLink(w, *l.Internal, floats));
  }
  w.EndObject();
  return nullptr;
}

// A present Enum always gets a "text" key, with null for an absent list and [] for an empty one.
// The color, icon and description lists have no absent state and are omitted when empty.
void WriteTypeConfig(json::Writer& w, const FieldTypeConfig& c) {
  w.BeginObject();
  if (c.Enum) {
    const EnumFieldConfig& e = *c.Enum;
    w.Key("enum");
    w.BeginObject();
    w.Key("text");
    if (e.Text) {
      StringList(w, *e.Text);
    } else {
      w.Null();
    }
    // Holds pointers so that the lists are not copied just to loop over them.
    const std::pair<std::string_view, const std::vector<std::string>*> lists[] = {
        {"color", &e.Color}, {"icon", &e.Icon}, {"description", &e.Description}};
    for (const auto& [key, list] : lists) {
      if (list->empty()) continue;
      w.Key(key);
      StringList(w, *list);
    }
    w.EndObject();
  }
  w.EndObject();
}

// --- Reading ---------------------------------------------------------------------------------

bool ReadOptionalBool(RecordDecoder& d, std::optional<bool>& out) {
  if (d.r.TryReadNull()) {
    out.reset();
    return true;
  }
  bool v = false;
  if (!d.r.ReadBool(v)) return false;
  out = v;
  return true;
}

// null clears the value. The number is read at 64 bits and checked before narrowing: 65535 is
// accepted, while 65536 is reported as out of range instead of wrapping to 0.
bool ReadDecimals(RecordDecoder& d, std::optional<uint16_t>& out) {
  if (d.r.TryReadNull()) {
    out.reset();
    return true;
  }
  uint64_t v = 0;
  if (!d.r.ReadUint64(v)) return false;
  if (v > UINT16_MAX) {
    d.r.ReportError("ReadUint16", "number out of range: " + std::to_string(v));
    return false;
  }
  out = static_cast<uint16_t>(v);
  return true;
}

// Decodes into a local, so a failed read leaves the earlier value of `out` in place.
bool ReadOptionalConf(RecordDecoder& d, std::optional<ConfFloat64>& out) {
  if (d.r.TryReadNull()) {
    out.reset();
    return true;
  }
  ConfFloat64 v;
  if (!internal::DecodeConfFloat64(d, v)) return false;
  out = v;
  return true;
}

// Replaces the whole map instead of merging: keys that `out` held before and the input lacks are
// gone. `out` is untouched on failure.
bool ReadAnyMap(RecordDecoder& d, std::map<std::string, base::Any>& out) {
  std::map<std::string, base::Any> m;
  if (!d.r.ReadObject([&](std::string_view key) { return json::ReadAny(d.r, m[std::string(key)]); })) {
    return false;
  }
  out = std::move(m);  // null gives an empty map
  return true;
}

// null is accepted and leaves `out` as it was. A string that does not parse as RFC 3339 fails
// through the decoder with the parser's own error, as the JSON itself was well formed.
bool ReadInstant(RecordDecoder& d, base::Time& out) {
  if (d.r.TryReadNull()) return true;
  std::string text;
  if (!d.r.ReadString(text)) return false;
  auto t = base::Time::ParseRFC3339(text);
  if (!t.ok()) return d.Fail(t.error());
  out = *t;
  return true;
}

bool ReadTimeRange(RecordDecoder& d, std::optional<TimeRange>& out) {
  if (d.r.TryReadNull()) {
    out.reset();
    return true;
  }
  // Starts from the present value, so an input with just "from" keeps the earlier To; without an
  // earlier value the default TimeRange fills the gap.
  TimeRange range = out.value_or(TimeRange{});
  if (!d.r.ReadObject([&](std::string_view key) {
        if (Key(key, "from")) return ReadInstant(d, range.From);
        if (Key(key, "to")) return ReadInstant(d, range.To);
        return d.r.Skip();
      })) {
    return false;
  }
  out = range;
  return true;
}

bool ReadTransformations(RecordDecoder& d, std::optional<std::vector<LinkTransformationConfig>>& out) {
  if (d.r.TryReadNull()) {
    out.reset();
    return true;
  }
  std::vector<LinkTransformationConfig> list;
  if (!d.r.ReadArray([&] {
        // The reference stays valid while this element is read, because the list grows only when
        // the next element starts.
        LinkTransformationConfig& t = list.emplace_back();
        return d.r.ReadObject([&](std::string_view key) {
          if (Key(key, "type")) return internal::ReadStringMember(d, t.Type);
          if (Key(key, "field")) return internal::ReadStringMember(d, t.Field);
          if (Key(key, "expression")) return internal::ReadStringMember(d, t.Expression);
          if (Key(key, "mapValue")) return internal::ReadStringMember(d, t.MapValue);
          return d.r.Skip();
        });
      })) {
    return false;
  }
  out = std::move(list);
  return true;
}

bool ReadInternalLink(RecordDecoder& d, std::optional<InternalDataLink>& out) {
  if (d.r.TryReadNull()) {
    out.reset();
    return true;
  }
  // Starts from the present value, so members missing from the input survive. Links are built
  // afresh by ReadLinks, so this matters when "internal" occurs twice in one link: the second
  // object is laid over the first.
  InternalDataLink l = out.value_or(InternalDataLink{});
  if (!d.r.ReadObject([&](std::string_view key) {
        if (Key(key, "query")) return json::ReadAny(d.r, l.Query);
        if (Key(key, "datasourceUid")) return internal::ReadStringMember(d, l.DatasourceUID);
        if (Key(key, "datasourceName")) return internal::ReadStringMember(d, l.DatasourceName);
        if (Key(key, "panelsState")) return json::ReadAny(d.r, l.ExplorePanelsState);
        if (Key(key, "transformations")) return ReadTransformations(d, l.Transformations);
        if (Key(key, "timeRange")) return ReadTimeRange(d, l.Range);
        return d.r.Skip();
      })) {
    return false;
  }
  out = std::move(l);
  return true;
}

// The new list replaces the old one as a whole; links are not merged by position, and each starts
// from a default DataLink.
bool ReadLinks(RecordDecoder& d, std::vector<DataLink>& out) {
  std::vector<DataLink> links;
  if (!d.r.ReadArray([&] {
        DataLink& l = links.emplace_back();
        return d.r.ReadObject([&](std::string_view key) {
          if (Key(key, "title")) return internal::ReadStringMember(d, l.Title);
          // TryReadNull comes first and consumes a null, which leaves TargetBlank at its default;
          // otherwise the value must be a boolean.
          if (Key(key, "targetBlank")) return d.r.TryReadNull() || d.r.ReadBool(l.TargetBlank);
          if (Key(key, "url")) return internal::ReadStringMember(d, l.URL);
          if (Key(key, "internal")) return ReadInternalLink(d, l.Internal);
          return d.r.Skip();
        });
      })) {
    return false;
  }
  out = std::move(links);
  return true;
}

bool ReadEnumConfig(RecordDecoder& d, std::optional<EnumFieldConfig>& out) {
  if (d.r.TryReadNull()) {
    out.reset();
    return true;
  }
  EnumFieldConfig e = out.value_or(EnumFieldConfig{});
  if (!d.r.ReadObject([&](std::string_view key) {
        if (Key(key, "text")) {
          // null makes Text absent, which WriteTypeConfig writes as null again, so the difference
          // from an empty list survives a round trip.
          if (d.r.TryReadNull()) {
            e.Text.reset();
            return true;
          }
          std::vector<std::string> text;
          if (!internal::ReadStringList(d, text)) return false;
          e.Text = std::move(text);
          return true;
        }
        if (Key(key, "color")) return internal::ReadStringList(d, e.Color);
        if (Key(key, "icon")) return internal::ReadStringList(d, e.Icon);
        if (Key(key, "description")) return internal::ReadStringList(d, e.Description);
        return d.r.Skip();
      })) {
    return false;
  }
  out = std::move(e);
  return true;
}

// null removes the configuration; an object is merged into the present one, so unknown keys are
// skipped and a missing "enum" keeps the earlier Enum.
bool ReadTypeConfig(RecordDecoder& d, std::optional<FieldTypeConfig>& out) {
  if (d.r.TryReadNull()) {
    out.reset();
    return true;
  }
  FieldTypeConfig c = out.value_or(FieldTypeConfig{});
  if (!d.r.ReadObject([&](std::string_view key) {
        if (Key(key, "enum")) return ReadEnumConfig(d, c.Enum);
        return d.r.Skip();
      })) {
    return false;
  }
  out = std::move(c);
  return true;
}

bool ReadThresholds(RecordDecoder& d, std::optional<ThresholdsConfig>& out) {
  if (d.r.TryReadNull()) {
    out.reset();
    return true;
  }
  // Decodes into a copy of the present thresholds, so a failure halfway does not leave `out`
  // partly changed.
  ThresholdsConfig c = out.value_or(ThresholdsConfig{});
  if (!internal::DecodeThresholdsConfig(d, c)) return false;
  out = std::move(c);
  return true;
}

// Reads the value of member `key` into `c`. Gives false with `known` false for keys that are not
// FieldConfig members (nothing read).
bool ReadMember(RecordDecoder& d, std::string_view key, FieldConfig& c, bool& known) {
  // Set before the switch so that each return inside a case reports a known key; a false result
  // then means the value failed to read. Falling out of the switch resets it.
  known = true;
  // Dispatch on the first letter first: most keys are then told apart by one or two compares.
  switch (key.empty() ? '\0' : static_cast<char>(key[0] | 0x20)) {
    case 'c':
      if (Key(key, "color")) return ReadAnyMap(d, c.Color);
      if (Key(key, "custom")) return ReadAnyMap(d, c.Custom);
      break;
    case 'd':
      if (Key(key, "displayName")) return internal::ReadStringMember(d, c.DisplayName);
      if (Key(key, "displayNameFromDS")) return internal::ReadStringMember(d, c.DisplayNameFromDS);
      if (Key(key, "description")) return internal::ReadStringMember(d, c.Description);
      if (Key(key, "decimals")) return ReadDecimals(d, c.Decimals);
      break;
    case 'f':
      if (Key(key, "filterable")) return ReadOptionalBool(d, c.Filterable);
      break;
    case 'i':
      // null leaves Interval unchanged, unlike "min" and "max", where null clears the value.
      if (Key(key, "interval")) return d.r.TryReadNull() || d.r.ReadDouble(c.Interval);
      break;
    case 'l':
      if (Key(key, "links")) return ReadLinks(d, c.Links);
      break;
    case 'm':
      if (Key(key, "min")) return ReadOptionalConf(d, c.Min);
      if (Key(key, "max")) return ReadOptionalConf(d, c.Max);
      if (Key(key, "mappings")) return internal::DecodeValueMappings(d, c.Mappings);
      break;
    case 'n':
      if (Key(key, "noValue")) return internal::ReadStringMember(d, c.NoValue);
      break;
    case 'p':
      if (Key(key, "path")) return internal::ReadStringMember(d, c.Path);
      break;
    case 't':
      if (Key(key, "thresholds")) return ReadThresholds(d, c.Thresholds);
      if (Key(key, "type")) return ReadTypeConfig(d, c.TypeConfig);
      break;
    case 'u':
      if (Key(key, "unit")) return internal::ReadStringMember(d, c.Unit);
      break;
    case 'w':
      if (Key(key, "writeable")) return ReadOptionalBool(d, c.Writeable);
      break;
    default:
      break;
  }
  known = false;
  return false;
}

// Members present in the input replace those of `c`; on failure `c` may be partly read, so
// callers decode into a copy.
bool DecodeFieldConfig(RecordDecoder& d, FieldConfig& c) {
  return d.r.ReadObject([&](std::string_view key) {
    bool known = false;
    if (ReadMember(d, key, c, known)) return true;
    // A known key that failed stops the read. For an unknown key the value must still be consumed,
    // or the reader would not be at the next key.
    return known ? false : d.r.Skip();
  });
}

}  // namespace

// NaN and the infinities get fixed texts so that the message does not depend on printf's spelling
// of them. The 17 significant digits are enough to identify any other double exactly.
base::Error UnsupportedValueError(double v) {
  if (std::isnan(v)) return base::New("unsupported value: NaN");
  if (std::isinf(v)) return base::New(v > 0 ? "unsupported value: +Inf" : "unsupported value: -Inf");
  return base::Errorf("unsupported value: %.17g", v);
}

// The setters return the object, so calls can be chained. The value is stored as present even when
// it is zero: SetDecimals(0) is written as "decimals":0, while an unset one is omitted.
FieldConfig& FieldConfig::SetDecimals(uint16_t v) {
  Decimals = v;
  return *this;
}
FieldConfig& FieldConfig::SetMin(double v) {
  Min = ConfFloat64(v);
  return *this;
}
FieldConfig& FieldConfig::SetMax(double v) {
  Max = ConfFloat64(v);
  return *this;
}
// Setting false is not the same as leaving it unset: false is written out, an unset value is
// omitted.
FieldConfig& FieldConfig::SetFilterable(bool v) {
  Filterable = v;
  return *this;
}

// Writes the members without the enclosing braces, so the caller must already have an object open.
// On an error the writer goes back to where it stood on entry, which removes the members already
// written but keeps the caller's object open.
base::Error FieldConfig::WriteJSONMembers(json::Writer& w, json::FloatFormat floats) const {
  const json::Writer::State saved = w.Save();
  auto fail = [&](base::Error err) {
    w.Restore(saved);
    return err;
  };
  StringMember(w, "displayName", DisplayName);
  StringMember(w, "displayNameFromDS", DisplayNameFromDS);
  StringMember(w, "path", Path);
  StringMember(w, "description", Description);
  if (Filterable) {
    w.Key("filterable");
    w.Bool(*Filterable);
  }
  if (Writeable) {
    w.Key("writeable");
    w.Bool(*Writeable);
  }
  StringMember(w, "unit", Unit);
  if (Decimals) {
    w.Key("decimals");
    w.Uint(*Decimals);
  }
  if (Min) {
    w.Key("min");
    Min->WriteJSON(w);
  }
  if (Max) {
    w.Key("max");
    Max->WriteJSON(w);
  }
  if (Interval != 0) {  // NaN is not 0, so it is written, and fails
    // JSON has no form for NaN or infinity, so these are refused before the key is written.
    if (!std::isfinite(Interval)) return fail(UnsupportedValueError(Interval));
    w.Key("interval");
    w.Double(Interval, floats);
  }
  if (!Mappings.empty()) {
    w.Key("mappings");
    Mappings.WriteJSON(w);
  }
  if (Thresholds) {
    w.Key("thresholds");
    Thresholds->WriteJSON(w);
  }
  if (base::Error err = AnyMap(w, "color", Color, floats)) return fail(err);
  if (!Links.empty()) {
    w.Key("links");
    w.BeginArray();
    // A failing link leaves this array and its own objects open; fail() undoes them together with
    // the earlier members.
    for (const DataLink& l : Links) {
      if (base::Error err = WriteLink(w, l, floats)) return fail(err);
    }
    w.EndArray();
  }
  StringMember(w, "noValue", NoValue);
  if (TypeConfig) {
    w.Key("type");
    WriteTypeConfig(w, *TypeConfig);
  }
  if (base::Error err = AnyMap(w, "custom", Custom, floats)) return fail(err);
  return nullptr;
}

// Needs its own saved state: WriteJSONMembers rolls back to just after the opening brace, and this
// restore removes the brace too.
base::Error FieldConfig::WriteJSON(json::Writer& w, json::FloatFormat floats) const {
  const json::Writer::State saved = w.Save();
  w.BeginObject();
  if (base::Error err = WriteJSONMembers(w, floats)) {
    w.Restore(saved);
    return err;
  }
  w.EndObject();
  return nullptr;
}

// The text is built in a local string, so on an error the caller gets just the error and no
// partial output.
base::Result<std::string> FieldConfig::MarshalJSON(json::Escape escape, json::FloatFormat floats) const {
  std::string out;
  json::Writer w(out, escape);
  ORVANE_RETURN_IF_ERROR(WriteJSON(w, floats));
  return out;
}

// Merges the input into the present configuration: members missing from the input keep their
// values. The work is done on a copy, so a failed read leaves this object unchanged.
bool FieldConfig::ReadJSON(json::Reader& r) {
  FieldConfig c = *this;
  if (!internal::DecodeIn(r, [&c](RecordDecoder& d) { return DecodeFieldConfig(d, c); })) return false;
  *this = std::move(c);
  return true;
}

// The result tells whether the key belongs to FieldConfig, not whether the read succeeded. false
// means that nothing was read and the caller must handle or skip the value; true can come with a
// failure, which the caller finds in the reader's state.
bool FieldConfig::ReadJSONMember(json::Reader& r, std::string_view key) {
  bool known = false;
  RecordDecoder d{r, nullptr};
  // Read in place: the embedding record's read fails as a whole when this does.
  if (ReadMember(d, key, *this, known)) return true;
  if (!known) return false;
  // The decoder's own error would be lost with `d`, so it is handed to the reader. An error the
  // reader already has is kept.
  if (d.own && r.ok()) r.ReportError("unmarshalerDecoder", d.own.Message());
  return true;
}

// Same merge and all-or-nothing rule as ReadJSON, but for a complete text, with the failure
// returned instead of left in a reader.
base::Error FieldConfig::UnmarshalJSON(std::string_view data) {
  FieldConfig c = *this;
  ORVANE_RETURN_IF_ERROR(internal::DecodeAll(data, [&c](RecordDecoder& d) { return DecodeFieldConfig(d, c); }));
  *this = std::move(c);
  return nullptr;
}

}  // namespace orvane::data
