/*
 * Registers the recycle-bin routes for listing, restoring and permanently deleting projects.
 */
#include "app/api/context.h"
#include "app/api/routes.h"
#include "app/services/lifecycle/recycle_bin.h"

namespace app::api {

using namespace http;
namespace lifecycle = services::lifecycle;

// Registered before the project routes: "/api/projects/recycle-bin" must not
// be read as a project id.
void register_recycle_bin_routes(Router& r) {
  // Shared by restore and permanent delete; all three routes, listing included, require the
  // PROJECT DELETE permission.
  const std::vector<Field> project_id = {Field::path("project_id", FieldType::Integer).required()};
  r.get("/api/projects/recycle-bin", permission("PROJECT", "DELETE"),
        [](Request& req) { return Response::json(lifecycle::list_recycle_bin(current_user(req))); });
  r.post(
      "/api/projects/{project_id}/restore", permission("PROJECT", "DELETE"),
      [](Request& req) {
        return Response::json(lifecycle::restore_project(current_user(req), req.arg_int("project_id")));
      },
      project_id);
  r.del(
      "/api/projects/{project_id}/permanent", permission("PROJECT", "DELETE"),
      [](Request& req) {
        return Response::json(lifecycle::delete_project_permanently(current_user(req), req.arg_int("project_id")));
      },
      project_id);
}

}  // namespace app::api
