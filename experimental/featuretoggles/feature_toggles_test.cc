#include "experimental/featuretoggles/feature_toggles.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace orvane::experimental::featuretoggles {
namespace {

TEST(FeatureToggles, FromTextCutsAtCommasWithoutTrimming) {
  struct Case {
    const char* text;
    std::vector<std::string> enabled;
    std::vector<std::string> disabled;
  };
  const Case cases[] = {
      {"", {""}, {"ttlPluginInstanceManager", " "}},  // an empty text enables only the empty name
      {"ttlPluginInstanceManager", {"ttlPluginInstanceManager"}, {"", "ttlpluginInstanceManager"}},
      {"ttlPluginInstanceManager,other", {"ttlPluginInstanceManager", "other"}, {""}},
      {"a, ttlPluginInstanceManager", {"a", " ttlPluginInstanceManager"}, {"ttlPluginInstanceManager"}},
      {"a,,b,", {"a", "", "b"}, {",", "a,"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto toggles = FeatureTogglesFromText(c.text);
    for (const std::string& name : c.enabled) EXPECT_TRUE(toggles->IsEnabled(name)) << name;
    for (const std::string& name : c.disabled) EXPECT_FALSE(toggles->IsEnabled(name)) << name;
  }
}

TEST(FeatureToggles, ProcessWideTogglesComeFromTheStartEnvironment) {
  // ctest starts this test with OV_INSTANCE_FEATURE_TOGGLES_ENABLE set (see CMakeLists.txt); the
  // expectation is built from the same text, so a direct run checks the same rule.
  const char* env = std::getenv(kEnabledFeatureTogglesEnv);
  auto expected = FeatureTogglesFromText(env != nullptr ? env : "");
  const char* probes[] = {"ttlPluginInstanceManager", " second", "second", "", "Mixed", "mixed"};
  for (const char* name : probes) {
    EXPECT_EQ(IsEnabled(name), expected->IsEnabled(name)) << name;
    EXPECT_EQ(DefaultFeatureToggles().IsEnabled(name), expected->IsEnabled(name)) << name;
  }

  // Changing the environment later changes nothing.
  setenv(kEnabledFeatureTogglesEnv, "lateToggle", 1);
  EXPECT_FALSE(IsEnabled("lateToggle"));
  for (const char* name : probes) EXPECT_EQ(IsEnabled(name), expected->IsEnabled(name)) << name;
  if (env != nullptr) {
    setenv(kEnabledFeatureTogglesEnv, env, 1);
  } else {
    unsetenv(kEnabledFeatureTogglesEnv);
  }
}

}  // namespace
}  // namespace orvane::experimental::featuretoggles
