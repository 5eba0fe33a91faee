#include "backend/wire/convert_from_protobuf.h"

#include <array>
#include <limits>
#include <map>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "backend/useragent/user_agent.h"
#include "base/error.h"
#include "base/no_destructor.h"
#include "config/orvane_cfg.h"
#include "runtime/mutex.h"

namespace orvane::backend {

namespace {

// The helpers below take wire messages by mutable reference and move their strings out: the
// public operations own their (by-value) message, so nothing is copied twice. A field the host
// left unset (empty) is not touched, since its mutable_* form would make an empty string only to
// have it moved away (most fields of a request are unset); a set field's buffer is moved out,
// which also holds for messages parsed onto an arena (where release_* would copy).
template <class Mutable>
std::string TakeString(const std::string& value, Mutable mutable_value) {
  if (value.empty()) return {};
  return std::move(*mutable_value());
}

#define ORVANE_TAKE(msg, field) TakeString((msg).field(), [&] { return (msg).mutable_##field(); })
#define ORVANE_TAKE_RAW(msg, field) \
  json::RawMessage { ORVANE_TAKE(msg, field) }

// A wire string map as a sorted map; values are moved, keys (const in the wire map) copied.
template <class Out>
Out TakeMap(google::protobuf::Map<std::string, std::string>* in) {
  Out out;
  for (auto& [key, value] : *in) out.emplace(key, std::move(value));
  return out;
}

backend::User TakeUser(pluginv2::User& u) {
  return backend::User{ORVANE_TAKE(u, login), ORVANE_TAKE(u, name), ORVANE_TAKE(u, email), ORVANE_TAKE(u, role)};
}

backend::AppInstanceSettings TakeAppSettings(pluginv2::AppInstanceSettings& s) {
  backend::AppInstanceSettings out;
  out.JSONData = ORVANE_TAKE_RAW(s, jsondata);
  out.DecryptedSecureJSONData = TakeMap<std::map<std::string, std::string>>(s.mutable_decryptedsecurejsondata());
  out.Updated = TimeFromEpochMS(s.lastupdatedms());
  out.APIVersion = ORVANE_TAKE(s, apiversion);
  return out;
}

void TakeDataSourceSettings(pluginv2::DataSourceInstanceSettings& s, std::string_view plugin_id,
                            backend::DataSourceInstanceSettings& out) {
  out.ID = s.id();
  out.UID = ORVANE_TAKE(s, uid);
  out.Type = std::string(plugin_id);
  out.Name = ORVANE_TAKE(s, name);
  out.URL = ORVANE_TAKE(s, url);
  out.User = ORVANE_TAKE(s, user);
  out.Database = ORVANE_TAKE(s, database);
  out.BasicAuthEnabled = s.basicauthenabled();
  out.BasicAuthUser = ORVANE_TAKE(s, basicauthuser);
  out.JSONData = ORVANE_TAKE_RAW(s, jsondata);
  out.DecryptedSecureJSONData = TakeMap<std::map<std::string, std::string>>(s.mutable_decryptedsecurejsondata());
  out.Updated = TimeFromEpochMS(s.lastupdatedms());
  out.APIVersion = ORVANE_TAKE(s, apiversion);
}

// The host sends the same configuration with nearly every call. The last few distinct ones are
// kept and shared: a call whose map equals a kept one takes that object instead of building its
// own map (a pair of allocations per entry), and the instance manager then sees the very object it
// cached, which settles its change test without comparing maps.
class ConfigCache {
 public:
  static constexpr size_t kSize = 4;

  std::shared_ptr<const config::OrvaneCfg> Get(google::protobuf::Map<std::string, std::string>* wire) {
    {
      runtime::SharedLock read(mu_);
      for (const auto& cfg : entries_) {
        if (cfg != nullptr && Same(cfg->Config(), *wire)) return cfg;
      }
    }
    std::shared_ptr<const config::OrvaneCfg> cfg = config::NewOrvaneCfg(TakeMap<config::ConfigMap>(wire));
    runtime::MutexLock write(mu_);
    entries_[next_] = cfg;
    next_ = (next_ + 1) % kSize;
    return cfg;
  }

 private:
  // Wire keys are unique, so equal sizes and every wire entry found with its value mean equal maps.
  static bool Same(const config::ConfigMap& kept, const google::protobuf::Map<std::string, std::string>& wire) {
    if (kept.size() != wire.size()) return false;
    for (const auto& [key, value] : wire) {
      auto it = kept.find(key);
      if (it == kept.end() || it->second != value) return false;
    }
    return true;
  }

