/*
 * Keeps a project's rule sections in project_rule_sections rows, one per section code, each with a
 * draft, effective values and a status of pending, needs_update or confirmed. Listing and saving
 * first call ensure_rows, which splits any legacy 'tax' row and inserts missing rows seeded from
 * the project's current values. Saving and confirming check the values against the section's field
 * list and then run the project checks on an overlay. A save then either stores a draft or,
 * through apply_section, updates the project and the section row in one transaction and recomputes
 * the project's overall rule status. confirm_business_rules separately marks the whole project
 * confirmed and stores a sorted-key snapshot of its rules.
 */
#include "app/services/projects/rule_sections.h"

#include <algorithm>
#include <set>

#include "app/core/errors.h"
#include "app/core/strings.h"
#include "app/http/body_reader.h"
#include "app/services/audit/audit.h"
#include "app/services/calc/money.h"
#include "app/services/confirmation/roles.h"
#include "app/services/confirmation/settings.h"
#include "app/services/projects/guards.h"
#include "app/services/projects/project_input.h"
#include "app/services/projects/project_store.h"

namespace app::services::projects {

namespace {

using http::BodyReader;

// A rule section: the code stored in section_code, the label shown in answers, and the project
// detail keys it owns; any key outside fields is refused on save.
struct Section {
  const char* code;
  const char* label;
  std::vector<const char*> fields;
};

// The fixed section table is built once, on first use. Its order is the order of items in every
// answer, and its size (six) is the count refresh_overall_status requires confirmed.
const std::vector<Section>& sections() {
  static const std::vector<Section> list = {
      {"base", "项目基本资料与单位",
       {"remark", "project_no", "manager_name", "project_name", "project_type", "contract_mode", "project_status",
        "owner_unit_name", "undertaking_source", "default_payer_unit_name", "default_invoice_unit_name",
        "default_settlement_unit_name"}},
      {"settlement", "经营结算设置",
       {"mode_params", "settlement_main_mode", "target_total_tax_rate", "target_vat_burden_rate",
        "final_settlement_adjustment"}},
      {"management_fee", "公司管理费规则",
       {"management_fee_rate", "management_fee_method", "management_fee_trigger", "management_fee_cap_amount",
        "management_fee_calc_method", "fixed_management_fee_amount", "management_fee_deduction_plans"}},
      {"guarantee", "综合风险保证金规则",
       {"guarantee_mode", "guarantee_rate", "guarantee_amount", "guarantee_deduction_plans"}},
      {"tax_defaults", "项目默认税费设置",
       {"vat_rate", "vat_levy_rate", "vat_tax_method", "is_cross_region", "prepaid_vat_rate", "surcharge_tax_rate",
        "income_tax_handling", "tax_inclusion_scope", "offset_benefit_owner", "project_city_tax_rate",
        "project_location_type", "income_tax_measure_rate", "prepaid_income_tax_rate", "education_surcharge_rate",
        "surcharge_reduction_rate", "institution_city_tax_rate", "institution_location_type",
        "surcharge_reduction_expiry", "local_education_surcharge_rate"}},
      {"tax_bearing", "税费承担规则", {"tax_bearing_rules", "income_tax_bearing", "management_fee_tax_link_mode"}},
  };
  return list;
}

// Linear lookup by code; an unknown code, including the legacy 'tax', throws 404 instead of
// returning a default.
const Section& known_section(const std::string& code) {
  for (const auto& s : sections())
    if (code == s.code) return s;
  throw ApiError(404, "项目规则区块不存在");
}

// Exact, case-sensitive match of the key against the section's field list.
bool has_field(const Section& s, const std::string& key) {
  return std::any_of(s.fields.begin(), s.fields.end(), [&](const char* f) { return key == f; });
}

// Normalises a stored status: anything other than confirmed or needs_update, including an empty
// string, reads as pending.
std::string section_status(const std::string& stored) {
  return stored == "confirmed" || stored == "needs_update" ? stored : "pending";
}

// Expects a status already passed through section_status; any other value gets the pending label.
const char* section_status_label(const std::string& status) {
  if (status == "confirmed") return "已生效";
  if (status == "needs_update") return "待重新确认";
  return "待确认";
}

// A missing text, unparsable JSON or a JSON value that is not an object all yield an empty object,
// so callers only ever see an object.
Json parsed_object(const std::optional<std::string>& text) {
  if (!text) return Json::object();
  auto p = parse_json(*text);
  return p.ok() && p.value.is_object() ? p.value : Json::object();
}

// ---- snapshots

Json guarantee_plans(db::Connection& conn, int64_t project_id) {
  // Only live plans (not deleted, active), in plan_order then id order; trigger_value keeps its
  // stored JSON type, while deduct_value is read as a double.
  Json plans = Json::array();
  for (const auto& r : conn.fetch_all(
           "SELECT trigger_value, deduct_type, deduct_value FROM guarantee_deduction_plans "
           "WHERE project_id = ? AND is_deleted = 0 AND is_active = 1 ORDER BY plan_order, id",
           {project_id}))
    plans.push_back(Json{{"trigger_value", r["trigger_value"].to_json()},
                         {"deduct_type", r.get_text("deduct_type")},
                         {"deduct_value", r.get_double("deduct_value")}});
  return plans;
}

// The section's fields as the project read gives them.
Json section_snapshot(db::Connection& conn, int64_t project_id, const Section& s, const Json& detail) {
  // Keys that detail lacks are left out, not set to null.
  Json out = Json::object();
  for (const char* f : s.fields)
    if (detail.contains(f)) out[f] = detail[f];
  // For the guarantee section the plans come from their own table and override whatever detail
  // carried under that key.
  if (std::string(s.code) == "guarantee") out["guarantee_deduction_plans"] = guarantee_plans(conn, project_id);
  return out;
}

// ---- section rows

std::string initial_status(db::Connection& conn, int64_t project_id, bool confirmation_on) {
  // With confirmation off, new rows start confirmed. With it on, they start confirmed only if the
  // whole project is already confirmed; otherwise, or when the project row is missing, they start
  // pending.
  if (!confirmation_on) return "confirmed";
  auto p = conn.fetch_one("SELECT rule_confirm_status FROM projects WHERE id = ?", {project_id});
  return p && p->get_text("rule_confirm_status") == "confirmed" ? "confirmed" : "pending";
}

// Keeps only the keys the section owns; used to cut the legacy row's combined values down to one
// section.
Json restricted(const Json& values, const Section& s) {
  Json out = Json::object();
  for (auto it = values.begin(); it != values.end(); ++it)
    if (has_field(s, it.key())) out[it.key()] = it.value();
  return out;
}

// An older file kept the two tax sections as one "tax" row: each part it
// lacks is made from that row's values, then the row goes.
void split_legacy_tax_row(db::Connection& conn, int64_t project_id, const Json& detail, const std::string& initial) {
  auto legacy = conn.fetch_one("SELECT * FROM project_rule_sections WHERE project_id = ? AND section_code = 'tax'",
                               {project_id});
  // No legacy row means there is nothing to split.
  if (!legacy) return;
  // A part that already has its own row is skipped, so a repeated call never creates a duplicate
  // row.
  for (const char* code : {"tax_defaults", "tax_bearing"}) {
    if (conn.fetch_one("SELECT id FROM project_rule_sections WHERE project_id = ? AND section_code = ?",
                       {project_id, code}))
      continue;
    const Section& s = known_section(code);
    Json effective = restricted(parsed_object(legacy->get_optional_text("effective_json")), s);
    // If the legacy effective values hold nothing for this section, the row is seeded from the
    // current project values.
    if (effective.empty()) effective = section_snapshot(conn, project_id, s, detail);
    const Json draft = restricted(parsed_object(legacy->get_optional_text("draft_json")), s);
    // The new row takes the legacy status, or the initial one when that is NULL. An empty draft
    // becomes NULL, and the saver and confirmer columns are copied as they are.
    conn.execute(
        "INSERT INTO project_rule_sections (project_id, section_code, section_status, draft_json, effective_json, "
        "saved_by_user_id, saved_by, saved_at, confirmed_by_user_id, confirmed_by, confirmed_at, confirm_note) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {project_id, code, legacy->is_null("section_status") ? initial : legacy->get_text("section_status"),
         draft.empty() ? db::Value() : db::Value(draft.dump()), effective.dump(), (*legacy)["saved_by_user_id"],
         (*legacy)["saved_by"], (*legacy)["saved_at"], (*legacy)["confirmed_by_user_id"], (*legacy)["confirmed_by"],
         (*legacy)["confirmed_at"], (*legacy)["confirm_note"]});
  }
  // The legacy row is deleted only after both tax parts have their rows.
  conn.execute("DELETE FROM project_rule_sections WHERE id = ?", {legacy->get_int("id")});
}

// Every section has its row; existing rows are left as they are.
void ensure_rows(db::Connection& conn, int64_t project_id, bool confirmation_on) {
  // Order matters: the split runs before the inserts, so the two tax rows take the legacy values
  // instead of fresh snapshots. A snapshot is still computed for every section, even one whose row
  // already exists.
  const Json detail = project_detail(conn, project_id);
  const std::string initial = initial_status(conn, project_id, confirmation_on);
  split_legacy_tax_row(conn, project_id, detail, initial);
  for (const auto& s : sections())
    conn.execute(
        "INSERT OR IGNORE INTO project_rule_sections (project_id, section_code, section_status, effective_json) "
        "VALUES (?, ?, ?, ?)",
        {project_id, s.code, initial, section_snapshot(conn, project_id, s, detail).dump()});
}

// Rows are keyed by section_code. A row whose code is not in the table is not listed, and a
// section without a row is left out rather than reported as pending.
Json items_of(db::Connection& conn, int64_t project_id) {
  std::map<std::string, db::Row> rows;
  for (auto& r : conn.fetch_all("SELECT * FROM project_rule_sections WHERE project_id = ?", {project_id}))
    rows.emplace(r.get_text("section_code"), r);
  Json items = Json::array();
  for (const auto& s : sections()) {
    auto it = rows.find(s.code);
    if (it == rows.end()) continue;
    const db::Row& r = it->second;
    const std::string status = section_status(r.get_text("section_status"));
    Json j = Json::object();
    j["section_code"] = s.code;
    j["section_label"] = s.label;
    j["status"] = status;
    j["status_label"] = section_status_label(status);
    j["draft"] = parsed_object(r.get_optional_text("draft_json"));
    j["effective"] = parsed_object(r.get_optional_text("effective_json"));
    // These columns pass through with their stored values.
    for (const char* col : {"saved_by", "saved_at", "confirmed_by", "confirmed_at", "confirm_note"})
      j[col] = r[col].to_json();
    items.push_back(j);
  }
  return items;
}

// All six confirmed: "confirmed"; any needing an update: "needs_update";
// else "pending". Written to the project.
std::string refresh_overall_status(db::Connection& conn, int64_t project_id) {
  int confirmed = 0;
  bool needs_update = false;
  for (const auto& r : conn.fetch_all("SELECT section_code, section_status FROM project_rule_sections WHERE project_id = ?",
                                      {project_id})) {
    const std::string status = section_status(r.get_text("section_status"));
    bool known = false;
    // Only codes in the table count toward confirmed, so a stray row cannot make up for a missing
    // section; a stray row marked needs_update still sets the flag.
    for (const auto& s : sections()) known = known || r.get_text("section_code") == s.code;
    if (known && status == "confirmed") ++confirmed;
    if (status == "needs_update") needs_update = true;
  }
  // Example: five confirmed and one needs_update gives needs_update; five confirmed and one
  // pending gives pending; all six confirmed gives confirmed.
  const std::string overall =
      confirmed == static_cast<int>(sections().size()) ? "confirmed" : needs_update ? "needs_update" : "pending";
  conn.execute("UPDATE projects SET rule_confirm_status = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
               {overall, project_id});
  return overall;
}

// ---- the values check

Json values_of(const Json& body) {
  // A missing values key, or one that is not an object, is refused before any other check.
  const Json* v = BodyReader(body).find("values");
  if (!v || !v->is_object()) throw ValidationError("本项规则内容格式无效");
  return *v;
}

// Names every unknown key at once, sorted so the message does not depend on the body's key order.
void refuse_unknown_fields(const Section& s, const Json& values) {
  std::vector<std::string> unknown;
  for (auto it = values.begin(); it != values.end(); ++it)
    if (!has_field(s, it.key())) unknown.push_back(it.key());
  if (unknown.empty()) return;
  std::sort(unknown.begin(), unknown.end());
  throw ValidationError("本项包含无效字段：" + join(unknown, ", "));
}

// A numeric value in values wins; otherwise the project's current value is used, else 0. Example:
// values without guarantee_amount and a stored amount of 5000 give 5000.
double given_or_current(const Json& values, const Json& detail, const char* key) {
  if (auto v = BodyReader(values).number(key)) return *v;
  return BodyReader(detail).number_or(key, 0);
}

// Guarantee rules; "不扣留" clears amount, rate and plans in `values`.
void check_guarantee(Json& values, const Json& detail) {
  const BodyReader in(values);
  // The mode falls back to the stored one and then to 不扣留, so a body that omits the mode is
  // checked against the project's current mode.
  std::string mode = in.trimmed("guarantee_mode");
  if (mode.empty()) mode = BodyReader(detail).trimmed("guarantee_mode");
  if (mode.empty()) mode = "不扣留";
  if (mode != "不扣留" && mode != "固定金额" && mode != "按回款比例")
    throw ValidationError("保证金规则只能选择不扣留、固定金额或按回款比例");
  // These cleared values are what the update applies, so the stored amount and rate become 0 and
  // the plans are replaced by an empty list.
  if (mode == "不扣留") {
    values["guarantee_amount"] = 0;
    values["guarantee_rate"] = 0;
    values["guarantee_deduction_plans"] = Json::array();
  }
  calc::Decimal plan_total = 0;
  bool any_plan = false;
  // Plans are read only for the two deducting modes, and only when the body carries them. Each
  // entry must be an object with a positive deduct_value, and messages number the entries from 1.
  if (const Json* plans = in.find("guarantee_deduction_plans"); plans && mode != "不扣留") {
    if (!plans->is_array()) throw ValidationError("保证金扣留计划格式无效");
    int n = 0;
    for (const Json& plan : *plans) {
      const std::string no = std::to_string(++n);
      if (!plan.is_object()) throw ValidationError("第" + no + "期保证金计划格式无效");
      const double value = BodyReader(plan).number_or("deduct_value", 0);
      if (!(value > 0)) throw ValidationError("第" + no + "期暂扣金额必须大于0");
      // Each amount is rounded before summing, so the total compares with the rounded fixed
      // amount. Example: plans of 2000 and 3000 match a fixed amount of 5000 but are refused
      // against 6000.
      plan_total = plan_total + calc::round_money(value);
      any_plan = true;
    }
  }
  if (mode == "固定金额") {
    const double amount = given_or_current(values, detail, "guarantee_amount");
    if (!(amount > 0)) throw ValidationError("固定金额扣留时，固定金额必须大于0");
    // The sum check applies only when plans were given; a fixed amount without plans passes.
    if (any_plan && !(plan_total == calc::round_money(amount)))
      throw ValidationError("保证金各期暂扣金额合计必须等于固定金额");
  }
  if (mode == "按回款比例" && !(given_or_current(values, detail, "guarantee_rate") > 0))
    throw ValidationError("按回款比例扣留时，暂扣比例必须大于0");
}

// Uses the same fallback as the guarantee mode (body, then stored value, then 公司承担) and accepts
// only the two named modes; values is not changed.
void check_link_mode(const Json& values, const Json& detail) {
  std::string mode = BodyReader(values).trimmed("management_fee_tax_link_mode");
  if (mode.empty()) mode = BodyReader(detail).trimmed("management_fee_tax_link_mode");
  if (mode.empty()) mode = "公司承担";
  if (mode != "项目承担" && mode != "公司承担")
    throw ValidationError("公司管理费对应税费承担方式只能选择项目承担或公司承担");
}

// The current project with the section's values laid over it. A party named
// by the section replaces the stored one: its id is dropped so that the name
// is resolved.
Json overlay_of(const Json& detail, const Json& values) {
  Json overlay = detail;
  // Values replace whole keys; nested objects are not merged.
  for (auto it = values.begin(); it != values.end(); ++it) overlay[it.key()] = it.value();
  for (const char* party : {"owner_unit", "default_payer_unit", "default_invoice_unit", "default_settlement_unit"}) {
    const std::string name = std::string(party) + "_name";
    if (values.contains(name)) overlay.erase(std::string(party) + "_id");
  }
  return overlay;
}

// Step 2: every check of the section's values, then the project checks on
// the overlay, without writing anything. Answers the checked values.
Json checked_values(const CurrentUser& user, int64_t project_id, const Section& s, Json values) {
  // Unknown keys are refused before the database is touched.
  refuse_unknown_fields(s, values);
  auto conn = db::get_connection();
  const Json detail = project_detail(conn, project_id);
  const db::Row current = *conn.fetch_one("SELECT * FROM projects WHERE id = ?", {project_id});
  const std::vector<FeePlan> plans = read_plans(conn, project_id);
  // The guarantee check may rewrite values (clearing them for 不扣留), so the returned values, not
  // the input, are what callers store.
  if (std::string(s.code) == "guarantee") check_guarantee(values, detail);
  if (std::string(s.code) == "tax_bearing") check_link_mode(values, detail);
  const Json overlay = overlay_of(detail, values);
  // build_candidate is run only for its project checks on the overlay; its result is not kept, and
  // nothing is written here.
  build_candidate(user, overlay, resolve_units(user, overlay, UnitNames::LookUp), &current, project_id, plans);
  return values;
}

void refuse_unconfirmed_package_change(int64_t project_id, const Section& s, const Json& values, const Json& body,
                                       const char* message) {
  // Only the settlement section is checked, and only when the body lacks the retroactive
  // confirmation flag; when package_change_needs_confirmation says the change needs it, the
  // caller's message is thrown.
  if (std::string(s.code) != "settlement" || BodyReader(body).boolean("retroactive_receipt_deduction_confirmation"))
    return;
  auto conn = db::get_connection();
  const db::Row current = *conn.fetch_one("SELECT * FROM projects WHERE id = ?", {project_id});
  if (package_change_needs_confirmation(conn, current, values)) throw ValidationError(message);
}

void refuse_locked_tax_method(int64_t project_id, const Section& s, const Json& values) {
  // Runs only when tax_defaults carries vat_tax_method; the requested method defaults to empty
  // text when the key is not text.
  if (std::string(s.code) != "tax_defaults" || !values.contains("vat_tax_method")) return;
  auto conn = db::get_connection();
  const db::Row current = *conn.fetch_one("SELECT vat_tax_method FROM projects WHERE id = ?", {project_id});
  ensure_tax_method_change_allowed(conn, project_id, current.get_text("vat_tax_method"),
                                   BodyReader(values).text_or("vat_tax_method", ""));
}

// ---- applying

void replace_guarantee_plans(db::Connection& conn, int64_t project_id, const Json& plans) {
  // Old plans are soft-deleted, not removed, so guarantee_plans, which filters on is_deleted, sees
  // only the new set.
  conn.execute("UPDATE guarantee_deduction_plans SET is_deleted = 1, updated_at = CURRENT_TIMESTAMP "
               "WHERE project_id = ? AND is_deleted = 0",
               {project_id});
  int64_t position = 0;
  for (const Json& plan : plans) {
    ++position;
    const BodyReader in(plan);
    // A plan without an integer trigger_value takes its position: the third plan with none
    // triggers on receipt 3 and is named 第3期.
    const int64_t trigger = in.integer("trigger_value").value_or(position);
    // Every plan is stored as an amount deduction triggered by receipt number, with deduct_value
    // passed through rf2; a plan's own deduct_type is not read.
    conn.execute(
        "INSERT INTO guarantee_deduction_plans (project_id, plan_order, plan_name, deduct_type, deduct_value, "
        "trigger_type, trigger_value) VALUES (?, ?, ?, '金额', ?, '按回款序号', ?)",
        {project_id, position, "第" + std::to_string(trigger) + "期", calc::rf2(in.number_or("deduct_value", 0)),
         trigger});
  }
}

// Step 5 and the row that records it, in one transaction: the project
// update with every check of a project save, the guarantee plans, the
// derived rows, then the section confirmed with the values read back.
void apply_section(const CurrentUser& user, int64_t project_id, const Section& s, const Json& values, bool retroactive,
                   const DerivedRows& derived, const std::function<void(db::Connection&, const Json&)>& record) {
  Json overlay;
  {
    // The overlay is built on a separate short-lived connection, before update_project opens its
    // transaction.
    auto conn = db::get_connection();
    overlay = overlay_of(project_detail(conn, project_id), values);
  }
  // The flag is set on the overlay directly; both callers pass true only after their own
  // package-change check.
  overlay["retroactive_receipt_deduction_confirmation"] = retroactive;
  // The callback runs after the project row is written, so the snapshot below reads the updated
  // project.
  update_project(user, project_id, overlay, [&](db::Connection& conn, int64_t id) {
    // Plans are replaced only for the guarantee section, and only when values carry an array.
    if (std::string(s.code) == "guarantee" && values.contains("guarantee_deduction_plans") &&
        values["guarantee_deduction_plans"].is_array())
      replace_guarantee_plans(conn, id, values["guarantee_deduction_plans"]);
    if (derived) derived(conn, id);
    // record receives the effective values as read back, so effective_json reflects what the
    // project update actually stored.
    record(conn, section_snapshot(conn, id, s, project_detail(conn, id)));
    // The overall status is recomputed last, after record has marked the section confirmed.
    refresh_overall_status(conn, id);
  });
}

Json section_answer(db::Connection& conn, int64_t project_id, const std::string& code, bool confirmation_on,
                    const char* message) {
  Json out = Json::object();
  out["project_id"] = project_id;
  out["section_code"] = code;
  // Reads happen after the commit; a missing section row reads as pending, and a missing project
  // gives an overall status of pending.
  auto row = conn.fetch_one("SELECT section_status FROM project_rule_sections WHERE project_id = ? AND section_code = ?",
                            {project_id, code});
  out["status"] = section_status(row ? row->get_text("section_status") : "");
  auto p = conn.fetch_one("SELECT rule_confirm_status FROM projects WHERE id = ?", {project_id});
  out["overall_status"] = p ? p->get_text("rule_confirm_status") : "pending";
  out["confirmation_enabled"] = confirmation_on;
  out["items"] = items_of(conn, project_id);
  out["message"] = message;
  return out;
}

void audit_section(const CurrentUser& user, int64_t project_id, const std::string& code, const char* action,
                   const std::string& description, const std::string& status, const Json& values) {
  // The description gets the suffix project_id/code, and the object id is project_id:code, for
  // example 12:guarantee.
  audit::AuditEntry e = audit::audit_entry_for(user, "PROJECT_RULE", action, description + std::to_string(project_id) + "/" + code);
  e.object_type = "ProjectRuleSection";
  e.object_id = std::to_string(project_id) + ":" + code;
  e.after_data = Json{{"status", status}, {"values", values}};
  audit::write_audit_log(e);
}

}  // namespace

