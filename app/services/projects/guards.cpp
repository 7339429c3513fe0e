/*
 * Implements the two project guards: the existence guard checks access and then loads the live
 * project row, and the open guard runs it and also rejects closed projects.
 */
#include "app/services/projects/guards.h"

#include "app/core/errors.h"

namespace app::services::projects {

db::Row ensure_project_exists(int64_t project_id, const identity::CurrentUser& user, const std::string& action) {
  // Access is checked before the row is read, so a person without access fails here before the
  // project's existence is looked up.
  identity::ensure_project_access(project_id, &user, action);
  auto row = db::fetch_one(
      "SELECT id, customer_company_id, project_no, project_name, project_status FROM projects "
      "WHERE id = ? AND is_deleted = 0",
      {project_id});
  // Unknown and soft-deleted ids both give this 404.
  if (!row) throw ApiError(404, "项目不存在");
  return *row;
}

db::Row ensure_project_open(int64_t project_id, const identity::CurrentUser& user, const std::string& action) {
  // An empty action falls back to the recorded permission action and then to "UPDATE", so an unset
  // action is checked as a write.
  std::string act = !action.empty() ? action : (!user.permission_action.empty() ? user.permission_action : "UPDATE");
  db::Row row = ensure_project_exists(project_id, user, act);
  if (row.get_text("project_status") == CLOSED_STATUS) throw ValidationError("项目已收口，请先撤销收口再修改");
  return row;
}

}  // namespace app::services::projects
