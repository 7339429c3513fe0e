#pragma once
// The errors a request can end with, and what the frame answers for each:
//
//   ApiError         its own status and detail. A text detail is answered as
//                    {"detail": text}; an object detail is the whole body.
//   ValidationError  400 {"detail": message}: a plain validation failure of
//                    a service, carrying a Chinese message.
//   anything else    500 with the generic body and a correlation id; the
//                    exception text is logged, never answered. This covers
//                    db::DbError (database.h: a failed statement, including
//                    "database is locked" past the busy time-out) and
//                    std::out_of_range from db::Row (a column that is not in
//                    the row: a programming fault).
//
// ConfigError and StartupError (config.h) stop the program at start-up and
// are never raised while serving. Declared request fields are checked by the
// frame before a handler runs (422, see http/router.h).
#include <map>
#include <stdexcept>
#include <string>
#include <utility>

#include "app/core/json.h"

namespace app {

class ApiError : public std::runtime_error {
 public:
  ApiError(int status, std::string detail, std::map<std::string, std::string> headers = {})
      : std::runtime_error(detail), status_(status), detail_(std::move(detail)), headers_(std::move(headers)) {}
  ApiError(int status, const char* detail, std::map<std::string, std::string> headers = {})
      : ApiError(status, std::string(detail), std::move(headers)) {}
  ApiError(int status, Json detail_object, std::map<std::string, std::string> headers = {})
      : std::runtime_error("api error"), status_(status), detail_(std::move(detail_object)),
        headers_(std::move(headers)) {}

  int status() const { return status_; }
  const Json& detail() const { return detail_; }
  const std::map<std::string, std::string>& headers() const { return headers_; }
  // The body as answered: {"detail": text} or the object itself.
  Json body() const {
    if (detail_.is_object()) return detail_;
    Json b = Json::object();
    b["detail"] = detail_;
    return b;
  }

 private:
  int status_;
  Json detail_;
  std::map<std::string, std::string> headers_;
};

class ValidationError : public std::runtime_error {
 public:
  explicit ValidationError(const std::string& message) : std::runtime_error(message) {}
};

// Shorthands for the common refusals.
[[noreturn]] inline void bad_request(const std::string& m) { throw ApiError(400, m); }
[[noreturn]] inline void not_found(const std::string& m) { throw ApiError(404, m); }
[[noreturn]] inline void forbidden(const std::string& m) { throw ApiError(403, m); }
[[noreturn]] inline void unauthorized(const std::string& m) { throw ApiError(401, m); }

}  // namespace app
