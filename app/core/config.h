#pragma once
// Runtime configuration: fixed constants, settings read once from the
// environment, and the paths derived from them. Other code reads config()
// and never the environment itself (except the per-area file overrides,
// which are read here too and exposed as settings).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace app {

inline constexpr const char* PRODUCT_TITLE = "Talvenor项目经营结算系统";
inline constexpr const char* SOFTWARE_VERSION = "V1.0.2";
inline constexpr const char* RULE_VERSION = "V1.37";
inline constexpr const char* DEFAULT_HOST = "127.0.0.1";
inline constexpr int DEFAULT_PORT = 8000;
inline constexpr const char* APP_DATA_DIR_NAME = "Velmark";
inline constexpr const char* SETTLEMENT_ADMIN_COOKIE_NAME = "talvenor_settlement_admin_session";
inline constexpr int JWT_LEEWAY_SECONDS = 30;
inline constexpr int VERIFICATION_CODE_EXPIRE_MINUTES = 10;
inline constexpr int VERIFICATION_CODE_RESEND_SECONDS = 60;
inline constexpr int VERIFICATION_CODE_DAILY_LIMIT = 10;
inline constexpr int VERIFICATION_CODE_MAX_FAILURES = 5;
inline constexpr int VERIFICATION_CODE_LOCK_MINUTES = 10;
// Failed password sign-ins allowed within the window, per phone and per
// client address, before further attempts are refused for a while.
inline constexpr int LOGIN_FAILURE_WINDOW_MINUTES = 15;
inline constexpr int LOGIN_MAX_FAILURES_PER_PHONE = 5;
inline constexpr int LOGIN_MAX_FAILURES_PER_ADDRESS = 20;
// Longest User-Agent text kept with sessions and sign-in logs.
inline constexpr size_t MAX_USER_AGENT_LENGTH = 256;
// Built-in development value of ADMIN_SSO_SECRET; a production service
// refuses to start while the setting still equals it.
inline constexpr const char* DEV_ADMIN_SSO_SECRET = "dev-admin-sso-secret-CHANGE_ME-32";
inline constexpr const char* DEFAULT_SOFTWARE_RELEASE_URL = "https://releases.velmark.example/settlement";
inline constexpr const char* DEFAULT_ADMIN_HUB_URL = "http://127.0.0.1:8010/admin/management";

std::string app_name();  // product title, one blank, SOFTWARE_VERSION

// A configuration error stops the process while the configuration is read.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A failure of validate_runtime_config: the service must not start.
class StartupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Config {
  std::string app_env = "development";
  bool is_production = false;
  bool is_test = false;
  std::string runtime_mode = "local";
  bool is_cloud = false;

  std::filesystem::path base_dir;
  std::filesystem::path static_dir;
  std::filesystem::path legacy_data_dir;
  std::filesystem::path data_dir;
  std::filesystem::path database_path;

  std::string cloud_business_public_url;
  std::string account_public_url;
  std::string software_release_public_url;
  std::string admin_hub_url;
  std::string cloud_handoff_secret;
  std::string jwt_secret;
  std::string admin_sso_secret;
  int64_t token_expire_hours = 1440;
  bool dev_auth_show_verification_code = false;

  std::filesystem::path cloud_tenant_root;
  std::filesystem::path cloud_workspace_control_path;
  int64_t cloud_max_database_bytes = 536870912;
  int64_t cloud_manual_backup_limit = 5;
  int64_t cloud_max_backup_bytes = 10737418240LL;
  int64_t cloud_maintenance_interval_seconds = 3600;

  std::string zavrin_private_data_dir;
  std::string website_private_data_dir;

  // Per-area file overrides (empty: the area's default in data_dir).
  std::string credential_path;
  std::string offline_identity_path;
  std::string identity_url;
  std::string read_mirror_path;
  std::string cloud_session_path;
};

// Looks an environment variable up; nullopt when it is not present at all.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
EnvLookup process_env();

// Reads the configuration. `base_dir` is the folder that holds app/;
// `packaged` says whether the program runs as an installed package.
Config load_config(const EnvLookup& env, const std::filesystem::path& base_dir, bool packaged = false);

// The data directory rule. Without `use_user_data` the per-user choice
// follows PROJECT_SETTLEMENT_USE_USER_DATA and `packaged`.
std::filesystem::path resolve_data_dir(const EnvLookup& env, const std::filesystem::path& base_dir,
                                       std::optional<bool> use_user_data = std::nullopt, bool packaged = false);

// The process configuration. set_config installs it once at start (tests
// install a fresh one per test server).
const Config& config();
void set_config(Config c);

// The folder holding app/: the source tree for a build-tree binary, the
// installation folder otherwise (SETTLEMENT_BASE_DIR overrides).
std::filesystem::path default_base_dir();

// Token key: JWT_SECRET, or a random per-process key outside production.
std::string get_jwt_secret();

// Refuses unsafe or incomplete settings; throws StartupError.
void validate_runtime_config();

bool parse_flag(const std::string& value);

}  // namespace app
