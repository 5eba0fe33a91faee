// CallSettings: what plugin-host sends in the plugin context of every call, as the host would:
// the organisation, the user, the data source's instance settings (or an app's), the host
// configuration map, and the time range of queries. Read once per plugin-host process from the
// command line (--settings, --app-settings, --user, --org, --host-config, --time-range).
//
// A settings file's updated time comes from its "updated" member, else from the file's
// modification time, and is fixed for the life of the process: the plugin's instance manager
// then keeps its instance across calls as under the real host. Without --settings the data source
// is "plugin-host" (id 1, uid "plugin-host", jsonData {}) updated when the process started.
//
// Immutable once loaded; shared by every task that makes calls.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "genproto/pluginv2/backend.pb.h"

namespace orvane::tools {

// One end of a time range: an instant in Unix milliseconds, or "now" plus an offset.
struct TimePoint {
  bool relative = true;
  int64_t ms = 0;  // the instant, or the offset from now (negative: before now)

  int64_t Resolve(int64_t now_ms) const { return relative ? now_ms + ms : ms; }
};

// "FROM,TO": each RFC 3339 ("2026-01-02T03:04:05Z"), "now", or "now" followed by signed terms of
// a whole number and a unit (ms, s, m, h, d, w), e.g. "now-1h30m". FROM must come before TO when
// both are instants. Errors: "--time-range: want FROM,TO ..., got \"x\"".
base::Result<std::pair<TimePoint, TimePoint>> ParseTimeRange(std::string_view text);

struct CallSettings {
  int64_t org_id = 1;
  std::optional<pluginv2::User> user;
  std::optional<pluginv2::DataSourceInstanceSettings> datasource;
  std::optional<pluginv2::AppInstanceSettings> app;
  std::map<std::string, std::string> host_config;
  TimePoint from{true, -3600 * 1000};
  TimePoint to{true, 0};
};

// The settings when no option names any: organisation 1, the data source "plugin-host" (id 1,
// uid "plugin-host", jsonData {}) updated when this process first asked, the last hour.
std::shared_ptr<const CallSettings> DefaultCallSettings();

// What the command line names; empty members are left at their defaults.
struct SettingsSources {
  std::string settings_file;                                     // --settings
  std::string app_settings_file;                                 // --app-settings
  std::string user;                                              // --user LOGIN[:ROLE]
  std::optional<int64_t> org;                                    // --org N
  std::vector<std::pair<std::string, std::string>> host_config;  // --host-config KEY=VALUE
  std::string time_range;                                        // --time-range FROM,TO
};

// Reads the files and checks every member. Errors are one line naming the file and member, e.g.
//   "settings ds.json: not valid JSON: <reader error>"
//   "settings ds.json: member \"jsonData\": want an object"
//   "settings ds.json: member \"secureJsonData\".\"token\": want a text"
//   "settings ds.json: unknown member \"urll\""
// A data source's members: uid, name, url, user, database, basicAuthEnabled, basicAuthUser,
// jsonData (object), secureJsonData (object of texts), apiVersion, id (whole number) and updated
// (RFC 3339 text or Unix milliseconds); an app's: jsonData, secureJsonData, apiVersion, updated.
base::Result<std::shared_ptr<const CallSettings>> LoadCallSettings(const SettingsSources& sources);

// Parses the text of a data-source settings file or an app settings file (what LoadCallSettings
// does per file; `name` is the file's name in errors, `mtime_ms` its modification time).
base::Result<pluginv2::DataSourceInstanceSettings> ParseDataSourceSettings(std::string_view text, std::string_view name,
                                                                           int64_t mtime_ms);
base::Result<pluginv2::AppInstanceSettings> ParseAppSettings(std::string_view text, std::string_view name,
                                                             int64_t mtime_ms);

// Fills the plugin context of a call from `settings`.
void FillPluginContextFrom(pluginv2::PluginContext& pc, const std::string& plugin_id, const CallSettings& settings);

}  // namespace orvane::tools
