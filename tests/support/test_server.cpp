/*
 * Implements the in-process test server and its HTTP client. The TestServer constructor merges the
 * test defaults with the overrides, installs a configuration from them and builds the application.
 * start() then runs the start-up hook, binds an ephemeral loopback port and listens on a
 * background thread; stop() undoes these steps, and the destructor also deletes the temporary
 * root. TestClient opens a new httplib connection for each call, adds the bearer token and any
 * extra headers, and turns each answer into an HttpResult with a parsed JSON body.
 */
#include "tests/support/test_server.h"

#include <httplib.h>

#include <random>
#include <stdexcept>

#include "app/api/application.h"
#include "app/core/crypto.h"

namespace app::testing {

namespace fs = std::filesystem;

// Header names are compared without case, so header("content-type") finds "Content-Type". The
// first match in multimap order wins, and an absent header returns an empty string, just like an
// empty value.
std::string HttpResult::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return "";
}

namespace {

HttpResult convert(const httplib::Result& r) {
  HttpResult out;
  // A transport failure such as a refused connection or a timeout throws instead of returning
  // status 0, so the test stops at that request.
  if (!r) throw std::runtime_error("HTTP request failed: " + httplib::to_string(r.error()));
  out.status = r->status;
  for (const auto& [k, v] : r->headers) out.headers.emplace(k, v);
  out.body = r->body;
  // The body is parsed without exceptions. A non-JSON or empty body comes back discarded and is
  // then stored as null, so tests can check res.json.is_null().
  out.json = Json::parse(r->body, nullptr, false);
  if (out.json.is_discarded()) out.json = nullptr;
  return out;
}

httplib::Headers make_headers(const std::string& token, const TestClient::Headers& extra) {
  httplib::Headers h;
  // An empty token adds no Authorization header. Extra headers are added afterwards into the same
  // multimap.
  if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
  for (const auto& [k, v] : extra) h.emplace(k, v);
  return h;
}

}  // namespace

HttpResult TestClient::get(const std::string& path, const Headers& headers) {
  httplib::Client c(host_, port_);
  return convert(c.Get(path, make_headers(token_, headers)));
}

HttpResult TestClient::del(const std::string& path, const Headers& headers) {
  httplib::Client c(host_, port_);
  return convert(c.Delete(path, make_headers(token_, headers)));
}

HttpResult TestClient::post(const std::string& path, const Json& body, const Headers& headers) {
  return send("POST", path, body.dump(), "application/json", headers);
}

HttpResult TestClient::put(const std::string& path, const Json& body, const Headers& headers) {
  return send("PUT", path, body.dump(), "application/json", headers);
}

HttpResult TestClient::patch(const std::string& path, const Json& body, const Headers& headers) {
  return send("PATCH", path, body.dump(), "application/json", headers);
}

HttpResult TestClient::send(const std::string& method, const std::string& path, const std::string& body,
                            const std::string& content_type, const Headers& headers) {
  httplib::Client c(host_, port_);
  // The two-minute read timeout gives slow endpoints time to answer. get and del build their own
  // client without this timeout.
  c.set_read_timeout(120, 0);
  auto h = make_headers(token_, headers);
  if (method == "POST") return convert(c.Post(path, h, body, content_type.c_str()));
  if (method == "PUT") return convert(c.Put(path, h, body, content_type.c_str()));
  if (method == "PATCH") return convert(c.Patch(path, h, body, content_type.c_str()));
  if (method == "DELETE") return convert(c.Delete(path, h, body, content_type.c_str()));
  if (method == "GET") return convert(c.Get(path, h));
  // Only these five upper-case names are accepted; "post" or "OPTIONS" throw invalid_argument.
  throw std::invalid_argument("method " + method);
}

HttpResult TestClient::upload(const std::string& path, const std::map<std::string, std::string>& fields,
                              const std::string& file_field, const std::string& filename, const std::string& content,
                              const std::string& content_type, const Headers& headers) {
  httplib::Client c(host_, port_);
  c.set_read_timeout(120, 0);
  httplib::MultipartFormDataItems items;
  // Text fields get an empty filename and content type, so they are sent as plain form fields. The
  // single file part is added last.
  for (const auto& [k, v] : fields) items.push_back({k, v, "", ""});
  items.push_back({file_field, content, filename, content_type});
  return convert(c.Post(path, make_headers(token_, headers), items));
}

TempDir::TempDir() {
  // The random suffix gives each TempDir its own directory, even when several exist at once.
  fs::path base = fs::temp_directory_path() / ("settlement-test-" + random_hex(8));
  fs::create_directories(base);
  path_ = base;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload stops a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ec);
}

EnvLookup map_env(const std::map<std::string, std::optional<std::string>>& env) {
  // The map is captured by value, so the lookup still works after the caller's map is gone. A
  // missing key and a key mapped to nullopt both return nullopt.
  return [env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

void install_config(const std::map<std::string, std::optional<std::string>>& env) {
  // No test defaults are merged here, unlike in TestServer; the configuration is built only from
  // `env` and then installed with set_config.
  set_config(load_config(map_env(env), default_base_dir()));
}

TestServer::TestServer(const std::map<std::string, std::optional<std::string>>& overrides, bool start_now) {
  root_ = fs::temp_directory_path() / ("settlement-api-" + random_hex(8));
  data_dir_ = root_ / "data";
  fs::create_directories(data_dir_);
  std::map<std::string, std::optional<std::string>> env = {
      {"APP_ENV", "test"},
      {"DEV_AUTH_SHOW_VERIFICATION_CODE", "1"},
      {"JWT_SECRET", TEST_JWT_SECRET},
      {"PROJECT_SETTLEMENT_DATA_DIR", data_dir_.string()},
      {"HOME", root_.string()},
  };
  // Overrides are applied after the defaults. A value replaces the default, and nullopt erases the
  // key; for example {"JWT_SECRET", std::nullopt} leaves the configuration with no secret at all.
  for (const auto& [k, v] : overrides) {
    if (v)
      env[k] = *v;
    else
      env.erase(k);
  }
  // The configuration is installed before build_application runs, so the application is built
  // under the test environment.
  install_config(env);
  app_ = api::build_application();
  if (start_now) start();
}

void TestServer::start() {
  app_->run_startup();
  server_ = std::make_unique<http::Server>(*app_);
  // Port 0 lets the operating system pick a free port. bind returns the port it chose, and a
  // non-positive value means binding failed.
  port_ = server_->bind("127.0.0.1", 0);
  if (port_ <= 0) throw std::runtime_error("test server cannot bind");
  thread_ = std::thread([this] { server_->listen(); });
  // Wait until the listener accepts.
  for (int i = 0; i < 500 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // The client is replaced only here because the port is known only after bind. Before start,
  // client() targets port 0.
  client_ = TestClient("127.0.0.1", port_);
}

void TestServer::stop() {
  // The listener is stopped and its thread joined before the shutdown hook runs, so the hook does
  // not run while requests are still being served.
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
  if (app_) app_->run_shutdown();
  server_.reset();
}

TestServer::~TestServer() {
  // The server is stopped before the root is removed, so the data directory is deleted only after
  // the server has stopped.
  stop();
  std::error_code ec;
  fs::remove_all(root_, ec);
}

std::string TestServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace app::testing
