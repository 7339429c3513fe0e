#pragma once
// Serves an App over HTTP (cpp-httplib underneath): catch-all handlers hand
// every request to App::handle, so stages, 404 versus 405 and route order are
// the application's own.
//
// Connections: a request without Content-Length and without chunked coding
// has an empty body; a body above its route's limit answers 413 unread; a
// client silent for a few seconds in the middle of a request is dropped;
// workers are started as connections arrive, up to `max_workers`, so slow or
// idle clients cannot hold every worker.
//
// The App must outlive the Server. listen() blocks its caller until stop(),
// which may be called from any thread.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "app/http/app.h"

namespace httplib {
class Server;
}

namespace app::http {

class Server {
 public:
  explicit Server(App& app, int max_workers = 256);
  ~Server();
  // Binds the address; port 0 picks a free port. Returns the bound port, or
  // -1 when the address cannot be bound.
  int bind(const std::string& host, int port);
  // Serves until stop(); returns false when serving failed.
  bool listen();
  void stop();
  bool is_running() const;

 private:
  bool host_allowed(const std::string& host) const;

  App& app_;
  std::unique_ptr<httplib::Server> server_;
  std::vector<std::string> allowed_hosts_;  // empty: any host
};

}  // namespace app::http
