/*
 * Runs two project simulations, payment and final settlement, and keeps at most one saved scheme
 * per project and page code. The simulations refuse a missing project id and negative amounts,
 * then run the guard and pass the project's simulation base to the calc layer; final settlement
 * also passes the incidents. Create and update both go through save_scheme, which checks the page
 * code and payload, then stores the input state and result snapshot as JSON text inside one unit
 * of work.
 */
#include "app/services/analysis/simulation.h"

#include <algorithm>

#include "app/core/errors.h"
#include "app/db/database.h"
#include "app/services/analysis/incidents.h"
#include "app/services/projects/guards.h"
#include "app/services/taxes/project_summary.h"

namespace app::services::analysis {

namespace {

// The route's checks before any calculation.
int64_t chosen_project(const Json& body) {
  const Json id = body.is_object() ? body.value("project_id", Json()) : Json();
  // A missing, non-integer or zero project_id all become 0 and are refused. A float such as 3.0 is
  // refused as well, because is_number_integer is false for it.
  const int64_t project_id = id.is_number_integer() ? id.get<int64_t>() : 0;
  if (project_id == 0) throw ValidationError("请先选择项目");
  return project_id;
}

// Only keys that are present and numeric are checked, so a string "-5" or a missing key passes.
// The body is an object here, because chosen_project only returns a non-zero id for an object.
void refuse_negative_amounts(const Json& body, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    auto it = body.find(key);
    if (it != body.end() && it->is_number() && it->get<double>() < 0) throw ValidationError("金额不能小于0");
  }
}

constexpr const char* TAX_AMOUNT_KEYS[] = {"simulated_input_transfer_tax", "simulated_stamp_tax_amount",
                                           "simulated_other_tax_amount", "simulated_income_tax_adjustment"};

}  // namespace

// This function runs no guard; callers run ensure_project_exists first.
calc::SimulationBase get_project_simulation_base(int64_t project_id) {
  return taxes::simulation_base_of(project_id, taxes::compute_summary_figures(project_id));
}

Json payment_simulation(const identity::CurrentUser& user, const Json& body) {
  const int64_t project_id = chosen_project(body);
  refuse_negative_amounts(body, {"payment_amount", "simulated_receipt_amount", "simulated_receipt",
                                 "simulated_deductions", "simulated_management_fee_deduct", "simulated_tax_deduct",
                                 "simulated_risk_deposit_deduct", "simulated_additional_available_funds",
                                 "simulated_other_deduct"});
  for (const char* key : TAX_AMOUNT_KEYS) refuse_negative_amounts(body, {key});
  // The guard runs after the payload checks, so a malformed body gets a validation error even for
  // a project the user cannot view.
  projects::ensure_project_exists(project_id, user, "VIEW");
  return calc::simulate_payment(get_project_simulation_base(project_id), body);
}

Json final_settlement(const identity::CurrentUser& user, const Json& body) {
  const int64_t project_id = chosen_project(body);
  refuse_negative_amounts(body, {"tail_receipt_amount", "final_payment_amount", "simulated_guarantee_release_amount",
                                 "simulated_guarantee_withhold_amount", "simulated_management_fee_deduct",
                                 "simulated_tax_deduct", "simulated_penalty_deduct", "simulated_other_deduct"});
  for (const char* key : TAX_AMOUNT_KEYS) refuse_negative_amounts(body, {key});
  projects::ensure_project_exists(project_id, user, "VIEW");
  const calc::SimulationBase base = get_project_simulation_base(project_id);
  calc::ProjectIncidents incidents;
  {
    db::Connection conn = db::get_connection();
    incidents = load_project_incidents(conn, project_id);
  }
  return calc::calculate_final_settlement(base, body, incidents);
}

// ---- saved schemes

