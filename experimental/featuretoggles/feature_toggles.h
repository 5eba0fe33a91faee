// Process-wide feature toggles, read once from OV_INSTANCE_FEATURE_TOGGLES_ENABLE at process start.
//
// The variable is cut at every ","; each piece, untrimmed, names an enabled toggle (an unset or
// empty variable enables only the empty name). The set never changes afterwards, so any thread may
// ask at any time. Calls carry their own toggles in the host configuration
// (config::OrvaneCfg::FeatureToggles); those are the ones the kit consults.
#pragma once

#include <memory>
#include <string_view>

namespace orvane::experimental::featuretoggles {

inline constexpr char kEnabledFeatureTogglesEnv[] = "OV_INSTANCE_FEATURE_TOGGLES_ENABLE";

class FeatureToggles {
 public:
  virtual ~FeatureToggles() = default;
  // True exactly when `flag` is one of the enabled names (case-sensitive).
  virtual bool IsEnabled(std::string_view flag) const = 0;
};

// The process-wide toggles.
const FeatureToggles& DefaultFeatureToggles();
// DefaultFeatureToggles().IsEnabled(flag).
bool IsEnabled(std::string_view flag);

// Toggles built from `text` by the same rule as the environment variable, for tests and tools.
std::unique_ptr<FeatureToggles> FeatureTogglesFromText(std::string_view text);

}  // namespace orvane::experimental::featuretoggles
