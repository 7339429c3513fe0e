// Reading and checking the runtime configuration.
#include <gtest/gtest.h>

#include "app/core/config.h"
#include "tests/support/test_server.h"

using app::Config;
using app::testing::Env;
using app::testing::map_env;

namespace {
// Base directory handed to load_config; the default data directory and the default control
// database path are derived from it, as in /opt/settlement/app/data.
const std::filesystem::path kBase = "/opt/settlement";

// Builds a Config from the given map and kBase only, so each case sees just the variables it
// lists.
Config load(const Env& env) { return app::load_config(map_env(env), kBase); }

// Installs the variables as the current configuration and runs startup validation, returning the
// StartupError message, or an empty string when every check passes.
std::string startup_error(const Env& env) {
  app::testing::install_config(env);
  try {
    app::validate_runtime_config();
  } catch (const app::StartupError& e) {
    return e.what();
  }
  return "";
}

// Three different 36-character secrets, above the 32-character minimum checked below; they must
// differ, because validation rejects a secret reused across roles.
const std::string kStrong1 = "a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d6e7f8";
const std::string kStrong2 = "z9y8x7w6v5u4t3s2r1q0p9o8n7m6l5k4j3i2";
const std::string kStrong3 = "m1n2b3v4c5x6z7l8k9j0h1g2f3d4s5a6p7o8";
}  // namespace

TEST(Config, DataDirectoryRule) {
  struct Case {
    Env env;
    std::string expected;
  };
  for (const Case& c : {
           // The user-data switch is trimmed and read in any letter case, so "yes", "TRUE " and
           // "1" pick the per-user directory while "2" and empty keep the base one. XDG_DATA_HOME
           // replaces HOME/.local/share when it is set, and an explicit data directory starting
           // with "~" expands against HOME.
           Case{{}, "/opt/settlement/app/data"},
           Case{{{"HOME", "/home/u"}, {"PROJECT_SETTLEMENT_USE_USER_DATA", "yes"}}, "/home/u/.local/share/velmark"},
           Case{{{"HOME", "/home/u"}, {"PROJECT_SETTLEMENT_USE_USER_DATA", "TRUE "}}, "/home/u/.local/share/velmark"},
           Case{{{"PROJECT_SETTLEMENT_USE_USER_DATA", "2"}}, "/opt/settlement/app/data"},
           Case{{{"PROJECT_SETTLEMENT_USE_USER_DATA", ""}}, "/opt/settlement/app/data"},
           Case{{{"PROJECT_SETTLEMENT_USE_USER_DATA", "1"}, {"XDG_DATA_HOME", "/xdg"}}, "/xdg/velmark"},
           Case{{{"PROJECT_SETTLEMENT_DATA_DIR", "~/books"}, {"HOME", "/home/u"}}, "/home/u/books"},
       }) {
    // "~" expands against the process HOME; only set it where the case needs it.
    if (c.env.count("HOME")) setenv("HOME", c.env.at("HOME")->c_str(), 1);
    Config cfg = load(c.env);
    EXPECT_EQ(cfg.data_dir.string(), c.expected);
    // Whichever rule picks the directory, the database file sits directly inside it.
    EXPECT_EQ(cfg.database_path, cfg.data_dir / "project_settlement.db");
  }
}