namespace {

// Only these page codes can hold a saved scheme; any other code is refused before any read or
// write.
constexpr const char* PAGE_CODES[] = {"independent-receipt",    "actual-balance-payment", "project-closure",
                                      "ticket-tax-match",       "ticket-tax-vat-target",  "ticket-tax-total-target"};

// rfind at position 0 only matches at the start: "ticket-tax-match" qualifies and
// "independent-receipt" does not.
bool is_ticket_tax_page(const std::string& page_code) { return page_code.rfind("ticket-tax-", 0) == 0; }

void check_page_code(const std::string& page_code) {
  if (std::find(std::begin(PAGE_CODES), std::end(PAGE_CODES), page_code) == std::end(PAGE_CODES))
    throw ValidationError("当前测算页面尚未接入方案保存");
}

bool is_object_at(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_object();
}

void check_scheme_payload(int64_t project_id, const std::string& page_code, const Json& body) {
  const Json input = body.is_object() ? body.value("input_state", Json()) : Json();
  const Json result = body.is_object() ? body.value("result_snapshot", Json()) : Json();
  const Json owner = input.is_object() ? input.value("projectId", Json()) : Json();
  if (!owner.is_number_integer() || owner.get<int64_t>() != project_id)
    throw ValidationError("方案所属项目与当前项目不一致");
  if (!input.contains("lines") || !input["lines"].is_array()) throw ValidationError("方案付款明细格式不正确");
  // A missing or non-object result leaves complete false. It is then refused as an unfinished
  // calculation, just like a result that lacks the keys its page needs.
  bool complete = false;
  if (result.is_object()) {
    if (is_ticket_tax_page(page_code))
      complete = result.value("write_scope", Json()) == "temporary_preview_only" && is_object_at(result, "vat_target") &&
                 is_object_at(result, "comprehensive_target");
    else
      complete = result.contains("feasible") && is_object_at(result, "funds");
  }
  if (!complete) throw ValidationError("请先完成测算，再保存方案");
}

// Stored text that cannot be parsed comes back as null and does not fail the read.
Json parsed_or_null(const std::string& text) {
  JsonParse parsed = parse_json(text);
  return parsed.ok() ? std::move(parsed.value) : Json();
}

std::optional<Json> stored_scheme(db::Connection& conn, int64_t project_id, const std::string& page_code) {
  auto row = conn.fetch_one(
      "SELECT input_json, result_json, created_at, updated_at FROM simulation_scheme_states "
      "WHERE project_id = ? AND page_code = ?",
      {project_id, page_code});
  if (!row) return std::nullopt;
  return Json{{"exists", true},
              {"project_id", project_id},
              {"page_code", page_code},
              {"input_state", parsed_or_null(row->get_text("input_json"))},
              {"result_snapshot", parsed_or_null(row->get_text("result_json"))},
              {"created_at", row->get_text("created_at")},
              {"updated_at", row->get_text("updated_at")}};
}

Json save_scheme(const identity::CurrentUser& user, int64_t project_id, const std::string& page_code, const Json& body,
                 bool create) {
  projects::ensure_project_open(project_id, user, create ? "CREATE" : "UPDATE");
  check_page_code(page_code);
  check_scheme_payload(project_id, page_code, body);
  // Both keys exist here, because check_scheme_payload passed, so the const lookups do not miss.
  const std::string input = body["input_state"].dump();
  const std::string result = body["result_snapshot"].dump();
  return db::unit_of_work([&](db::Connection& conn) {
    // The existence check and the write share one unit of work. So a create gives 409 when a
    // scheme exists and an update gives 404 when none does, both judged against the state the
    // write sees.
    const bool exists = stored_scheme(conn, project_id, page_code).has_value();
    if (create && exists) throw ApiError(409, "当前页面已经保存方案，请使用修改方案");
    if (!create && !exists) throw ApiError(404, "当前页面尚未保存方案");
    if (create)
      conn.execute("INSERT INTO simulation_scheme_states (project_id, page_code, input_json, result_json) "
                   "VALUES (?, ?, ?, ?)",
                   {project_id, page_code, input, result});
    else
      conn.execute("UPDATE simulation_scheme_states SET input_json = ?, result_json = ?, "
                   "updated_at = CURRENT_TIMESTAMP WHERE project_id = ? AND page_code = ?",
                   {input, result, project_id, page_code});
    // The row is read again inside the transaction so the answer carries the database timestamps.
    // The row was just written, so the optional is set.
    return *stored_scheme(conn, project_id, page_code);
  });
}

}  // namespace

Json read_simulation_scheme(const identity::CurrentUser& user, int64_t project_id, const std::string& page_code) {
  projects::ensure_project_exists(project_id, user, "VIEW");
  check_page_code(page_code);
  db::Connection conn = db::get_connection();
  if (auto scheme = stored_scheme(conn, project_id, page_code)) return *scheme;
  // A missing scheme is not an error: the answer has exists false and null states, and no
  // timestamps.
  return Json{{"exists", false},
              {"project_id", project_id},
              {"page_code", page_code},
              {"input_state", nullptr},
              {"result_snapshot", nullptr}};
}

Json create_simulation_scheme(const identity::CurrentUser& user, int64_t project_id, const std::string& page_code,
                              const Json& body) {
  return save_scheme(user, project_id, page_code, body, true);
}

Json update_simulation_scheme(const identity::CurrentUser& user, int64_t project_id, const std::string& page_code,
                              const Json& body) {
  return save_scheme(user, project_id, page_code, body, false);
}

Json delete_simulation_scheme(const identity::CurrentUser& user, int64_t project_id, const std::string& page_code) {
  // Deleting requires an open project and UPDATE permission, the same as an update.
  projects::ensure_project_open(project_id, user, "UPDATE");
  check_page_code(page_code);
  const int64_t removed = db::unit_of_work([&](db::Connection& conn) {
    conn.execute("DELETE FROM simulation_scheme_states WHERE project_id = ? AND page_code = ?", {project_id, page_code});
    // The count of removed rows feeds the answer, so deleting a scheme that does not exist answers
    // deleted false rather than 404.
    return conn.changes();
  });
  return Json{{"deleted", removed > 0}, {"project_id", project_id}, {"page_code", page_code}};
}

}  // namespace app::services::analysis
