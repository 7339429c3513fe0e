#pragma once
// The account-service stand-in as a child process for tests: the built
// binary on a free port, a temporary data directory, the test-control
// interface on and cheap password hashing. The constructor returns once the
// service answers; the destructor stops it (SIGTERM, then waits).
//
//   AccountServiceProcess accounts;
//   accounts.seed({{"accounts", {{{"phone", "13800000001"}, {"password", "secret1"}}}}});
//   auto res = accounts.client().post("/api/client/login", {{"phone", "13800000001"}, {"password", "secret1"}});
//   // point the server under test at accounts.base_url()
//
// The control helpers fail the calling test (they throw) when the control
// call is refused.
#include <sys/types.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/core/json.h"
#include "tests/support/test_server.h"

namespace app::testing {

class AccountServiceProcess {
 public:
  // `extra_args` go to the command line after the defaults (for example
  // {"--cloud-business-url", url, "--cloud-service-key", key}). Without
  // test_control the control interface is off (the control helpers fail).
  explicit AccountServiceProcess(std::vector<std::string> extra_args = {}, bool test_control = true);
  ~AccountServiceProcess();
  AccountServiceProcess(const AccountServiceProcess&) = delete;
  AccountServiceProcess& operator=(const AccountServiceProcess&) = delete;

  int port() const { return port_; }
  std::string base_url() const;
  TestClient client() const { return TestClient("127.0.0.1", port_); }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  // Every verification code the service sent, one line each.
  const std::filesystem::path& code_file() const { return code_file_; }
  // What the process wrote on stdout and stderr so far.
  std::string output() const;
  // Stops the process (SIGTERM) and waits; returns its exit code. Later
  // calls return the same code.
  int stop();

  // Control calls (/_control/...).
  Json seed(const Json& state) const;
  void reset() const;
  // The last verification code sent to the phone.
  std::string last_code(const std::string& phone) const;
  std::string last_request_id(const std::string& phone) const;
  // Every call the service answered since the last reset, oldest first.
  Json calls() const;
  // The next answers on `path` (any method unless `fault` names one):
  // {"path", "status", "body" | "raw_body", "delay_ms", "times"}.
  void force(const Json& fault) const;
  void clear_faults() const;
  // An access token for the account with this phone, acting for the
  // workspace (empty: no company).
  std::string access_token(const std::string& phone, const std::string& workspace_id = "") const;
  // Makes things expire now: `what` is "access_tokens", "selection_tokens",
  // "handoff_codes" or "codes"; with a phone only that account's.
  void expire(const std::string& what, const std::string& phone = "") const;
  // The stored state of a workspace: company fields, migrations, memberships, feedback.
  Json workspace_state(const std::string& workspace_id) const;

 private:
  void read_output(int fd);
  HttpResult control(const std::string& method, const std::string& path, const Json& body = Json::object()) const;

  TempDir root_;
  std::filesystem::path data_dir_;
  std::filesystem::path code_file_;
  pid_t pid_ = -1;
  int exit_code_ = -1;
  int port_ = 0;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::string output_;
  bool output_closed_ = false;
};

}  // namespace app::testing
