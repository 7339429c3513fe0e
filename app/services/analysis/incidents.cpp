/*
 * Reads a project's archive, exception and penalty rows into one ProjectIncidents value.
 * Soft-deleted rows (is_deleted other than 0) are skipped, and each list is ordered by id. All
 * three queries run on the caller's connection, so the caller decides which connection is used and
 * how long it lives.
 */
#include "app/services/analysis/incidents.h"

#include "app/services/taxes/loader.h"

namespace app::services::analysis {

using taxes::opt_real;
using taxes::opt_text;

calc::ProjectIncidents load_project_incidents(db::Connection& conn, int64_t project_id) {
  calc::ProjectIncidents in;
  conn.for_each(
      "SELECT id, document_name, archive_status FROM archive_records WHERE project_id = ? AND is_deleted = 0 "
      "ORDER BY id",
      {project_id}, [&](const db::Row& r) {
        in.archives.push_back({r.get_int("id"), opt_text(r, "document_name"), opt_text(r, "archive_status")});
      });
  conn.for_each(
      "SELECT id, exception_type, is_occurred, occur_date, description, company_penalty_amount, "
      "proposed_penalty_amount, is_handled, remark FROM project_exceptions WHERE project_id = ? AND is_deleted = 0 "
      "ORDER BY id",
      {project_id}, [&](const db::Row& r) {
        // The nine values fill the record by position, so their order must follow the record
        // type's field order; two swapped text fields would still compile.
        in.exceptions.push_back({r.get_int("id"), opt_text(r, "exception_type"), opt_text(r, "is_occurred"),
                                 opt_text(r, "occur_date"), opt_text(r, "description"), opt_real(r, "company_penalty_amount"),
                                 opt_real(r, "proposed_penalty_amount"), opt_text(r, "is_handled"), opt_text(r, "remark")});
      });
  conn.for_each("SELECT id, proposed_amount FROM project_penalties WHERE project_id = ? AND is_deleted = 0 ORDER BY id",
                {project_id},
                [&](const db::Row& r) { in.penalties.push_back({r.get_int("id"), opt_real(r, "proposed_amount")}); });
  // An unknown project, or one without live rows, gives three empty lists rather than an error, so
  // callers run the project guard first.
  return in;
}

}  // namespace app::services::analysis
