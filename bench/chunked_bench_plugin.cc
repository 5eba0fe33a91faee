// A plugin for the chunked-query benchmark: the example data source's handlers, except that
// QueryData answers each query with the same frames its chunked query sends (model
// {"frames":K,"rows":R}: K frames of the int64 field "n" = 0..R-1), all in one answer. Served
// through the kit's real serving frame, so the two calls differ only in how the frames travel.
// With "float64":F in the model its frames are instead a time field and F float64 fields of R rows
// each (plugin-host bench --big-frame asks for {"frames":1,"rows":R,"float64":3}).
#include <memory>
#include <string>
#include <vector>

#include "backend/log/default_logger.h"
#include "backend/serve/serve.h"
#include "base/strings.h"
#include "data/field.h"
#include "data/frame.h"
#include "examples/datasource/handlers.h"
#include "examples/datasource/health_query.h"
#include "json/reader.h"

namespace {

namespace backend = orvane::backend;
namespace base = orvane::base;

class OneAnswer final : public backend::QueryDataHandler {
 public:
  base::Result<backend::QueryDataResponse> QueryData(const base::Context&,
                                                     const backend::QueryDataRequest& req) override {
    backend::QueryDataResponse resp;
    for (const backend::DataQuery& q : req.Queries) {
      int64_t frames = 2, rows = 3, floats = 0;
      orvane::json::Reader r(q.JSON.view());
      std::string_view key;
      if (!q.JSON.empty() && r.ReadObjectStart()) {
        while (r.NextMember(key)) {
          if (key == "frames") {
            r.ReadInt64(frames);
          } else if (key == "rows") {
            r.ReadInt64(rows);
          } else if (key == "float64") {
            r.ReadInt64(floats);
          } else {
            r.Skip();
          }
        }
      }
      if (!r.ok() || frames < 0 || rows < 0 || floats < 0 || frames > 10000 || rows > 10000000 || floats > 16 ||
          frames * rows > 10000000) {
        return base::New("bad query model");
      }
      backend::DataResponse answer;
      if (floats > 0) {
        std::vector<orvane::base::Time> times(static_cast<size_t>(rows));
        std::vector<double> values(static_cast<size_t>(rows));
        for (size_t i = 0; i < times.size(); ++i) {
          times[i] = orvane::base::Time::UnixMilli(1700000000000 + static_cast<int64_t>(i) * 1000);
          values[i] = static_cast<double>(i) * 0.5;
        }
        for (int64_t k = 0; k < frames; ++k) {
          auto frame = orvane::data::NewFrame("", orvane::data::NewField("time", std::nullopt, times));
          for (int64_t f = 0; f < floats; ++f) {
            frame->Fields.push_back(
                orvane::data::NewField(base::StrFormat("v%lld", static_cast<long long>(f)), std::nullopt, values));
          }
          answer.Frames.push_back(std::move(frame));
        }
        resp.Responses.insert_or_assign(q.RefID, std::move(answer));
        continue;
      }
      std::vector<int64_t> values(static_cast<size_t>(rows));
      for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int64_t>(i);
      for (int64_t k = 0; k < frames; ++k) {
        answer.Frames.push_back(orvane::data::NewFrame("", orvane::data::NewField("n", std::nullopt, values)));
      }
      resp.Responses.insert_or_assign(q.RefID, std::move(answer));
    }
    return resp;
  }
};

}  // namespace

int main() {
  auto handlers = std::make_shared<orvane::examples::datasource::ExampleHandlers>();
  backend::ServeOpts opts;
  opts.CheckHealthHandler = std::make_shared<orvane::examples::datasource::HealthAndQueries>();
  opts.QueryDataHandler = std::make_shared<OneAnswer>();
  opts.QueryChunkedDataHandler = handlers;
  opts.StreamHandler = handlers;
  if (base::Error err = backend::Serve(opts)) {
    backend::log::DefaultLogger().Error(err.Message());
    return 1;
  }
  return 0;
}
