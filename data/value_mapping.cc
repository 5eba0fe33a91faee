// ConfFloat64, thresholds and value mappings: their JSON forms.
#include <charconv>
#include <cstdlib>
#include <cmath>
#include <limits>
#include <system_error>

#include "base/strings.h"
#include "data/field_config.h"
#include "data/internal/record_json.h"
#include "json/reader.h"

namespace orvane::data {

using internal::RecordDecoder;

namespace {

// Stands for a missing number: null reads as this value, and a threshold without a numeric "value"
// keeps it, so such a step lies below any finite input.
constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// Names compared through this match regardless of case, so "FROM" fills From. Thresholds and the
// outer objects of value mappings compare names exactly instead.
bool Key(std::string_view key, std::string_view want) {
  return json::Reader::MatchKey(key, want, /*ignore_case=*/true);
}

// Changes only the members that are present, so what `out` holds beforehand serves as the
// defaults. Unknown members are skipped.
bool DecodeResult(RecordDecoder& d, ValueMappingResult& out) {
  return d.r.ReadObject([&](std::string_view key) {
    if (Key(key, "text")) return internal::ReadStringMember(d, out.Text);
    if (Key(key, "color")) return internal::ReadStringMember(d, out.Color);
    if (Key(key, "index")) return d.r.TryReadNull() || d.r.ReadInt64(out.Index);
    return d.r.Skip();
  });
}

// Keys are the mapped values themselves and are taken exactly as written. The map is built aside
// and replaces `out` on success, so old entries are not merged in and a failure leaves `out` as it
// was.
bool DecodeValueMapper(RecordDecoder& d, ValueMapper& out) {
  ValueMapper m;
  if (!d.r.ReadObject([&](std::string_view key) {
        ValueMappingResult& res = m[std::string(key)];
        res = ValueMappingResult{};  // a repeated key keeps its last value only
        return DecodeResult(d, res);
      })) {
    return false;
  }
  out = std::move(m);
  return true;
}

// An optional bound: null leaves it absent.
bool DecodeBound(RecordDecoder& d, std::optional<ConfFloat64>& out) {
  // Null has to be caught before DecodeConfFloat64, which would turn it into a present bound of
  // negative infinity.
  if (d.r.TryReadNull()) {
    out.reset();
    return true;
  }
  ConfFloat64 v;
  if (!internal::DecodeConfFloat64(d, v)) return false;
  out = v;
  return true;
}

bool DecodeRange(RecordDecoder& d, RangeValueMapper& out) {
  return d.r.ReadObject([&](std::string_view key) {
    if (Key(key, "from")) return DecodeBound(d, out.From);
    if (Key(key, "to")) return DecodeBound(d, out.To);
    if (Key(key, "result")) return DecodeResult(d, out.Result);
    return d.r.Skip();
  });
}

bool DecodeSpecial(RecordDecoder& d, SpecialValueMapper& out) {
  return d.r.ReadObject([&](std::string_view key) {
    if (Key(key, "match")) return internal::ReadStringMember(d, out.Match);
    if (Key(key, "result")) return DecodeResult(d, out.Result);
    return d.r.Skip();
  });
}

// The threshold's own member-by-member reader: exact names, unknown ones rejected.
bool DecodeThresholdHere(json::Reader& r, Threshold& out) {
  // Set before reading because a missing, null or non-numeric "value" leaves it untouched.
  out.Value = kNegInf;
  return r.ReadObject([&](std::string_view key) {
    if (key == "color") return r.TryReadNull() || r.ReadString(out.Color);
    if (key == "state") return r.TryReadNull() || r.ReadString(out.State);
    if (key == "value") {
      // A value of another kind is passed over whole instead of failing: "5" in quotes does not
      // count as 5, and the member after it is still read.
      if (r.Peek() != json::Kind::kNumber) return r.Skip();
      double v = 0;
      if (!r.ReadDouble(v)) return false;
      out.Value = v;
      return true;
    }
    r.ReportError("bind l1", std::string("unexpected field: ").append(key));
    return false;
  });
}

// A threshold inside a larger document is read over its own bytes, so that its errors name
// positions within the threshold, as they do when it is read on its own.
bool DecodeThreshold(RecordDecoder& d, Threshold& out) {
  std::string_view raw;
  if (!d.r.Capture(raw)) return false;
  // `raw` holds exactly one captured value, so no check for trailing text is made. The error of
  // `sub` has to be handed to `d` explicitly, as the outer reader itself has not failed.
  json::Reader sub(raw);
  Threshold t;
  if (!DecodeThresholdHere(sub, t)) return d.Fail(sub.error());
  out = std::move(t);
  return true;
}

// Members at their default are left out, so a result with nothing set is written as {} and an
// index of 0 looks the same as none. An index of -1 is written.
void WriteResult(json::Writer& w, const ValueMappingResult& res) {
  w.BeginObject();
  if (!res.Text.empty()) {
    w.Key("text");
    w.String(res.Text);
  }
  if (!res.Color.empty()) {
    w.Key("color");
    w.String(res.Color);
  }
  if (res.Index != 0) {
    w.Key("index");
    w.Int(res.Index);
  }
  w.EndObject();
}

}  // namespace

// --- ConfFloat64 ---------------------------------------------------------------------------------

void ConfFloat64::WriteJSON(json::Writer& w) const {
  // JSON has no infinities or NaN, so all of them become null. Reading turns null into negative
  // infinity, so only that one survives a round trip.
  if (std::isfinite(value_)) {
    w.Double(value_, json::FloatFormat::kGeneral);
  } else {
    w.Null();
  }
}

void ConfFloat64::AppendJSON(std::string& out) const {
  if (std::isfinite(value_)) {
    json::AppendDouble(out, value_, json::FloatFormat::kGeneral);
  } else {
    out += "null";
  }
}

bool ConfFloat64::ReadJSON(json::Reader& r) {
  return internal::DecodeIn(r, [this](RecordDecoder& d) { return internal::DecodeConfFloat64(d, *this); });
}

base::Error ConfFloat64::UnmarshalJSON(std::string_view data) {
  ConfFloat64 v;
  ORVANE_RETURN_IF_ERROR(
      internal::DecodeAll(data, [&v](RecordDecoder& d) { return internal::DecodeConfFloat64(d, v); }));
  *this = v;
  return nullptr;
}

bool internal::DecodeConfFloat64(RecordDecoder& d, ConfFloat64& out) {
  const bool is_number = d.r.Peek() == json::Kind::kNumber;
  std::string_view raw;
  if (!d.r.Capture(raw)) return false;
  if (raw == "null") {
    out = kNegInf;
    return true;
  }
  double v = 0;
  const auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  if (!is_number || ec == std::errc::invalid_argument || end != raw.data() + raw.size()) {
    return d.Fail(base::New("parsing " + base::Quote(raw) + ": invalid syntax"));
  }
  if (ec == std::errc::result_out_of_range) {
    // Beyond the range of a double is an error; below it the value reads as zero (or the nearest
    // subnormal), as decimal parsers do. strtod tells the two apart.
    const std::string text(raw);
    v = std::strtod(text.c_str(), nullptr);
    if (std::isinf(v)) return d.Fail(base::New("parsing " + base::Quote(raw) + ": value out of range"));
  }
  out = v;
  return true;
}

// --- Thresholds ----------------------------------------------------------------------------------

Threshold NewThreshold(double value, std::string color, std::string state) {
  return Threshold{value, std::move(color), std::move(state)};
}

void Threshold::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Key("value");
  Value.WriteJSON(w);
  if (!Color.empty()) {
    w.Key("color");
    w.String(Color);
  }
  if (!State.empty()) {
    w.Key("state");
    w.String(State);
  }
  w.EndObject();
}