Json list_rule_sections(const CurrentUser& user, int64_t project_id) {
  ensure_project_exists(project_id, user, "VIEW");
  const bool on = confirmation::company_approval_enabled(user.customer_company_id);
  // Missing rows are created and then read in one unit of work, so each section has a row when it
  // is listed.
  return db::unit_of_work([&](db::Connection& conn) {
    ensure_rows(conn, project_id, on);
    return Json{{"project_id", project_id}, {"confirmation_enabled", on}, {"items", items_of(conn, project_id)}};
  });
}

Json save_rule_section(const CurrentUser& user, int64_t project_id, const std::string& section_code,
                       const Json& body, const DerivedRows& derived) {
  ensure_project_open(project_id, user, "UPDATE");
  const Section& s = known_section(section_code);
  // Every check, including the project checks on the overlay, runs before any write.
  const Json values = checked_values(user, project_id, s, values_of(body));
  const bool on = confirmation::company_approval_enabled(user.customer_company_id);
  // With confirmation on, the package-change check is left to confirm_rule_section.
  if (!on)
    refuse_unconfirmed_package_change(project_id, s, values, body,
                                      "约定综合包干税率修改将按 A1 追溯重算全部历史有效回款，请完成二次确认后再保存");
  // The tax-method lock is checked whether confirmation is on or off.
  refuse_locked_tax_method(project_id, s, values);
  // Rows are ensured in their own unit of work, so the draft update below has a row to change.
  db::unit_of_work([&](db::Connection& conn) { ensure_rows(conn, project_id, on); });

  if (on) {
    db::unit_of_work([&](db::Connection& conn) {
      auto row = conn.fetch_one(
          "SELECT effective_json FROM project_rule_sections WHERE project_id = ? AND section_code = ?",
          {project_id, s.code});
      // A section that already has effective values becomes needs_update; one that never had any
      // stays pending.
      const bool has_effective = row && !parsed_object(row->get_optional_text("effective_json")).empty();
      // The draft replaces any earlier draft; effective_json and the confirmer columns keep their
      // values.
      conn.execute(
          "UPDATE project_rule_sections SET draft_json = ?, section_status = ?, saved_by_user_id = ?, saved_by = ?, "
          "saved_at = CURRENT_TIMESTAMP, updated_at = CURRENT_TIMESTAMP WHERE project_id = ? AND section_code = ?",
          {values.dump(), has_effective ? "needs_update" : "pending", user.user_id, user.name, project_id, s.code});
      refresh_overall_status(conn, project_id);
    });
  } else {
    // Confirmation off: the values apply at once, and the row is marked confirmed by the saver,
    // with any draft cleared and the note emptied.
    apply_section(user, project_id, s, values, true, derived, [&](db::Connection& conn, const Json& effective) {
      conn.execute(
          "UPDATE project_rule_sections SET section_status = 'confirmed', draft_json = NULL, effective_json = ?, "
          "saved_by_user_id = ?, saved_by = ?, saved_at = CURRENT_TIMESTAMP, confirmed_by_user_id = ?, "
          "confirmed_by = ?, confirmed_at = CURRENT_TIMESTAMP, confirm_note = '', updated_at = CURRENT_TIMESTAMP "
          "WHERE project_id = ? AND section_code = ?",
          {effective.dump(), user.user_id, user.name, user.user_id, user.name, project_id, s.code});
    });
  }
  // The answer and the audit come after the commit; the audited status is the stored one, for
  // example needs_update.
  auto conn = db::get_connection();
  Json out = section_answer(conn, project_id, s.code, on, on ? "本项规则已保存，等待单独确认" : "本项规则已保存并生效");
  audit_section(user, project_id, s.code, "SAVE_SECTION", "保存项目规则区块：", out["status"], values);
  return out;
}

