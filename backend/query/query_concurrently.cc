#include "backend/query/query_concurrently.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "base/no_destructor.h"
#include "base/usage_fault.h"
#include "runtime/mutex.h"
#include "runtime/threads.h"

namespace orvane::backend {
namespace {

// The process-wide pool of query threads (see the header for its bounds).
class QueryThreads {
 public:
  static QueryThreads& Get() {
    static base::NoDestructor<QueryThreads> pool;
    return *pool;
  }

  void Run(std::function<void()> task) {
    runtime::MutexLock lock(mu_);
    tasks_.push_back(std::move(task));
    if (idle_ < tasks_.size() && threads_ < static_cast<size_t>(kMaxQueryThreads)) {
      ++threads_;
      // Detached: a thread ends by itself once idle, and the pool is never destroyed.
      runtime::StartThread("orvane-query", [this] { Loop(); }).detach();
    }
    cv_.notify_one();
  }

 private:
  void Loop() {
    runtime::UniqueLock lock(mu_);
    for (;;) {
      ++idle_;
      const bool work = cv_.wait_for(lock, kQueryThreadIdle, [&]() ORVANE_REQUIRES(mu_) { return !tasks_.empty(); });
      --idle_;
      if (!work) {
        --threads_;
        return;
      }
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();  // never throws: the batch catches what a query throws
      task = nullptr;
      lock.lock();
    }
  }

  runtime::Mutex mu_;
  runtime::CondVar cv_;
  std::deque<std::function<void()>> tasks_ ORVANE_GUARDED_BY(mu_);
  size_t threads_ ORVANE_GUARDED_BY(mu_) = 0;
  size_t idle_ ORVANE_GUARDED_BY(mu_) = 0;
};

// One call's queries. Helpers hold it by shared pointer: one that starts after the call has
// returned finds no query left and touches nothing of the caller's.
struct Batch {
  Batch(const base::Context& ctx, const QueryDataRequest& req, const QueryFunc& fn)
      : ctx(ctx), req(req), fn(fn), answers(req.Queries.size()) {}

  // Runs queries until none is left to claim.
  void Work() {
    const size_t n = answers.size();
    for (;;) {
      const size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= n) return;
      answers[i] = Answer(req.Queries[i]);
      runtime::MutexLock lock(mu);
      if (++done == n) cv.notify_all();
    }
  }

  DataResponse Answer(const DataQuery& q) {
    if (base::Error err = ctx.Err()) return ErrorResponse(statusFromError(err), std::move(err));
    base::Error err;
    try {
      base::Result<DataResponse> res = fn(ctx, q);
      if (res.ok()) return std::move(*res);
      err = base::Wrap(res.error(), "query failed");
    } catch (const std::exception& e) {
      err = base::Errorf("query failed: %s", e.what());
    } catch (...) {
      err = base::New("query failed");
    }
    return ErrorResponseWithSource(kStatusInternal, std::move(err), Source(kSourcePlugin));
  }

  void Wait() {
    runtime::UniqueLock lock(mu);
    cv.wait(lock, [&]() ORVANE_REQUIRES(mu) { return done == answers.size(); });
  }

  const base::Context& ctx;
  const QueryDataRequest& req;
  const QueryFunc& fn;
  std::vector<DataResponse> answers;
  std::atomic<size_t> next{0};
  runtime::Mutex mu;
  runtime::CondVar cv;
  size_t done ORVANE_GUARDED_BY(mu) = 0;
};

}  // namespace

QueryDataResponse QueryConcurrently(const base::Context& ctx, const QueryDataRequest& req, int limit,
                                    const QueryFunc& fn) {
  if (!fn) base::ThrowUsageFault("QueryConcurrently: fn cannot be nil");
  QueryDataResponse out;
  out.Format = req.Format;
  const size_t n = req.Queries.size();
  const size_t workers = std::min(n, static_cast<size_t>(std::clamp(limit, 1, kMaxQueryThreads)));
  auto batch = std::make_shared<Batch>(ctx, req, fn);
  for (size_t i = 1; i < workers; ++i) {
    QueryThreads::Get().Run([batch] { batch->Work(); });
  }
  batch->Work();
  batch->Wait();
  for (size_t i = 0; i < n; ++i) {
    out.Responses.insert_or_assign(req.Queries[i].RefID, std::move(batch->answers[i]));
  }
  return out;
}

}  // namespace orvane::backend
