// Unary calls of the plugin kinds served through gRPC's async API with the handler run inline on
// the thread that took the call off the completion queue.
//
// The plugin server makes one InlineServer for its builder; while the kinds register their
// services, InlineServer::Current gives it to them, and they mark their unary methods async and add
// them. The plugin server starts it once the gRPC server has started and stops it after the gRPC
// server's shutdown and before its destruction (the async API needs both: requests are finalized
// by the server while the queue drains). A kind registered on any other builder finds none and
// serves its methods synchronously.
//
// The synchronous server hands every call from the thread that read it to another (a condition
// variable signal and a wake-up per call). Here one thread polls the queue and runs each handler
// itself, which halves the context switches of a call and the server's CPU time per call.
// Handlers may still block (a query waiting on its back end): a monitor notices when every
// polling thread has been inside the same handlers for a tick and starts another poller, so no
// call waits behind a slow one for longer than about a tick; spare pollers park again once one
// thread keeps up alone.
//
// Before it sleeps, the polling thread may look at the queue without sleeping for a short window
// (PollWindow): waking a sleeping thread is the larger part of a call's latency on a virtual
// machine, and the woken thread then runs in a cold cache. Whether looking pays is measured (the
// process's CPU per event with and without it), so the window is kept only where it saves CPU; an
// idle plugin sleeps at once.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include <google/protobuf/arena.h>
#include <google/protobuf/descriptor.h>
#include <grpcpp/grpcpp.h>

#include "runtime/mutex.h"

namespace orvane::backend::grpcplugin {

// An event on the queue: a call arrived, a call's answer was sent, or a call ended.
class InlineEvent {
 public:
  virtual void Proceed(bool ok) = 0;

  // The thread that hands the event to gRPC publishes it and the thread that takes it off the
  // queue reads that first: the queue's own ordering lives inside gRPC, where the race detector
  // cannot see it, and one atomic load costs nothing beside a call.
  void Publish() { published_.store(true, std::memory_order_release); }
  void Take() const { (void)published_.load(std::memory_order_acquire); }

 protected:
  ~InlineEvent() = default;

 private:
  std::atomic<bool> published_{false};
};

// How long a poller looks at the queue without sleeping before it sleeps, chosen by what it
// measures rather than assumed: looking costs a processor for its length and only pays where it
// catches events that would otherwise have cost a sleep and a wake-up, which depends on the
// machine, its load and the host's pace. So the window is one of a few lengths (none, a quarter of
// the longest, the longest), each tried in epochs of kEpochEvents events taken off the queue; the
// process's CPU time per event over an epoch is that length's score (a moving average), and the
// length with the lowest score is kept, with every kExploreEvery-th epoch trying another so the
// scores follow the conditions. Epochs longer than kLongestEpoch (an idle plugin) are not scored.
// An idle plugin sleeps at once: after a sleep longer than kIdleSleep no look is made until an
// event follows the one before within the longest window.
//
// Used by the one poller that looks at a time (InlineCallQueue's looking_ flag): not thread-safe,
// except Current, which other threads may read.
class PollWindow {
 public:
  static constexpr uint64_t kEpochEvents = 256;
  static constexpr int kExploreEvery = 32;
  static constexpr auto kLongestEpoch = std::chrono::seconds(1);
  static constexpr auto kIdleSleep = std::chrono::milliseconds(10);

  explicit PollWindow(std::chrono::nanoseconds most);

  std::chrono::nanoseconds Most() const { return std::chrono::nanoseconds(most_); }
  // The window of the next look (zero while idle).
  std::chrono::nanoseconds Current() const {
    return std::chrono::nanoseconds(idle_.load(std::memory_order_relaxed) ? 0
                                                                          : window_.load(std::memory_order_relaxed));
  }
  // The window the scores chose, idle or not.
  std::chrono::nanoseconds Chosen() const { return std::chrono::nanoseconds(window_.load(std::memory_order_relaxed)); }

