#pragma once
// An in-process server for API tests: a fresh temporary data directory, the
// test environment (APP_ENV=test, codes shown, a known JWT_SECRET), the
// start-up hook run, and the application served on an ephemeral port.
//
//   TestServer server;                       // or TestServer server(Env{{"APP_ENV", "development"}});
//   auto res = server.client().get("/api/health");
//   EXPECT_EQ(res.status, 200);
//   EXPECT_EQ(res.json["status"], "ok");
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/core/config.h"
#include "app/core/json.h"
#include "app/http/app.h"
#include "app/http/server.h"

namespace app::testing {

inline constexpr const char* TEST_JWT_SECRET = "test-jwt-secret-0123456789abcdef0123456789";

struct HttpResult {
  int status = 0;
  std::multimap<std::string, std::string> headers;
  std::string body;
  Json json;  // parsed body (null when it is not JSON)
  std::string header(const std::string& name) const;
};

class TestClient {
 public:
  TestClient(std::string host, int port) : host_(std::move(host)), port_(port) {}
  // Sent with every request as "Authorization: Bearer <token>" when set.
  void set_token(std::string token) { token_ = std::move(token); }
  const std::string& token() const { return token_; }

  using Headers = std::map<std::string, std::string>;
  HttpResult get(const std::string& path, const Headers& headers = {});
  HttpResult del(const std::string& path, const Headers& headers = {});
  HttpResult post(const std::string& path, const Json& body = Json::object(), const Headers& headers = {});
  HttpResult put(const std::string& path, const Json& body = Json::object(), const Headers& headers = {});
  HttpResult patch(const std::string& path, const Json& body = Json::object(), const Headers& headers = {});
  // Any method with a raw body and content type.
  HttpResult send(const std::string& method, const std::string& path, const std::string& body,
                  const std::string& content_type, const Headers& headers = {});
  // multipart/form-data: text fields and one file.
  HttpResult upload(const std::string& path, const std::map<std::string, std::string>& fields,
                    const std::string& file_field, const std::string& filename, const std::string& content,
                    const std::string& content_type = "application/octet-stream", const Headers& headers = {});

 private:
  std::string host_;
  int port_;
  std::string token_;
};

using Env = std::map<std::string, std::optional<std::string>>;

class TestServer {
 public:
  // `env` overrides the test defaults (a value of std::nullopt unsets one).
  explicit TestServer(const Env& env = {}, bool start = true);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Runs the start-up hook and serves; called by the constructor unless
  // start is false (then tests may prepare files or add routes to app()
  // first).
  void start();
  void stop();

  int port() const { return port_; }
  std::string base_url() const;
  TestClient& client() { return client_; }
  TestClient new_client() const { return TestClient("127.0.0.1", port_); }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  std::filesystem::path database_path() const { return data_dir_ / "project_settlement.db"; }
  http::App& app() { return *app_; }

 private:
  std::filesystem::path root_;
  std::filesystem::path data_dir_;
  std::unique_ptr<http::App> app_;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
  int port_ = 0;
  TestClient client_{"127.0.0.1", 0};
};

// A fresh temporary directory removed when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The environment lookup used by TestServer: the given map only.
EnvLookup map_env(const std::map<std::string, std::optional<std::string>>& env);

// Installs a configuration read from `env` (test defaults not applied).
void install_config(const std::map<std::string, std::optional<std::string>>& env);

}  // namespace app::testing
