// Fuzzes the host's request messages as the plugin receives them: the first byte picks one of the
// ten request types, the rest is parsed as that message's protobuf bytes; a message that parses
// is converted to the kit's record and served through the middleware handler by a handler that
// reads every member of the record and of the prepared call context.
//
// Checks, beyond "no crash, no sanitizer report": the call context holds what the record holds
// (endpoint, plugin context, user, user agent, host configuration); every query and object of the
// message is converted, in order; header reads agree with each other.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "backend/wire/convert_from_protobuf.h"
#include "backend/handler_middleware.h"
#include "backend/log/default_logger.h"
#include "backend/log/json_logger.h"
#include "backend/useragent/user_agent.h"
#include "config/orvane_cfg.h"
#include "genproto/pluginv2/backend.pb.h"
#include "google/protobuf/stubs/logging.h"

namespace {

using namespace orvane;
using namespace orvane::backend;

using orvane::fuzz::Check;

// Sizes of everything read, so that no read can be dropped as unused.
size_t g_sink = 0;
// Adds only the length, so an empty text is fine and the characters themselves are not looked at.
// The sum may wrap, which is well defined for size_t.
void Use(std::string_view s) { g_sink += s.size(); }

// Shared by the app and data source branches of TouchPluginContext, which both carry decrypted
// secrets and an update time.
void TouchSettings(const std::map<std::string, std::string>& secrets, base::Time updated) {
  for (const auto& [k, v] : secrets) Use(k), Use(v);
  Use(updated.String());  // civil time in the local zone, for any millisecond count
}

// Reads the plugin context of a request, then compares it with what the call context holds. The
// caller passes the endpoint constant that belongs to its own handler method, so a call routed
// under another endpoint's name is noticed. Call it once per call context: it ends by changing the
// error source, and a second call with the same context would no longer find the fresh one.
void TouchPluginContext(const base::Context& ctx, const PluginContext& pc, std::string_view endpoint) {
  Use(pc.PluginID), Use(pc.PluginVersion), Use(pc.APIVersion), Use(pc.Namespace);
  // A negative id converts to a large unsigned number, which is well defined; the value only feeds
  // the sink.
  g_sink += static_cast<size_t>(pc.OrgID);
  if (pc.User) Use(pc.User->Login), Use(pc.User->Name), Use(pc.User->Email), Use(pc.User->Role);
  // App and data source settings are tested independently, so a context with neither, one or both
  // is accepted here.
  if (pc.AppInstanceSettings) {
    const AppInstanceSettings& app = *pc.AppInstanceSettings;
    Use(app.JSONData.bytes), Use(app.GVK().Version);
    TouchSettings(app.DecryptedSecureJSONData, app.Updated);
  }
  if (pc.DataSourceInstanceSettings) {
    const DataSourceInstanceSettings& ds = *pc.DataSourceInstanceSettings;
    Check(ds.Type == pc.PluginID, "the data source type is the plugin id");
    Use(ds.UID), Use(ds.Name), Use(ds.URL), Use(ds.User), Use(ds.Database), Use(ds.BasicAuthUser);
    Use(ds.JSONData.bytes), Use(ds.GVK().Version);
    g_sink += static_cast<size_t>(ds.ID) + ds.BasicAuthEnabled;
    TouchSettings(ds.DecryptedSecureJSONData, ds.Updated);
  }
  // Must stay ahead of the dereference on the next line, which needs a configuration even when the
  // host sent no entries.
  Check(pc.OrvaneConfig != nullptr, "the host configuration is always present");
  const config::OrvaneCfg& cfg = *pc.OrvaneConfig;
  // The typed accessors parse the host's texts: each must give a value or an error.
  (void)cfg.FeatureToggles().IsEnabled("fuzz");
  Use(cfg.ProxyHash());
  // Two things can be absent: the whole result, when the settings do not read, and the client
  // settings inside a good result. Both are tested before the address is read.
  if (auto proxy = cfg.Proxy(); proxy.ok() && proxy->ClientCfg) Use(proxy->ClientCfg->ProxyAddress);
  (void)cfg.AppURL().ok();
  (void)cfg.ConcurrentQueryCount().ok();
  (void)cfg.SQL().ok();
  (void)cfg.UserFacingDefaultError().ok();
  g_sink += static_cast<size_t>(cfg.ResponseLimit());
  (void)cfg.PluginAppClientSecret().ok();
  Check(cfg.Diff(cfg).empty() && cfg.Equal(cfg), "a configuration equals itself");
  // The user agent is optional. When present, its text form has to parse back to an equal value,
  // so String and Parse must stay in step.
  if (pc.UserAgent) {
    auto again = useragent::Parse(pc.UserAgent->String());
    Check(again.ok() && *again == *pc.UserAgent, "a parsed user agent parses again from its text");
  }

  // The call context holds the same.
  Check(EndpointFromContext(ctx).String() == endpoint, "endpoint stored");
  // The lookup gives a pointer, so the null test comes first and short-circuits the comparison.
  const PluginContext* stored = PluginContextFromContext(ctx);
  Check(stored != nullptr && *stored == pc, "plugin context stored");
  const User* user = UserFromContext(ctx);
  // Absence has to match as well as content. With no user on either side the first part is true ==
  // true and the second passes on !user; with a user on one side only, the first part fails before
  // anything is dereferenced.
  Check((user == nullptr) == !pc.User && (!user || *user == *pc.User), "user stored");
  Check(UserAgentFromContext(ctx) == pc.UserAgent, "user agent stored");
  Check(config::OrvaneConfigFromContext(ctx) == pc.OrvaneConfig, "host configuration stored");
  // Has to run before the next check, which replaces the source. A context that starts with
  // anything but the plugin source fails here.
  Check(ErrorSourceFromContext(ctx) == Source(kSourcePlugin), "fresh error source");
  // SetErrorSource gets the same const context that is read afterwards, so the new source must
  // live in state the context refers to, not in a new context. A null error means it was set.
  Check(!SetErrorSource(ctx, kSourceDownstream) && ErrorSourceFromContext(ctx) == Source(kSourceDownstream),
        "error source settable");
}

// For requests whose Headers map one key to one text. CallResourceRequest maps a name to a list of
// values and is handled in its own method instead.
template <class Req>
void TouchFlatHeaders(const Req& req) {
  HTTPHeader all = req.GetHTTPHeaders();
  for (const auto& [name, values] : all) {
    // Also guards values.front() on the next line, which needs a non-empty list.
    Check(values.size() == 1, "a flat header has one value");
    Check(req.GetHTTPHeader(name) == values.front(), "GetHTTPHeader agrees with GetHTTPHeaders");
  }
  // The request is const, so deletions go to a copy. The loop walks the original's map, so erasing
  // from the copy cannot invalidate its iterators.
  Req copy = req;
  for (const auto& [key, value] : req.Headers) copy.DeleteHTTPHeader(key), Use(value);
  // Set in one letter case and read in another: the lookup has to ignore the case of header names.
  copy.SetHTTPHeader("X-Fuzz", "v");
  Check(copy.GetHTTPHeader("x-fuzz") == "v", "a set header reads back");
}

// The counts and durations may be negative or extreme, since they come from the wire; the casts to
// size_t are well defined for them. Formatting both ends of the range makes the time code cope
// with such values too.
void TouchQueries(const std::vector<DataQuery>& queries) {
  for (const DataQuery& q : queries) {
    Use(q.RefID), Use(q.QueryType), Use(q.JSON.bytes);
    g_sink += static_cast<size_t>(q.MaxDataPoints) + static_cast<size_t>(q.Interval.count());
    g_sink += static_cast<size_t>(q.TimeRange.Duration().count());
    Use(q.TimeRange.From.FormatRFC3339Nano()), Use(q.TimeRange.To.String());
  }
}

// One object stands in for both kinds of receiver: it is passed directly to CallResource and
// wrapped in a StreamSender for RunStream. The argument type picks the overload, and a null error
// reports success.
class NullSender final : public CallResourceResponseSender, public StreamPacketSender {
 public:
  base::Error Send(const CallResourceResponse&) override { return nullptr; }
  base::Error Send(const StreamPacket&) override { return nullptr; }
};

// Accepts errors and frames without keeping them, so a chunked query can be served with no
// transport behind it.
class NullWriter final : public ChunkedDataWriter {
 public:
  base::Error WriteError(const base::Context&, std::string_view, Status, const base::Error&) override {
    return nullptr;
  }
  base::Error WriteFrame(const base::Context&, std::string_view, std::string_view, data::Frame&) override {
    return nullptr;
  }
};

// The innermost handler, reached through the chain that Chain builds. The checks happen inside its
// methods, on the context the chain prepared; the answers are empty successes, and the entry point
// drops them.
class Toucher final : public Handler {
 public:
  base::Result<QueryDataResponse> QueryData(const base::Context& ctx, const QueryDataRequest& req) override {
    TouchPluginContext(ctx, req.PluginContext, kEndpointQueryData);
    TouchFlatHeaders(req);
    TouchQueries(req.Queries);
    return QueryDataResponse{};
  }
  base::Error QueryChunkedData(const base::Context& ctx, const QueryChunkedDataRequest& req,
                               ChunkedDataWriter&) override {
    TouchPluginContext(ctx, req.PluginContext, kEndpointQueryChunkedData);
    TouchFlatHeaders(req);
    TouchQueries(req.Queries);
    return nullptr;
  }
  base::Result<CheckHealthResult> CheckHealth(const base::Context& ctx, const CheckHealthRequest& req) override {
    TouchPluginContext(ctx, req.PluginContext, kEndpointCheckHealth);
    TouchFlatHeaders(req);
    return CheckHealthResult{};
  }
  base::Error CallResource(const base::Context& ctx, const CallResourceRequest& req,
                           CallResourceResponseSender&) override {
    TouchPluginContext(ctx, req.PluginContext, kEndpointCallResource);
    Use(req.Path), Use(req.Method), Use(req.URL), Use(req.Body);
    // Values are counted rather than names, because merging may join names. If two names with 2
    // and 1 values come back as one name with 3, both sums are 3; a lost value would make them
    // differ.
    size_t values = 0;
    for (const auto& [name, list] : req.Headers) values += list.size();
    size_t merged = 0;
    for (const auto& [name, list] : req.GetHTTPHeaders()) merged += list.size();
    Check(values == merged, "merging headers keeps every value");
    // Deleting by the names of the original while changing only the copy keeps the loop's
    // iterators valid.
    CallResourceRequest copy = req;
    for (const auto& [name, list] : req.Headers) copy.DeleteHTTPHeader(name);
    return nullptr;
  }
  // Only the plugin context is read here; the entry point builds this request from nothing else.
  base::Result<CollectMetricsResult> CollectMetrics(const base::Context& ctx,
                                                    const CollectMetricsRequest& req) override {
    TouchPluginContext(ctx, req.PluginContext, kEndpointCollectMetrics);
    return CollectMetricsResult{};
  }
  base::Result<SubscribeStreamResponse> SubscribeStream(const base::Context& ctx,
                                                        const SubscribeStreamRequest& req) override {
    TouchPluginContext(ctx, req.PluginContext, kEndpointSubscribeStream);
    TouchFlatHeaders(req);
    Use(req.Path), Use(req.Data.bytes);
    return SubscribeStreamResponse{};
  }
  base::Result<PublishStreamResponse> PublishStream(const base::Context& ctx,
                                                    const PublishStreamRequest& req) override {
    TouchPluginContext(ctx, req.PluginContext, kEndpointPublishStream);
    TouchFlatHeaders(req);
    Use(req.Path), Use(req.Data.bytes);
    return PublishStreamResponse{};
  }
  base::Error RunStream(const base::Context& ctx, const RunStreamRequest& req, StreamSender&) override {
    TouchPluginContext(ctx, req.PluginContext, kEndpointRunStream);
    TouchFlatHeaders(req);
    Use(req.Path), Use(req.Data.bytes);
    return nullptr;
  }
  // Validation and mutation take the same request type, so both go through TouchAdmission and
  // differ in the endpoint they expect.
  base::Result<ValidationResponse> ValidateAdmission(const base::Context& ctx, const AdmissionRequest& req) override {
    TouchAdmission(ctx, req, kEndpointValidateAdmission);
    return ValidationResponse{};
  }
  base::Result<MutationResponse> MutateAdmission(const base::Context& ctx, const AdmissionRequest& req) override {
    TouchAdmission(ctx, req, kEndpointMutateAdmission);
    return MutationResponse{};
  }
  base::Result<ConversionResponse> ConvertObjects(const base::Context& ctx, const ConversionRequest& req) override {
    TouchPluginContext(ctx, req.PluginContext, kEndpointConvertObjects);
    Use(req.UID), Use(req.TargetVersion.Group), Use(req.TargetVersion.Version);
    for (const RawObject& o : req.Objects) Use(o.Raw), Use(o.ContentType);
    return ConversionResponse{};
  }

