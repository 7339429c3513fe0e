#pragma once
// The HTTP application: route table, request stages, start-up and shut-down
// hooks. It knows nothing of business areas: the access guard (identity) and
// the workspace stage are seams that the composition in app/api fills.
//
// Request stages, outside in:
//   1 unexpected-failure handler (500 body, X-Correlation-ID, no security headers)
//   2 security headers
//   3 workspace selection (may answer early: security headers, no correlation id)
//   4 correlation id (X-Correlation-ID)
//   5 HTTP-error handler, access guard and field validation (422)
//   6 route handler
//
// Thread-safety: configure the App (routes, seams, hooks) before serving;
// from then on handle() and body_limit() are safe to call from many threads
// at once and the App must not change.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/http/request.h"
#include "app/http/router.h"

namespace app::http {

// Checks the route's access for the request (401/403 as ApiError) and may
// attach the signed-in person to req.user.
using AccessGuard = std::function<void(Request&, const Route&)>;
// Selects the request's workspace database (through request_context()) and
// applies the write guards; an answer stops the request there.
using WorkspaceStage = std::function<std::optional<Response>(Request&)>;

class App {
 public:
  Router& router() { return router_; }
  const Router& router() const { return router_; }

  void set_access_guard(AccessGuard g) { access_guard_ = std::move(g); }
  void set_workspace_stage(WorkspaceStage s) { workspace_stage_ = std::move(s); }
  void add_startup_step(std::string name, std::function<void()> step);
  void add_shutdown_step(std::string name, std::function<void()> step);

  // Runs the start-up steps in order; the first failure propagates.
  void run_startup();
  // Runs the shut-down steps in order; failures are logged and skipped.
  void run_shutdown();

  // Passes one request through all stages. Never throws.
  Response handle(Request& req) const;
  // The largest body the route serving this request accepts.
  size_t body_limit(const std::string& method, const std::string& path) const;
  // True when the route serving this request reads its body itself.
  bool streams_body(const std::string& method, const std::string& path) const;

 private:
  Response inner_stages(Request& req) const;
  Response route_stage(Request& req) const;

  Router router_;
  AccessGuard access_guard_;
  WorkspaceStage workspace_stage_;
  std::vector<std::pair<std::string, std::function<void()>>> startup_;
  std::vector<std::pair<std::string, std::function<void()>>> shutdown_;
};

// The answer of an ApiError (without stage headers).
Response error_response(int status, const Json& body, const std::map<std::string, std::string>& headers = {});
void add_security_headers(Response& r);

}  // namespace app::http
