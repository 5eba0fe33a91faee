/*
 * Logs an instance's disposal and makes fresh instances, each handed out through a shared pointer.
 */
#include "pkg/datasource_instance.h"

#include "backend/log/default_logger.h"

namespace orvane::pkg {

void DatasourceInstance::Dispose() { backend::log::BackendLogger().Debug("disposing plugin instance"); }

base::Result<std::shared_ptr<backend::instancemgmt::Instance>> NewDatasourceInstance(
    const base::Context&, backend::DataSourceInstanceSettings) {
  // The upcast is spelled out because make_shared yields the derived pointer type.
  return std::shared_ptr<backend::instancemgmt::Instance>(std::make_shared<DatasourceInstance>());
}

}  // namespace orvane::pkg
