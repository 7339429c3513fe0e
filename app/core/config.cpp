/*
 * Builds the process configuration from environment lookups and checks it before serving.
 * load_config reads each setting through small helpers that apply defaults, trimming,
 * trailing-slash removal, flag parsing and strict integer parsing. It then derives the data,
 * database and cloud paths from the base directory. config() loads the configuration lazily from
 * the real environment on first use, under a mutex, unless set_config installed one first.
 * validate_runtime_config reads that same object and throws StartupError at the first rule it
 * breaks.
 */
#include "app/core/config.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "app/core/crypto.h"
#include "app/core/paths.h"
#include "app/core/strings.h"

namespace app {

namespace fs = std::filesystem;

std::string app_name() { return std::string(PRODUCT_TITLE) + " " + SOFTWARE_VERSION; }

EnvLookup process_env() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

// Trimmed and case-insensitive: " Yes " is true. Every other text, including an empty one, is
// false.
bool parse_flag(const std::string& value) {
  std::string v = to_lower(trim(value));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

namespace {

// Unset or empty takes the default; trimming comes after that.
std::string text_setting(const EnvLookup& env, const std::string& name, const std::string& def) {
  auto v = env(name);
  // A value of only blanks is not empty, so it yields "" after trimming rather than the default.
  std::string raw = (!v || v->empty()) ? def : *v;
  return trim(raw);
}

std::string url_setting(const EnvLookup& env, const std::string& name, const std::string& def) {
  std::string v = text_setting(env, name, def);
  while (!v.empty() && v.back() == '/') v.pop_back();
  return v;
}

bool flag_setting(const EnvLookup& env, const std::string& name, bool def) {
  auto v = env(name);
  // A variable that is set but empty is passed to parse_flag and gives false; only an absent
  // variable takes the default.
  if (!v) return def;
  return parse_flag(*v);
}

int64_t int_setting(const EnvLookup& env, const std::string& name, int64_t def) {
  auto v = env(name);
  // Blanks-only input gets past this check, but then trims to "" and is rejected below.
  if (!v || v->empty()) return def;
  std::string t = trim(*v);
  size_t pos = 0;
  try {
    long long n = std::stoll(t, &pos, 10);
    // The whole trimmed text must be one number: "12abc" stops at pos 2 of 5 and is refused.
    // Out-of-range values make stoll throw, and the catch turns that into the same error.
    if (pos != t.size() || t.empty()) throw std::invalid_argument("trailing");
    return n;
  } catch (const std::exception&) {
    // The message quotes the untrimmed value and names the variable.
    throw ConfigError("invalid literal for int() with base 10: '" + *v + "' (" + name + ")");
  }
}

fs::path path_setting(const EnvLookup& env, const std::string& name, const fs::path& def) {
  std::string v = text_setting(env, name, "");
  // Blank means the default, which is used as given. Other values get a leading home reference
  // expanded, and callers normalise the result.
  if (v.empty()) return def;
  return expand_user(v);
}

// Case-insensitive substring test, so "replace_with_secret" and "xChangeMe" both count as
// placeholders.
bool looks_like_placeholder(const std::string& v) {
  std::string u = to_upper(v);
  return u.find("REPLACE_WITH") != std::string::npos || u.find("CHANGE_ME") != std::string::npos ||
         u.find("CHANGEME") != std::string::npos;
}

std::mutex g_config_mutex;
// Read and replaced only under g_config_mutex; null until the first config() or set_config call.
std::shared_ptr<const Config> g_config;

std::once_flag g_jwt_once;
// Filled at most once per process by get_jwt_secret, so every token in a run uses the same
// generated key.
std::string g_generated_jwt_key;

}  // namespace

fs::path resolve_data_dir(const EnvLookup& env, const fs::path& base_dir, std::optional<bool> use_user_data,
                          bool packaged) {
  // An explicit directory beats every other rule, including an explicit use_user_data argument.
  std::string explicit_dir = text_setting(env, "PROJECT_SETTLEMENT_DATA_DIR", "");
  if (!explicit_dir.empty()) return absolute_normal(expand_user(explicit_dir));
  // Packaged programs always use the per-user directory unless the caller passes use_user_data
  // explicitly.
  bool per_user = use_user_data ? *use_user_data
                                : (flag_setting(env, "PROJECT_SETTLEMENT_USE_USER_DATA", false) || packaged);
  // The shared directory is the same folder load_config records as legacy_data_dir.
  if (!per_user) return absolute_normal(base_dir / "app" / "data");
  std::string xdg = text_setting(env, "XDG_DATA_HOME", "");
  // Follows XDG_DATA_HOME when it is set and non-blank, otherwise ~/.local/share.
  fs::path root = xdg.empty() ? expand_user("~") / ".local" / "share" : fs::path(expand_user(xdg));
  return absolute_normal(root / "velmark");
}

Config load_config(const EnvLookup& env, const fs::path& base_dir_in, bool packaged) {
  Config c;
  c.app_env = to_lower(text_setting(env, "APP_ENV", "development"));
  // The comparison runs after lowercasing, so "PROD" and "Production" both count as production.
  c.is_production = c.app_env == "prod" || c.app_env == "production";
  c.is_test = c.app_env == "test";
  c.runtime_mode = to_lower(text_setting(env, "PROJECT_SETTLEMENT_RUNTIME_MODE", "local"));
  // Any other mode stops loading with ConfigError; is_cloud is only derived after this check.
  if (c.runtime_mode != "local" && c.runtime_mode != "cloud")
    throw ConfigError("PROJECT_SETTLEMENT_RUNTIME_MODE 只能设置为 local 或 cloud");
  c.is_cloud = c.runtime_mode == "cloud";

  c.base_dir = absolute_normal(base_dir_in);
  c.static_dir = c.base_dir / "app" / "static";
  c.legacy_data_dir = c.base_dir / "app" / "data";
  // use_user_data is left open, so the environment flag and `packaged` decide.
  c.data_dir = resolve_data_dir(env, c.base_dir, std::nullopt, packaged);
  c.database_path = c.data_dir / "project_settlement.db";

  c.cloud_business_public_url = url_setting(env, "PROJECT_SETTLEMENT_CLOUD_BUSINESS_URL", "");
  c.account_public_url = url_setting(env, "PROJECT_SETTLEMENT_ACCOUNT_URL", "");
  c.software_release_public_url =
      url_setting(env, "PROJECT_SETTLEMENT_SOFTWARE_RELEASE_URL", DEFAULT_SOFTWARE_RELEASE_URL);
  c.admin_hub_url = url_setting(env, "ADMIN_HUB_URL", DEFAULT_ADMIN_HUB_URL);
  c.cloud_handoff_secret = text_setting(env, "PROJECT_SETTLEMENT_CLOUD_HANDOFF_SECRET", "");
  c.jwt_secret = text_setting(env, "JWT_SECRET", "");
  c.admin_sso_secret = text_setting(env, "ADMIN_SSO_SECRET", DEV_ADMIN_SSO_SECRET);
  c.token_expire_hours = int_setting(env, "TOKEN_EXPIRE_HOURS", 1440);
  // Production always hides verification codes, whatever the flag says.
  c.dev_auth_show_verification_code =
      !c.is_production && flag_setting(env, "DEV_AUTH_SHOW_VERIFICATION_CODE", false);

  // Both cloud paths default under data_dir, which validate_runtime_config later checks against
  // the static directory.
  c.cloud_tenant_root = absolute_normal(path_setting(env, "PROJECT_SETTLEMENT_CLOUD_TENANT_ROOT", c.data_dir / "cloud-tenants"));
  c.cloud_workspace_control_path = absolute_normal(path_setting(
      env, "PROJECT_SETTLEMENT_CLOUD_CONTROL_DATABASE", c.cloud_tenant_root / "cloud_workspace_control.db"));
  c.cloud_max_database_bytes = int_setting(env, "PROJECT_SETTLEMENT_CLOUD_MAX_DATABASE_BYTES", 536870912);
  c.cloud_manual_backup_limit = int_setting(env, "PROJECT_SETTLEMENT_CLOUD_MANUAL_BACKUP_LIMIT", 5);
  c.cloud_max_backup_bytes = int_setting(env, "PROJECT_SETTLEMENT_CLOUD_MAX_BACKUP_BYTES", 10737418240LL);
  c.cloud_maintenance_interval_seconds =
      int_setting(env, "PROJECT_SETTLEMENT_CLOUD_MAINTENANCE_INTERVAL_SECONDS", 3600);

  c.zavrin_private_data_dir = text_setting(env, "ZAVRIN_PRIVATE_DATA_DIR", "");
  c.website_private_data_dir = text_setting(env, "WEBSITE_PRIVATE_DATA_DIR", "");

  c.credential_path = text_setting(env, "PROJECT_SETTLEMENT_CREDENTIAL_PATH", "");
  c.offline_identity_path = text_setting(env, "PROJECT_SETTLEMENT_OFFLINE_IDENTITY_PATH", "");
  c.identity_url = url_setting(env, "PROJECT_SETTLEMENT_IDENTITY_URL", "");
  c.read_mirror_path = text_setting(env, "PROJECT_SETTLEMENT_READ_MIRROR_PATH", "");
  c.cloud_session_path = text_setting(env, "PROJECT_SETTLEMENT_CLOUD_SESSION_PATH", "");
  return c;
}

const Config& config() {
  std::lock_guard<std::mutex> lock(g_config_mutex);
  // Lazy first load uses the process environment and default_base_dir with packaged false. A
  // set_config before this call prevents the load entirely.
  if (!g_config) g_config = std::make_shared<const Config>(load_config(process_env(), default_base_dir()));
  return *g_config;
}

void set_config(Config c) {
  std::lock_guard<std::mutex> lock(g_config_mutex);
  // The previous configuration is kept alive: references handed out earlier
  // stay valid for the life of the process.
  static std::vector<std::shared_ptr<const Config>> retired;
  if (g_config) retired.push_back(g_config);
  g_config = std::make_shared<const Config>(std::move(c));
}

fs::path default_base_dir() {
  // A non-empty SETTLEMENT_BASE_DIR wins without any check that it holds app/.
  if (const char* b = std::getenv("SETTLEMENT_BASE_DIR"); b && *b) return absolute_normal(b);
  // An installed binary lives in <base>/bin next to <base>/app.
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    // Walks upward from the executable's folder and stops before the filesystem root. The first
    // ancestor containing app/static is taken, so <base>/bin/prog finds <base>.
    for (fs::path p = exe.parent_path(); !p.empty() && p != p.root_path(); p = p.parent_path()) {
      if (fs::exists(p / "app" / "static", ec)) return p;
    }
  }
#ifdef SETTLEMENT_SOURCE_DIR
  // Used when no ancestor has app/static or /proc/self/exe cannot be read.
  return fs::path(SETTLEMENT_SOURCE_DIR);
#else
  return fs::current_path();
#endif
}

std::string get_jwt_secret() {
  const Config& c = config();
  if (!c.jwt_secret.empty()) return c.jwt_secret;
  if (c.is_production) throw StartupError("生产环境必须通过环境变量 JWT_SECRET 配置 JWT 密钥。");
  // 32 random bytes give a 64-character hex key. It is never stored, so tokens issued with it stop
  // verifying after a restart.
  std::call_once(g_jwt_once, [] { g_generated_jwt_key = random_hex(32); });
  return g_generated_jwt_key;
}

void validate_runtime_config() {
  const Config& c = config();
  // Called first so that a production process without JWT_SECRET fails before any other check. The
  // returned key is also used in the secret checks below.
  std::string jwt = get_jwt_secret();

  if (c.is_cloud) {
    if (c.cloud_business_public_url.empty())
      throw StartupError("云端业务服务必须配置 PROJECT_SETTLEMENT_CLOUD_BUSINESS_URL");
    if (c.cloud_handoff_secret.empty())
      throw StartupError("云端业务服务必须配置 PROJECT_SETTLEMENT_CLOUD_HANDOFF_SECRET");
    if (c.account_public_url.empty()) throw StartupError("云端业务服务必须配置 PROJECT_SETTLEMENT_ACCOUNT_URL");
  }

  // One minimum covers all four limits. For example, a backup limit of 0 makes smallest 0 and
  // refuses start even when the byte limits are large.
  int64_t smallest = std::min({c.cloud_max_database_bytes, c.cloud_manual_backup_limit, c.cloud_max_backup_bytes,
                               c.cloud_maintenance_interval_seconds});
  if (smallest <= 0) throw StartupError("云端数据库、备份和维护配置必须大于0");
  // A token life of zero or less would expire every token as it is issued.
  if (c.token_expire_hours <= 0) throw StartupError("TOKEN_EXPIRE_HOURS 必须大于0");

  // Equality with the built-in value is checked before the placeholder scan, so the built-in value
  // gets its own message.
  if (c.is_production && c.admin_sso_secret == DEV_ADMIN_SSO_SECRET)
    throw StartupError("生产环境必须通过环境变量 ADMIN_SSO_SECRET 配置单点登录密钥");

  if (c.is_production && c.is_cloud) {
    std::vector<std::pair<std::string, std::string>> urls = {
        {"PROJECT_SETTLEMENT_CLOUD_BUSINESS_URL", c.cloud_business_public_url},
        {"PROJECT_SETTLEMENT_ACCOUNT_URL", c.account_public_url}};
    std::vector<std::string> not_https, placeholders;
    for (auto& [name, v] : urls) {
      // The scheme check ignores case. All non-HTTPS names are collected and reported before
      // placeholders are looked at.
      if (!starts_with(to_lower(v), "https://")) not_https.push_back(name);
    }
    if (!not_https.empty()) throw StartupError("生产环境公网服务地址必须使用HTTPS：" + join(not_https, "、"));
    for (auto& [name, v] : urls) {
      if (looks_like_placeholder(v)) placeholders.push_back(name);
    }
    if (!placeholders.empty()) throw StartupError("生产环境公网服务地址仍是示例占位值：" + join(placeholders, "、"));
  }

  if (c.is_production) {
    std::vector<std::pair<std::string, std::string>> secrets = {{"JWT_SECRET", jwt},
                                                                {"ADMIN_SSO_SECRET", c.admin_sso_secret}};
    if (c.is_cloud) secrets.push_back({"PROJECT_SETTLEMENT_CLOUD_HANDOFF_SECRET", c.cloud_handoff_secret});
    std::vector<std::string> short_names, placeholder_names;
    // Length is counted in UTF-8 characters, not bytes.
    for (auto& [name, v] : secrets)
      if (utf8_length(v) < 32) short_names.push_back(name);
    if (!short_names.empty()) throw StartupError("生产环境密钥至少需要32个字符：" + join(short_names, "、"));
    for (auto& [name, v] : secrets)
      if (looks_like_placeholder(v)) placeholder_names.push_back(name);
    if (!placeholder_names.empty()) throw StartupError("生产环境密钥仍是示例占位值：" + join(placeholder_names, "、"));
    // Pairwise comparison: two secrets in local mode give one comparison, three in cloud mode give
    // three.
    for (size_t i = 0; i < secrets.size(); ++i)
      for (size_t j = i + 1; j < secrets.size(); ++j)
        if (secrets[i].second == secrets[j].second) throw StartupError("生产环境JWT、单点登录和服务密钥不得复用");
  }

  // Workspace files must never be reachable under /static: the data
  // directory, the cloud tenant root and the cloud control database are all
  // checked against the static directory (symlinks resolved where they exist).
  fs::path stat = canonical_or_normal(c.static_dir);
  // Each path is resolved separately, so a symlinked tenant root that leads into the static
  // directory is caught as well.
  for (const fs::path& p : {c.data_dir, c.cloud_tenant_root, c.cloud_workspace_control_path}) {
    if (paths_overlap(canonical_or_normal(p), stat))
      throw StartupError("PROJECT_SETTLEMENT_DATA_DIR must not overlap the public static directory.");
  }
  for (const std::string& other : {c.zavrin_private_data_dir, c.website_private_data_dir}) {
    // An empty setting is skipped. A configured one must neither contain nor lie inside the data
    // directory.
    if (other.empty()) continue;
    if (paths_overlap(canonical_or_normal(c.data_dir), canonical_or_normal(expand_user(other))))
      throw StartupError("Settlement, website, and zavrin private data directories must not overlap.");
  }
}

}  // namespace app
