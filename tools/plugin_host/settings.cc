#include "tools/plugin_host/settings.h"

#include <sys/stat.h>

#include <cctype>
#include <charconv>
#include <chrono>
#include <fstream>
#include <sstream>

#include "base/strings.h"
#include "base/time.h"
#include "json/reader.h"

namespace orvane::tools {
namespace {

// A settings file is a few kilobytes; the bound keeps a wrong path (a device, a huge log) from
// being read whole.
constexpr std::streamsize kMaxSettingsBytes = 4 << 20;

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Reads one settings object member by member; every error names the file and the member.
class SettingsReader {
 public:
  SettingsReader(std::string_view text, std::string_view name) : r_(text), name_(name) {}

  base::Error Fail(std::string_view member, std::string_view want) const {
    return base::Errorf("settings %s: member %s: %.*s", name_.c_str(), std::string(member).c_str(),
                        static_cast<int>(want.size()), want.data());
  }

  // Calls f(key) for each member of the top-level object; f reads the value.
  template <class F>
  base::Error Members(F&& f) {
    {
      json::Reader check(r_.input());
      if (!check.Skip() || !check.ReadEnd()) {
        // The reader's own text quotes the input over several lines; one line is enough here.
        if (const auto* e = base::As<json::ReaderError>(check.error())) {
          return base::Errorf("settings %s: not valid JSON: %s at byte %zu", name_.c_str(), e->message().c_str(),
                              e->offset());
        }
        return base::Errorf("settings %s: not valid JSON", name_.c_str());
      }
    }
    if (r_.Peek() != json::Kind::kObject) return base::Errorf("settings %s: want a JSON object", name_.c_str());
    base::Error err;
    r_.ReadObject([&](std::string_view key) {
      err = f(std::string(key));
      return !err;
    });
    return err;
  }

  base::Error Text(const std::string& member, std::string& out) {
    if (r_.Peek() != json::Kind::kString) return Fail(base::Quote(member), "want a text");
    r_.ReadString(out);
    return nullptr;
  }
  base::Error Bool(const std::string& member, bool& out) {
    if (r_.Peek() != json::Kind::kBool) return Fail(base::Quote(member), "want true or false");
    r_.ReadBool(out);
    return nullptr;
  }
  base::Error Int(const std::string& member, int64_t& out) {
    if (r_.Peek() != json::Kind::kNumber || !r_.ReadInt64(out)) return Fail(base::Quote(member), "want a whole number");
    return nullptr;
  }
  // An object, kept as its exact JSON text.
  base::Error Object(const std::string& member, std::string& out) {
    if (r_.Peek() != json::Kind::kObject) return Fail(base::Quote(member), "want an object");
    std::string_view raw;
    r_.Capture(raw);
    out.assign(raw);
    return nullptr;
  }
  // An object whose every member is a text.
  base::Error Texts(const std::string& member, google::protobuf::Map<std::string, std::string>& out) {
    if (r_.Peek() != json::Kind::kObject) return Fail(base::Quote(member), "want an object of texts");
    base::Error err;
    r_.ReadObject([&](std::string_view key) {
      const std::string k(key);
      if (r_.Peek() != json::Kind::kString) {
        std::string where = base::Quote(member);
        where += '.';
        where += base::Quote(k);
        err = Fail(where, "want a text");
        return false;
      }
      std::string v;
      r_.ReadString(v);
      out[k] = std::move(v);
      return true;
    });
    return err;
  }
  // "updated": an RFC 3339 text or Unix milliseconds.
  base::Error Updated(const std::string& member, int64_t& out) {
    if (r_.Peek() == json::Kind::kNumber) return Int(member, out);
    std::string text;
    ORVANE_RETURN_IF_ERROR(Text(member, text));
    base::Result<base::Time> t = base::Time::ParseRFC3339(text);
    if (!t.ok()) return Fail(base::Quote(member), "want an RFC 3339 time or Unix milliseconds");
    out = t->UnixMilli();
    return nullptr;
  }
  base::Error Unknown(const std::string& member) const {
    return base::Errorf("settings %s: unknown member %s", name_.c_str(), base::Quote(member).c_str());
  }

 private:
  json::Reader r_;
  std::string name_;
};

base::Result<std::pair<std::string, int64_t>> ReadSettingsFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Errorf("settings %s: cannot read the file", path.c_str());
  std::string text;
  text.resize(static_cast<size_t>(kMaxSettingsBytes) + 1);
  in.read(text.data(), kMaxSettingsBytes + 1);
  if (in.bad()) return base::Errorf("settings %s: cannot read the file", path.c_str());
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > static_cast<size_t>(kMaxSettingsBytes)) {
    return base::Errorf("settings %s: larger than %lld bytes", path.c_str(), static_cast<long long>(kMaxSettingsBytes));
  }
  struct stat st {};
  int64_t mtime_ms = NowMillis();
  if (::stat(path.c_str(), &st) == 0) {
    mtime_ms = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  }
  return std::make_pair(std::move(text), mtime_ms);
}