  runtime::SharedMutex mu_;
  std::array<std::shared_ptr<const config::OrvaneCfg>, kSize> entries_ ORVANE_GUARDED_BY(mu_);
  size_t next_ ORVANE_GUARDED_BY(mu_) = 0;
};

std::shared_ptr<const config::OrvaneCfg> SharedOrvaneCfg(google::protobuf::Map<std::string, std::string>* wire) {
  static base::NoDestructor<ConfigCache> cache;
  return cache->Get(wire);
}

// Fills `out` in place: the record is large, and every move of it costs.
void TakePluginContext(pluginv2::PluginContext& p, backend::PluginContext& out) {
  out.OrgID = p.orgid();
  out.PluginID = ORVANE_TAKE(p, pluginid);
  out.PluginVersion = ORVANE_TAKE(p, pluginversion);
  if (p.has_user()) out.User = TakeUser(*p.mutable_user());
  if (p.has_appinstancesettings()) out.AppInstanceSettings = TakeAppSettings(*p.mutable_appinstancesettings());
  if (p.has_datasourceinstancesettings()) {
    TakeDataSourceSettings(*p.mutable_datasourceinstancesettings(), out.PluginID,
                           out.DataSourceInstanceSettings.emplace());
  }
  out.OrvaneConfig = SharedOrvaneCfg(p.mutable_orvaneconfig());
  out.UserAgent = ConvertFromProtobuf::UserAgent(p.useragent());
  out.APIVersion = ORVANE_TAKE(p, apiversion);
  out.Namespace = ORVANE_TAKE(p, namespace_);
}

// The plugin context of a request, which the host always sends.
template <class Request>
base::Error TakeRequestContext(Request& req, backend::PluginContext& out) {
  if (!req.has_plugincontext()) return base::New("missing pluginContext in request");
  TakePluginContext(*req.mutable_plugincontext(), out);
  return nullptr;
}

// `q` must have a time range.
void TakeQuery(pluginv2::DataQuery& q, backend::DataQuery& out) {
  out.RefID = ORVANE_TAKE(q, refid);
  out.QueryType = ORVANE_TAKE(q, querytype);
  out.MaxDataPoints = q.maxdatapoints();
  out.Interval = DurationFromMS(q.intervalms());
  out.TimeRange = ConvertFromProtobuf::TimeRange(q.timerange());
  out.JSON = ORVANE_TAKE_RAW(q, json);
}

// QueryDataRequest and QueryChunkedDataRequest have the same fields.
template <class Out, class Wire>
base::Error TakeDataRequestInto(Wire& w, Out& out) {
  ORVANE_RETURN_IF_ERROR(TakeRequestContext(w, out.PluginContext));
  out.Headers = TakeMap<FlatHeaders>(w.mutable_headers());
  out.Queries.reserve(static_cast<size_t>(w.queries_size()));
  for (int i = 0; i < w.queries_size(); ++i) {
    pluginv2::DataQuery& q = *w.mutable_queries(i);
    if (!q.has_timerange()) return base::Errorf("missing timeRange in query %d", i);
    TakeQuery(q, out.Queries.emplace_back());
  }
  out.Format = static_cast<DataFrameFormat>(w.format());
  return nullptr;
}

template <class Out, class Wire>
base::Result<Out> TakeDataRequest(Wire& w) {
  Out out;
  ORVANE_RETURN_IF_ERROR(TakeDataRequestInto(w, out));
  return out;
}

// The three stream requests have the same fields.
template <class Out, class Wire>
base::Result<Out> TakeStreamRequest(Wire& w) {
  Out out;
  ORVANE_RETURN_IF_ERROR(TakeRequestContext(w, out.PluginContext));
  out.Path = ORVANE_TAKE(w, path);
  out.Data = ORVANE_TAKE_RAW(w, data);
  out.Headers = TakeMap<FlatHeaders>(w.mutable_headers());
  return out;
}

}  // namespace

base::Time TimeFromEpochMS(int64_t ms) { return base::Time::UnixMilli(ms); }

base::Duration DurationFromMS(int64_t ms) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1000000;
  if (ms > kMax) return base::Duration::max();
  if (ms < -kMax) return base::Duration::min();
  return base::Duration(ms * 1000000);
}

backend::PluginContext ConvertFromProtobuf::PluginContext(pluginv2::PluginContext proto) {
  backend::PluginContext out;
  TakePluginContext(proto, out);
  return out;
}

std::optional<backend::DataSourceInstanceSettings> ConvertFromProtobuf::DataSourceInstanceSettings(
    const pluginv2::DataSourceInstanceSettings* proto, std::string_view plugin_id) {
  if (!proto) return std::nullopt;
  pluginv2::DataSourceInstanceSettings copy = *proto;
  std::optional<backend::DataSourceInstanceSettings> out(std::in_place);
  TakeDataSourceSettings(copy, plugin_id, *out);
  return out;
}

std::shared_ptr<const useragent::UserAgent> ConvertFromProtobuf::UserAgent(std::string_view text) {
  return useragent::ParseShared(text);
}

backend::TimeRange ConvertFromProtobuf::TimeRange(const pluginv2::TimeRange& proto) {
  return backend::TimeRange{TimeFromEpochMS(proto.fromepochms()), TimeFromEpochMS(proto.toepochms())};
}

