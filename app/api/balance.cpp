/*
 * Registers one route that answers a project's balance from the tax service to callers with
 * PROJECT VIEW permission.
 */
#include "app/api/context.h"
#include "app/api/routes.h"
#include "app/services/taxes/tax_service.h"

namespace app::api {

using namespace http;

void register_balance_routes(Router& r) {
  r.get(
      "/api/projects/{project_id}/balance", permission("PROJECT", "VIEW"),
      [](Request& req) {
        return Response::json(services::taxes::project_balance(current_user(req), req.arg_int("project_id")));
      },
      {Field::path("project_id", FieldType::Integer).required()});
}

}  // namespace app::api