  // An event came `waited` after the poller began to wait for it (looking, then sleeping).
  void Waited(std::chrono::nanoseconds waited);
  // An epoch ended after `events` events, `wall` long, in which the process used `cpu`.
  void EpochEnded(uint64_t events, std::chrono::nanoseconds wall, std::chrono::nanoseconds cpu);

  // The longest window unless ORVANE_PLUGIN_POLL_WINDOW_US gives one (0 turns looking off):
  // 200 µs, or none where this process may run on one processor only (a look cannot catch an event
  // that only a descheduled peer can send).
  static std::chrono::nanoseconds Configured();

 private:
  static constexpr int kArms = 3;
  const int64_t most_;
  std::atomic<int64_t> window_{0};
  std::atomic<bool> idle_{true};
  int arm_ = 0;
  int epochs_ = 0;
  int explored_ = 0;
  double score_[kArms] = {-1, -1, -1};  // CPU ns per event; < 0: not measured yet
};

class InlineCallQueue {
 public:
  explicit InlineCallQueue(std::unique_ptr<grpc::ServerCompletionQueue> cq,
                           std::chrono::nanoseconds most_poll_window = PollWindow::Configured());
  ~InlineCallQueue();  // Stop()

  // Shuts the queue down, drains it and joins every thread; no handler runs once it returns. The
  // server must have been shut down first (or never started). Only the first call does anything.
  void Stop();
  InlineCallQueue(const InlineCallQueue&) = delete;
  InlineCallQueue& operator=(const InlineCallQueue&) = delete;

  grpc::ServerCompletionQueue* cq() const { return cq_.get(); }
  // Requests are posted under post_mu() shared and only while !closed(): the queue's shutdown
  // takes it exclusively, so no request is made on a queue that is shut down.
  runtime::SharedMutex& post_mu() ORVANE_RETURN_CAPABILITY(post_mu_) { return post_mu_; }
  bool closed() const ORVANE_REQUIRES_SHARED(post_mu_) { return closed_; }

  // Runs `post` (which requests the first calls) and starts the first poller and the monitor.
  // Called once the server has started.
  void Start(const std::function<void()>& post);

 private:
  void Poll();
  bool NextEvent(void** tag, bool* ok);  // cq_->Next, after a look within the window
  void ScoreEpoch();                     // by the looking poller: ends the window's epoch when due
  void Monitor();
  static void Dispatch(void* tag, bool ok);  // runs the event behind a tag taken off the queue
  // Called after an event: returns at once when no other thread polls; a spare thread parks until
  // the monitor needs it again or the queue shuts down (it then helps drain).
  // Gives false when the thread ends instead (parked for long without being needed).
  bool StayOrPark();
  void AddPoller() ORVANE_REQUIRES(mu_);

  std::unique_ptr<grpc::ServerCompletionQueue> cq_;
  PollWindow window_;
  std::atomic<bool> looking_{false};  // one poller at a time looks without sleeping
  // The epoch of window_, kept by the looking poller: its start and the events taken by then.
  std::chrono::steady_clock::time_point epoch_start_;
  int64_t epoch_cpu_ns_ = -1;  // < 0: the epoch has not begun
  uint64_t epoch_events_ = 0;
  runtime::SharedMutex post_mu_;
  bool closed_ ORVANE_GUARDED_BY(post_mu_) = false;
  std::atomic<int> available_{0};          // threads in (or about to enter) Next
  std::atomic<uint64_t> dispatched_{0};    // events taken off the queue so far
  std::atomic<bool> monitor_idle_{false};  // the monitor waits for a wake-up instead of ticking
  runtime::Mutex mu_;
  runtime::CondVar monitor_cv_;
  runtime::CondVar parked_cv_;
  int parked_ ORVANE_GUARDED_BY(mu_) = 0;
  int unpark_ ORVANE_GUARDED_BY(mu_) = 0;  // parked threads asked to poll again
  bool stopping_ ORVANE_GUARDED_BY(mu_) = false;
  bool started_ ORVANE_GUARDED_BY(mu_) = false;
  std::vector<std::jthread> pollers_ ORVANE_GUARDED_BY(mu_);
  std::vector<std::jthread> ended_ ORVANE_GUARDED_BY(mu_);  // pollers that ended, to be joined
  std::jthread monitor_;
};

// The queue and the methods of one plugin server.
class InlineServer {
 public:
  explicit InlineServer(grpc::ServerBuilder& builder);
  ~InlineServer();  // Stop()
  InlineServer(const InlineServer&) = delete;
  InlineServer& operator=(const InlineServer&) = delete;

