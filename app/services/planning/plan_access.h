#pragma once
// The project checks and the unit of work of every planning operation.
#include <cstdint>

#include "app/db/database.h"
#include "app/services/identity/current_user.h"
#include "app/services/projects/guards.h"

namespace app::services::planning {

// Reads: the project is visible (404 "项目不存在").
inline void check_readable(const identity::CurrentUser& user, int64_t project_id) {
  projects::ensure_project_exists(project_id, user);
}
// Writes: visible and not closed.
inline void check_writable(const identity::CurrentUser& user, int64_t project_id) {
  projects::ensure_project_open(project_id, user);
}

// `f(conn)` on a connection of its own after the read check (no transaction).
template <class F>
auto read_plan(const identity::CurrentUser& user, int64_t project_id, F&& f) {
  check_readable(user, project_id);
  db::Connection conn = db::get_connection();
  return f(conn);
}

// `f(conn)` in one transaction after the write check: a refusal thrown by
// `f` rolls back everything it wrote.
template <class F>
auto write_plan(const identity::CurrentUser& user, int64_t project_id, F&& f) {
  check_writable(user, project_id);
  return db::unit_of_work(std::forward<F>(f));
}

}  // namespace app::services::planning
