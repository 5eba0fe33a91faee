#include "health_query.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace orvane::examples::datasource {
namespace {

TEST(SeriesFrame, SpreadsThePointsOverTheRange) {
  const struct {
    int64_t from, to, interval_ms;
    size_t points;
    std::vector<int64_t> want;
  } cases[] = {
      {0, 3600000, 1000, 3, {0, 1800000, 3600000}},
      {0, 420000, 7000, 4, {0, 140000, 280000, 420000}},  // on the grid
      {0, 100000, 30000, 4, {0, 30000, 60000, 90000}},    // rounded down to whole intervals
      {0, 10, 1000, 3, {0, 5, 10}},                       // too short for the interval: inside the range
      {0, 0, 1000, 3, {0, 1, 2}},                         // no range at all
      {5000, 9000, 0, 1, {5000}},
  };
  for (const auto& c : cases) {
    backend::DataQuery q;
    q.TimeRange.From = base::Time::UnixMilli(c.from);
    q.TimeRange.To = base::Time::UnixMilli(c.to);
    q.Interval = std::chrono::milliseconds(c.interval_ms);
    std::vector<double> values(c.points, 1.5);
    std::shared_ptr<data::Frame> f = SeriesFrame(q, values);
    ASSERT_EQ(f->Fields.size(), 2u);
    EXPECT_EQ(f->Fields[0]->Name, "time");
    EXPECT_EQ(f->Fields[1]->Name, "value");
    ASSERT_EQ(f->Fields[0]->Len(), static_cast<int64_t>(c.points));
    for (size_t i = 0; i < c.points; ++i) {
      EXPECT_EQ(f->Fields[0]->At(static_cast<int64_t>(i)).As<base::Time>().UnixMilli(), c.want[i])
          << c.to << " point " << i;
      EXPECT_EQ(f->Fields[1]->At(static_cast<int64_t>(i)).As<double>(), 1.5);
    }
  }
}

}  // namespace
}  // namespace orvane::examples::datasource
