/*
 * Answers the read-only tax requests of a project. compute_project_figures loads the project's
 * rows once and derives the management fee, the tax summary and the package from them. The balance
 * and summary handlers check access, then build their answers from those figures. The invoice
 * handler instead reads the live upstream and downstream invoices directly and lets
 * calc::invoice_detail_rows turn them into tax rows under the project's VAT method.
 */
#include "app/services/taxes/tax_service.h"

#include "app/core/clock.h"
#include "app/core/errors.h"
#include "app/db/database.h"
#include "app/services/calc/tax_details.h"
#include "app/services/projects/guards.h"
#include "app/services/taxes/loader.h"

namespace app::services::taxes {

ProjectFigures compute_project_figures(int64_t project_id) {
  ProjectFigures f;
  {
    db::Connection conn = db::get_connection();
    f.data = load_project_data(conn, project_id, local_date());
  }
  f.fee = calc::calculate_management_fee(f.data);
  // The fee is computed first because the summary takes it as input; the package depends only on
  // the loaded data.
  f.summary = calc::calculate_tax_summary(f.data, f.fee);
  f.package = calc::calculate_tax_package(f.data);
  return f;
}

Json project_balance(const identity::CurrentUser& user, int64_t project_id) {
  projects::ensure_project_exists(project_id, user, "VIEW");
  ProjectFigures f = compute_project_figures(project_id);
  return calc::calculate_project_balance(f.data, f.summary, f.package);
}

Json tax_summary(const identity::CurrentUser& user, int64_t project_id) {
  projects::ensure_project_exists(project_id, user, "VIEW");
  ProjectFigures f = compute_project_figures(project_id);
  Json rows = Json::array();
  // The listed tax lines are read on a second connection after the figures are computed, so
  // details and summary come from two separate reads.
  db::Connection conn = db::get_connection();
  conn.for_each(
      "SELECT id, tax_date, tax_type, tax_category, amount, bearing_method, payment_method, reimbursement_status, "
      "deduction_status, voucher_no, remark, tax_base_amount, tax_calc_rate, tax_measure_scope, tax_measure_type, "
      "included_in_project_balance, data_source, business_direction, source_mode, source_record_type, "
      "source_record_id, tax_record_status, calc_description, is_system_generated, original_amount, "
      "original_tax_calc_rate, adjustment_reason, rule_snapshot_json FROM tax_records "
      "WHERE project_id = ? AND is_deleted = 0 ORDER BY tax_date DESC, id DESC",
      {project_id}, [&](const db::Row& r) { rows.push_back(r.to_json()); });
  Json details = calc::tax_detail_rows(rows);
  Json out = Json::object();
  out["tax_types"] = calc::tax_summary_types();
  out["totals"] = calc::tax_detail_totals(details);
  out["details"] = std::move(details);
  // The summary record is moved out of f, which is not used afterwards.
  out["summary"] = std::move(f.summary.record);
  return out;
}

Json invoice_details(const identity::CurrentUser& user, int64_t project_id) {
  projects::ensure_project_exists(project_id, user, "VIEW");
  db::Connection conn = db::get_connection();
  // Only the VAT method is read here. A missing or deleted project is rejected even after the
  // access guard has passed.
  auto project = conn.fetch_one("SELECT vat_tax_method FROM projects WHERE id = ? AND is_deleted = 0", {project_id});
  if (!project) throw ValidationError("项目不存在");
  std::vector<calc::InvoiceDetailInput> invoices;
  // Fills the fields that both invoice tables share. A null amount or rate leaves the input's own
  // default in place instead of reading a value from the row.
  auto common = [](const db::Row& r, bool upstream) {
    calc::InvoiceDetailInput in;
    in.id = r.get_int("id");
    in.upstream = upstream;
    in.invoice_date = r.get_optional_text("invoice_date");
    in.invoice_no = r.get_optional_text("invoice_no");
    in.unit_name = r.get_optional_text("unit_name");
    in.business_category = r.get_optional_text("business_category");
    in.contract_no = r.get_optional_text("contract_no");
    in.invoice_type = r.get_optional_text("invoice_type");
    if (!r.is_null("amount_tax_included")) in.amount_tax_included = r.get_double("amount_tax_included");
    if (!r.is_null("tax_rate")) in.tax_rate = r.get_double("tax_rate");
    in.voucher_no = r.get_optional_text("voucher_no");
    in.remark = r.get_optional_text("remark");
    return in;
  };
  // Invoices of a live project whose unit row exists; the unit join is inner.
  conn.for_each(
      "SELECT i.id, i.invoice_date, i.invoice_no, u.unit_name, i.business_category, i.contract_no, i.invoice_type, "
      "i.amount_tax_included, i.tax_rate, i.voucher_no, i.remark, i.prepaid_vat, i.prepaid_surcharge, "
      "i.prepaid_income_tax FROM upstream_invoices i JOIN projects p ON p.id = i.project_id "
      "JOIN units u ON u.id = i.owner_unit_id WHERE i.project_id = ? AND i.is_deleted = 0 AND p.is_deleted = 0 "
      "ORDER BY i.id",
      {project_id}, [&](const db::Row& r) {
        // Upstream rows additionally carry the three prepaid figures.
        calc::InvoiceDetailInput in = common(r, true);
        in.prepaid_vat = r.get_double("prepaid_vat");
        in.prepaid_surcharge = r.get_double("prepaid_surcharge");
        in.prepaid_income_tax = r.get_double("prepaid_income_tax");
        invoices.push_back(std::move(in));
      });
  conn.for_each(
      "SELECT i.id, i.invoice_date, i.invoice_no, u.unit_name, i.business_category, i.contract_no, i.invoice_type, "
      "i.amount_tax_included, i.tax_rate, i.voucher_no, i.remark, i.is_deductible, "
      "i.simple_vat_deductible_subcontract FROM downstream_invoices i JOIN projects p ON p.id = i.project_id "
      "JOIN units u ON u.id = i.unit_id WHERE i.project_id = ? AND i.is_deleted = 0 AND p.is_deleted = 0 "
      "ORDER BY i.id",
      {project_id}, [&](const db::Row& r) {
        // Downstream rows carry their deductibility flags as text instead.
        calc::InvoiceDetailInput in = common(r, false);
        in.is_deductible = r.get_optional_text("is_deductible");
        in.simple_vat_deductible_subcontract = r.get_optional_text("simple_vat_deductible_subcontract");
        invoices.push_back(std::move(in));
      });
  Json out = Json::object();
  // Upstream invoices come before downstream ones in the input, and each group is in id order.
  out["rows"] = calc::invoice_detail_rows(invoices, project->get_optional_text("vat_tax_method"));
  return out;
}

}  // namespace app::services::taxes