Json confirm_rule_section(const CurrentUser& user, int64_t project_id, const std::string& section_code,
                          const Json& body, const DerivedRows& derived) {
  ensure_project_open(project_id, user, "UPDATE");
  const Section& s = known_section(section_code);
  // With the switch off, saves already apply at once, so there is no draft to confirm.
  if (!confirmation::company_approval_enabled(user.customer_company_id))
    throw ValidationError("公司未启用数据确认，本项规则保存后已经生效");
  confirmation::require_company_approver(user);
  std::optional<db::Row> row = db::fetch_one(
      "SELECT draft_json, saved_by_user_id FROM project_rule_sections WHERE project_id = ? AND section_code = ?",
      {project_id, s.code});
  // An unparsable draft becomes an empty object. Both a missing row and a NULL draft are refused,
  // but a draft stored as an empty object passes.
  const Json draft = row ? parsed_object(row->get_optional_text("draft_json")) : Json::object();
  if (!row || row->is_null("draft_json")) throw ValidationError("本项规则没有待确认内容");
  // A second pair of eyes: the person who saved the draft does not confirm
  // it, unless they administer the company.
  if (!row->is_null("saved_by_user_id") && row->get_int("saved_by_user_id") == user.user_id &&
      !confirmation::can_manage_company(user))
    throw ApiError(403, "不能确认自己提交的事项");
  // The draft is checked again against the current project, which may have changed since the save.
  const Json values = checked_values(user, project_id, s, draft);
  // The package-change check that a save made with confirmation on skipped happens here.
  refuse_unconfirmed_package_change(project_id, s, values, body,
                                    "约定综合包干税率修改将按 A1 追溯重算全部历史有效回款，请完成二次确认后再生效");
  const std::string note = BodyReader(body).trimmed("note");
  // Unlike the save path, the saver columns are kept, so the row still shows who drafted it.
  apply_section(user, project_id, s, values, true, derived, [&](db::Connection& conn, const Json& effective) {
    conn.execute(
        "UPDATE project_rule_sections SET section_status = 'confirmed', draft_json = NULL, effective_json = ?, "
        "confirmed_by_user_id = ?, confirmed_by = ?, confirmed_at = CURRENT_TIMESTAMP, confirm_note = ?, "
        "updated_at = CURRENT_TIMESTAMP WHERE project_id = ? AND section_code = ?",
        {effective.dump(), user.user_id, user.name, note, project_id, s.code});
  });
  auto conn = db::get_connection();
  Json out = section_answer(conn, project_id, s.code, true, "本项规则已单独确认并生效");
  audit_section(user, project_id, s.code, "CONFIRM_SECTION", "确认项目规则区块：", "confirmed", values);
  return out;
}

