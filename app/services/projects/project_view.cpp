/*
 * Builds the JSON form of projects for the list and for the single read. load_related gathers
 * tax-bearing rules, active fee plans, archive rows and upstream contract totals for a whole set
 * of project ids, with one query per table, keyed by project id. project_json merges these with a
 * row from kProjectSelect. The list passes its access condition as the id scope, and the single
 * read passes a one-id scope. project_json hides some columns in the list form, fills party
 * fallbacks and normalized labels, and fills surcharge rates only for the single read.
 */
#include "app/services/projects/project_view.h"

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "app/core/errors.h"
#include "app/core/strings.h"
#include "app/services/calc/money.h"
#include "app/services/calc/tax_rules.h"
#include "app/services/projects/archives.h"
#include "app/services/projects/projects.h"

namespace app::services::projects {

namespace {

using calc::money_to_float;
using calc::rf6;

// Any stored value other than confirmed or needs_update reads as pending, including empty or
// unknown text.
std::string rule_status(const std::string& stored) {
  if (stored == "confirmed" || stored == "needs_update") return stored;
  return "pending";
}

std::string rule_status_label(const std::string& status) {
  if (status == "confirmed") return "规则已确认";
  if (status == "needs_update") return "规则需调整";
  return "规则待确认";
}

// Rows go through calc::project_tax_bearing_rules before conversion, so the JSON holds what that
// function returns for them; a project with no rows passes an empty vector.
Json rules_json(const std::vector<calc::TaxBearingRuleRow>& rows) {
  Json out = Json::array();
  for (const auto& r : calc::project_tax_bearing_rules(rows)) out.push_back(calc::to_json(r));
  return out;
}

Json plans_json(const std::vector<FeePlan>& plans) {
  Json out = Json::array();
  for (const auto& p : plans)
    out.push_back(Json{{"trigger_value", p.trigger_value}, {"deduct_type", p.deduct_type}, {"deduct_value", p.deduct_value}});
  return out;
}

// Rows of a child table for a set of projects, grouped by project id.
struct Related {
  // A map has an entry only for projects that have rows; project_json treats a missing key as an
  // empty list or a zero sum.
  std::map<int64_t, std::vector<calc::TaxBearingRuleRow>> rules;
  std::map<int64_t, std::vector<FeePlan>> plans;
  std::map<int64_t, std::vector<ArchiveStatusRow>> archives;
  // Sum of amount_tax_included over live upstream contracts (direction 对上 or upstream) per
  // project.
  std::map<int64_t, double> upstream_contracts;
};

// `scope` selects the project ids ("SELECT ... FROM projects p WHERE ...").
Related load_related(db::Connection& conn, const std::string& scope, const db::Params& params) {
  Related rel;
  // The same scope and params are bound in each of the four queries, so params must supply exactly
  // the placeholders of scope.
  conn.for_each("SELECT id, project_id, tax_category, bearing_method, remark FROM tax_bearing_rules "
                "WHERE is_deleted = 0 AND project_id IN (" + scope + ") ORDER BY id",
                params, [&](const db::Row& r) {
                  rel.rules[r.get_int("project_id")].push_back(
                      {r.get_int("id"), r.get_optional_text("tax_category"), r.get_optional_text("bearing_method"),
                       r.get_optional_text("remark")});
                });
  // Only live, active plans are read, ordered by trigger value and then plan order, so each
  // project's plans come out in instalment sequence.
  conn.for_each("SELECT project_id, trigger_value, deduct_type, deduct_value FROM management_fee_deduction_plans "
                "WHERE is_deleted = 0 AND is_active = 1 AND project_id IN (" + scope +
                    ") ORDER BY project_id, trigger_value, plan_order, id",
                params, [&](const db::Row& r) {
                  rel.plans[r.get_int("project_id")].push_back(
                      {r.get_int("trigger_value"), r.get_text("deduct_type"), r.get_double("deduct_value")});
                });
  conn.for_each("SELECT project_id, document_name, archive_status FROM archive_records "
                "WHERE is_deleted = 0 AND project_id IN (" + scope + ") ORDER BY id",
                params, [&](const db::Row& r) {
                  rel.archives[r.get_int("project_id")].push_back(
                      {r.get_text("document_name"), r.get_text("archive_status")});
                });
  // Sum in id order; each contract amount is already rounded when stored.
  conn.for_each("SELECT project_id, amount_tax_included FROM contracts WHERE is_deleted = 0 "
                "AND direction IN ('对上', 'upstream') AND project_id IN (" + scope + ") ORDER BY id",
                params, [&](const db::Row& r) {
                  // operator[] starts a project with no entry at 0.0 before adding.
                  rel.upstream_contracts[r.get_int("project_id")] += r.get_double("amount_tax_included");
                });
  return rel;
}

// Joined unit names end in an underscore so project_json can skip them when copying columns; the
// trailing space lets callers append the WHERE clause directly.
const char* kProjectSelect =
    "SELECT p.*, ou.unit_name AS owner_unit_name_, su.unit_name AS settlement_unit_name_, "
    "iu.unit_name AS invoice_unit_name_, pu.unit_name AS payer_unit_name_ FROM projects p "
    "LEFT JOIN units ou ON ou.id = p.owner_unit_id LEFT JOIN units su ON su.id = p.default_settlement_unit_id "
    "LEFT JOIN units iu ON iu.id = p.default_invoice_unit_id LEFT JOIN units pu ON pu.id = p.default_payer_unit_id ";

// The project object shared by the list and the single read.
Json project_json(const db::Row& r, const Related& rel, bool single) {
  // These columns are left out of the list form only; the single read copies every projects
  // column.
  static const std::set<std::string> kListHidden = {
      "mode_params_json", "tax_rule_params_json", "surcharge_location_configured", "rule_confirm_snapshot_json",
      "closed_at", "closed_by_user_id", "closed_by_name", "closure_snapshot_json", "last_reopened_at",
      "last_reopened_by_user_id", "last_reopened_by_name", "last_reopen_remark", "is_deleted", "updated_at"};
  int64_t id = r.get_int("id");
  Json j = Json::object();
  // The table's columns are distinct names: appended without a lookup each.
  auto& fields = j.get_ref<Json::object_t&>();
  // Room for the copied columns plus the derived fields added below.
  fields.reserve(r.size() + 24);
  for (size_t i = 0; i < r.size(); ++i) {
    const std::string& col = r.columns()[i];
    if (ends_with(col, "_")) continue;  // joined names
    if (!single && kListHidden.count(col)) continue;
    // emplace_back on the underlying container skips operator[]'s key lookup; later j[...]
    // assignments overwrite some copied values, such as the default party ids.
    fields.Container::emplace_back(col, r[i].to_json());
  }
  // Parties with their read-time fallbacks.
  int64_t owner = r.get_int("owner_unit_id");
  std::string owner_name = r.get_text("owner_unit_name_");
  j["owner_unit_name"] = owner_name;
  // Fallback chain: settlement falls back to owner, invoice to settlement, payer to invoice.
  // Example: owner 7 with all three defaults null gives 7 and the owner's name for each; with only
  // invoice set to 9, payer becomes 9 as well.
  int64_t settlement = r.is_null("default_settlement_unit_id") ? owner : r.get_int("default_settlement_unit_id");
  std::string settlement_name =
      r.is_null("default_settlement_unit_id") ? owner_name : r.get_text("settlement_unit_name_");
  int64_t invoice = r.is_null("default_invoice_unit_id") ? settlement : r.get_int("default_invoice_unit_id");
  std::string invoice_name = r.is_null("default_invoice_unit_id") ? settlement_name : r.get_text("invoice_unit_name_");
  int64_t payer = r.is_null("default_payer_unit_id") ? invoice : r.get_int("default_payer_unit_id");
  std::string payer_name = r.is_null("default_payer_unit_id") ? invoice_name : r.get_text("payer_unit_name_");
  j["default_settlement_unit_id"] = settlement;
  j["default_settlement_unit_name"] = settlement_name;
  j["default_invoice_unit_id"] = invoice;
  j["default_invoice_unit_name"] = invoice_name;
  j["default_payer_unit_id"] = payer;
  j["default_payer_unit_name"] = payer_name;
  if (!single) {
    std::string manager = r.get_text("manager_name");
    // An empty manager_name falls back to the project_manager_name column as stored, which may be
    // null.
    j["manager_name"] = manager.empty() ? r["project_manager_name"].to_json() : Json(manager);
    for (const char* col : {"contract_mode", "project_type"})
      if (trim_unicode(r.get_text(col)).empty()) j[col] = "未设置";
    double signed_sum = 0;
    if (auto it = rel.upstream_contracts.find(id); it != rel.upstream_contracts.end())
      signed_sum = money_to_float(it->second);
    // A non-zero upstream contract total wins; with no upstream contracts, or a sum of 0, the
    // project's own contract_amount is shown.
    j["signed_contract_amount"] = signed_sum != 0 ? signed_sum : r.get_double("contract_amount");
  }
  std::string bearing = r.get_text("income_tax_bearing");
  // Empty and 资源方承担 both read as 项目承担; any other stored value is shown unchanged.
  j["income_tax_bearing"] = (bearing.empty() || bearing == "资源方承担") ? std::string("项目承担") : bearing;
  j["management_fee_tax_link_mode"] =
      calc::normalize_management_fee_tax_link_mode(r.get_optional_text("management_fee_tax_link_mode"));
  j["is_cross_region"] = r.get_int("is_cross_region") != 0;
  for (const char* col : {"project_location_type", "institution_location_type"})
    if (trim_unicode(r.get_text(col)).empty()) j[col] = "自定义";
  j["mode_params"] = calc::parse_mode_params(r.get_optional_text("mode_params_json"));
  auto rules_it = rel.rules.find(id);
  j["tax_bearing_rules"] = rules_json(rules_it == rel.rules.end() ? std::vector<calc::TaxBearingRuleRow>{} : rules_it->second);
  auto plans_it = rel.plans.find(id);
  j["management_fee_deduction_plans"] = plans_json(plans_it == rel.plans.end() ? std::vector<FeePlan>{} : plans_it->second);
  auto arch_it = rel.archives.find(id);
  j["archive_status"] =
      archive_summary(arch_it == rel.archives.end() ? std::vector<ArchiveStatusRow>{} : arch_it->second, r.get_text("archive_status"));
  // The status is normalized once, and the label, is_rule_confirmed and balance_basis_label all
  // derive from it, so they always agree.
  std::string status = rule_status(r.get_text("rule_confirm_status"));
  j["rule_confirm_status"] = status;
  j["rule_confirm_status_label"] = rule_status_label(status);
  for (const char* col : {"rule_confirmed_by", "rule_confirmed_by_user_id", "rule_confirmed_at", "rule_confirm_note",
                          "rule_confirm_method"})
    j[col] = r[col].to_json();
  j["is_rule_confirmed"] = status == "confirmed";
  j["balance_basis_label"] = status == "confirmed" ? "正式经营口径" : "当前为试算口径";
  if (single) {
    // Display fill of the surcharge fields.
    double edu = r.is_null("education_surcharge_rate") ? 0.03 : r.get_double("education_surcharge_rate");
    double local = r.is_null("local_education_surcharge_rate") ? 0.02 : r.get_double("local_education_surcharge_rate");
    double total = r.is_null("surcharge_tax_rate") ? 0.12 : r.get_double("surcharge_tax_rate");
    double inst = r.is_null("institution_city_tax_rate") ? std::max(rf6(total - edu - local), 0.0)
                                                         : r.get_double("institution_city_tax_rate");
    j["education_surcharge_rate"] = edu;
    j["local_education_surcharge_rate"] = local;
    j["institution_city_tax_rate"] = inst;
    j["project_city_tax_rate"] = r.is_null("project_city_tax_rate") ? inst : r.get_double("project_city_tax_rate");
    j["surcharge_reduction_rate"] = r.is_null("surcharge_reduction_rate") ? 0.0 : r.get_double("surcharge_reduction_rate");
  }
  return j;
}

}  // namespace

Json project_list(db::Connection& conn, const std::string& access_sql, const db::Params& params) {
  // The access condition appears twice, as the child tables' id scope and on the main query, so
  // both cover the same project set; params are bound to each query.
  std::string scope = "SELECT p.id FROM projects p WHERE p.is_deleted = 0 AND (" + access_sql + ")";
  Related rel = load_related(conn, scope, params);
  Json out = Json::array();
  conn.for_each(std::string(kProjectSelect) + "WHERE p.is_deleted = 0 AND (" + access_sql + ") ORDER BY p.id", params,
                [&](const db::Row& r) { out.push_back(project_json(r, rel, false)); });
  return out;
}

Json project_record(db::Connection& conn, int64_t project_id) {
  // A deleted project reads as not found, with a 404.
  auto row = conn.fetch_one(std::string(kProjectSelect) + "WHERE p.id = ? AND p.is_deleted = 0", {project_id});
  if (!row) throw ApiError(404, "项目不存在");
  // The one-value scope makes each child query project_id IN (SELECT ?), with the id bound.
  Related rel = load_related(conn, "SELECT ?", {project_id});
  return project_json(*row, rel, true);
}

Json project_detail(db::Connection& conn, int64_t project_id) {
  Json j = project_record(conn, project_id);
  // Only the detail form carries tax_method_locked.
  j["tax_method_locked"] = get_tax_method_lock_state(conn, project_id).locked;
  return j;
}

}  // namespace app::services::projects
