// Building and reading a frame of 1,000,000 rows: a time field and three float64 fields, as a
// metrics data source returns them.
//
//   AppendRow/grow:0|1    the run-time row interface (one any value per cell), without and with
//                         SetRowCapacity beforehand
//   AppendTyped/grow:0|1  the typed per-field Append<E>, without and with SetRowCapacity
//   AppendTypedReused     the same into a cleared frame whose columns are already touched, which
//                         leaves out the kernel's first-touch page faults
//   FloatAt               FloatAt over every cell of the frame
//
// The "capacity" counter shows the rows reserved at the end: with grow:1 it equals the row count,
// so no append reallocated.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <vector>

#include "base/time.h"
#include "data/frame.h"

namespace orvane::data {
namespace {

constexpr int64_t kRows = 1'000'000;

std::shared_ptr<Frame> EmptyFrame() {
  return NewFrame("cpu", NewField("time", std::nullopt, std::vector<base::Time>{}),
                  NewField("user", std::nullopt, std::vector<double>{}),
                  NewField("system", std::nullopt, std::vector<double>{}),
                  NewField("idle", std::nullopt, std::vector<double>{}));
}

void BM_AppendRow(benchmark::State& state) {
  const bool grow = state.range(0) != 0;
  const base::Time start = base::Time::Unix(1700000000, 0);
  int64_t capacity = 0;
  for (auto _ : state) {
    auto frame = EmptyFrame();
    if (grow) frame->SetRowCapacity(kRows);
    for (int64_t i = 0; i < kRows; ++i) {
      double x = static_cast<double>(i);
      frame->AppendRow(start.Add(std::chrono::seconds(i)), x, x * 0.5, 100 - x);
    }
    capacity = frame->Fields[0]->Capacity();
    benchmark::DoNotOptimize(frame->Rows());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.counters["capacity"] = static_cast<double>(capacity);
}
BENCHMARK(BM_AppendRow)->ArgName("grow")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_AppendTyped(benchmark::State& state) {
  const bool grow = state.range(0) != 0;
  const base::Time start = base::Time::Unix(1700000000, 0);
  int64_t capacity = 0;
  for (auto _ : state) {
    auto frame = EmptyFrame();
    if (grow) frame->SetRowCapacity(kRows);
    Field& time = *frame->Fields[0];
    Field& user = *frame->Fields[1];
    Field& system = *frame->Fields[2];
    Field& idle = *frame->Fields[3];
    for (int64_t i = 0; i < kRows; ++i) {
      double x = static_cast<double>(i);
      time.Append(start.Add(std::chrono::seconds(i)));
      user.Append(x);
      system.Append(x * 0.5);
      idle.Append(100 - x);
    }
    capacity = time.Capacity();
    benchmark::DoNotOptimize(frame->Rows());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.counters["capacity"] = static_cast<double>(capacity);
}
BENCHMARK(BM_AppendTyped)->ArgName("grow")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_AppendTypedReused(benchmark::State& state) {
  const base::Time start = base::Time::Unix(1700000000, 0);
  auto frame = EmptyFrame();
  frame->SetRowCapacity(kRows);
  frame->Extend(kRows);  // touch the memory once
  Field& time = *frame->Fields[0];
  Field& user = *frame->Fields[1];
  Field& system = *frame->Fields[2];
  Field& idle = *frame->Fields[3];
  for (auto _ : state) {
    frame->Clear();
    for (int64_t i = 0; i < kRows; ++i) {
      double x = static_cast<double>(i);
      time.Append(start.Add(std::chrono::seconds(i)));
      user.Append(x);
      system.Append(x * 0.5);
      idle.Append(100 - x);
    }
    benchmark::DoNotOptimize(frame->Rows());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.counters["capacity"] = static_cast<double>(time.Capacity());
}
BENCHMARK(BM_AppendTypedReused)->Unit(benchmark::kMillisecond);

void BM_FloatAt(benchmark::State& state) {
  auto frame = EmptyFrame();
  frame->SetRowCapacity(kRows);
  const base::Time start = base::Time::Unix(1700000000, 0);
  for (int64_t i = 0; i < kRows; ++i) {
    double x = static_cast<double>(i);
    frame->AppendRow(start.Add(std::chrono::seconds(i)), x, x * 0.5, 100 - x);
  }
  for (auto _ : state) {
    double sum = 0;
    for (int f = 0; f < 4; ++f) {
      for (int64_t i = 0; i < kRows; ++i) sum += *frame->FloatAt(f, i);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kRows * 4);
}
BENCHMARK(BM_FloatAt)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvane::data

BENCHMARK_MAIN();
