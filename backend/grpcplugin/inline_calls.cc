#include "backend/grpcplugin/inline_calls.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include <sched.h>
#include <time.h>

#include "base/strings.h"
#include "base/usage_fault.h"
#include "runtime/threads.h"

namespace orvane::backend::grpcplugin {

namespace {

// The monitor's ticks while calls flow: kTick at first, doubling up to kLongTick while calls move.
// A poller is added when a tick finds every poller in a handler and nothing taken off the queue
// since the tick before, so a call behind a blocking handler waits about two long ticks at most,
// a queue of fast handlers stays on one thread, and the monitor wakes 250 times a second at most.
constexpr auto kTick = std::chrono::milliseconds(1);
constexpr auto kLongTick = std::chrono::milliseconds(4);

// More pollers than this are not started: calls then wait for a handler to end.
constexpr int kMaxPollers = 512;

// A spare poller parked this long ends, so that a burst of blocking calls leaves no threads behind.
constexpr auto kSpareLife = std::chrono::seconds(1);

// The default longest poll window: about a call's round trip on an idle machine, so that the next
// call of a host calling back to back is caught.
constexpr auto kDefaultPollWindow = std::chrono::microseconds(200);
constexpr auto kMostPollWindow = std::chrono::milliseconds(10);

int64_t ProcessCpuNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

int UsableProcessors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  return static_cast<int>(std::thread::hardware_concurrency());
}

}  // namespace

PollWindow::PollWindow(std::chrono::nanoseconds most) : most_(std::max<int64_t>(most.count(), 0)) {}

void PollWindow::Waited(std::chrono::nanoseconds waited) {
  if (waited.count() <= most_) {
    if (idle_.load(std::memory_order_relaxed)) idle_.store(false, std::memory_order_relaxed);
  } else if (waited > kIdleSleep) {
    if (!idle_.load(std::memory_order_relaxed)) idle_.store(true, std::memory_order_relaxed);
  }
}

void PollWindow::EpochEnded(uint64_t events, std::chrono::nanoseconds wall, std::chrono::nanoseconds cpu) {
  if (events == 0 || most_ == 0) return;
  if (wall <= kLongestEpoch) {
    const double per_event = static_cast<double>(cpu.count()) / static_cast<double>(events);
    double& score = score_[arm_];
    score = score < 0 ? per_event : score * 0.75 + per_event * 0.25;
  }
  ++epochs_;
  int next = -1;
  for (int a = 0; a < kArms && next < 0; ++a) {
    if (score_[a] < 0) next = a;
  }
  if (next < 0) {
    int best = 0;
    for (int a = 1; a < kArms; ++a) {
      if (score_[a] < score_[best]) best = a;
    }
    next = best;
    if (epochs_ % kExploreEvery == 0) {
      explored_ = (explored_ + 1) % kArms;
      if (explored_ == best) explored_ = (explored_ + 1) % kArms;
      next = explored_;
    }
  }
  arm_ = next;
  const int64_t windows[kArms] = {0, most_ / 4, most_};
  window_.store(windows[arm_], std::memory_order_relaxed);
}

std::chrono::nanoseconds PollWindow::Configured() {
  if (const char* v = std::getenv("ORVANE_PLUGIN_POLL_WINDOW_US"); v != nullptr && *v != '\0') {
    // Not a number of microseconds: the default, as when unset.
    if (const int64_t us = base::ParseInt<int64_t>(v).value_or(-1); us >= 0) {
      return std::min<std::chrono::nanoseconds>(std::chrono::microseconds(us), kMostPollWindow);
    }
  }
  return UsableProcessors() >= 2 ? kDefaultPollWindow : std::chrono::nanoseconds(0);
}

thread_local const grpc::ServerBuilder* current_builder = nullptr;
thread_local InlineServer* current_server = nullptr;

InlineServer::InlineServer(grpc::ServerBuilder& builder) : queue_(builder.AddCompletionQueue()) {}

InlineServer::~InlineServer() { Stop(); }

InlineServer* InlineServer::Current(const grpc::ServerBuilder& builder) {
  return current_builder == &builder ? current_server : nullptr;
}

InlineServer::Scope::Scope(const grpc::ServerBuilder& builder, InlineServer* server)
    : previous_builder_(current_builder), previous_server_(current_server) {
  current_builder = &builder;
  current_server = server;
}