TEST(Config, TextUrlFlagAndIntegerParsing) {
  Config c = load({{"APP_ENV", "Production"},
                   {"PROJECT_SETTLEMENT_ACCOUNT_URL", " https://acc.example.com/// "},
                   {"DEV_AUTH_SHOW_VERIFICATION_CODE", "1"},
                   {"TOKEN_EXPIRE_HOURS", "12"}});
  EXPECT_TRUE(c.is_production);
  // Surrounding blanks and every trailing slash are stripped from the URL.
  EXPECT_EQ(c.account_public_url, "https://acc.example.com");
  EXPECT_FALSE(c.dev_auth_show_verification_code);  // never in production
  EXPECT_EQ(c.token_expire_hours, 12);
  // "Production" and "prod" both count as production; "staging" does not.
  EXPECT_TRUE(load({{"APP_ENV", "prod"}}).is_production);
  EXPECT_FALSE(load({{"APP_ENV", "staging"}}).is_production);
  EXPECT_EQ(load({{"APP_ENV", "   "}}).app_env, "");  // blanks after the default: empty, not the default
  EXPECT_EQ(load({{"APP_ENV", ""}}).app_env, "development");
  EXPECT_EQ(load({}).admin_hub_url, "http://127.0.0.1:8010/admin/management");
  EXPECT_EQ(load({}).cloud_workspace_control_path, kBase / "app/data/cloud-tenants/cloud_workspace_control.db");
  // An integer followed by other text is rejected rather than read as 12, while an empty value
  // falls back to the default of 1440 hours.
  EXPECT_THROW(load({{"TOKEN_EXPIRE_HOURS", "12h"}}), app::ConfigError);
  EXPECT_EQ(load({{"TOKEN_EXPIRE_HOURS", ""}}).token_expire_hours, 1440);
}

TEST(Config, RuntimeModeMustBeLocalOrCloud) {
  // The mode is lowercased before the check; a blank and an unknown value fail with the same
  // message.
  EXPECT_EQ(load({{"PROJECT_SETTLEMENT_RUNTIME_MODE", "CLOUD"}}).runtime_mode, "cloud");
  for (const char* bad : {"  ", "hybrid"}) {
    try {
      load({{"PROJECT_SETTLEMENT_RUNTIME_MODE", bad}});
      ADD_FAILURE() << bad;
    } catch (const app::ConfigError& e) {
      EXPECT_STREQ(e.what(), "PROJECT_SETTLEMENT_RUNTIME_MODE 只能设置为 local 或 cloud");
    }
  }
}

