#include "config/orvane_cfg.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include "backend/log/default_logger.h"
#include "backend/log/json_logger.h"

namespace orvane::config {
namespace {

// Sets (or, with nullopt, unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  // The old value is copied before the variable is changed, because setenv or unsetenv may
  // invalidate the text that getenv returned. The name is kept as a bare pointer, so it must
  // outlive this object. The change is visible to the whole process.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  // A variable that was unset before is unset again rather than left empty, as code under test
  // could tell the two apart.
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The outcome of an accessor: a value or an error text.
template <class T>
struct Want {
  // Decides which half counts: with a value, success is expected and `error` is ignored; without
  // one, the accessor must fail with exactly `error`.
  std::optional<T> value;
  std::string error;
};
template <class T>
Want<T> Ok(T v) {
  return {std::move(v), ""};
}
// T appears nowhere in the parameters, so callers have to spell it out, as in Err<int64_t>("...").
template <class T>
Want<T> Err(std::string e) {
  return {std::nullopt, std::move(e)};
}

// Returns void because the ASSERT macros leave by a plain return. They leave just this helper, so
// a failed row doesn't stop the rows after it.
template <class T>
void ExpectResult(const base::Result<T>& got, const Want<T>& want) {
  if (want.value) {
    // Checked before the value is read. The error text is streamed on failure alone, when an error
    // is there to read.
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, *want.value);
  } else {
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), want.error);
  }
}

// The default constructor doesn't run Index, so this also covers the accessors that work from
// noted pointers while those are still null.
TEST(OrvaneCfg, AbsentMapIsEmptyForEveryOperation) {
  const OrvaneCfg cfg;
  EXPECT_TRUE(cfg.Config().empty());
  EXPECT_EQ(cfg.Get(kAppURL), "");
  EXPECT_TRUE(cfg.FeatureToggles().enabled.empty());
  EXPECT_EQ(cfg.ProxyHash(), "");
  base::Result<Proxy> proxy = cfg.Proxy();
  ASSERT_TRUE(proxy.ok());
  EXPECT_EQ(proxy->ClientCfg, nullptr);
  EXPECT_EQ(cfg.ResponseLimit(), 0);
  ExpectResult(cfg.ConcurrentQueryCount(), Err<int64_t>("ConcurrentQueryCount not set in config"));
  ExpectResult(cfg.UserFacingDefaultError(), Err<std::string>("UserFacingDefaultError not set in config"));
  base::Result<SQLConfig> sql = cfg.SQL();
  ASSERT_FALSE(sql.ok());
  // With all four keys missing, the error is that of the key checked first.
  EXPECT_EQ(sql.error().Message(), "SQLDatasourceMaxOpenConnsDefault not set in config");
}

TEST(OrvaneCfg, GetGivesValueOrEmpty) {
  const OrvaneCfg cfg({{"a", "1"}, {"empty", ""}});
  EXPECT_EQ(cfg.Get("a"), "1");
  EXPECT_EQ(cfg.Get("empty"), "");
  EXPECT_EQ(cfg.Get("missing"), "");
  // The lookup of "missing" above must not have added an entry, as the map's own operator[] would.
  EXPECT_EQ(cfg.Config().size(), 2u);
}

TEST(ParseBoolText, KnownSpellingsOnly) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseBoolText(t), true) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(ParseBoolText(f), false) << f;
  // Near misses: mixed case, a leading space and common words for yes are refused rather than read
  // as false.
  for (const char* bad : {"", "yes", "tRUE", "2", " true", "on"}) EXPECT_EQ(ParseBoolText(bad), std::nullopt) << bad;
}