  // The inline server of `builder` while its plugin server registers the kinds, else null.
  static InlineServer* Current(const grpc::ServerBuilder& builder);

  // Makes `server` Current for `builder` on this thread for the scope's life.
  class Scope {
   public:
    Scope(const grpc::ServerBuilder& builder, InlineServer* server);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    const grpc::ServerBuilder* previous_builder_;
    InlineServer* previous_server_;
  };

  InlineCallQueue& queue() { return queue_; }

  // `post` requests the first calls of one method; Start runs every one.
  void AddPost(std::function<void()> post);
  void Start();
  void Stop() { queue_.Stop(); }

 private:
  runtime::Mutex mu_;
  std::vector<std::function<void()>> posts_ ORVANE_GUARDED_BY(mu_);
  InlineCallQueue queue_;  // destroyed first: its threads run posts_' methods
};

// The number by which the async API of a generated service names its method `method`: the
// method's place in the service's descriptor, which the generated code follows. The method must be
// unary and take `request` and give `response`; anything else is a fault of the kit's own code and
// throws a UsageFault naming it, so a kind fails at registration rather than serving a call with
// another method's handler.
int UnaryMethodIndex(std::string_view service, std::string_view method, const google::protobuf::Descriptor* request,
                     const google::protobuf::Descriptor* response);

// The same for `Service`, a generated service (pluginv2::Data, ...), and its message types.
template <class Service, class Request, class Response>
int UnaryMethodIndex(std::string_view method) {
  return UnaryMethodIndex(Service::service_full_name(), method, Request::descriptor(), Response::descriptor());
}

// One unary call of method `request_fn` from its arrival to its end. `Handle` runs the call's
// handler into `response` given a flag that reads true once the call is cancelled.
// With `OnArena` the request is parsed onto an arena whose first block lies in the call object:
// its many small strings and messages then cost no allocation of their own (the handler must take
// the request in place, as a move out of an arena copies). The response is made on that arena
// too, so the handler writes into it rather than moving a message in.
template <class Request, class Response, bool OnArena = false>
class InlineUnaryCall final {
 public:
  using RequestFn = std::function<void(grpc::ServerContext*, Request*, grpc::ServerAsyncResponseWriter<Response>*,
                                       grpc::ServerCompletionQueue*, void*)>;
  using HandleFn =
      std::function<grpc::Status(grpc::ServerContext*, Request*, Response*, std::shared_ptr<const std::atomic<bool>>)>;

  struct Method {
    RequestFn request;
    HandleFn handle;
    InlineCallQueue* queue = nullptr;
  };

  // Asks the server for the next call of the method; the object owns itself until the call ends.
  static void Post(const std::shared_ptr<const Method>& method) {
    runtime::SharedLock lock(method->queue->post_mu());
    if (method->queue->closed()) return;  // the queue is shutting down: no new requests on it
    std::unique_ptr<InlineUnaryCall> owned(new InlineUnaryCall(method));
    InlineUnaryCall* call = owned.release();  // owned by the queue's events from here on
    call->context_.AsyncNotifyWhenDone(&call->done_);
    call->done_.Publish();
    call->arrived_.Publish();
    method->request(&call->context_, call->request_, &call->responder_, method->queue->cq(), &call->arrived_);
  }

