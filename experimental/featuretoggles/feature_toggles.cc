/*
 * Cuts a comma-separated text into a set of names and answers whether a name is in it. The
 * process-wide functions share one set built from the environment, while FeatureTogglesFromText
 * gives the caller a separate one.
 */
#include "experimental/featuretoggles/feature_toggles.h"

#include <cstdlib>
#include <functional>
#include <set>
#include <string>

#include "base/no_destructor.h"

namespace orvane::experimental::featuretoggles {
namespace {

class featureToggles final : public FeatureToggles {
 public:
  explicit featureToggles(std::string_view text) {
    // The piece after the last comma is stored before the loop ends, so "a,,b," gives "a", "", "b"
    // and "" again, which the set keeps once.
    while (true) {
      size_t p = text.find(',');
      flags_.emplace(text.substr(0, p));
      if (p == std::string_view::npos) break;
      text.remove_prefix(p + 1);
    }
  }
  bool IsEnabled(std::string_view flag) const override { return flags_.find(flag) != flags_.end(); }

 private:
  // The transparent comparator lets find take a string_view without building a string.
  std::set<std::string, std::less<>> flags_;
};

const featureToggles& ProcessToggles() {
  static const base::NoDestructor<featureToggles> toggles([] {
    const char* env = std::getenv(kEnabledFeatureTogglesEnv);
    return std::string_view(env != nullptr ? env : "");
  }());
  return *toggles;
}

// Reads the environment during static initialisation, so that the toggles reflect the process's
// start-up environment even when first asked much later.
[[maybe_unused]] const bool kReadAtStart = (ProcessToggles(), true);

}  // namespace

const FeatureToggles& DefaultFeatureToggles() { return ProcessToggles(); }

bool IsEnabled(std::string_view flag) { return ProcessToggles().IsEnabled(flag); }

std::unique_ptr<FeatureToggles> FeatureTogglesFromText(std::string_view text) {
  return std::make_unique<featureToggles>(text);
}

}  // namespace orvane::experimental::featuretoggles