TEST(OrvaneCfg, ConcurrentQueryCount) {
  // An empty value gives the conversion error, not the "not set" one, because the key is present.
  // The accessor sets no lower bound, so -3 is accepted.
  const std::pair<ConfigMap, Want<int64_t>> cases[] = {
      {{}, Err<int64_t>("ConcurrentQueryCount not set in config")},
      {{{kConcurrentQueryCount, ""}}, Err<int64_t>("ConcurrentQueryCount cannot be converted to integer")},
      {{{kConcurrentQueryCount, "ten"}}, Err<int64_t>("ConcurrentQueryCount cannot be converted to integer")},
      {{{kConcurrentQueryCount, " 10"}}, Err<int64_t>("ConcurrentQueryCount cannot be converted to integer")},
      {{{kConcurrentQueryCount, "10"}}, Ok<int64_t>(10)},
      {{{kConcurrentQueryCount, "-3"}}, Ok<int64_t>(-3)},
  };
  for (const auto& [config, want] : cases) {
    // Each configuration here has at most one entry, so the first entry's value names the row.
    SCOPED_TRACE(config.empty() ? "(absent)" : config.begin()->second);
    ExpectResult(OrvaneCfg(config).ConcurrentQueryCount(), want);
  }
}

TEST(OrvaneCfg, ResponseLimitHidesBadValuesAsZero) {
  // The row of twenty nines exceeds int64 and so falls back to 0, just like "10MB". "-1" is a
  // readable number and is kept.
  const std::pair<ConfigMap, int64_t> cases[] = {
      {{}, 0},
      {{{kResponseLimit, ""}}, 0},
      {{{kResponseLimit, "10MB"}}, 0},
      {{{kResponseLimit, "1048576"}}, 1048576},
      {{{kResponseLimit, "-1"}}, -1},
      {{{kResponseLimit, "99999999999999999999"}}, 0},
  };
  for (const auto& [config, want] : cases) EXPECT_EQ(OrvaneCfg(config).ResponseLimit(), want);
}

TEST(OrvaneCfg, UserFacingDefaultError) {
  ExpectResult(OrvaneCfg().UserFacingDefaultError(), Err<std::string>("UserFacingDefaultError not set in config"));
  // A present but empty text is a success, so a host can set an empty message on purpose.
  ExpectResult(OrvaneCfg({{kUserFacingDefaultError, ""}}).UserFacingDefaultError(), Ok<std::string>(""));
  ExpectResult(OrvaneCfg({{kUserFacingDefaultError, "Please contact support"}}).UserFacingDefaultError(),
               Ok<std::string>("Please contact support"));
}

TEST(OrvaneCfg, SQLChecksKeysInOrder) {
  // A complete, valid set. Each failing row made from it differs in one key, so the error can come
  // from that key alone.
  const ConfigMap all = {{kSQLMaxOpenConnsDefault, "100"},
                         {kSQLMaxIdleConnsDefault, "10"},
                         {kSQLMaxConnLifetimeSecondsDefault, "14400"},
                         {kSQLRowLimit, "1000000"}};
  // Works on a copy, so no row affects another. Passing nullopt removes the key, which is a
  // different case from giving it an empty value.
  auto with = [&](const char* key, std::optional<std::string> value) {
    ConfigMap m = all;
    if (value) {
      m[key] = *value;
    } else {
      m.erase(key);
    }
    return m;
  };
  struct Case {
    ConfigMap config;
    std::string error;
  };
  const Case cases[] = {
      {{}, "SQLDatasourceMaxOpenConnsDefault not set in config"},
      {with(kSQLMaxOpenConnsDefault, std::nullopt), "SQLDatasourceMaxOpenConnsDefault not set in config"},
      {with(kSQLMaxOpenConnsDefault, "x"), "SQLDatasourceMaxOpenConnsDefault config value is not a valid integer"},
      {with(kSQLMaxIdleConnsDefault, std::nullopt), "SQLDatasourceMaxIdleConnsDefault not set in config"},
      {with(kSQLMaxIdleConnsDefault, "1.0"), "SQLDatasourceMaxIdleConnsDefault config value is not a valid integer"},
      {with(kSQLMaxConnLifetimeSecondsDefault, std::nullopt), "SQLDatasourceMaxConnLifetimeDefault not set in config"},
      {with(kSQLMaxConnLifetimeSecondsDefault, "4h"),
       "SQLDatasourceMaxConnLifetimeDefault config value is not a valid integer"},
      {with(kSQLRowLimit, std::nullopt), "RowLimit not set in config"},
      {with(kSQLRowLimit, "1e6"), "RowLimit in config is not a valid integer"},
      // Two problems: the earlier key's wins.
      {{{kSQLMaxIdleConnsDefault, "bad"}, {kSQLRowLimit, "bad"}}, "SQLDatasourceMaxOpenConnsDefault not set in config"},
  };
  for (const Case& c : cases) {
    // The expected error also labels the row, as the configurations have no names of their own.
    SCOPED_TRACE(c.error);
    base::Result<SQLConfig> sql = OrvaneCfg(c.config).SQL();
    ASSERT_FALSE(sql.ok());
    EXPECT_EQ(sql.error().Message(), c.error);
  }

  base::Result<SQLConfig> sql = OrvaneCfg(all).SQL();
  ASSERT_TRUE(sql.ok()) << sql.error().Message();
  // The four inputs are all different, so a value stored in the wrong field would show up here.
  EXPECT_EQ(sql->DefaultMaxOpenConns, 100);
  EXPECT_EQ(sql->DefaultMaxIdleConns, 10);
  EXPECT_EQ(sql->DefaultMaxConnLifetimeSeconds, 14400);
  EXPECT_EQ(sql->RowLimit, 1000000);
}

