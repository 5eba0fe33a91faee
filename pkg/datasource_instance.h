// The quillet sample's per-data-source instance and the factory that the entry hands to the
// data-source layer's instance manager.
//
// The instance holds nothing; disposing it only writes the Debug entry "disposing plugin instance"
// through the backend logger. The factory ignores its arguments and never fails.
//
// Thread-safety: instances have no state; the factory may be called from any thread.
#pragma once

#include <memory>

#include "backend/common.h"
#include "backend/instancemgmt/instance_manager.h"
#include "base/context.h"
#include "base/result.h"

namespace orvane::pkg {

class DatasourceInstance final : public backend::instancemgmt::Instance,
                                 public backend::instancemgmt::InstanceDisposer {
 public:
  // InstanceDisposer
  void Dispose() override;
};

// The instance factory (a datasource::InstanceFactoryFunc): a new, empty DatasourceInstance.
base::Result<std::shared_ptr<backend::instancemgmt::Instance>> NewDatasourceInstance(
    const base::Context& ctx, backend::DataSourceInstanceSettings settings);

}  // namespace orvane::pkg