namespace {

// The projects columns captured by name in the rule snapshot.
const char* const RULE_FIELDS[] = {
    "settlement_main_mode", "management_fee_calc_method", "income_tax_handling", "management_fee_tax_link_mode",
    "vat_tax_method", "vat_rate", "vat_levy_rate", "prepaid_vat_rate", "surcharge_tax_rate", "prepaid_income_tax_rate",
    "income_tax_measure_rate", "fixed_management_fee_amount", "management_fee_cap_amount", "management_fee_method",
    "management_fee_trigger", "final_settlement_adjustment", "guarantee_mode", "guarantee_rate", "guarantee_amount",
    "offset_benefit_owner", "tax_inclusion_scope", "mode_params_json"};

// The rules as confirmed, with sorted keys.
std::string rule_snapshot(db::Connection& conn, int64_t project_id, const Json& detail) {
  const db::Row p = *conn.fetch_one("SELECT * FROM projects WHERE id = ?", {project_id});
  nlohmann::json rules = nlohmann::json::object();
  // Each value passes through its text form into nlohmann::json, whose default object keeps its
  // keys sorted; that is what sorts the snapshot.
  for (const char* f : RULE_FIELDS) rules[f] = nlohmann::json::parse(p[f].to_json().dump());
  nlohmann::json plans = nlohmann::json::array();
  // Not-deleted management fee plans in plan_order then id order; unlike guarantee_plans, there is
  // no is_active filter.
  for (const auto& r : conn.fetch_all(
           "SELECT plan_order, plan_name, deduct_type, deduct_value, trigger_type, trigger_value, remark "
           "FROM management_fee_deduction_plans WHERE project_id = ? AND is_deleted = 0 ORDER BY plan_order, id",
           {project_id}))
    plans.push_back(nlohmann::json::parse(r.to_json().dump()));
  nlohmann::json snapshot = nlohmann::json::object();
  snapshot["project_rules"] = rules;
  // tax_bearing_rules comes from the project detail and is an empty array when absent.
  snapshot["tax_bearing_rules"] = nlohmann::json::parse(detail.value("tax_bearing_rules", Json::array()).dump());
  snapshot["management_fee_deduction_plans"] = plans;
  return snapshot.dump();
}

// Copies the confirmation fields from detail, with a default Json for any it lacks; gives the
// audit's before and after.
Json rule_confirmation_fields(const Json& detail) {
  Json out = Json::object();
  for (const char* key : {"rule_confirm_status", "rule_confirm_status_label", "rule_confirmed_by",
                          "rule_confirmed_by_user_id", "rule_confirmed_at", "rule_confirm_note", "rule_confirm_method",
                          "is_rule_confirmed", "balance_basis_label"})
    out[key] = detail.value(key, Json());
  return out;
}

}  // namespace

