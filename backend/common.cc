/*
 * Builds each settings record's kind identifier from the kit's fixed group and the record's own
 * APIVersion.
 */
#include "backend/common.h"

namespace orvane::backend {

GroupVersionKind AppInstanceSettings::GVK() const {
  return {std::string(kGVKGroup), APIVersion, "AppInstanceSettings"};
}

GroupVersionKind DataSourceInstanceSettings::GVK() const {
  return {std::string(kGVKGroup), APIVersion, "DataSourceInstanceSettings"};
}

}  // namespace orvane::backend
