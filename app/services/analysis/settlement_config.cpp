/*
 * Reads, previews and saves a project's settlement configuration. current_config rebuilds the
 * configuration from the stored project record, and the calc layer merges it with a payload and
 * validates the result. A save writes the columns and tax-bearing rules in one unit of work, then
 * resyncs receipt deductions and audits the configuration before and after. Every path answers the
 * settlement-mode summary, computed from freshly loaded figures.
 */
#include "app/services/analysis/settlement_config.h"

#include "app/core/errors.h"
#include "app/db/database.h"
#include "app/services/audit/audit.h"
#include "app/services/calc/balance.h"
#include "app/services/calc/management_fee.h"
#include "app/services/calc/settlement_modes.h"
#include "app/services/calc/tax_rules.h"
#include "app/services/projects/guards.h"
#include "app/services/projects/project_store.h"
#include "app/services/projects/projects.h"
#include "app/services/records/receipt_deductions.h"
#include "app/services/taxes/project_summary.h"

namespace app::services::analysis {

namespace {

// These keys are copied from the project record into the summary's rule confirmation block; any
// key the record lacks becomes null.
const char* const RULE_CONFIRMATION_KEYS[] = {"rule_confirm_status", "rule_confirm_status_label", "rule_confirmed_by",
                                              "rule_confirmed_by_user_id", "rule_confirmed_at", "rule_confirm_note",
                                              "rule_confirm_method", "is_rule_confirmed", "balance_basis_label"};

// A missing key gives null, so every copied key is present in the output.
Json value_at(const Json& record, const std::string& key) {
  auto it = record.find(key);
  return it == record.end() ? Json() : *it;
}

std::optional<std::string> optional_text(const Json& v) {
  return v.is_string() ? std::optional<std::string>(v.get<std::string>()) : std::nullopt;
}

// The configuration record of a stored project record.
Json current_config(const Json& project) {
  Json config = Json::object();
  // Every text and number field the calc layer lists is copied, null where the record lacks it, so
  // a stored configuration and a merged payload have the same keys.
  for (const auto* fields : {&calc::settlement_config_text_fields(), &calc::settlement_config_number_fields()})
    for (const auto& field : *fields) config[field] = value_at(project, field);
  config["management_fee_tax_link_mode"] =
      calc::normalize_management_fee_tax_link_mode(optional_text(value_at(project, "management_fee_tax_link_mode")));
  // The mode parameters are stored as JSON text and parsed here; a non-string column value reaches
  // the parser as nullopt.
  config["mode_params"] = calc::parse_mode_params_checked(optional_text(value_at(project, "mode_params_json")));
  config["tax_bearing_rules"] = value_at(project, "tax_bearing_rules");
  return config;
}

// The configuration is taken from f.project, the same record the figures were computed from, so
// the summary and its figures describe one state.
Json summary_of(int64_t project_id, const taxes::SummaryFigures& f) {
  calc::SettlementModeFigures figures;
  figures.rule_confirmation = Json::object();
  for (const char* key : RULE_CONFIRMATION_KEYS) figures.rule_confirmation[key] = value_at(f.project, key);
  figures.tax_rule_params = calc::parse_mode_params_checked(optional_text(value_at(f.project, "tax_rule_params_json")));
  figures.management_fee = calc::to_json(f.engine.fee);
  figures.tax_summary = f.engine.summary.record;
  figures.tax_package = calc::to_json(f.engine.package);
  figures.project_summary = f.summary;
  return calc::settlement_mode_summary(project_id, current_config(f.project), figures);
}

Json stored_config(int64_t project_id) {
  db::Connection conn = db::get_connection();
  return current_config(projects::project_record(conn, project_id));
}

// Strings bind as text and any number binds as a double (an integer 3 becomes 3.0). Everything
// else, including booleans, binds as NULL.
db::Value column_value(const Json& v) {
  if (v.is_string()) return db::Value(v.get<std::string>());
  if (v.is_number()) return db::Value(v.get<double>());
  return db::Value();
}

void store_config(db::Connection& conn, int64_t project_id, const Json& config) {
  const Json columns = calc::settlement_config_columns(config);
  std::string sql = "UPDATE projects SET ";
  db::Params params;
  for (const auto& [column, value] : columns.items()) {
    sql += column + " = ?, ";
    params.push_back(column_value(value));
  }
  // Each column entry ends with a comma, so updated_at closes the list. An empty column map still
  // gives "UPDATE projects SET updated_at = ... WHERE id = ?".
  sql += "updated_at = CURRENT_TIMESTAMP WHERE id = ?";
  params.push_back(project_id);
  conn.execute(sql, params);
  // The rules are replaced and marked on the caller's connection, inside the same unit of work as
  // the column update.
  projects::replace_project_tax_bearing_rules(conn, project_id, value_at(config, "tax_bearing_rules"));
  projects::mark_rules_needs_update(conn, project_id);
}

}  // namespace

Json settlement_mode_options() { return calc::get_settlement_mode_options(); }

Json settlement_config(const identity::CurrentUser& user, int64_t project_id) {
  projects::ensure_project_exists(project_id, user, "VIEW");
  return summary_of(project_id, taxes::compute_summary_figures(project_id));
}

Json save_settlement_config(const identity::CurrentUser& user, int64_t project_id, const Json& payload) {
  projects::ensure_project_open(project_id, user, "UPDATE");
  const Json before = stored_config(project_id);
  const Json merged = calc::merge_settlement_config(before, payload);
  calc::validate_settlement_config(merged);
  db::unit_of_work([&](db::Connection& conn) {
    const bool confirmed = payload.is_object() && payload.value("retroactive_receipt_deduction_confirmation", false) == true;
    // The upstream-receipt test uses the same connection as the write. Without the confirmation
    // flag, a change that calc marks as retroactive is refused before anything is stored.
    if (!confirmed && calc::needs_retroactive_confirmation(before, merged, projects::has_live_upstream_receipt(conn, project_id)))
      throw ValidationError(calc::RETROACTIVE_CONFIRMATION_MESSAGE);
    store_config(conn, project_id, merged);
  });
  // This call runs after the unit of work returns, so it is outside the transaction that stored
  // the configuration.
  records::sync_project_receipt_deductions(project_id);
  // The configuration is read again after the sync, so the audit records the stored state and not
  // the merged payload.
  const Json after = stored_config(project_id);
  audit::AuditEntry entry =
      audit::audit_entry_for(user, "SETTLEMENT_CONFIG", "UPDATE", "修改项目经营结算配置：" + std::to_string(project_id));
  entry.object_type = "Project";
  entry.object_id = std::to_string(project_id);
  entry.before_data = before;
  entry.after_data = after;
  audit::write_audit_log(entry);
  return summary_of(project_id, taxes::compute_summary_figures(project_id));
}

Json preview_settlement_config(const identity::CurrentUser& user, int64_t project_id, const Json& payload) {
  projects::ensure_project_exists(project_id, user, "VIEW");
  taxes::SummaryFigures f = taxes::compute_summary_figures(project_id);
  // The figures always come from the stored configuration; the merged configuration is only
  // attached to the answer.
  Json summary = summary_of(project_id, f);
  if (!payload.is_object()) return summary;
  Json merged = calc::merge_settlement_config(current_config(f.project), payload);
  // Validation matches a save, but the retroactive confirmation check is not applied.
  calc::validate_settlement_config(merged);
  summary["preview_config"] = std::move(merged);
  summary["preview_only"] = true;
  return summary;
}

}  // namespace app::services::analysis
