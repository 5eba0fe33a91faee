#include "pkg/datasource_instance.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "backend/datasource/instance_provider.h"
#include "backend/instancemgmt/manual_timers.h"
#include "backend/log/default_logger.h"
#include "backend/log/json_logger.h"
#include "backend/log/testing/capture.h"
#include "config/orvane_cfg.h"

namespace orvane::pkg {
namespace {

using backend::log::testing::CaptureBackendLog;

namespace instancemgmt = backend::instancemgmt;

constexpr char kDisposingLine[] =
    R"({"@level":"debug","@message":"disposing plugin instance","@timestamp":"2025-03-04T05:06:07.000000Z"})";

TEST(DatasourceInstance, FactoryGivesANewInstanceWhateverTheSettings) {
  backend::DataSourceInstanceSettings odd;
  odd.ID = -1;
  odd.JSONData = json::RawMessage{"not json"};
  std::shared_ptr<instancemgmt::Instance> first;
  for (const backend::DataSourceInstanceSettings& s : {backend::DataSourceInstanceSettings{}, odd}) {
    base::Result<std::shared_ptr<instancemgmt::Instance>> r = NewDatasourceInstance(base::Context(), s);
    ASSERT_TRUE(r.ok());
    ASSERT_NE(std::dynamic_pointer_cast<DatasourceInstance>(*r), nullptr);
    // In the second round first still owns the earlier instance, so its address cannot be reused
    // and a different address proves a new object.
    EXPECT_NE(r->get(), first.get());
    first = *r;
  }
}

TEST(DatasourceInstance, DisposeWritesOneDebugEntry) {
  CaptureBackendLog log;
  DatasourceInstance().Dispose();
  EXPECT_EQ(log.Lines(), std::vector<std::string>{kDisposingLine});
}

// The manager that the entry makes disposes of a replaced instance through Dispose.
TEST(DatasourceInstance, ReplacedInstanceIsDisposedByTheManager) {
  CaptureBackendLog log;
  auto timers = std::make_shared<instancemgmt::ManualTimers>();
  auto im = backend::datasource::NewInstanceManager(&NewDatasourceInstance, {.clock = timers, .timers = timers});
  backend::PluginContext p;
  p.DataSourceInstanceSettings.emplace();
  p.DataSourceInstanceSettings->ID = 3;
  p.OrvaneConfig = config::NewOrvaneCfg({});
  ASSERT_TRUE(im->Get(base::Context(), p).ok());
  // A changed Updated time makes the second Get replace the instance made by the first.
  p.DataSourceInstanceSettings->Updated = base::Time::UnixMilli(1);
  ASSERT_TRUE(im->Get(base::Context(), p).ok());
  // Entries written up to here are cut off below, so the comparison covers only what advancing the
  // timers writes.
  const size_t before = log.Lines().size();

  // The replaced instance's disposal is expected during this step; manual timers avoid a real
  // wait.
  timers->Advance(std::chrono::seconds(5));
  std::vector<std::string> lines = log.Lines();
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
  EXPECT_EQ(lines, std::vector<std::string>{kDisposingLine});
}

}  // namespace
}  // namespace orvane::pkg
