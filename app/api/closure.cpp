#include "app/api/context.h"
#include "app/api/routes.h"
#include "app/services/confirmation/roles.h"
#include "app/services/lifecycle/closure.h"

namespace app::api {

using namespace http;
namespace lifecycle = services::lifecycle;

void register_closure_routes(Router& r) {
  const Field project_id = Field::path("project_id", FieldType::Integer).required();
  r.get(
      "/api/projects/{project_id}/closure-status", permission("PROJECT", "VIEW"),
      [](Request& req) {
        return Response::json(lifecycle::closure_status(current_user(req), req.arg_int("project_id")));
      },
      {project_id});
  // Closing and reopening are the company administrator's: the module
  // matrix a company starts with grants no ADMIN action on projects, so the
  // administrator check stands in for it.
  r.post(
      "/api/projects/{project_id}/close", permission("PROJECT", "VIEW"),
      [](Request& req) {
        services::confirmation::require_company_admin(current_user(req));
        return Response::json(lifecycle::submit_project_closure(current_user(req), req.arg_int("project_id")));
      },
      {project_id});
  r.post(
      "/api/projects/{project_id}/reopen", permission("PROJECT", "VIEW"),
      [](Request& req) {
        services::confirmation::require_company_admin(current_user(req));
        return Response::json(lifecycle::submit_project_reopen(current_user(req), req.arg_int("project_id"),
                                                               req.json.value("remark", "")));
      },
      {project_id, Field::body("remark", FieldType::String).required()});
}

}  // namespace app::api
