#include "backend/serve/default_grpc.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include <grpcpp/grpcpp.h>
#include <grpcpp/support/server_interceptor.h>

#include "backend/grpcplugin/recovery.h"
#include "backend/log/default_logger.h"
#include "base/strings.h"
#include "backend/serve/serve.h"
#include "metrics/metrics.h"
#include "metrics/registry.h"
#include "runtime/mutex.h"
#include "runtime/profiling.h"
#include "runtime/throw_site.h"
#include "runtime/trace.h"

namespace orvane::backend {

namespace {

using grpc::experimental::InterceptionHookPoints;
using grpc::experimental::ServerRpcInfo;

constexpr int kCodeCount = 17;  // OK .. UNAUTHENTICATED

// The series of one method, resolved once so that a call costs only atomic adds.
struct MethodSeries {
  metrics::Counter* started = nullptr;
  metrics::Counter* received = nullptr;
  metrics::Counter* sent = nullptr;
  metrics::Histogram* seconds = nullptr;
  // Handled counters by status code, made on the first call that ends with that code (a series
  // exists only from its first count).
  std::array<std::atomic<metrics::Counter*>, kCodeCount> handled{};
  std::string type, service, method;
};

std::string_view TypeName(ServerRpcInfo::Type type) {
  switch (type) {
    case ServerRpcInfo::Type::UNARY:
      return "unary";
    case ServerRpcInfo::Type::CLIENT_STREAMING:
      return "client_stream";
    case ServerRpcInfo::Type::SERVER_STREAMING:
      return "server_stream";
    case ServerRpcInfo::Type::BIDI_STREAMING:
      return "bidi_stream";
  }
  return "unary";
}

// The five grpc_server_* families as one collector.
class ServerMetrics final : public metrics::Collector {
 public:
  ServerMetrics()
      : started_(metrics::NewCounter(
            {.name = "grpc_server_started_total", .help = "Total number of RPCs started on the server."},
            {"grpc_type", "grpc_service", "grpc_method"})),
        handled_(metrics::NewCounter(
            {.name = "grpc_server_handled_total",
             .help = "Total number of RPCs completed on the server, regardless of success or failure."},
            {"grpc_type", "grpc_service", "grpc_method", "grpc_code"})),
        received_(metrics::NewCounter({.name = "grpc_server_msg_received_total",
                                       .help = "Total number of RPC stream messages received on the server."},
                                      {"grpc_type", "grpc_service", "grpc_method"})),
        sent_(metrics::NewCounter(
            {.name = "grpc_server_msg_sent_total", .help = "Total number of gRPC stream messages sent by the server."},
            {"grpc_type", "grpc_service", "grpc_method"})),
        seconds_(metrics::NewHistogram(
            {.name = "grpc_server_handling_seconds",
             .help = "Histogram of response latency (seconds) of gRPC that had been application-level handled "
                     "by the server.",
             .buckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10}},
            {"grpc_type", "grpc_service", "grpc_method"})) {}

  void Describe(std::vector<metrics::Desc>& out) const override {
    started_->Describe(out);
    handled_->Describe(out);
    received_->Describe(out);
    sent_->Describe(out);
    seconds_->Describe(out);
  }
  // The metrics call writes the five families straight from their series.
  void AppendTextFamilies(std::vector<const metrics::internal::TextCollector*>& out) const override {
    started_->AppendTextFamilies(out);
    handled_->AppendTextFamilies(out);
    received_->AppendTextFamilies(out);
    sent_->AppendTextFamilies(out);
    seconds_->AppendTextFamilies(out);
  }
  void Collect(std::vector<metrics::MetricFamily>& out) const override {
    started_->Collect(out);
    handled_->Collect(out);
    received_->Collect(out);
    sent_->Collect(out);
    seconds_->Collect(out);
  }

  // The series of the method at `path` ("/pluginv2.Data/QueryData") of `type`. The server runs
  // interceptors for calls to methods it does not serve too (they end Unimplemented, typed as
  // bidi_stream by the library), so a caller could name any number of methods: past kMaxMethods
  // distinct paths, calls of further paths go uncounted (null) instead of growing the table.
  MethodSeries* For(std::string_view path, ServerRpcInfo::Type type) {
    const std::string_view type_name = TypeName(type);
    {
      runtime::SharedLock lock(mu_);
      if (auto it = by_path_.find(path); it != by_path_.end() && it->second->type == type_name) {
        return it->second.get();
      }
    }
    runtime::UniqueLock lock(mu_);
    auto it = by_path_.find(path);
    if (it != by_path_.end()) return it->second.get();
    if (by_path_.size() >= kMaxMethods) return nullptr;
    auto series = std::make_unique<MethodSeries>();
    series->type = std::string(type_name);
    std::string_view rest = path;
    if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    const size_t slash = rest.rfind('/');
    series->service = std::string(slash == std::string_view::npos ? std::string_view() : rest.substr(0, slash));
    series->method = std::string(slash == std::string_view::npos ? rest : rest.substr(slash + 1));
    const std::initializer_list<std::string_view> labels = {series->type, series->service, series->method};
    series->started = &started_->WithLabelValues(labels);
    series->received = &received_->WithLabelValues(labels);
    series->sent = &sent_->WithLabelValues(labels);
    series->seconds = &seconds_->WithLabelValues(labels);
    MethodSeries* result = series.get();
    by_path_.emplace(std::string(path), std::move(series));
    return result;
  }

  metrics::Counter& Handled(MethodSeries& s, int code) {
    if (code < 0 || code >= kCodeCount) code = static_cast<int>(grpc::StatusCode::UNKNOWN);
    metrics::Counter* counter = s.handled[static_cast<size_t>(code)].load(std::memory_order_acquire);
    if (counter == nullptr) {
      // Two first calls may race here; both find the same series.
      counter = &handled_->WithLabelValues({s.type, s.service, s.method, base::GrpcCodeName(code)});
      s.handled[static_cast<size_t>(code)].store(counter, std::memory_order_release);
    }
    return *counter;
  }

