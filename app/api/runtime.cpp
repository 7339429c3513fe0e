/*
 * Registers one signed-in route that returns the workspace service's runtime status for the
 * current user as JSON.
 */
#include "app/api/context.h"
#include "app/api/routes.h"
#include "app/services/workspace/runtime_status.h"

namespace app::api {

using namespace http;

void register_runtime_routes(Router& r) {
  r.get("/api/runtime/status", signed_in(),
        [](Request& req) { return Response::json(services::workspace::runtime_status(current_user(req))); });
}

}  // namespace app::api
