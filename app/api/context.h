#pragma once
// Reading the signed-in person that the access guard attached to a request.
#include "app/core/errors.h"
#include "app/http/request.h"
#include "app/services/identity/current_user.h"

namespace app::api {

// The person of a protected route (401 when the guard attached none).
const services::identity::CurrentUser& current_user(const http::Request& req);
// The person when the request carries one (anonymous routes).
const services::identity::CurrentUser* optional_user(const http::Request& req);

}  // namespace app::api
