/*
 * Serves one project's dashboard: a GET guarded by PROJECT VIEW that passes the signed-in user and
 * the path project_id to the analysis service.
 */
#include "app/api/context.h"
#include "app/api/routes.h"
#include "app/services/analysis/dashboard.h"

namespace app::api {

using namespace http;

void register_dashboard_routes(Router& r) {
  r.get(
      "/api/projects/{project_id}/dashboard", permission("PROJECT", "VIEW"),
      [](Request& req) {
        return Response::json(services::analysis::project_dashboard(current_user(req), req.arg_int("project_id")));
      },
      {Field::path("project_id", FieldType::Integer).required()});
}

}  // namespace app::api