 private:
  static constexpr size_t kMaxMethods = 256;

  std::shared_ptr<metrics::CounterFamily> started_, handled_, received_, sent_;
  std::shared_ptr<metrics::HistogramFamily> seconds_;
  runtime::SharedMutex mu_;
  std::map<std::string, std::unique_ptr<MethodSeries>, std::less<>> by_path_ ORVANE_GUARDED_BY(mu_);
};

// Counts one call. A unary call counts its one received message at its start and its one sent
// message at its end, whatever the outcome; a streaming call counts each receive and each send
// as it happens.
class MetricsInterceptor final : public grpc::experimental::Interceptor {
 public:
  MetricsInterceptor(ServerMetrics& metrics, MethodSeries& series, bool unary)
      : metrics_(metrics), series_(series), unary_(unary), start_(std::chrono::steady_clock::now()) {
    series_.started->Inc();
    if (unary_) series_.received->Inc();
  }

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    if (!unary_) {
      if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_MESSAGE)) series_.received->Inc();
      if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_MESSAGE)) series_.sent->Inc();
    }
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_STATUS) && !ended_) {
      ended_ = true;
      if (unary_) series_.sent->Inc();
      metrics_.Handled(series_, static_cast<int>(methods->GetSendStatus().error_code())).Inc();
      const auto took = std::chrono::steady_clock::now() - start_;
      series_.seconds->ObserveDuration(took);
      if (runtime::trace::Enabled()) {
        runtime::trace::RecordComplete("grpc", "/" + series_.service + "/" + series_.method, start_, took);
      }
    }
    methods->Proceed();
  }

 private:
  ServerMetrics& metrics_;
  MethodSeries& series_;
  const bool unary_;
  bool ended_ = false;  // the hooks of one call run one after another
  const std::chrono::steady_clock::time_point start_;
};

class MetricsInterceptorFactory final : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  explicit MetricsInterceptorFactory(std::shared_ptr<ServerMetrics> metrics) : metrics_(std::move(metrics)) {}

  grpc::experimental::Interceptor* CreateServerInterceptor(ServerRpcInfo* info) override {
    if (info->method() == nullptr) return nullptr;
    MethodSeries* series = metrics_->For(info->method(), info->type());
    if (series == nullptr) return nullptr;
    // The server owns and deletes the interceptor when the call ends.
    return new MetricsInterceptor(*metrics_, *series, info->type() == ServerRpcInfo::Type::UNARY);
  }

 private:
  std::shared_ptr<ServerMetrics> metrics_;
};

// One frame per line, innermost first: "function at file:line", read from the binary's own debug
// information. The stack is the one recorded where `failure` was thrown, else (a failure thrown
// elsewhere) the one of this recovery.
std::string Backtrace(const std::exception_ptr& failure) {
  runtime::CallStack stack = runtime::ThrowSite(failure);
  if (stack.empty()) stack = runtime::CaptureStack();
  std::string out = runtime::FormatStack(stack);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace

std::vector<ServerOption> defaultGRPCMiddlewares(const ServeOpts& opts) {
  return defaultGRPCMiddlewares(opts, metrics::DefaultRegistry());
}

std::vector<ServerOption> defaultGRPCMiddlewares(const ServeOpts& opts, metrics::Registerer& registry) {
  std::vector<ServerOption> options;
  const int64_t max_send = opts.GRPCSettings.MaxSendMsgSize;
  if (max_send > 0) {
    const int limit = static_cast<int>(std::min<int64_t>(max_send, std::numeric_limits<int>::max()));
    options.emplace_back([limit](grpc::ServerBuilder& b) { b.SetMaxSendMessageSize(limit); });
  }
  const int64_t max_receive = opts.GRPCSettings.MaxReceiveMsgSize;
  const int receive_limit = max_receive > 0
                                ? static_cast<int>(std::min<int64_t>(max_receive, std::numeric_limits<int>::max()))
                                : kDefaultMaxReceiveMsgSize;
  options.emplace_back([receive_limit](grpc::ServerBuilder& b) { b.SetMaxReceiveMessageSize(receive_limit); });

  // Tracing stats hook. The process installs no tracer provider, meter provider or propagator, so
  // a tracing handler would record nothing that leaves the process and take nothing from the
  // calls' metadata; its place in the options stays, and it adds no work to a call.
  options.emplace_back([](grpc::ServerBuilder&) {});

  // Interceptor chain: server metrics outermost. Recovery is the next step inward, inside the
  // method dispatch (RunRecovered in the kinds' wrappers), since the library's own dispatch turns
  // an escaping exception into a fixed status before any interceptor could see it.
  auto server_metrics = std::make_shared<ServerMetrics>();
  if (base::Error err = registry.Register(server_metrics)) {
    base::ThrowUsageFault("gRPC server metrics: " + err.Message());
  }
  options.emplace_back([server_metrics](grpc::ServerBuilder& b) {
    std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> creators;
    creators.push_back(std::make_unique<MetricsInterceptorFactory>(server_metrics));
    b.experimental().SetInterceptorCreators(std::move(creators));
  });
  return options;
}

base::Error handlePanic(std::exception_ptr failure) {
  log::DefaultLogger().Error("panic triggered", "error", grpcplugin::FailureText(failure), "stack", Backtrace(failure));
  return grpcplugin::PanicError(failure);
}

base::Error RunRecovered(const std::function<base::Error()>& call) {
  try {
    return call();
  } catch (...) {
    return handlePanic(std::current_exception());
  }
}

}  // namespace orvane::backend
