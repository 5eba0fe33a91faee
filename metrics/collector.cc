/*
 * Validates a metric descriptor in stages and stops at the first fault, which becomes the error
 * text; a null error means it passed. Label names from both lists go into one vector, so the name
 * rules and the duplicate check cover them together.
 */
#include "metrics/collector.h"

#include <algorithm>
#include <string_view>

#include "metrics/names.h"

namespace orvane::metrics {

base::Error CheckDesc(const Desc& desc) {
  const char* name = desc.fq_name.c_str();
  if (!IsValidMetricName(desc.fq_name)) return base::Errorf("invalid metric name \"%s\"", name);
  if (!IsValidUtf8(desc.help)) return base::Errorf("help text of \"%s\" is not valid UTF-8", name);
  std::vector<std::string_view> names;
  names.reserve(desc.const_labels.size() + desc.variable_labels.size());
  for (const LabelPair& label : desc.const_labels) {
    names.push_back(label.name);
    if (!IsValidUtf8(label.value)) {
      return base::Errorf("value of label \"%s\" of \"%s\" is not valid UTF-8", label.name.c_str(), name);
    }
  }
  for (const std::string& label : desc.variable_labels) names.push_back(label);
  // Runs before the sort, so the first bad name is reported in list order, constant labels first.
  for (std::string_view label : names) {
    if (!IsValidLabelName(label)) {
      return base::Errorf("invalid label name \"%.*s\" for metric \"%s\"", static_cast<int>(label.size()), label.data(),
                          name);
    }
    if (desc.type == MetricType::kHistogram && label == "le") {
      return base::Errorf("\"le\" is not allowed as a label name of histogram \"%s\"", name);
    }
  }
  // Sorting puts equal names side by side: constant a with variable b and a gives a, a, b, and a
  // is reported.
  std::sort(names.begin(), names.end());
  auto dup = std::adjacent_find(names.begin(), names.end());
  if (dup != names.end()) {
    return base::Errorf("duplicate label name \"%.*s\" for metric \"%s\"", static_cast<int>(dup->size()), dup->data(),
                        name);
  }
  return nullptr;
}

}  // namespace orvane::metrics
