#include "data/internal/record_json.h"

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>

#include "base/strings.h"
#include "data/field_config.h"
#include "json/any.h"

namespace orvane::data::internal {

base::Error WriteAnyValue(json::Writer& w, const base::Any& v, json::FloatFormat floats, int depth) {
  if (depth >= kMaxAnyValueDepth) {
    return base::Errorf("unsupported value: nested deeper than %d levels", kMaxAnyValueDepth);
  }
  if (!v.has_value()) {
    w.Null();
    return nullptr;
  }
  if (const double* p = v.Get<double>()) {
    // JSON has no spelling for NaN or infinity, so they are refused before the writer is touched.
    if (!std::isfinite(*p)) return UnsupportedValueError(*p);
    w.Double(*p, floats);
    return nullptr;
  }
  if (const float* p = v.Get<float>()) {
    if (!std::isfinite(*p)) return UnsupportedValueError(*p);
    w.Float(*p, floats);
    return nullptr;
  }
  if (const auto* list = v.Get<std::vector<base::Any>>()) {
    w.BeginArray();
    for (const base::Any& e : *list) {
      ORVANE_RETURN_IF_ERROR(WriteAnyValue(w, e, floats, depth + 1));
    }
    w.EndArray();
    return nullptr;
  }
  // std::map iterates in key order, so the members come out sorted.
  if (const auto* obj = v.Get<std::map<std::string, base::Any>>()) {
    w.BeginObject();
    for (const auto& [k, e] : *obj) {
      w.Key(k);
      ORVANE_RETURN_IF_ERROR(WriteAnyValue(w, e, floats, depth + 1));
    }
    w.EndObject();
    return nullptr;
  }
  if (!json::WriteAny(w, v)) return base::Errorf("unsupported type: %s", v.TypeName().c_str());
  return nullptr;
}

bool ReadStringMember(RecordDecoder& d, std::string& out) {
  if (d.r.TryReadNull()) return true;
  return d.r.ReadString(out);
}

bool ReadStringList(RecordDecoder& d, std::vector<std::string>& out) {
  std::vector<std::string> list;
  if (!d.r.ReadArray([&] {
        // The fresh empty string is what a null element leaves behind, since ReadStringMember does
        // not touch its target on null.
        list.emplace_back();
        return ReadStringMember(d, list.back());
      })) {
    return false;
  }
  // Reached after a complete read, so a failure keeps the old list.
  out = std::move(list);
  return true;
}

}  // namespace orvane::data::internal
