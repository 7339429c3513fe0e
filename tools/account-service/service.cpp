/*
 * Builds and runs the service state: options come from the environment and then the command line,
 * and the constructor creates the data directory, opens the SQLite schema, loads or makes the code
 * secret and registers every route group, in that order. The route files reach the database
 * through db() and db_path(), which give a connection to one file in the data directory. The
 * remembered codes, call records and forced faults all sit behind state_mutex_. The call counter
 * is atomic, so every call gets a number and a log line even when test control is off and nothing
 * is kept.
 */
#include "tools/account-service/service.h"

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <stdexcept>

#include "app/core/clock.h"
#include "app/core/crypto.h"
#include "app/core/strings.h"

namespace account_service {

namespace {

// Run on every start; IF NOT EXISTS leaves existing tables and their rows as they are, so a
// changed column list here does not alter a database file that already exists.
constexpr const char* SCHEMA = R"SQL(
CREATE TABLE IF NOT EXISTS service_meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS accounts (
  account_id TEXT PRIMARY KEY,
  phone TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  password_hash TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'active' CHECK (status IN ('active', 'disabled')),
  must_change_password INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS workspaces (
  workspace_id TEXT PRIMARY KEY,
  company_name TEXT NOT NULL UNIQUE,
  lifecycle_status TEXT NOT NULL DEFAULT 'active' CHECK (lifecycle_status IN ('active', 'disabled', 'cancelled')),
  data_location TEXT NOT NULL DEFAULT 'unselected' CHECK (data_location IN ('unselected', 'local', 'cloud')),
  cloud_ready INTEGER NOT NULL DEFAULT 0,
  migration_id TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS memberships (
  workspace_id TEXT NOT NULL REFERENCES workspaces(workspace_id),
  account_id TEXT NOT NULL REFERENCES accounts(account_id),
  management_role TEXT NOT NULL CHECK (management_role IN ('super_admin', 'member')),
  business_role TEXT NOT NULL DEFAULT 'viewer',
  status TEXT NOT NULL DEFAULT 'active' CHECK (status IN ('active', 'disabled')),
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (workspace_id, account_id)
);
CREATE TABLE IF NOT EXISTS pending_members (
  grant_id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL REFERENCES workspaces(workspace_id),
  name TEXT NOT NULL,
  phone TEXT NOT NULL,
  business_role TEXT NOT NULL DEFAULT 'viewer',
  status TEXT NOT NULL DEFAULT 'active' CHECK (status IN ('active', 'disabled', 'cancelled', 'joined')),
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS verification_codes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  phone TEXT NOT NULL,
  purpose TEXT NOT NULL,
  code_hash TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  expire_at INTEGER NOT NULL,
  used_at INTEGER,
  failure_count INTEGER NOT NULL DEFAULT 0,
  locked_until INTEGER
);
CREATE INDEX IF NOT EXISTS idx_codes_phone ON verification_codes(phone, created_at);
CREATE TABLE IF NOT EXISTS tokens (
  token_hash TEXT PRIMARY KEY,
  kind TEXT NOT NULL CHECK (kind IN ('access', 'selection')),
  account_id TEXT NOT NULL REFERENCES accounts(account_id),
  workspace_id TEXT NOT NULL DEFAULT '',
  expires_at INTEGER NOT NULL,
  revoked INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_tokens_account ON tokens(account_id);
CREATE TABLE IF NOT EXISTS admin_transfer_codes (
  request_id INTEGER PRIMARY KEY AUTOINCREMENT,
  workspace_id TEXT NOT NULL,
  account_id TEXT NOT NULL,
  target_account_id TEXT NOT NULL,
  code_request_id TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS feedback (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  workspace_id TEXT NOT NULL,
  account_id TEXT NOT NULL,
  contact_name TEXT NOT NULL DEFAULT '',
  contact_phone TEXT NOT NULL DEFAULT '',
  content TEXT NOT NULL,
  software_version TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS migrations (
  migration_id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL REFERENCES workspaces(workspace_id),
  account_id TEXT NOT NULL,
  source_location TEXT NOT NULL,
  target_location TEXT NOT NULL CHECK (target_location IN ('local', 'cloud')),
  idempotency_key TEXT NOT NULL DEFAULT '',
  source_sha256 TEXT NOT NULL DEFAULT '',
  source_schema_version TEXT NOT NULL DEFAULT '',
  target_sha256 TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL,
  error_message TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS cloud_handoffs (
  code_hash TEXT PRIMARY KEY,
  account_id TEXT NOT NULL,
  workspace_id TEXT NOT NULL,
  expires_at INTEGER NOT NULL,
  used_at INTEGER
);
)SQL";

// std::stoi skips leading whitespace and stops at the first non-digit, so the end position must
// reach the end of the string: "80" passes, "80x" fails. Non-numeric or out-of-range text lands in
// the same invalid_argument. Port 0 is accepted.
int parse_port(const std::string& v) {
  try {
    size_t pos = 0;
    int port = std::stoi(v, &pos);
    if (pos == v.size() && port >= 0 && port <= 65535) return port;
  } catch (const std::exception&) {
  }
  throw std::invalid_argument("invalid port: " + v);
}

// An unset variable and a whitespace-only value both give an empty string.
std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? app::trim(v) : std::string();
}

}  // namespace

// The environment is read first, so the matching flags override it. Every flag except
// --test-control takes the next argument as its value, and a flag in last place with no value
// throws. --data-dir is the only required option.
Options parse_options(int argc, char** argv) {
  Options o;
  o.cloud_business_url = env_or_empty("CLOUD_BUSINESS_PUBLIC_URL");
  o.cloud_service_key = env_or_empty("CLOUD_HANDOFF_SECRET");
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--test-control") {
      o.test_control = true;
      continue;
    }
    if (i + 1 >= argc) throw std::invalid_argument("missing value for " + a);
    std::string v = argv[++i];
    if (a == "--host") {
      o.host = v;
    } else if (a == "--port") {
      o.port = parse_port(v);
    } else if (a == "--data-dir" || a == "--data") {
      o.data_dir = v;
    } else if (a == "--code-file") {
      o.code_file = v;
    } else if (a == "--cloud-business-url") {
      o.cloud_business_url = v;
    } else if (a == "--cloud-service-key") {
      o.cloud_service_key = v;
    } else if (a == "--password-iterations") {
      // n stays 0 when stoi throws, so non-numeric text fails the range check. Unlike parse_port
      // the end position is not checked, so "12abc" gives 12.
      int n = 0;
      try {
        n = std::stoi(v);
      } catch (const std::exception&) {
      }
      if (n < 1 || n > 10000000) throw std::invalid_argument("invalid iteration count: " + v);
      o.password_iterations = n;
    } else {
      throw std::invalid_argument("unknown option: " + a);
    }
  }
  if (o.data_dir.empty()) throw std::invalid_argument("--data-dir is required");
  while (!o.cloud_business_url.empty() && o.cloud_business_url.back() == '/') o.cloud_business_url.pop_back();
  return o;
}

// The mutex keeps lines from concurrent calls from interleaving. The file is reopened in append
// mode for each line; if it cannot be opened, the write to the failed stream does nothing and the
// stdout copy remains.
void Log::line(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string l = app::utc_timestamp() + " " + text + "\n";
  std::cout << l << std::flush;
  std::ofstream f(file_, std::ios::app);
  f << l;
}

// log_ is declared after options_, so data_dir has already been moved in when the Log path is
// built. The Log only stores the path, so the directory can be created afterwards. The directory
// must exist before the database file is opened, and the routes are registered last.
Service::Service(Options options)
    : options_(std::move(options)), log_(options_.data_dir / "account-service.log") {
  std::filesystem::create_directories(options_.data_dir);
  initialize_database();
  register_routes();
}

std::filesystem::path Service::db_path() const { return options_.data_dir / "account_service.db"; }

app::db::Connection Service::db() { return app::db::get_connection(db_path()); }

// The secret is stored in service_meta, so it survives restarts. It is generated only on the first
// start, when the row is missing, and read back on every later start.
void Service::initialize_database() {
  app::db::configure_sqlite();
  app::db::Connection c(db_path());
  c.exec_script(SCHEMA);
  auto row = c.fetch_one("SELECT value FROM service_meta WHERE key = 'code_secret'");
  if (row) {
    code_secret_ = row->get_text("value");
  } else {
    code_secret_ = app::random_hex(32);
    c.execute("INSERT INTO service_meta (key, value) VALUES ('code_secret', ?)", {code_secret_});
  }
}

// The control routes exist only with --test-control.
void Service::register_routes() {
  add_public_routes(*this);
  add_account_routes(*this);
  add_workspace_routes(*this);
  add_migration_routes(*this);
  add_internal_routes(*this);
  if (options_.test_control) add_control_routes(*this);
}

// A later code to the same phone replaces the earlier one, whatever its purpose.
void Service::remember_code(const std::string& phone, const SentCode& code) {
  if (!options_.test_control) return;
  std::lock_guard<std::mutex> lock(state_mutex_);
  last_codes_[phone] = code;
}

std::optional<SentCode> Service::last_code(const std::string& phone) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  auto it = last_codes_.find(phone);
  if (it == last_codes_.end()) return std::nullopt;
  return it->second;
}

// The number comes from the atomic counter before the lock is taken. Every call is logged, but the
// record is kept only with test control.
void Service::record_call(CallRecord rec) {
  rec.seq = ++call_seq_;
  log_.line(rec.method + " " + rec.path + " -> " + std::to_string(rec.status));
  if (!options_.test_control) return;
  std::lock_guard<std::mutex> lock(state_mutex_);
  calls_.push_back(std::move(rec));
}

// Returns a copy taken under the lock, so callers can read it while new calls are recorded.
std::vector<CallRecord> Service::calls() {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return calls_;
}

void Service::clear_calls() {
  std::lock_guard<std::mutex> lock(state_mutex_);
  calls_.clear();
}

// The first matching fault in insertion order wins, and an empty method matches any method. A
// positive times is decremented, and the fault is erased when it reaches 0: with times 2 the first
// call leaves 1 and the second erases it. A times of -1 (or 0) is never touched, so that fault
// stays until cleared. The fault is copied before the decrement, so the returned value carries the
// count from before this call.
std::optional<Fault> Service::take_fault(const std::string& method, const std::string& path) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->path != path || (!it->method.empty() && it->method != method)) continue;
    Fault f = *it;
    if (it->times > 0 && --it->times == 0) faults_.erase(it);
    return f;
  }
  return std::nullopt;
}

void Service::add_fault(Fault f) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  faults_.push_back(std::move(f));
}

void Service::clear_faults() {
  std::lock_guard<std::mutex> lock(state_mutex_);
  faults_.clear();
}

}  // namespace account_service