// Unlike section confirmation, this checks neither the company switch nor who saved anything; it
// sets the project status to confirmed directly and leaves the section rows alone.
Json confirm_business_rules(const CurrentUser& user, int64_t project_id, const std::string& note) {
  ensure_project_open(project_id, user, "UPDATE");
  confirmation::require_company_approver(user);
  Json before, after;
  db::unit_of_work([&](db::Connection& conn) {
    const Json detail = project_detail(conn, project_id);
    before = rule_confirmation_fields(detail);
    // The confirmer is recorded by name, or by phone when the name is empty.
    std::string by = user.name.empty() ? user.phone : user.name;
    // Company and platform admins are recorded as admin_self, anyone else as assigned_user.
    const bool admin = user.role == "company_admin" || user.role == "platform_admin";
    // rule_snapshot runs as an argument before this UPDATE executes, so it reads the project as it
    // was; the UPDATE changes only confirmation columns.
    conn.execute(
        "UPDATE projects SET rule_confirm_status = 'confirmed', rule_confirmed_by = ?, rule_confirmed_by_user_id = ?, "
        "rule_confirmed_at = CURRENT_TIMESTAMP, rule_confirm_note = ?, rule_confirm_method = ?, "
        "rule_confirm_snapshot_json = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
        {by, user.user_id, trim(note), admin ? "admin_self" : "assigned_user", rule_snapshot(conn, project_id, detail),
         project_id});
    // after is read back inside the transaction, so it shows the stored values.
    after = rule_confirmation_fields(project_detail(conn, project_id));
  });
  // The audit is written after the commit.
  audit::AuditEntry e =
      audit::audit_entry_for(user, "PROJECT_RULE", "CONFIRM", "确认项目经营规则：" + std::to_string(project_id));
  e.object_type = "Project";
  e.object_id = std::to_string(project_id);
  e.before_data = before;
  e.after_data = after;
  audit::write_audit_log(e);
  return after;
}

}  // namespace app::services::projects