InlineServer::Scope::~Scope() {
  current_builder = previous_builder_;
  current_server = previous_server_;
}

void InlineServer::AddPost(std::function<void()> post) {
  runtime::MutexLock lock(mu_);
  posts_.push_back(std::move(post));
}

void InlineServer::Start() {
  runtime::MutexLock lock(mu_);
  queue_.Start([this]() ORVANE_REQUIRES(mu_) {  // called before Start returns
    for (const auto& post : posts_) post();
  });
}

InlineCallQueue::InlineCallQueue(std::unique_ptr<grpc::ServerCompletionQueue> cq,
                                 std::chrono::nanoseconds most_poll_window)
    : cq_(std::move(cq)), window_(most_poll_window) {}

InlineCallQueue::~InlineCallQueue() { Stop(); }

void InlineCallQueue::Stop() {
  {
    runtime::UniqueLock lock(post_mu_);
    if (closed_) return;
    closed_ = true;
  }
  cq_->Shutdown();
  std::vector<std::jthread> pollers;
  bool started;
  {
    runtime::MutexLock lock(mu_);
    stopping_ = true;
    started = started_;
    parked_cv_.notify_all();
    monitor_cv_.notify_all();
    pollers = std::move(pollers_);
    for (auto& t : ended_) pollers.push_back(std::move(t));
    ended_.clear();
  }
  if (monitor_.joinable()) monitor_.join();
  // This thread drains too: every poller may be in a handler that waits for its call to be
  // cancelled, which only the call's done event, taken off the queue, brings about. (Unstarted:
  // nothing polled, and whatever was requested is dropped.)
  void* tag = nullptr;
  bool ok = false;
  while (cq_->Next(&tag, &ok)) Dispatch(tag, started && ok);
  pollers.clear();  // joins
}

void InlineCallQueue::Dispatch(void* tag, bool ok) {
  auto* event = static_cast<InlineEvent*>(tag);
  event->Take();
  event->Proceed(ok);
}

void InlineCallQueue::Start(const std::function<void()>& post) {
  runtime::MutexLock lock(mu_);
  if (started_ || stopping_) return;
  started_ = true;
  post();
  AddPoller();
  monitor_ = runtime::StartThread("grpc-monitor", [this] { Monitor(); });
}

void InlineCallQueue::AddPoller() {
  ended_.clear();  // joins the spare pollers that have ended
  available_.fetch_add(1, std::memory_order_acq_rel);
  if (parked_ > 0) {
    ++unpark_;
    parked_cv_.notify_one();
    return;
  }
  pollers_.push_back(runtime::StartThread("grpc-inline", [this] { Poll(); }));
}

void InlineCallQueue::Poll() {
  void* tag = nullptr;
  bool ok = false;
  for (;;) {
    if (!NextEvent(&tag, &ok)) break;
    dispatched_.fetch_add(1, std::memory_order_relaxed);
    if (available_.fetch_sub(1) == 1 && monitor_idle_.load()) {
      // This thread was the last one polling: the monitor watches while it runs the handler.
      runtime::MutexLock lock(mu_);
      monitor_idle_.store(false);
      monitor_cv_.notify_one();
    }
    Dispatch(tag, ok);
    if (!StayOrPark()) return;
  }
  available_.fetch_sub(1, std::memory_order_acq_rel);
}

bool InlineCallQueue::NextEvent(void** tag, bool* ok) {
  if (window_.Most().count() == 0 || looking_.exchange(true, std::memory_order_acquire)) return cq_->Next(tag, ok);
  ScoreEpoch();
  const auto start = std::chrono::steady_clock::now();
  const auto until = start + window_.Current();
  auto status = grpc::CompletionQueue::TIMEOUT;
  if (until > start) {
    // A deadline in the past: each look polls the transport once and returns.
    do {
      status = cq_->AsyncNext(tag, ok, gpr_time_0(GPR_CLOCK_MONOTONIC));
    } while (status == grpc::CompletionQueue::TIMEOUT && std::chrono::steady_clock::now() < until);
  }
  looking_.store(false, std::memory_order_release);
  if (status == grpc::CompletionQueue::GOT_EVENT) {
    window_.Waited(std::chrono::steady_clock::now() - start);
    return true;
  }
  if (status == grpc::CompletionQueue::SHUTDOWN) return false;
  if (!cq_->Next(tag, ok)) return false;
  window_.Waited(std::chrono::steady_clock::now() - start);
  return true;
}