// "now", "now-1h", "now-1h30m", "now+5m": the offset in milliseconds.
std::optional<int64_t> RelativeOffset(std::string_view s) {
  if (s.substr(0, 3) != "now") return std::nullopt;
  s.remove_prefix(3);
  int64_t total = 0;
  int sign = 0;
  while (!s.empty()) {
    if (s[0] == '-' || s[0] == '+') {
      sign = s[0] == '-' ? -1 : 1;
      s.remove_prefix(1);
    } else if (sign == 0) {
      return std::nullopt;
    }
    int64_t n = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc() || ptr == s.data()) return std::nullopt;
    s.remove_prefix(static_cast<size_t>(ptr - s.data()));
    int64_t unit = 0;
    if (s.substr(0, 2) == "ms") {
      unit = 1;
      s.remove_prefix(2);
    } else if (!s.empty()) {
      switch (s[0]) {
        case 's':
          unit = 1000;
          break;
        case 'm':
          unit = 60 * 1000;
          break;
        case 'h':
          unit = 3600 * 1000;
          break;
        case 'd':
          unit = 86400 * 1000;
          break;
        case 'w':
          unit = 7 * 86400 * 1000LL;
          break;
        default:
          return std::nullopt;
      }
      s.remove_prefix(1);
    } else {
      return std::nullopt;
    }
    // Ten years is beyond any range a query asks for and far from overflow.
    if (n > 10 * 366 * 86400 * 1000LL / unit) return std::nullopt;
    total += sign * n * unit;
  }
  return total;
}

std::optional<TimePoint> ParseTimePoint(std::string_view s) {
  if (std::optional<int64_t> off = RelativeOffset(s)) return TimePoint{true, *off};
  base::Result<base::Time> t = base::Time::ParseRFC3339(s);
  if (!t.ok()) return std::nullopt;
  return TimePoint{false, t->UnixMilli()};
}

}  // namespace

base::Result<std::pair<TimePoint, TimePoint>> ParseTimeRange(std::string_view text) {
  auto bad = [&](const char* why) {
    return base::Errorf("--time-range: want FROM,TO (RFC 3339 or now-1h), %s, got \"%.*s\"", why,
                        static_cast<int>(text.size()), text.data());
  };
  const size_t comma = text.find(',');
  if (comma == std::string_view::npos) return bad("no comma");
  std::optional<TimePoint> from = ParseTimePoint(text.substr(0, comma));
  std::optional<TimePoint> to = ParseTimePoint(text.substr(comma + 1));
  if (!from || !to) return bad("an end is neither");
  if (from->relative == to->relative && from->ms >= to->ms) return bad("FROM is not before TO");
  return std::make_pair(*from, *to);
}

std::shared_ptr<const CallSettings> DefaultCallSettings() {
  // Made once, so the data source keeps one updated time for the life of the process.
  static const std::shared_ptr<const CallSettings> kDefault = [] {
    auto s = std::make_shared<CallSettings>();
    pluginv2::DataSourceInstanceSettings& ds = s->datasource.emplace();
    ds.set_id(1);
    ds.set_uid("plugin-host");
    ds.set_name("plugin-host");
    ds.set_jsondata("{}");
    ds.set_lastupdatedms(NowMillis());
    return std::shared_ptr<const CallSettings>(std::move(s));
  }();
  return kDefault;
}

base::Result<pluginv2::DataSourceInstanceSettings> ParseDataSourceSettings(std::string_view text, std::string_view name,
                                                                           int64_t mtime_ms) {
  pluginv2::DataSourceInstanceSettings ds;
  ds.set_id(1);
  ds.set_uid("plugin-host");
  ds.set_name("plugin-host");
  ds.set_jsondata("{}");
  ds.set_lastupdatedms(mtime_ms);
  SettingsReader r(text, name);
  ORVANE_RETURN_IF_ERROR(r.Members([&](const std::string& k) -> base::Error {
    std::string s;
    if (k == "uid" || k == "name" || k == "url" || k == "user" || k == "database" || k == "basicAuthUser" ||
        k == "apiVersion") {
      ORVANE_RETURN_IF_ERROR(r.Text(k, s));
      if (k == "uid") ds.set_uid(s);
      if (k == "name") ds.set_name(s);
      if (k == "url") ds.set_url(s);
      if (k == "user") ds.set_user(s);
      if (k == "database") ds.set_database(s);
      if (k == "basicAuthUser") ds.set_basicauthuser(s);
      if (k == "apiVersion") ds.set_apiversion(s);
      return nullptr;
    }
    if (k == "basicAuthEnabled") {
      bool b = false;
      ORVANE_RETURN_IF_ERROR(r.Bool(k, b));
      ds.set_basicauthenabled(b);
      return nullptr;
    }
    if (k == "id") {
      int64_t id = 0;
      ORVANE_RETURN_IF_ERROR(r.Int(k, id));
      ds.set_id(id);
      return nullptr;
    }
    if (k == "jsonData") {
      ORVANE_RETURN_IF_ERROR(r.Object(k, s));
      ds.set_jsondata(s);
      return nullptr;
    }
    if (k == "secureJsonData") return r.Texts(k, *ds.mutable_decryptedsecurejsondata());
    if (k == "updated") {
      int64_t ms = 0;
      ORVANE_RETURN_IF_ERROR(r.Updated(k, ms));
      ds.set_lastupdatedms(ms);
      return nullptr;
    }
    return r.Unknown(k);
  }));
  return ds;
}

