/*
 * Serves the stamp-tax review of a project: it lists the system-generated contract stamp-tax lines
 * with their contract, counterparty and correction history, and it applies a user's correction to
 * one line. Both paths read lines through review_rows, so a correction can only reach a line that
 * the review would show for that project. A correction first validates the body. Then, inside one
 * immediate transaction, it writes a history row holding the old and new values and overwrites the
 * line, marking it manual and adjusted. The audit entry is written only after that transaction
 * returns.
 */
#include "app/services/taxes/stamp_tax_review.h"

#include <map>

#include "app/core/errors.h"
#include "app/db/database.h"
#include "app/services/audit/audit.h"
#include "app/services/calc/money.h"
#include "app/services/calc/tax_rules.h"
#include "app/services/projects/guards.h"

namespace app::services::taxes {

namespace {

// The contract join casts source_record_id because the line stores the contract id as text. Lines
// whose contract is deleted drop out, while the left join on units keeps lines that have no
// counterparty unit. The query ends in a space so that review_rows can append further conditions.
const char* REVIEW_SQL =
    "SELECT t.id, t.project_id, t.tax_date, t.amount, t.tax_base_amount, t.tax_calc_rate, t.stamp_tax_item, "
    "t.original_amount, t.original_tax_base_amount, t.original_tax_calc_rate, t.original_stamp_tax_item, "
    "t.source_mode, t.tax_record_status, t.adjustment_reason, t.remark, t.updated_at, "
    "c.id AS contract_id, c.contract_date, c.direction, c.contract_no, c.external_doc_no, c.business_category, "
    "c.contract_name, c.amount_tax_included AS contract_amount, u.unit_name "
    "FROM tax_records t JOIN contracts c ON c.id = CAST(t.source_record_id AS INTEGER) AND c.is_deleted = 0 "
    "LEFT JOIN units u ON u.id = c.counterparty_unit_id "
    "WHERE t.project_id = ? AND t.is_deleted = 0 AND t.is_system_generated = 1 AND t.source_record_type = 'contract' "
    "AND t.tax_type IN ('对上合同印花税', '对下合同印花税') ";

// With line_id, the query narrows to that one line, which must still belong to project_id. Rows
// come newest contract date first; a blank contract date falls back to the line's tax date, and
// ties are broken by descending id.
std::vector<Json> review_rows(db::Connection& conn, int64_t project_id, std::optional<int64_t> line_id) {
  std::string sql = REVIEW_SQL;
  db::Params params = {project_id};
  if (line_id) {
    sql += "AND t.id = ? ";
    params.push_back(*line_id);
  }
  sql += "ORDER BY COALESCE(NULLIF(c.contract_date, ''), t.tax_date) DESC, t.id DESC";
  std::vector<Json> rows;
  conn.for_each(sql, params, [&](const db::Row& r) { rows.push_back(r.to_json()); });
  return rows;
}

// A missing or non-string key gives an empty string, which callers treat as absent.
std::string trimmed_text(const Json& body, const char* key) {
  auto it = body.find(key);
  return (it != body.end() && it->is_string()) ? calc::trim_copy(it->get<std::string>()) : "";
}

// A missing or non-numeric value gives def. Callers pass -1, so an absent base or rate fails their
// range checks.
double number_or(const Json& body, const char* key, double def) {
  auto it = body.find(key);
  return (it != body.end() && it->is_number()) ? it->get<double>() : def;
}

}  // namespace

Json stamp_tax_review(const identity::CurrentUser& user, int64_t project_id) {
  projects::ensure_project_exists(project_id, user, "VIEW");
  db::Connection conn = db::get_connection();
  std::vector<Json> rows = review_rows(conn, project_id, std::nullopt);
  // Groups history by line id. Because the query orders by descending id, each list holds the
  // newest change first.
  std::map<int64_t, Json> history;
  conn.for_each("SELECT * FROM stamp_tax_adjustment_history WHERE project_id = ? ORDER BY id DESC", {project_id},
                [&](const db::Row& r) {
                  Json& list = history[r.get_int("tax_record_id")];
                  if (list.is_null()) list = Json::array();
                  list.push_back(r.to_json());
                });
  Json records = Json::array();
  int64_t manual = 0;
  double total = 0.0;
  // Holds the amount of the first manual line in review order, which is the manual line with the
  // latest contract date. It stays 0 when no line is manual.
  Json latest = 0.0;
  bool latest_found = false;
  for (Json& r : rows) {
    const int64_t id = r["id"].get<int64_t>();
    // The count check comes first so that operator[] does not insert empty entries for lines
    // without history.
    r["history"] = history.count(id) ? history[id] : Json::array();
    if (r["source_mode"] == "manual") {
      ++manual;
      if (!latest_found) {
        latest = r["amount"].is_number() ? r["amount"] : Json(0.0);
        latest_found = true;
      }
    }
    // The total covers every line, automatic and manual alike. Non-numeric amounts are skipped,
    // and the sum is rounded by rf2 only on output.
    if (r["amount"].is_number()) total += r["amount"].get<double>();
    records.push_back(std::move(r));
  }
  Json out = Json::object();
  out["records"] = records;
  out["record_count"] = records.size();
  out["manual_adjustment_count"] = manual;
  out["total_amount"] = calc::rf2(total);
  out["latest_adjustment_amount"] = latest;
  return out;
}

Json correct_stamp_tax(const identity::CurrentUser& user, int64_t project_id, int64_t tax_record_id,
                       const Json& body) {
  // The project guard runs before any body validation, so a refused project never reaches the
  // checks below.
  projects::ensure_project_open(project_id, user, "UPDATE");
  const std::string item = trimmed_text(body, "stamp_tax_item");
  if (item.empty()) throw ValidationError("印花税税目不能为空");
  const double base = number_or(body, "tax_base_amount", -1.0);
  if (base < 0) throw ValidationError("计税依据不能小于0");
  const double rate = number_or(body, "tax_calc_rate", -1.0);
  // The rate is a fraction, so 0.0003 passes and 3 is rejected; base and rate must both be
  // non-negative.
  if (rate < 0 || rate > 1) throw ValidationError("印花税税率不正确");
  const std::string reason = trimmed_text(body, "adjustment_reason");
  if (reason.empty()) throw ValidationError("修改原因不能为空");
  const std::string remark = trimmed_text(body, "remark");

  Json before;
  Json changed = db::unit_of_work(
      [&](db::Connection& conn) {
        // Re-reading through review_rows inside the transaction does two things. It checks that
        // the id is a live system contract stamp line of this project, and it captures the before
        // state for the history row and the audit.
        auto rows = review_rows(conn, project_id, tax_record_id);
        if (rows.empty()) throw ValidationError("印花税归集记录不存在");
        before = rows.front();
        const double new_base = calc::money_to_float(base);
        const double new_rate = calc::rate_to_float(rate);
        // The new amount comes from the unconverted base and rate; for example, base 10000 at rate
        // 0.0003 gives 3.
        const double new_amount = calc::money_to_float(base * rate);
        const Json& cur_item = before["stamp_tax_item"];
        // A blank or non-string current item falls back to the original item, so the history row
        // records a usable old value.
        const Json old_item = (cur_item.is_string() && !cur_item.get<std::string>().empty())
                                  ? cur_item
                                  : before["original_stamp_tax_item"];
        // The history insert runs before the update, so it takes the values still held in before.
        // Non-numeric old figures are stored as SQL null.
        conn.execute(
            "INSERT INTO stamp_tax_adjustment_history (project_id, tax_record_id, contract_id, old_stamp_tax_item, "
            "old_tax_base_amount, old_tax_calc_rate, old_amount, new_stamp_tax_item, new_tax_base_amount, "
            "new_tax_calc_rate, new_amount, adjustment_reason, remark, changed_by_user_id, changed_by) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {project_id, tax_record_id, before["contract_id"].get<int64_t>(),
             old_item.is_string() ? db::Value(old_item.get<std::string>()) : db::Value(),
             before["tax_base_amount"].is_number() ? db::Value(before["tax_base_amount"].get<double>()) : db::Value(),
             before["tax_calc_rate"].is_number() ? db::Value(before["tax_calc_rate"].get<double>()) : db::Value(),
             before["amount"].is_number() ? db::Value(before["amount"].get<double>()) : db::Value(), item, new_base,
             new_rate, new_amount, reason, remark.empty() ? db::Value() : db::Value(remark), user.user_id,
             user.name});
        // Marking the line manual and adjusted is what lets a later contract sync keep this
        // correction when the contract's computed figures have not changed.
        conn.execute(
            "UPDATE tax_records SET stamp_tax_item = ?, tax_base_amount = ?, tax_calc_rate = ?, amount = ?, "
            "source_mode = 'manual', tax_record_status = 'adjusted', adjustment_reason = ?, remark = ?, "
            "updated_at = CURRENT_TIMESTAMP WHERE id = ?",
            {item, new_base, new_rate, new_amount, reason, remark.empty() ? db::Value() : db::Value(remark),
             tax_record_id});
        return conn.fetch_one("SELECT * FROM tax_records WHERE id = ?", {tax_record_id})->to_json();
      },
      /*immediate=*/true);

  // The audit runs after the transaction, so a failed write leaves no audit entry. before_data
  // holds the whole joined review row, while after_data holds only the corrected fields.
  auto entry = audit::audit_entry_for(user, "TAX", "UPDATE", "修改印花税归集核对记录");
  entry.object_type = "StampTaxReview";
  entry.object_id = std::to_string(tax_record_id);
  entry.before_data = before;
  entry.after_data = {{"stamp_tax_item", changed["stamp_tax_item"]}, {"tax_base_amount", changed["tax_base_amount"]},
                      {"tax_calc_rate", changed["tax_calc_rate"]}, {"amount", changed["amount"]},
                      {"adjustment_reason", changed["adjustment_reason"]}, {"remark", changed["remark"]}};
  audit::write_audit_log(entry);
  return Json{{"message", "印花税核对修改已保存并参与计算"}, {"record", changed}};
}

}  // namespace app::services::taxes