TEST(Config, ValidationChecksInOrder) {
  app::testing::TempDir tmp;
  std::string data = (tmp.path() / "data").string();
  Env prod = {{"APP_ENV", "production"},
              {"PROJECT_SETTLEMENT_DATA_DIR", data},
              {"JWT_SECRET", kStrong1},
              {"ADMIN_SSO_SECRET", kStrong2}};
  Env cloud = prod;
  cloud["PROJECT_SETTLEMENT_RUNTIME_MODE"] = "cloud";
  cloud["PROJECT_SETTLEMENT_CLOUD_BUSINESS_URL"] = "https://biz.example.com";
  cloud["PROJECT_SETTLEMENT_ACCOUNT_URL"] = "https://acc.example.com";
  cloud["PROJECT_SETTLEMENT_CLOUD_HANDOFF_SECRET"] = kStrong3;

  // Returns a copy of the environment with one key replaced, so each case starts from a valid prod
  // or cloud set and breaks exactly one thing.
  auto with = [](Env e, const std::string& k, std::optional<std::string> v) {
    e[k] = v;
    return e;
  };
  struct Case {
    Env env;
    std::string message;
  };
  // Each broken case still satisfies every other check, so its message names the check that fails.
  // The maintenance interval of -1 fails even under development, so that check is not limited to
  // production. The plain prod set passes without the cloud URLs or the handoff secret, so those
  // are demanded only in cloud mode. Reusing one strong secret for both JWT and single sign-on
  // fails, and a private directory that contains the data directory fails.
  const std::vector<Case> cases = {
      {prod, ""},
      {cloud, ""},
      {with(prod, "JWT_SECRET", ""), "生产环境必须通过环境变量 JWT_SECRET 配置 JWT 密钥。"},
      {with(cloud, "PROJECT_SETTLEMENT_CLOUD_BUSINESS_URL", ""), "云端业务服务必须配置 PROJECT_SETTLEMENT_CLOUD_BUSINESS_URL"},
      {with(cloud, "PROJECT_SETTLEMENT_CLOUD_HANDOFF_SECRET", ""),
       "云端业务服务必须配置 PROJECT_SETTLEMENT_CLOUD_HANDOFF_SECRET"},
      {with(cloud, "PROJECT_SETTLEMENT_ACCOUNT_URL", ""), "云端业务服务必须配置 PROJECT_SETTLEMENT_ACCOUNT_URL"},
      {with(prod, "PROJECT_SETTLEMENT_CLOUD_MANUAL_BACKUP_LIMIT", "0"), "云端数据库、备份和维护配置必须大于0"},
      {with(with(prod, "APP_ENV", "development"), "PROJECT_SETTLEMENT_CLOUD_MAINTENANCE_INTERVAL_SECONDS", "-1"),
       "云端数据库、备份和维护配置必须大于0"},
      {with(prod, "TOKEN_EXPIRE_HOURS", "0"), "TOKEN_EXPIRE_HOURS 必须大于0"},
      {with(prod, "ADMIN_SSO_SECRET", ""), "生产环境必须通过环境变量 ADMIN_SSO_SECRET 配置单点登录密钥"},
      {with(with(cloud, "PROJECT_SETTLEMENT_CLOUD_BUSINESS_URL", "http://biz"), "PROJECT_SETTLEMENT_ACCOUNT_URL",
            "http://acc"),
       "生产环境公网服务地址必须使用HTTPS：PROJECT_SETTLEMENT_CLOUD_BUSINESS_URL、PROJECT_SETTLEMENT_ACCOUNT_URL"},
      {with(cloud, "PROJECT_SETTLEMENT_ACCOUNT_URL", "https://REPLACE_WITH_HOST"),
       "生产环境公网服务地址仍是示例占位值：PROJECT_SETTLEMENT_ACCOUNT_URL"},
      {with(prod, "JWT_SECRET", "short"), "生产环境密钥至少需要32个字符：JWT_SECRET"},
      {with(prod, "ADMIN_SSO_SECRET", "changeme-changeme-changeme-changeme"), "生产环境密钥仍是示例占位值：ADMIN_SSO_SECRET"},
      {with(prod, "ADMIN_SSO_SECRET", kStrong1), "生产环境JWT、单点登录和服务密钥不得复用"},
      {with(prod, "ZAVRIN_PRIVATE_DATA_DIR", tmp.path().string()),
       "Settlement, website, and zavrin private data directories must not overlap."},
  };
  // An empty expected message means the environment passes validation.
  for (const Case& c : cases) EXPECT_EQ(startup_error(c.env), c.message) << c.message;
}

TEST(Config, WorkspaceFilesMustNotBeReachableUnderStatic) {
  app::testing::TempDir tmp;
  std::string static_dir = (app::default_base_dir() / "app" / "static").string();
  Env base = {{"PROJECT_SETTLEMENT_DATA_DIR", (tmp.path() / "data").string()}};
  const std::string msg = "PROJECT_SETTLEMENT_DATA_DIR must not overlap the public static directory.";
  // Each path is normalized before comparison, so "v4/../data" and "./control.db" still resolve
  // inside the static directory and are refused.
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"PROJECT_SETTLEMENT_DATA_DIR", static_dir + "/v4/../data"},
           {"PROJECT_SETTLEMENT_CLOUD_TENANT_ROOT", static_dir + "/tenants"},
           {"PROJECT_SETTLEMENT_CLOUD_CONTROL_DATABASE", static_dir + "/./control.db"}}) {
    Env e = base;
    e[key] = value;
    EXPECT_EQ(startup_error(e), msg) << key;
  }
  // A sibling whose name merely starts with the same text does not overlap.
  Env sibling = base;
  // Overlap is judged by whole path components rather than by string prefix, so a "static-tenants"
  // sibling passes.
  sibling["PROJECT_SETTLEMENT_CLOUD_TENANT_ROOT"] = static_dir + "-tenants";
  EXPECT_EQ(startup_error(sibling), "");
}

TEST(Config, GeneratedTokenKeyIsStableFor64HexCharacters) {
  // Without JWT_SECRET outside production a 64-character key is supplied, and each later call
  // returns that same key.
  app::testing::install_config({{"APP_ENV", "development"}});
  std::string a = app::get_jwt_secret();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a, app::get_jwt_secret());
}
