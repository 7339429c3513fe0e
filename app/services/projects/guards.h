#pragma once
// The two guards of every project-scoped operation.
//
//   ensure_project_exists: the project is live and visible to the person
//     (company and, for data scope "assigned", an active grant); else 404
//     "项目不存在" (403 "项目只读成员不能执行写操作" for a read-only grant on a
//     write action).
//   ensure_project_open: the same, then the project must not be closed
//     ("已收口"): 400 "项目已收口，请先撤销收口再修改". Every write on a
//     project or on one of its records calls it first.
//
// Both answer the project's head row: id, customer_company_id, project_no,
// project_name, project_status.
#include <cstdint>
#include <string>

#include "app/db/database.h"
#include "app/services/identity/current_user.h"

namespace app::services::projects {

inline constexpr const char* CLOSED_STATUS = "已收口";

// `action` is the permission action checked against a read-only grant; empty
// takes the one the route guard recorded on the person, else "VIEW".
db::Row ensure_project_exists(int64_t project_id, const identity::CurrentUser& user, const std::string& action = "");
// `action` defaults to the recorded one, else "UPDATE".
db::Row ensure_project_open(int64_t project_id, const identity::CurrentUser& user, const std::string& action = "");

}  // namespace app::services::projects
