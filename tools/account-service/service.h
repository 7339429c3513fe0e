#pragma once
// The account-service stand-in: people, companies (workspaces), memberships,
// verification codes, tokens, the data-location migration record and the
// cloud handoff, served over HTTP with the application frame and kept in one
// SQLite file of its own. README.md beside this file is the contract of every
// route.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/core/json.h"
#include "app/db/database.h"
#include "app/http/app.h"

namespace account_service {

using app::Json;

struct Options {
  std::string host = "127.0.0.1";
  int port = 9300;
  std::filesystem::path data_dir;
  // Every verification code is also appended to this file when set.
  std::filesystem::path code_file;
  bool test_control = false;
  // Address handed out with handoff codes and called for the cloud side's
  // internal routes; empty: the cloud side is not called.
  std::string cloud_business_url;
  // The shared key: expected in X-Cloud-Service-Key, sent as
  // X-Account-Service-Key.
  std::string cloud_service_key;
  int password_iterations = 600000;
};

// Parses the command line (and the environment fallbacks); throws
// std::invalid_argument with a message for the user.
Options parse_options(int argc, char** argv);

// The service's log: one line per call and per verification code, on stdout
// and in account-service.log in the data directory.
class Log {
 public:
  explicit Log(std::filesystem::path file) : file_(std::move(file)) {}
  void line(const std::string& text);

 private:
  std::filesystem::path file_;
  std::mutex mutex_;
};

// What the test-control interface may force for a path.
struct Fault {
  std::string method;  // empty: any method
  std::string path;
  int status = 0;      // 0: no forced answer (only the delay)
  Json body;           // answered as JSON unless raw_body is set
  std::optional<std::string> raw_body;
  int delay_ms = 0;
  int times = -1;      // answers left; -1: until cleared
};

struct CallRecord {
  int64_t seq = 0;
  std::string at;
  std::string method;
  std::string path;
  int status = 0;
  Json body;  // request body with passwords masked
  bool bearer = false;
  bool service_key = false;
};

// The last code sent to a phone, kept only with the test-control flag.
struct SentCode {
  std::string purpose;
  std::string code;
  std::string request_id;
};

class Service {
 public:
  explicit Service(Options options);
  app::http::App& app() { return app_; }
  const Options& options() const { return options_; }

  // Shared by the route files.
  app::db::Connection db();
  std::filesystem::path db_path() const;
  Log& log() { return log_; }
  std::string code_secret() const { return code_secret_; }
  void remember_code(const std::string& phone, const SentCode& code);
  std::optional<SentCode> last_code(const std::string& phone);

  // Call log and faults (test control).
  void record_call(CallRecord rec);
  std::vector<CallRecord> calls();
  void clear_calls();
  std::optional<Fault> take_fault(const std::string& method, const std::string& path);
  void add_fault(Fault f);
  void clear_faults();

 private:
  void initialize_database();
  void register_routes();

  Options options_;
  Log log_;
  std::string code_secret_;
  app::http::App app_;
  std::mutex state_mutex_;
  std::vector<CallRecord> calls_;
  std::atomic<int64_t> call_seq_{0};
  std::vector<Fault> faults_;
  std::map<std::string, SentCode> last_codes_;
};

// Route registration, one function per group (each in its own file).
void add_public_routes(Service& s);
void add_account_routes(Service& s);
void add_workspace_routes(Service& s);
void add_migration_routes(Service& s);
void add_internal_routes(Service& s);
void add_control_routes(Service& s);

}  // namespace account_service
