/*
 * Reads the CurrentUser that the access guard stored in the request's std::any, throwing 401 when
 * a protected route finds none.
 */
#include "app/api/context.h"

#include <any>

namespace app::api {

const services::identity::CurrentUser* optional_user(const http::Request& req) {
  return std::any_cast<services::identity::CurrentUser>(&req.user);
}

const services::identity::CurrentUser& current_user(const http::Request& req) {
  const auto* u = optional_user(req);
  if (!u) throw ApiError(401, "未登录或登录已过期");
  return *u;
}

}  // namespace app::api