// AppURL and PluginAppClientSecret: the map wins when it has the key (even empty); else a
// non-empty environment variable; else the error.
TEST(OrvaneCfg, ValuesWithEnvironmentFallback) {
  struct Accessor {
    const char* key;
    // A pointer to member lets both accessors run through the same cases. They share one signature
    // and one fallback rule and differ in key and error text.
    base::Result<std::string> (OrvaneCfg::*get)() const;
    const char* error;
  };
  const Accessor accessors[] = {
      {kAppURL, &OrvaneCfg::AppURL, "app URL not set in config. A more recent version of Orvane may be required"},
      {kAppClientSecret, &OrvaneCfg::PluginAppClientSecret, "PluginAppClientSecret not set in config"},
  };
  struct Case {
    // Absent and empty are kept apart for both sources, because they act differently: an empty map
    // entry wins over the environment, while an empty environment variable counts as unset.
    std::optional<std::string> in_map;
    std::optional<std::string> in_env;
    std::optional<std::string> want;  // nullopt: the error
  };
  const Case cases[] = {
      {"from-map", "from-env", "from-map"},       {"", "from-env", ""},  // present but empty: no fallback
      {std::nullopt, "from-env", "from-env"},     {std::nullopt, "", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Accessor& a : accessors) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(a.key) + " map=" + c.in_map.value_or("(absent)") +
                   " env=" + c.in_env.value_or("(unset)"));
      // Set even when the case wants the variable absent, so a value inherited from the
      // surrounding process can't leak in. It is restored at the end of each round.
      ScopedEnv env(a.key, c.in_env);
      ConfigMap m;
      if (c.in_map) m[a.key] = *c.in_map;
      Want<std::string> want = c.want ? Ok(*c.want) : Err<std::string>(a.error);
      // The key constant names both the map entry and the environment variable, so the same a.key
      // is used for both above.
      ExpectResult((OrvaneCfg(m).*a.get)(), want);
    }
  }
}