base::Result<backend::DataQuery> ConvertFromProtobuf::DataQuery(pluginv2::DataQuery proto) {
  if (!proto.has_timerange()) return base::New("missing timeRange in query");
  backend::DataQuery out;
  TakeQuery(proto, out);
  return out;
}

base::Result<backend::QueryDataRequest> ConvertFromProtobuf::QueryDataRequest(pluginv2::QueryDataRequest proto) {
  return TakeDataRequest<backend::QueryDataRequest>(proto);
}

base::Result<backend::QueryDataRequest> ConvertFromProtobuf::TakeQueryDataRequest(pluginv2::QueryDataRequest& proto) {
  return TakeDataRequest<backend::QueryDataRequest>(proto);
}

base::Error ConvertFromProtobuf::TakeQueryDataRequest(pluginv2::QueryDataRequest& proto,
                                                      backend::QueryDataRequest& out) {
  return TakeDataRequestInto(proto, out);
}

base::Result<backend::QueryChunkedDataRequest> ConvertFromProtobuf::QueryChunkedDataRequest(
    pluginv2::QueryChunkedDataRequest proto) {
  return TakeDataRequest<backend::QueryChunkedDataRequest>(proto);
}

base::Result<backend::CheckHealthRequest> ConvertFromProtobuf::CheckHealthRequest(pluginv2::CheckHealthRequest proto) {
  backend::CheckHealthRequest out;
  ORVANE_RETURN_IF_ERROR(TakeRequestContext(proto, out.PluginContext));
  out.Headers = TakeMap<FlatHeaders>(proto.mutable_headers());
  return out;
}

base::Result<backend::CallResourceRequest> ConvertFromProtobuf::CallResourceRequest(
    pluginv2::CallResourceRequest proto) {
  backend::CallResourceRequest out;
  ORVANE_RETURN_IF_ERROR(TakeRequestContext(proto, out.PluginContext));
  out.Path = ORVANE_TAKE(proto, path);
  out.Method = ORVANE_TAKE(proto, method);
  out.URL = ORVANE_TAKE(proto, url);
  for (auto& [name, list] : *proto.mutable_headers()) {
    std::vector<std::string> values;
    values.reserve(static_cast<size_t>(list.values_size()));
    for (std::string& v : *list.mutable_values()) values.push_back(std::move(v));
    out.Headers.emplace(name, std::move(values));
  }
  out.Body = ORVANE_TAKE(proto, body);
  return out;
}

base::Result<backend::SubscribeStreamRequest> ConvertFromProtobuf::SubscribeStreamRequest(
    pluginv2::SubscribeStreamRequest proto) {
  return TakeStreamRequest<backend::SubscribeStreamRequest>(proto);
}

base::Result<backend::PublishStreamRequest> ConvertFromProtobuf::PublishStreamRequest(
    pluginv2::PublishStreamRequest proto) {
  return TakeStreamRequest<backend::PublishStreamRequest>(proto);
}

base::Result<backend::RunStreamRequest> ConvertFromProtobuf::RunStreamRequest(pluginv2::RunStreamRequest proto) {
  return TakeStreamRequest<backend::RunStreamRequest>(proto);
}

base::Result<backend::AdmissionRequest> ConvertFromProtobuf::AdmissionRequest(pluginv2::AdmissionRequest proto) {
  if (!proto.has_kind()) return base::New("missing kind in admission request");
  backend::AdmissionRequest out;
  ORVANE_RETURN_IF_ERROR(TakeRequestContext(proto, out.PluginContext));
  out.Operation = static_cast<AdmissionRequestOperation>(proto.operation());
  pluginv2::GroupVersionKind& kind = *proto.mutable_kind();
  out.Kind = GroupVersionKind{ORVANE_TAKE(kind, group), ORVANE_TAKE(kind, version), ORVANE_TAKE(kind, kind)};
  out.ObjectBytes = ORVANE_TAKE(proto, object_bytes);
  out.OldObjectBytes = ORVANE_TAKE(proto, old_object_bytes);
  return out;
}

base::Result<backend::ConversionRequest> ConvertFromProtobuf::ConversionRequest(pluginv2::ConversionRequest proto) {
  if (!proto.has_target_version()) return base::New("missing target_version in conversion request");
  backend::ConversionRequest out;
  ORVANE_RETURN_IF_ERROR(TakeRequestContext(proto, out.PluginContext));
  out.UID = ORVANE_TAKE(proto, uid);
  out.Objects.reserve(static_cast<size_t>(proto.objects_size()));
  for (pluginv2::RawObject& o : *proto.mutable_objects()) {
    out.Objects.push_back(RawObject{ORVANE_TAKE(o, raw), ORVANE_TAKE(o, content_type)});
  }
  pluginv2::GroupVersion& target = *proto.mutable_target_version();
  out.TargetVersion = GroupVersion{ORVANE_TAKE(target, group), ORVANE_TAKE(target, version)};
  return out;
}

}  // namespace orvane::backend