void InlineCallQueue::ScoreEpoch() {
  const uint64_t events = dispatched_.load(std::memory_order_relaxed);
  if (epoch_cpu_ns_ >= 0 && events - epoch_events_ < PollWindow::kEpochEvents) return;
  const auto now = std::chrono::steady_clock::now();
  const int64_t cpu = ProcessCpuNs();
  if (epoch_cpu_ns_ >= 0) {
    window_.EpochEnded(events - epoch_events_, now - epoch_start_, std::chrono::nanoseconds(cpu - epoch_cpu_ns_));
  }
  epoch_start_ = now;
  epoch_cpu_ns_ = cpu;
  epoch_events_ = events;
}

bool InlineCallQueue::StayOrPark() {
  // Another thread polls already: this one is spare.
  int available = available_.load(std::memory_order_acquire);
  while (available == 0) {
    if (available_.compare_exchange_weak(available, 1, std::memory_order_acq_rel)) return true;
  }
  runtime::UniqueLock lock(mu_);
  if (stopping_) {
    available_.fetch_add(1, std::memory_order_acq_rel);
    return true;  // help drain
  }
  ++parked_;
  const bool woken =
      parked_cv_.IdleWaitFor(lock, kSpareLife, [this]() ORVANE_REQUIRES(mu_) { return unpark_ > 0 || stopping_; });
  --parked_;
  if (unpark_ > 0) {
    --unpark_;  // AddPoller counted this thread as available already
  } else if (woken) {
    available_.fetch_add(1, std::memory_order_acq_rel);
  } else {
    // Not needed for a while: end, handing this thread's handle over to be joined.
    for (auto it = pollers_.begin(); it != pollers_.end(); ++it) {
      if (it->get_id() == std::this_thread::get_id()) {
        ended_.push_back(std::move(*it));
        pollers_.erase(it);
        break;
      }
    }
    return false;
  }
  return true;
}

void InlineCallQueue::Monitor() {
  uint64_t seen = dispatched_.load(std::memory_order_relaxed);
  auto tick = kTick;
  runtime::UniqueLock lock(mu_);
  while (!stopping_) {
    monitor_cv_.IdleWaitFor(lock, tick, [this]() ORVANE_REQUIRES(mu_) { return stopping_; });
    if (stopping_) break;
    const uint64_t now = dispatched_.load(std::memory_order_relaxed);
    const int available = available_.load(std::memory_order_acquire);
    ended_.clear();
    if (available == 0 && now == seen) {
      // Every poller has been in a handler since the last tick and nothing moved: one more.
      if (static_cast<int>(pollers_.size()) < kMaxPollers || parked_ > 0) AddPoller();
      tick = kTick;
    } else if (now != seen) {
      tick = std::min<std::chrono::milliseconds>(tick * 2, kLongTick);
    } else {
      // Quiet: sleep until a poller takes the last free place again. The flag is set before
      // looking at the pollers once more (both sequentially consistent, as on the pollers' side),
      // so a poller that just took the last place either sees the flag or is seen here.
      monitor_idle_.store(true);
      if (available_.load() == 0) {
        monitor_idle_.store(false);
      } else {
        monitor_cv_.wait(lock, [this]() ORVANE_REQUIRES(mu_) { return stopping_ || !monitor_idle_.load(); });
      }
      tick = kTick;
    }
    seen = dispatched_.load(std::memory_order_relaxed);
  }
}

int UnaryMethodIndex(std::string_view service, std::string_view method, const google::protobuf::Descriptor* request,
                     const google::protobuf::Descriptor* response) {
  const google::protobuf::ServiceDescriptor* found =
      google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(std::string(service));
  const google::protobuf::MethodDescriptor* m = found ? found->FindMethodByName(std::string(method)) : nullptr;
  if (m == nullptr || m->client_streaming() || m->server_streaming() || m->input_type() != request ||
      m->output_type() != response) {
    base::ThrowUsageFault(std::string(service) + " has no unary method " + std::string(method) + " from " +
                          request->full_name() + " to " + response->full_name());
  }
  return m->index();
}

}  // namespace orvane::backend::grpcplugin