 private:
  static void TouchAdmission(const base::Context& ctx, const AdmissionRequest& req, std::string_view endpoint) {
    TouchPluginContext(ctx, req.PluginContext, endpoint);
    Use(String(req.Operation)), Use(req.Kind.Group), Use(req.Kind.Version), Use(req.Kind.Kind);
    Use(req.ObjectBytes), Use(req.OldObjectBytes);
  }
};

// Built on the first call and kept for the life of the process, so inputs share one chain and the
// returned reference stays valid. The middleware list is empty, leaving just what
// MiddlewareHandler itself does around Toucher.
MiddlewareHandler& Chain() {
  static const std::shared_ptr<MiddlewareHandler> chain = [] {
    auto h = HandlerFromMiddlewares(std::make_shared<Toucher>(), {});
    Check(h.ok(), "chain builds");
    return *h;
  }();
  return *chain;
}

// Gives false for malformed bytes. An empty view is a valid encoding of a message without required
// fields, so a one-byte input still gets past this step.
template <class Wire>
bool Parse(Wire& wire, std::string_view bytes) {
  return wire.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
}

// Parse, convert, serve, for request types that need no comparison with the wire message. Wire is
// named by the caller and the two callables are deduced; convert must return something with ok()
// and a value. A failed parse or a refused conversion is an allowed outcome and ends the input
// quietly. The wire message lives until serve returns.
template <class Wire, class Convert, class Serve>
void Run(std::string_view bytes, Convert convert, Serve serve) {
  Wire wire;
  if (!Parse(wire, bytes)) return;
  auto req = convert(wire);
  if (!req.ok()) return;
  serve(*req);
}

}  // namespace

