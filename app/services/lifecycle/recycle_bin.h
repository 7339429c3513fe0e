#pragma once
// The recycle bin of projects: the deleted projects a person may see with the
// number of rows each still holds, restore, and permanent deletion of a
// project with every row that belongs to it.
//
// Moving a project into the bin is the projects area's
// (move_project_to_recycle_bin). Restore and permanent delete find the
// project among the deleted projects the person may see (company, and for
// data scope "assigned" an active grant; a platform administrator sees all),
// else 404 "回收站中未找到该项目".
#include <cstdint>

#include "app/core/json.h"
#include "app/db/database.h"
#include "app/services/identity/current_user.h"

namespace app::services::lifecycle {

using identity::CurrentUser;

// Row counts of the project per group ("合同", "结算", ..., "其他记录"),
// deleted rows included; tables that this database lacks count 0.
Json project_record_counts(db::Connection& conn, int64_t project_id);

// `items`: id, project_no, project_name, project_status, manager_name,
// updated_at, record_counts; newest updated_at first, then highest id.
Json list_recycle_bin(const CurrentUser& user);

// Brings the project back: 400 "项目编号已存在" when a live project now holds
// its number; the party units it names that were deleted meanwhile come back
// with it, and so do the system stamp-tax lines of its contracts, in the same
// transaction.
Json restore_project(const CurrentUser& user, int64_t project_id);

// Deletes, in one transaction, every row with the project's id from every
// table with a `project_id` column (children before parents by their
// declared foreign keys; a table referring to itself is no cycle), then the
// project row. Answers the counts taken before. A real cycle among the tables
// is a server error and deletes nothing.
Json delete_project_permanently(const CurrentUser& user, int64_t project_id);

}  // namespace app::services::lifecycle