TEST(OrvaneCfg, FeatureTogglesFromConfig) {
  struct Case {
    std::optional<std::string> value;
    std::vector<std::string> enabled;
    std::vector<std::string> disabled;
  };
  // "other, ttlPluginInstanceManager" keeps the space in its second name, so the plain name is not
  // enabled. "a,,b" has an empty piece in the middle, so the empty name is enabled there, while a
  // wholly empty value enables nothing.
  const Case cases[] = {
      {std::nullopt, {}, {"", "ttlPluginInstanceManager"}},
      {"", {}, {""}},  // empty value: no names at all, not even the empty one
      {"ttlPluginInstanceManager,other", {"ttlPluginInstanceManager", "other"}, {"Other", ""}},
      {"other, ttlPluginInstanceManager", {"other", " ttlPluginInstanceManager"}, {"ttlPluginInstanceManager"}},
      {"a,,b", {"a", "", "b"}, {"a,,b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(absent)"));
    ConfigMap m;
    if (c.value) m[kFeatureTogglesEnable] = *c.value;
    FeatureToggles toggles = OrvaneCfg(m).FeatureToggles();
    // The lookups below can't see surplus names. Comparing the sizes does.
    EXPECT_EQ(toggles.enabled.size(), c.enabled.size());
    for (const std::string& name : c.enabled) EXPECT_TRUE(toggles.IsEnabled(name)) << name;
    for (const std::string& name : c.disabled) EXPECT_FALSE(toggles.IsEnabled(name)) << name;
  }
}