bool Threshold::ReadJSON(json::Reader& r) {
  return internal::DecodeIn(r, [this](RecordDecoder& d) { return DecodeThreshold(d, *this); });
}

base::Error Threshold::UnmarshalJSON(std::string_view data) {
  json::Reader r(data);
  Threshold t;
  // ReadEnd rejects text after the threshold. The object is assigned only once both steps succeed,
  // and it takes nothing over from its earlier contents.
  if (!DecodeThresholdHere(r, t) || !r.ReadEnd()) return r.error();
  *this = std::move(t);
  return nullptr;
}

void ThresholdsConfig::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Key("mode");
  w.String(Mode);
  w.Key("steps");
  // Absent steps and an empty list stay distinct: null for the first, [] for the second, and the
  // reader keeps them apart in the same way.
  if (Steps) {
    w.BeginArray();
    for (const Threshold& t : *Steps) t.WriteJSON(w);
    w.EndArray();
  } else {
    w.Null();
  }
  w.EndObject();
}

bool internal::DecodeThresholdsConfig(RecordDecoder& d, ThresholdsConfig& out) {
  return d.r.ReadObject([&](std::string_view key) {
    if (Key(key, "mode")) return ReadStringMember(d, out.Mode);
    if (Key(key, "steps")) {
      if (d.r.TryReadNull()) {
        out.Steps.reset();
        return true;
      }
      // The list is collected aside, so a bad step leaves out.Steps alone and a repeated "steps"
      // replaces the list instead of extending it.
      std::vector<Threshold> steps;
      if (!d.r.ReadArray([&] {
            steps.emplace_back();
            return DecodeThreshold(d, steps.back());
          })) {
        return false;
      }
      out.Steps = std::move(steps);
      return true;
    }
    return d.r.Skip();
  });
}

