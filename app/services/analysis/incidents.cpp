#include "app/services/analysis/incidents.h"

namespace app::services::analysis {

calc::OptText row_text(const db::Row& r, const char* col) {
  if (r.is_null(col)) return std::nullopt;
  return r.get_text(col);
}

calc::OptReal row_real(const db::Row& r, const char* col) {
  if (r.is_null(col)) return std::nullopt;
  return r.get_double(col);
}

calc::ProjectIncidents load_project_incidents(db::Connection& conn, int64_t project_id) {
  calc::ProjectIncidents in;
  conn.for_each(
      "SELECT id, document_name, archive_status FROM archive_records WHERE project_id = ? AND is_deleted = 0 "
      "ORDER BY id",
      {project_id}, [&](const db::Row& r) {
        in.archives.push_back({r.get_int("id"), row_text(r, "document_name"), row_text(r, "archive_status")});
      });
  conn.for_each(
      "SELECT id, exception_type, is_occurred, occur_date, description, company_penalty_amount, "
      "proposed_penalty_amount, is_handled, remark FROM project_exceptions WHERE project_id = ? AND is_deleted = 0 "
      "ORDER BY id",
      {project_id}, [&](const db::Row& r) {
        in.exceptions.push_back({r.get_int("id"), row_text(r, "exception_type"), row_text(r, "is_occurred"),
                                 row_text(r, "occur_date"), row_text(r, "description"), row_real(r, "company_penalty_amount"),
                                 row_real(r, "proposed_penalty_amount"), row_text(r, "is_handled"), row_text(r, "remark")});
      });
  conn.for_each("SELECT id, proposed_amount FROM project_penalties WHERE project_id = ? AND is_deleted = 0 ORDER BY id",
                {project_id},
                [&](const db::Row& r) { in.penalties.push_back({r.get_int("id"), row_real(r, "proposed_amount")}); });
  return in;
}

}  // namespace app::services::analysis