TEST(OrvaneCfg, EqualAndDiff) {
  auto a = NewOrvaneCfg({{"x", "1"}, {"y", "2"}});
  // Written in the opposite order to `a`. The map sorts its keys, so the order in which entries
  // arrive must not matter.
  const OrvaneCfg same_other_order(ConfigMap{{"y", "2"}, {"x", "1"}});
  const OrvaneCfg changed({{"x", "1"}, {"y", "3"}});
  // The added key has an empty value, so a comparison that treated absent and empty alike would
  // miss it.
  const OrvaneCfg gained({{"x", "1"}, {"y", "2"}, {"z", ""}});
  const OrvaneCfg lost({{"x", "1"}});
  // Has as many entries as `a`, so comparing sizes alone wouldn't notice the difference.
  const OrvaneCfg swapped({{"x", "1"}, {"w", "2"}});
  const OrvaneCfg empty;

  struct Case {
    const char* name;
    const OrvaneCfg* lhs;
    const OrvaneCfg* rhs;
    bool equal;
    std::vector<std::string> diff;
  };
  // The null rows show where the two functions part: null against empty is unequal but has no
  // differing keys. For "same size, other key" the result is "w", "y", in key order rather than by
  // side.
  const Case cases[] = {
      {"both null", nullptr, nullptr, true, {}},
      {"null and empty", nullptr, &empty, false, {}},
      {"empty and null", &empty, nullptr, false, {}},
      {"null and full", nullptr, a.get(), false, {"x", "y"}},
      {"full and null", a.get(), nullptr, false, {"x", "y"}},
      {"same entries", a.get(), &same_other_order, true, {}},
      {"value changed", a.get(), &changed, false, {"y"}},
      {"key gained", a.get(), &gained, false, {"z"}},
      {"key lost", a.get(), &lost, false, {"y"}},
      {"same size, other key", a.get(), &swapped, false, {"w", "y"}},
      {"empty and full", &empty, a.get(), false, {"x", "y"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Equal(c.lhs, c.rhs), c.equal);
    EXPECT_EQ(Diff(c.lhs, c.rhs), c.diff);
    // Swapping the sides must give the same list, since a key counts as different whichever map
    // holds it.
    EXPECT_EQ(Diff(c.rhs, c.lhs), c.diff);
    // The member forms take references, so rows with a null side can't use them.
    if (c.lhs != nullptr && c.rhs != nullptr) {
      EXPECT_EQ(c.lhs->Equal(*c.rhs), c.equal);
      EXPECT_EQ(c.lhs->Diff(*c.rhs), c.diff);
    }
  }
}

TEST(OrvaneCfg, ProxyDisabledUnlessExactlyTrue) {
  // The switch is compared as plain text, not read by ParseBoolText. That is why "True", "1" and
  // "t" leave the proxy off although they are valid booleans for the allow-insecure setting.
  for (const char* v : {"True", "TRUE", "1", "t", "false", "", "true "}) {
    SCOPED_TRACE(v);
    base::Result<Proxy> proxy = OrvaneCfg({{kProxyServerEnabled, v}, {kProxyAllowInsecure, "bad"}}).Proxy();
    ASSERT_TRUE(proxy.ok()) << proxy.error().Message();  // nothing else is read when disabled
    EXPECT_EQ(proxy->ClientCfg, nullptr);
  }
}

TEST(OrvaneCfg, ProxyReadsClientSettings) {
  // Each text differs from the others, so two settings read into each other's fields would make
  // the comparison fail. The two lists use different separators: commas for certificate values and
  // spaces for paths.
  const ConfigMap full = {
      {kProxyServerEnabled, "true"},           {kProxyAllowInsecure, "True"},
      {kProxyRootCACertVals, "ca-one,ca-two"}, {kProxyClientCert, "/etc/c.pem"},
      {kProxyClientCertVal, "cert-pem"},       {kProxyClientKey, "/etc/k.pem"},
      {kProxyClientKeyVal, "key-pem"},         {kProxyRootCACert, "/etc/ca1.pem /etc/ca2.pem"},
      {kProxyAddress, "proxy:8443"},           {kProxyServerName, "proxy.local"},
  };
  base::Result<Proxy> proxy = OrvaneCfg(full).Proxy();
  ASSERT_TRUE(proxy.ok()) << proxy.error().Message();
  ASSERT_NE(proxy->ClientCfg, nullptr);
  ClientCfg want;
  want.ClientCert = "/etc/c.pem";
  want.ClientKey = "/etc/k.pem";
  want.RootCAs = {"/etc/ca1.pem", "/etc/ca2.pem"};
  want.ClientCertVal = "cert-pem";
  want.ClientKeyVal = "key-pem";
  want.RootCAsVals = {"ca-one", "ca-two"};
  want.ProxyAddress = "proxy:8443";
  want.ServerName = "proxy.local";
  want.AllowInsecure = true;
  // Compares the whole struct through its defaulted operator==, so a field added to ClientCfg
  // later is covered here without a change to this line.
  EXPECT_EQ(*proxy->ClientCfg, want);

  // Only the switch: every text empty, one empty root CA path, no root CA values, TLS.
  proxy = OrvaneCfg({{kProxyServerEnabled, "true"}}).Proxy();
  ASSERT_TRUE(proxy.ok()) << proxy.error().Message();
  ASSERT_NE(proxy->ClientCfg, nullptr);
  ClientCfg minimal;
  // Splitting an absent path list still gives one empty piece. The certificate values are split
  // only when they are not empty, so that list stays empty.
  minimal.RootCAs = {""};
  EXPECT_EQ(*proxy->ClientCfg, minimal);
}

TEST(OrvaneCfg, ProxyListsAndAllowInsecure) {
  struct Case {
    ConfigMap extra;
    std::vector<std::string> root_cas;
    std::vector<std::string> root_ca_vals;
    bool allow_insecure;
  };
  // The second row puts the two lists side by side: both keys are empty, yet the paths give one
  // empty piece and the values give none. An empty allow-insecure text counts as not given and
  // leaves false, rather than failing as a non-boolean.
  const Case cases[] = {
      {{{kProxyRootCACert, "a  b"}}, {"a", "", "b"}, {}, false},  // cut at every single space
      {{{kProxyRootCACert, ""}, {kProxyRootCACertVals, ""}}, {""}, {}, false},
      {{{kProxyRootCACertVals, "x,,y"}}, {""}, {"x", "", "y"}, false},
      {{{kProxyAllowInsecure, ""}}, {""}, {}, false},
      {{{kProxyAllowInsecure, "0"}}, {""}, {}, false},
      {{{kProxyAllowInsecure, "t"}}, {""}, {}, true},
  };
  for (const Case& c : cases) {
    ConfigMap m = c.extra;
    // Added to every case, because without the switch none of the other keys would be read.
    m[kProxyServerEnabled] = "true";
    base::Result<Proxy> proxy = OrvaneCfg(m).Proxy();
    ASSERT_TRUE(proxy.ok()) << proxy.error().Message();
    ASSERT_NE(proxy->ClientCfg, nullptr);
    EXPECT_EQ(proxy->ClientCfg->RootCAs, c.root_cas);
    EXPECT_EQ(proxy->ClientCfg->RootCAsVals, c.root_ca_vals);
    EXPECT_EQ(proxy->ClientCfg->AllowInsecure, c.allow_insecure);
  }
}

TEST(OrvaneCfg, ProxyRejectsNonBooleanAllowInsecureWithoutEchoingIt) {
  base::Result<Proxy> proxy = OrvaneCfg({{kProxyServerEnabled, "true"}, {kProxyAllowInsecure, "s3cr3t-ish"}}).Proxy();
  ASSERT_FALSE(proxy.ok());
  // Matching the full text proves both halves: the setting is named, and its value appears
  // nowhere.
  EXPECT_EQ(proxy.error().Message(),
            "parsing OV_SECURE_SOCKS_DATASOURCE_PROXY_ALLOW_INSECURE, value must be a boolean: invalid syntax");
}

// A PEM text over the bytes 1..40; its hash is the base64 of the first three bytes of the SHA-256
// digest of those bytes.
TEST(OrvaneCfg, FeatureToggleEnabledAgreesWithFeatureTogglesAndSurvivesCopies) {
  // "," splits into two empty pieces, so the empty name is enabled there, unlike for the empty
  // value beside it.
  const std::optional<std::string> values[] = {
      std::nullopt, "", "ttlPluginInstanceManager,other", "other, ttlPluginInstanceManager", "a,,b", ","};
  const std::string names[] = {
      "", "a", "b", "other", "Other", "ttlPluginInstanceManager", " ttlPluginInstanceManager", "a,,b"};
  for (const auto& value : values) {
    SCOPED_TRACE(value.value_or("(absent)"));
    ConfigMap m;
    if (value) m[kFeatureTogglesEnable] = *value;
    const OrvaneCfg original(m);
    // Starts without a map and with null noted pointers, so the assignment below has to index the
    // new map before any toggle can be found.
    OrvaneCfg assigned;
    assigned = original;
    const OrvaneCfg copied(original);
    for (const std::string& name : names) {
      // FeatureToggles builds the set from the map on each call and serves as the reference for
      // the lookup that works on the noted text. The two cut the text in separate code, and this
      // test holds them together.
      const bool want = original.FeatureToggles().IsEnabled(name);
      EXPECT_EQ(original.FeatureToggleEnabled(name), want) << name;
      EXPECT_EQ(copied.FeatureToggleEnabled(name), want) << name;
      EXPECT_EQ(assigned.FeatureToggleEnabled(name), want) << name;
    }
  }
}

// The kept answer for the instance manager's toggle belongs to the map: an assignment after the
// first ask gives the answer of the new map.
TEST(OrvaneCfg, TTLPluginInstanceManagerEnabledIsKeptPerMap) {
  const OrvaneCfg on{{kFeatureTogglesEnable, "other,ttlPluginInstanceManager"}};
  // Differs from `on` by one space after the comma. Names aren't trimmed, so the toggle counts as
  // off.
  const OrvaneCfg near{{kFeatureTogglesEnable, "other, ttlPluginInstanceManager"}};
  EXPECT_TRUE(on.TTLPluginInstanceManagerEnabled());
  // The second ask is answered from the kept value and must agree with the first.
  EXPECT_TRUE(on.TTLPluginInstanceManagerEnabled());
  EXPECT_FALSE(near.TTLPluginInstanceManagerEnabled());
  EXPECT_FALSE(OrvaneCfg().TTLPluginInstanceManagerEnabled());
  OrvaneCfg changing(on);
  // Asking before the assignment matters: it stores a "yes" that would survive the assignment if
  // Index didn't reset it.
  EXPECT_TRUE(changing.TTLPluginInstanceManagerEnabled());
  changing = near;
  EXPECT_FALSE(changing.TTLPluginInstanceManagerEnabled());
  // The same check in the other direction, so that a kept "no" is dropped as well.
  changing = on;
  EXPECT_TRUE(changing.TTLPluginInstanceManagerEnabled());
}

// Base64 text without the PEM marker lines. Pem adds those, which lets the tests put the same body
// under different block types.
constexpr char kKeyBody[] = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyAhIiMkJSYnKA==";
// A fixed expected text, so using another digest or keeping another number of its bytes fails the
// tests. Such a change would also change the instance keys built from the hash.
constexpr char kKeyHash[] = "ViDc";
// The same bytes with byte 21 flipped: a change in the middle of the key changes the hash.
constexpr char kOtherKeyBody[] = "AQIDBAUGBwgJCgsMDQ4PEBESExTqFhcYGRobHB0eHyAhIiMkJSYnKA==";
constexpr char kOtherKeyHash[] = "6oOe";

// The type goes into both marker lines, so a block with the wrong type is still well-formed PEM
// and reaches the type check instead of failing to decode.
std::string Pem(const std::string& type, const std::string& body) {
  return "-----BEGIN " + type + "-----\n" + body + "\n-----END " + type + "-----\n";
}

class ProxyHashTest : public testing::Test {
 protected:
  // Runs before each test, so every test gets a new sink and counts its own lines. The sink is
  // shared with the logger, which lets the test read what the logger wrote.
  void SetUp() override {
    sink_ = std::make_shared<backend::log::MemorySink>();
    backend::log::SetDefaultLogger(backend::log::NewJSONLogger(sink_));
  }
  std::shared_ptr<backend::log::MemorySink> sink_;
};

TEST_F(ProxyHashTest, HashOfAPrivateKey) {
  EXPECT_EQ(OrvaneCfg({{kProxyClientKeyVal, Pem("PRIVATE KEY", kKeyBody)}}).ProxyHash(), kKeyHash);
  EXPECT_EQ(OrvaneCfg({{kProxyClientKeyVal, Pem("PRIVATE KEY", kOtherKeyBody)}}).ProxyHash(), kOtherKeyHash);
  // Only the first block counts; text around it does not.
  EXPECT_EQ(
      OrvaneCfg({{kProxyClientKeyVal, "comment\n" + Pem("PRIVATE KEY", kKeyBody) + Pem("PRIVATE KEY", kOtherKeyBody)}})
          .ProxyHash(),
      kKeyHash);
  // A usable key must not log anything, not even when other text surrounds it.
  EXPECT_TRUE(sink_->Lines().empty());
}

TEST_F(ProxyHashTest, WorkedOutOncePerObjectAndAgainForACopy) {
  const OrvaneCfg cfg({{kProxyClientKeyVal, Pem("PRIVATE KEY", kKeyBody)}});
  EXPECT_EQ(cfg.ProxyHash(), kKeyHash);
  EXPECT_EQ(cfg.ProxyHash(), kKeyHash);
  OrvaneCfg other({{kProxyClientKeyVal, Pem("PRIVATE KEY", kOtherKeyBody)}});
  // Works out the first hash before the assignment below. Without this call there would be no
  // stale answer for the assignment to drop.
  EXPECT_EQ(other.ProxyHash(), kOtherKeyHash);
  other = cfg;  // the copy answers for its own (new) key, not the hash it had
  EXPECT_EQ(other.ProxyHash(), kKeyHash);
  // A copy gets a cache of its own and works the hash out again from its own map.
  EXPECT_EQ(OrvaneCfg(other).ProxyHash(), kKeyHash);

  const OrvaneCfg bad({{kProxyClientKeyVal, "not pem"}});
  EXPECT_EQ(bad.ProxyHash(), "");
  // The empty result of a bad key is kept like any other, so this second ask doesn't decode the
  // key again.
  EXPECT_EQ(bad.ProxyHash(), "");
  EXPECT_EQ(sink_->Lines().size(), 1u);  // logged once for the object
}

TEST_F(ProxyHashTest, NoKeyGivesEmptyTextSilently) {
  EXPECT_EQ(ProxyHash(nullptr), "");
  EXPECT_EQ(OrvaneCfg().ProxyHash(), "");
  // Index makes no cache for an empty key, so the text never reaches the PEM decoder and no
  // warning is written.
  EXPECT_EQ(OrvaneCfg({{kProxyClientKeyVal, ""}}).ProxyHash(), "");
  // The hash is taken from the key text setting alone. A path to a key file doesn't count, and the
  // file isn't opened.
  EXPECT_EQ(OrvaneCfg({{kProxyClientKey, "/path/only.pem"}}).ProxyHash(), "");
  EXPECT_TRUE(sink_->Lines().empty());
}

TEST_F(ProxyHashTest, BadKeysAreLoggedAtWarnWithoutTheirContents) {
  // One row for each warning, in the order of the checks: no PEM markers at all, a PEM block of
  // another type, and a block of the right type whose four base64 characters, one of them padding,
  // hold two bytes, below the minimum of three.
  const std::pair<std::string, const char*> cases[] = {
      {"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcY", "ProxyHash(): key contents are not PEM-encoded"},
      {Pem("RSA PRIVATE KEY", kKeyBody), "ProxyHash(): key contents are not PEM-encoded private key"},
      {Pem("PRIVATE KEY", "AQI="), "ProxyHash(): key contents too short"},
  };
  for (const auto& [key, message] : cases) {
    SCOPED_TRACE(message);
    // The sink is shared by all rows of this test, so it is emptied first for the count of one to
    // hold per row.
    sink_->Clear();
    EXPECT_EQ(OrvaneCfg({{kProxyClientKeyVal, key}}).ProxyHash(), "");
    std::vector<std::string> lines = sink_->Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("\"@level\":\"warn\""), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(std::string("\"@message\":\"") + message + "\""), std::string::npos) << lines[0];
    // All three bad keys contain these characters, so finding none of them in the line shows that
    // the key wasn't copied into it.
    EXPECT_EQ(lines[0].find("AQI"), std::string::npos) << lines[0];
  }
}