 private:
  explicit InlineUnaryCall(std::shared_ptr<const Method> method)
      : method_(std::move(method)), cancelled_(std::make_shared<std::atomic<bool>>(false)) {}

  struct ArrivedEvent final : InlineEvent {
    InlineUnaryCall* call;
    explicit ArrivedEvent(InlineUnaryCall* c) : call(c) {}
    void Proceed(bool ok) override { call->Arrived(ok); }
  };
  struct SentEvent final : InlineEvent {
    InlineUnaryCall* call;
    explicit SentEvent(InlineUnaryCall* c) : call(c) {}
    void Proceed(bool) override { call->Release(); }
  };
  struct DoneEvent final : InlineEvent {
    InlineUnaryCall* call;
    explicit DoneEvent(InlineUnaryCall* c) : call(c) {}
    void Proceed(bool) override {
      // Reading IsCancelled is allowed once this event has been delivered.
      if (call->context_.IsCancelled()) call->cancelled_->store(true, std::memory_order_release);
      call->Release();
    }
  };

  void Arrived(bool ok) {
    if (!ok) {
      // The server is shutting down: no call arrived, so neither the sent nor the done event comes.
      std::unique_ptr<InlineUnaryCall>{this};
      return;
    }
    Post(method_);  // the next call of this method can arrive while this one runs
    // With OnArena on the request's arena, where its messages and lists cost no allocation.
    Response heap_response;
    Response& response = OnArenaResponse(heap_response);
    const grpc::Status status = method_->handle(&context_, request_, &response, cancelled_);
    {
      // A handler may end after the server's shutdown (which cancelled its call) and the queue's:
      // no answer is started on a queue that is shut down, and the sent event it would have
      // brought is counted off here.
      runtime::SharedLock lock(method_->queue->post_mu());
      if (method_->queue->closed()) {
        lock.unlock();
        Release();
      } else {
        sent_.Publish();
        if (status.ok()) {
          responder_.Finish(response, status, &sent_);
        } else {
          responder_.FinishWithError(status, &sent_);
        }
      }
    }
    Release();  // this thread's hold: whatever Finish wrote happens before the call goes
  }

  void Release() {
    if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) std::unique_ptr<InlineUnaryCall>{this};
  }

  const std::shared_ptr<const Method> method_;
  grpc::ServerContext context_;
  struct NoArena {};
  static constexpr size_t kArenaBlock = 4096;
  alignas(8) std::conditional_t<OnArena, char[kArenaBlock], NoArena> arena_block_;
  std::conditional_t<OnArena, google::protobuf::Arena, NoArena> arena_ = MakeArena();
  std::conditional_t<OnArena, NoArena, Request> request_storage_;
  Request* const request_ = MakeRequest();

  auto MakeArena() {
    if constexpr (OnArena) {
      google::protobuf::ArenaOptions options;
      options.initial_block = arena_block_;
      options.initial_block_size = kArenaBlock;
      return google::protobuf::Arena(options);
    } else {
      return NoArena{};
    }
  }
  Request* MakeRequest() {
    if constexpr (OnArena) {
      return google::protobuf::Arena::CreateMessage<Request>(&arena_);
    } else {
      return &request_storage_;
    }
  }
  Response& OnArenaResponse(Response& heap) {
    if constexpr (OnArena) {
      return *google::protobuf::Arena::CreateMessage<Response>(&arena_);
    } else {
      return heap;
    }
  }
  grpc::ServerAsyncResponseWriter<Response> responder_{&context_};
  const std::shared_ptr<std::atomic<bool>> cancelled_;
  std::atomic<int> pending_{3};  // the arrived call's handling, the sent and the done events
  ArrivedEvent arrived_{this};
  SentEvent sent_{this};
  DoneEvent done_{this};
};

}  // namespace orvane::backend::grpcplugin