bool ThresholdsConfig::ReadJSON(json::Reader& r) {
  return internal::DecodeIn(r, [this](RecordDecoder& d) {
    ThresholdsConfig c = *this;
    if (!internal::DecodeThresholdsConfig(d, c)) return false;
    *this = std::move(c);
    return true;
  });
}

base::Error ThresholdsConfig::UnmarshalJSON(std::string_view data) {
  // Starts from the current object, not an empty one as Threshold does, so an input with only
  // "mode" keeps the old steps. The copy also means that a failure halfway changes nothing.
  ThresholdsConfig c = *this;
  ORVANE_RETURN_IF_ERROR(
      internal::DecodeAll(data, [&c](RecordDecoder& d) { return internal::DecodeThresholdsConfig(d, c); }));
  *this = std::move(c);
  return nullptr;
}

// --- Value mappings ------------------------------------------------------------------------------

void ValueMappingResult::WriteJSON(json::Writer& w) const { WriteResult(w, *this); }

bool ValueMappingResult::ReadJSON(json::Reader& r) {
  return internal::DecodeIn(r, [this](RecordDecoder& d) { return DecodeResult(d, *this); });
}

void ValueMapper::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  for (const auto& [k, res] : *this) {
    w.Key(k);
    WriteResult(w, res);
  }
  w.EndObject();
}

bool ValueMapper::ReadJSON(json::Reader& r) {
  return internal::DecodeIn(r, [this](RecordDecoder& d) { return DecodeValueMapper(d, *this); });
}

void RangeValueMapper::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  // An absent bound is omitted, while a present one that is not finite is written as null and
  // reads back as absent.
  if (From) {
    w.Key("from");
    From->WriteJSON(w);
  }
  if (To) {
    w.Key("to");
    To->WriteJSON(w);
  }
  w.Key("result");
  WriteResult(w, Result);
  w.EndObject();
}

bool RangeValueMapper::ReadJSON(json::Reader& r) {
  return internal::DecodeIn(r, [this](RecordDecoder& d) {
    RangeValueMapper m = *this;
    if (!DecodeRange(d, m)) return false;
    *this = std::move(m);
    return true;
  });
}

void SpecialValueMapper::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Key("match");
  w.String(Match);
  w.Key("result");
  WriteResult(w, Result);
  w.EndObject();
}

