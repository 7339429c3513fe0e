/*
 * Runs an App's named start-up and shut-down steps and passes each request through its stages:
 * handle sets up a per-request context and the last-resort failure handlers, inner_stages runs the
 * workspace seam and fixes the correlation id, and route_stage matches, guards, validates and
 * calls the handler. An ApiError or ValidationError thrown under inner_stages becomes an answer
 * carrying the correlation id; one thrown by the workspace stage reaches handle and gets security
 * headers only; anything else becomes a 500 with a correlation id and no security headers.
 */
#include "app/http/app.h"

#include <exception>

#include "app/core/crypto.h"
#include "app/core/errors.h"
#include "app/core/logging.h"
#include "app/core/request_context.h"
#include "app/core/strings.h"

namespace app::http {

void App::add_startup_step(std::string name, std::function<void()> step) {
  startup_.emplace_back(std::move(name), std::move(step));
}

void App::add_shutdown_step(std::string name, std::function<void()> step) {
  shutdown_.emplace_back(std::move(name), std::move(step));
}

void App::run_startup() {
  // A throwing step propagates and the steps after it do not run.
  for (auto& [name, step] : startup_) step();
}

void App::run_shutdown() {
  for (auto& [name, step] : shutdown_) {
    // Each step runs even when an earlier one threw a std::exception; the name serves only this
    // log line.
    try {
      step();
    } catch (const std::exception& e) {
      logger()->error("shut-down step {} failed: {}", name, e.what());
    }
  }
}

Response error_response(int status, const Json& body, const std::map<std::string, std::string>& headers) {
  Response r = Response::json(body, status);
  for (const auto& [k, v] : headers) r.set_header(k, v);
  return r;
}

void add_security_headers(Response& r) {
  r.set_header("X-Content-Type-Options", "nosniff");
  r.set_header("Referrer-Policy", "no-referrer");
  r.set_header("X-Frame-Options", "DENY");
  r.set_header("Permissions-Policy", "camera=(), microphone=(), geolocation=()");
}

namespace {
Response internal_error() {
  std::string cid = request_context().correlation_id;
  if (cid.empty()) cid = uuid4_hex();
  Json body = Json::object();
  body["detail"] = "服务暂时不可用，请稍后重试";
  body["error_code"] = "internal_error";
  body["correlation_id"] = cid;
  Response r = Response::json(body, 500);
  r.set_header("X-Correlation-ID", cid);
  return r;
}

void log_internal(const char* what) {
  std::string cid = request_context().correlation_id;
  logger()->error("未处理的服务异常 correlation_id={}\n{}", cid, what);
}
}  // namespace

Response App::handle(Request& req) const {
  RequestContextScope scope;
  try {
    Response r = inner_stages(req);
    add_security_headers(r);
    return r;
  } catch (const ApiError& e) {
    // An HTTP error raised by the workspace stage itself.
    Response r = error_response(e.status(), e.body(), e.headers());
    add_security_headers(r);
    return r;
  } catch (const std::exception& e) {
    // The id is stored in the request context before logging, so the log line and the 500 body
    // built by internal_error carry the same id.
    if (request_context().correlation_id.empty()) request_context().correlation_id = uuid4_hex();
    log_internal(e.what());
    return internal_error();
  } catch (...) {
    if (request_context().correlation_id.empty()) request_context().correlation_id = uuid4_hex();
    log_internal("unknown failure");
    return internal_error();
  }
}

size_t App::body_limit(const std::string& method, const std::string& path) const {
  auto m = router_.match(method, path);
  return m.route ? m.route->body_limit : DEFAULT_BODY_LIMIT;
}

bool App::streams_body(const std::string& method, const std::string& path) const {
  auto m = router_.match(method, path);
  return m.route && m.route->streamed_body;
}

Response App::inner_stages(Request& req) const {
  // An early answer from the workspace stage returns before a correlation id is chosen, so it
  // carries none.
  if (workspace_stage_) {
    if (auto early = workspace_stage_(req)) return *early;
  }
  std::string cid;
  // A client-sent id is trimmed and reused; a missing or blank one gets a fresh hex UUID, stored
  // on the request and in the request context that log_internal and internal_error read.
  if (auto h = req.header("X-Correlation-ID")) cid = trim(*h);
  if (cid.empty()) cid = uuid4_hex();
  req.correlation_id = cid;
  request_context().correlation_id = cid;

  Response r;
  try {
    r = route_stage(req);
  } catch (const ApiError& e) {
    r = error_response(e.status(), e.body(), e.headers());
  } catch (const ValidationError& e) {
    r = error_response(400, Json{{"detail", e.what()}});
  }
  // Set after the handler, so successes and handled errors alike carry the id.
  r.set_header("X-Correlation-ID", cid);
  return r;
}

Response App::route_stage(Request& req) const {
  auto m = router_.match(req.method, req.path);
  if (!m.route) {
    // path_known means some route serves this path under another method, which gives 405 instead
    // of 404.
    if (m.path_known) return error_response(405, Json{{"detail", "Method Not Allowed"}});
    return error_response(404, Json{{"detail", "Not Found"}});
  }
  req.route = m.route;
  req.path_params = std::move(m.params);
  // Anonymous routes skip the guard; a refusing guard throws ApiError, which inner_stages turns
  // into the answer.
  if (access_guard_ && m.route->access.kind != Access::Kind::Anonymous) access_guard_(req, *m.route);
  Json errors = validate_request(*m.route, req);
  if (!errors.empty()) return error_response(422, Json{{"detail", errors}});
  return m.route->handler(req);
}

}  // namespace app::http