base::Result<pluginv2::AppInstanceSettings> ParseAppSettings(std::string_view text, std::string_view name,
                                                             int64_t mtime_ms) {
  pluginv2::AppInstanceSettings app;
  app.set_jsondata("{}");
  app.set_lastupdatedms(mtime_ms);
  SettingsReader r(text, name);
  ORVANE_RETURN_IF_ERROR(r.Members([&](const std::string& k) -> base::Error {
    std::string s;
    if (k == "apiVersion") {
      ORVANE_RETURN_IF_ERROR(r.Text(k, s));
      app.set_apiversion(s);
      return nullptr;
    }
    if (k == "jsonData") {
      ORVANE_RETURN_IF_ERROR(r.Object(k, s));
      app.set_jsondata(s);
      return nullptr;
    }
    if (k == "secureJsonData") return r.Texts(k, *app.mutable_decryptedsecurejsondata());
    if (k == "updated") {
      int64_t ms = 0;
      ORVANE_RETURN_IF_ERROR(r.Updated(k, ms));
      app.set_lastupdatedms(ms);
      return nullptr;
    }
    return r.Unknown(k);
  }));
  return app;
}

base::Result<std::shared_ptr<const CallSettings>> LoadCallSettings(const SettingsSources& sources) {
  const bool any = !sources.settings_file.empty() || !sources.app_settings_file.empty() || !sources.user.empty() ||
                   sources.org || !sources.host_config.empty() || !sources.time_range.empty();
  if (!any) return DefaultCallSettings();
  auto s = std::make_shared<CallSettings>(*DefaultCallSettings());
  if (!sources.settings_file.empty()) {
    ORVANE_ASSIGN_OR_RETURN(auto file, ReadSettingsFile(sources.settings_file));
    ORVANE_ASSIGN_OR_RETURN(s->datasource, ParseDataSourceSettings(file.first, sources.settings_file, file.second));
  }
  if (!sources.app_settings_file.empty()) {
    ORVANE_ASSIGN_OR_RETURN(auto file, ReadSettingsFile(sources.app_settings_file));
    ORVANE_ASSIGN_OR_RETURN(s->app, ParseAppSettings(file.first, sources.app_settings_file, file.second));
    // An app plugin is called without a data source unless one is named too.
    if (sources.settings_file.empty()) s->datasource.reset();
  }
  if (!sources.user.empty()) {
    pluginv2::User& u = s->user.emplace();
    const size_t colon = sources.user.find(':');
    u.set_login(sources.user.substr(0, colon));
    u.set_name(u.login());
    if (colon != std::string::npos) u.set_role(sources.user.substr(colon + 1));
  }
  if (sources.org) s->org_id = *sources.org;
  for (const auto& [k, v] : sources.host_config) s->host_config[k] = v;
  if (!sources.time_range.empty()) {
    ORVANE_ASSIGN_OR_RETURN(auto range, ParseTimeRange(sources.time_range));
    s->from = range.first;
    s->to = range.second;
  }
  return std::shared_ptr<const CallSettings>(std::move(s));
}

void FillPluginContextFrom(pluginv2::PluginContext& pc, const std::string& plugin_id, const CallSettings& settings) {
  pc.set_orgid(settings.org_id);
  pc.set_pluginid(plugin_id);
  pc.set_useragent("Orvane/0.1.0 (linux; amd64)");
  if (settings.user) *pc.mutable_user() = *settings.user;
  if (settings.datasource) *pc.mutable_datasourceinstancesettings() = *settings.datasource;
  if (settings.app) *pc.mutable_appinstancesettings() = *settings.app;
  for (const auto& [k, v] : settings.host_config) (*pc.mutable_orvaneconfig())[k] = v;
}

}  // namespace orvane::tools