bool SpecialValueMapper::ReadJSON(json::Reader& r) {
  return internal::DecodeIn(r, [this](RecordDecoder& d) {
    SpecialValueMapper m = *this;
    if (!DecodeSpecial(d, m)) return false;
    *this = std::move(m);
    return true;
  });
}

std::string_view MappingType(const ValueMapping& m) {
  // The name comes from the mapping class itself and must be one of the three that
  // DecodeValueMappings accepts, or written output could not be read back.
  return std::visit([](const auto& k) { return k.MappingType(); }, m);
}

void ValueMappings::WriteJSON(json::Writer& w) const {
  w.BeginArray();
  for (const ValueMapping& m : *this) {
    w.BeginObject();
    w.Key("type");
    w.String(MappingType(m));
    w.Key("options");
    std::visit([&w](const auto& k) { k.WriteJSON(w); }, m);
    w.EndObject();
  }
  w.EndArray();
}

bool internal::DecodeValueMappings(RecordDecoder& d, ValueMappings& out) {
  // First the whole array as objects of raw members (so that malformed JSON anywhere fails before
  // any mapping is looked at), then each element's options by its type.
  struct Raw {
    // These views point at captured bytes and own nothing, so they are usable only while those
    // bytes live.
    std::string_view type;
    std::string_view options;
    // Tells a missing "options", which fails, from one that is null, which is accepted and gives
    // an empty mapping.
    bool has_options = false;
  };
  std::vector<Raw> raws;
  if (!d.r.ReadArray([&] {
        // The reference is valid only until the next element is added, which happens after this
        // object has been read.
        Raw& raw = raws.emplace_back();
        return d.r.ReadObject([&](std::string_view key) {
          // A later "type" overwrites an earlier one, so the last counts. Keeping both members raw
          // lets "options" come before "type".
          if (key == "type") return d.r.Capture(raw.type);
          if (key == "options") {
            raw.has_options = true;
            return d.r.Capture(raw.options);
          }
          return d.r.Skip();
        });
      })) {
    return false;
  }

  ValueMappings mappings;
  mappings.reserve(raws.size());
  for (const Raw& raw : raws) {
    // Quotes are trimmed from the raw bytes and escapes are not decoded: 12 stays 12, and a
    // missing type stays empty. Both then fail as unknown, with that text in the message.
    std::string_view type = raw.type;
    while (!type.empty() && type.front() == '"') type.remove_prefix(1);
    while (!type.empty() && type.back() == '"') type.remove_suffix(1);
    if (type != "range" && type != "value" && type != "special") {
      return d.Fail(base::New("unknown mapping type: " + std::string(type)));
    }
    if (!raw.has_options) return d.Fail(base::New("unexpected end of JSON input"));
    base::Error err;
    if (type == "range") {
      RangeValueMapper m;
      err = DecodeAll(raw.options, [&m](RecordDecoder& sub) { return DecodeRange(sub, m); });
      mappings.emplace_back(std::move(m));
    } else if (type == "value") {
      ValueMapper m;
      err = DecodeAll(raw.options, [&m](RecordDecoder& sub) { return DecodeValueMapper(sub, m); });
      mappings.emplace_back(std::move(m));
    } else {
      SpecialValueMapper m;
      err = DecodeAll(raw.options, [&m](RecordDecoder& sub) { return DecodeSpecial(sub, m); });
      mappings.emplace_back(std::move(m));
    }
    // The mapper was appended before this check, which has no effect outside because the local
    // list is dropped on failure.
    if (err) return d.Fail(err);
  }
  out = std::move(mappings);
  return true;
}

bool ValueMappings::ReadJSON(json::Reader& r) {
  return internal::DecodeIn(r, [this](RecordDecoder& d) { return internal::DecodeValueMappings(d, *this); });
}

base::Error ValueMappings::UnmarshalJSON(std::string_view data) {
  ValueMappings m;
  ORVANE_RETURN_IF_ERROR(
      internal::DecodeAll(data, [&m](RecordDecoder& d) { return internal::DecodeValueMappings(d, m); }));
  *this = std::move(m);
  return nullptr;
}

}  // namespace orvane::data