TEST(OrvaneConfigFromContext, GivesStoredConfigOrANewEmptyOne) {
  const base::Context root;
  // Callers may dereference the result without a null check, so a context with nothing stored has
  // to give an empty configuration.
  std::shared_ptr<const OrvaneCfg> none = OrvaneConfigFromContext(root);
  ASSERT_NE(none, nullptr);
  EXPECT_TRUE(none->Config().empty());

  // A stored null is a separate path from nothing stored, and both have to end in an empty
  // configuration.
  std::shared_ptr<const OrvaneCfg> null_stored = OrvaneConfigFromContext(WithOrvaneConfig(root, nullptr));
  ASSERT_NE(null_stored, nullptr);
  EXPECT_TRUE(null_stored->Config().empty());

  auto outer = NewOrvaneCfg({{"k", "outer"}});
  auto inner = NewOrvaneCfg({{"k", "inner"}});
  base::Context ctx = WithOrvaneConfig(root, outer);
  // Compares pointers, not contents: the context must hand back the very object that was stored,
  // along with any answers it has already worked out.
  EXPECT_EQ(OrvaneConfigFromContext(ctx), outer);
  // A later value hides the earlier one; the parent keeps its own.
  base::Context child = WithOrvaneConfig(ctx, inner);
  EXPECT_EQ(OrvaneConfigFromContext(child), inner);
  // Checked after the child was made, as storing in a child must not change the context it came
  // from.
  EXPECT_EQ(OrvaneConfigFromContext(ctx), outer);
}

}  // namespace
}  // namespace orvane::config
