// The per-call context records that every request carries: `PluginContext` with its `User` and the
// instance settings of the app or data source being called, and `GroupVersionKind`.
//
// Plain records filled by the request conversion and read by handlers. A record belongs to its call
// and is used by that call's task alone; copies are independent except for the host configuration
// and the user agent, which are immutable and shared.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/time.h"
#include "json/raw_message.h"
#include "json/typed.h"

namespace orvane::config {
class OrvaneCfg;
}  // namespace orvane::config

namespace orvane::backend::useragent {
class UserAgent;
}  // namespace orvane::backend::useragent

namespace orvane::backend {

// The group of every kind identifier the kit gives.
inline constexpr std::string_view kGVKGroup = "orvane-plugin-kit";

// A kind identifier: group, version and kind of a described object.
struct GroupVersionKind {
  std::string Group;
  std::string Version;
  std::string Kind;

  friend bool operator==(const GroupVersionKind&, const GroupVersionKind&) = default;
};

// The user on whose behalf the host calls.
struct User {
  std::string Login;
  std::string Name;
  std::string Email;
  std::string Role;

  friend bool operator==(const User&, const User&) = default;
};

// The settings of an app plugin's instance.
struct AppInstanceSettings {
  json::RawMessage JSONData;                                   // the plain settings
  std::map<std::string, std::string> DecryptedSecureJSONData;  // secrets, decrypted by the host
  base::Time Updated;                                          // last change, to the millisecond
  std::string APIVersion;                                      // version of the settings' schema

  // Group "orvane-plugin-kit", version APIVersion, kind "AppInstanceSettings".
  GroupVersionKind GVK() const;

  // The plain settings as a described struct (json/typed.h); empty settings decode as {}.
  template <class T>
  base::Result<T> DecodeJSONData() const {
    return json::Decode<T>(JSONData.empty() ? std::string_view("{}") : JSONData.view());
  }

  friend bool operator==(const AppInstanceSettings&, const AppInstanceSettings&) = default;
};

// The settings of one configured data source.
struct DataSourceInstanceSettings {
  int64_t ID = 0;        // numeric id in the host; first slot of the instance key
  std::string UID;       // unique text id
  std::string Type;      // the data source type (the plugin id of the call)
  std::string Name;      // display name
  std::string URL;       // the configured URL
  std::string User;      // the configured user name
  std::string Database;  // the configured database name
  bool BasicAuthEnabled = false;
  std::string BasicAuthUser;
  json::RawMessage JSONData;                                   // the plain settings
  std::map<std::string, std::string> DecryptedSecureJSONData;  // secrets, decrypted by the host
  base::Time Updated;      // last change, to the millisecond; a change renews the instance
  std::string APIVersion;  // version of the settings' schema

  // Group "orvane-plugin-kit", version APIVersion, kind "DataSourceInstanceSettings".
  GroupVersionKind GVK() const;

  // The plain settings as a described struct (json/typed.h); empty settings decode as {}.
  template <class T>
  base::Result<T> DecodeJSONData() const {
    return json::Decode<T>(JSONData.empty() ? std::string_view("{}") : JSONData.view());
  }

  friend bool operator==(const DataSourceInstanceSettings&, const DataSourceInstanceSettings&) = default;
};

// What a handler knows of the call's setting, passed by value inside each request record.
struct PluginContext {
  int64_t OrgID = 0;                                                // the host's organisation of the call
  std::string PluginID;                                             // the id of the plugin being called
  std::string PluginVersion;                                        // the plugin's version as the host knows it
  std::optional<backend::User> User;                                // absent when the call has no user
  std::optional<backend::AppInstanceSettings> AppInstanceSettings;  // set for app plugins
  std::optional<backend::DataSourceInstanceSettings> DataSourceInstanceSettings;  // set for one data source
  // The host's configuration for plugins; the conversion from the wire always sets it.
  std::shared_ptr<const config::OrvaneCfg> OrvaneConfig;
  // The host's parsed user agent; null when absent or not parseable.
  std::shared_ptr<const useragent::UserAgent> UserAgent;
  std::string APIVersion;  // the plugin API version in use
  std::string Namespace;   // the host's namespace of the call

  // Equal members; the shared configuration and user agent compare by identity.
  friend bool operator==(const PluginContext&, const PluginContext&) = default;
};

}  // namespace orvane::backend