// libFuzzer calls this once before the first input, so both log settings hold for the whole run.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The host configuration's accessors warn about malformed keys; keep the runs quiet.
  log::SetDefaultLogger(log::NewStderrLogger(log::Level::Error));
  // Invalid UTF-8 in a string field fails the parse, as it should, with a log line each time.
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The selector byte must exist before data[0] is read, and size - 1 below would wrap round for
  // an empty input.
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  // Starts bare: the endpoint, user and configuration that Toucher looks for have to be put in by
  // the chain.
  const base::Context ctx = base::Context::Background();
  MiddlewareHandler& h = Chain();
  NullSender sender;
  NullWriter writer;
  // Declared after the sender it wraps, so it is destroyed first.
  StreamSender stream_sender(sender);
  using CFP = ConvertFromProtobuf;
  // Eleven cases for ten message types, as the admission request is served in two ways. A first
  // byte of 12 gives 12 % 11 = 1, a chunked query. Changing the divisor or the case order changes
  // what existing corpus files exercise.
  switch (data[0] % 11) {
    // Written out instead of using Run, because the checks need the wire message beside the
    // converted request.
    case 0: {
      pluginv2::QueryDataRequest wire;
      if (!Parse(wire, bytes)) break;
      auto req = CFP::QueryDataRequest(wire);
      if (!req.ok()) break;
      // Comes before the loop, which indexes the converted queries by the wire count.
      Check(req->Queries.size() == static_cast<size_t>(wire.queries_size()), "every query");
      for (int i = 0; i < wire.queries_size(); ++i) {
        const pluginv2::TimeRange& tr = wire.queries(i).timerange();
        // Both ends are compared in whole milliseconds, so 1999 must come back as 1999 and not be
        // cut to 1000. Matching by index also shows that the order is kept.
        Check(req->Queries[i].TimeRange.From.UnixMilli() == tr.fromepochms() &&
                  req->Queries[i].TimeRange.To.UnixMilli() == tr.toepochms(),
              "wire milliseconds are kept exactly");
      }
      (void)h.QueryData(ctx, *req);
      break;
    }
    case 1:
      Run<pluginv2::QueryChunkedDataRequest>(
          bytes, [](auto& w) { return CFP::QueryChunkedDataRequest(w); },
          [&](const QueryChunkedDataRequest& r) { (void)h.QueryChunkedData(ctx, r, writer); });
      break;
    case 2:
      Run<pluginv2::CheckHealthRequest>(
          bytes, [](auto& w) { return CFP::CheckHealthRequest(w); },
          [&](const CheckHealthRequest& r) { (void)h.CheckHealth(ctx, r); });
      break;
    case 3:
      Run<pluginv2::CallResourceRequest>(
          bytes, [](auto& w) { return CFP::CallResourceRequest(w); },
          [&](const CallResourceRequest& r) { (void)h.CallResource(ctx, r, sender); });
      break;
    case 4:
      Run<pluginv2::SubscribeStreamRequest>(
          bytes, [](auto& w) { return CFP::SubscribeStreamRequest(w); },
          [&](const SubscribeStreamRequest& r) { (void)h.SubscribeStream(ctx, r); });
      break;
    case 5:
      Run<pluginv2::PublishStreamRequest>(
          bytes, [](auto& w) { return CFP::PublishStreamRequest(w); },
          [&](const PublishStreamRequest& r) { (void)h.PublishStream(ctx, r); });
      break;
    case 6:
      Run<pluginv2::RunStreamRequest>(
          bytes, [](auto& w) { return CFP::RunStreamRequest(w); },
          [&](const RunStreamRequest& r) { (void)h.RunStream(ctx, r, stream_sender); });
      break;
    // Same message and conversion as the next case; only the handler method differs.
    case 7:
      Run<pluginv2::AdmissionRequest>(
          bytes, [](auto& w) { return CFP::AdmissionRequest(w); },
          [&](const AdmissionRequest& r) { (void)h.ValidateAdmission(ctx, r); });
      break;
    case 8:
      Run<pluginv2::AdmissionRequest>(
          bytes, [](auto& w) { return CFP::AdmissionRequest(w); },
          [&](const AdmissionRequest& r) { (void)h.MutateAdmission(ctx, r); });
      break;
    // Spelled out like the data query, to compare the number of converted objects with the wire
    // message.
    case 9: {
      pluginv2::ConversionRequest wire;
      if (!Parse(wire, bytes)) break;
      auto req = CFP::ConversionRequest(wire);
      if (!req.ok()) break;
      Check(req->Objects.size() == static_cast<size_t>(wire.objects_size()), "every object");
      (void)h.ConvertObjects(ctx, *req);
      break;
    }
    case 10: {
      pluginv2::CollectMetricsRequest wire;
      // An unset submessage would read as a default instance in protobuf, so its presence is
      // tested explicitly and such input is skipped.
      if (!Parse(wire, bytes) || !wire.has_plugincontext()) break;
      // The plugin context converts straight to a value, with no ok() to test, so this case does
      // not fit Run.
      CollectMetricsRequest req{CFP::PluginContext(wire.plugincontext())};
      (void)h.CollectMetrics(ctx, req);
      break;
    }
  }
  // Zero is also returned for input that did not parse or convert, so libFuzzer may still keep it
  // in the corpus when it reaches new code.
  return 0;
}
