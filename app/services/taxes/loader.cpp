#include "app/services/taxes/loader.h"

#include "app/core/errors.h"

namespace app::services::taxes {

namespace {

calc::OptText opt_text(const db::Row& r, std::string_view col) {
  const db::Value& v = r[col];
  if (v.is_null()) return std::nullopt;
  return v.as_text();
}

calc::OptReal opt_real(const db::Row& r, std::string_view col) {
  const db::Value& v = r[col];
  if (v.is_null()) return std::nullopt;
  return v.as_double();
}

template <class F>
void each(db::Connection& conn, const char* sql, int64_t project_id, F&& f) {
  conn.for_each(sql, {project_id}, f);
}

}  // namespace

calc::ProjectData load_project_data(db::Connection& conn, int64_t project_id, const std::string& today) {
  calc::ProjectData d;
  d.today = today;
  auto p = conn.fetch_one(
      "SELECT id, customer_company_id, contract_amount, management_fee_rate, management_fee_calc_method, "
      "fixed_management_fee_amount, management_fee_cap_amount, management_fee_tax_link_mode, guarantee_mode, "
      "guarantee_rate, guarantee_amount, income_tax_bearing, income_tax_handling, offset_benefit_owner, "
      "settlement_main_mode, mode_params_json, vat_tax_method, vat_rate, vat_levy_rate, prepaid_vat_rate, "
      "surcharge_tax_rate, is_cross_region, project_location_type, project_city_tax_rate, "
      "institution_location_type, institution_city_tax_rate, education_surcharge_rate, "
      "local_education_surcharge_rate, surcharge_reduction_rate, surcharge_reduction_expiry, "
      "surcharge_location_configured, prepaid_income_tax_rate, income_tax_measure_rate "
      "FROM projects WHERE id = ? AND is_deleted = 0",
      {project_id});
  if (!p) throw ValidationError("项目不存在");
  auto& pr = d.project;
  pr.id = p->get_int("id");
  if (!p->is_null("customer_company_id")) pr.customer_company_id = p->get_int("customer_company_id");
  pr.contract_amount = p->get_double("contract_amount");
  pr.management_fee_rate = opt_real(*p, "management_fee_rate");
  pr.management_fee_calc_method = opt_text(*p, "management_fee_calc_method");
  pr.fixed_management_fee_amount = opt_real(*p, "fixed_management_fee_amount");
  pr.management_fee_cap_amount = opt_real(*p, "management_fee_cap_amount");
  pr.management_fee_tax_link_mode = opt_text(*p, "management_fee_tax_link_mode");
  pr.guarantee_mode = opt_text(*p, "guarantee_mode");
  pr.guarantee_rate = opt_real(*p, "guarantee_rate");
  pr.guarantee_amount = opt_real(*p, "guarantee_amount");
  pr.income_tax_bearing = opt_text(*p, "income_tax_bearing");
  pr.income_tax_handling = opt_text(*p, "income_tax_handling");
  pr.offset_benefit_owner = opt_text(*p, "offset_benefit_owner");
  pr.settlement_main_mode = opt_text(*p, "settlement_main_mode");
  pr.mode_params_json = opt_text(*p, "mode_params_json");
  pr.vat_tax_method = opt_text(*p, "vat_tax_method");
  pr.vat_rate = opt_real(*p, "vat_rate");
  pr.vat_levy_rate = opt_real(*p, "vat_levy_rate");
  pr.prepaid_vat_rate = opt_real(*p, "prepaid_vat_rate");
  pr.surcharge_tax_rate = opt_real(*p, "surcharge_tax_rate");
  pr.is_cross_region = p->get_int("is_cross_region") != 0;
  pr.project_location_type = opt_text(*p, "project_location_type");
  pr.project_city_tax_rate = opt_real(*p, "project_city_tax_rate");
  pr.institution_location_type = opt_text(*p, "institution_location_type");
  pr.institution_city_tax_rate = opt_real(*p, "institution_city_tax_rate");
  pr.education_surcharge_rate = opt_real(*p, "education_surcharge_rate");
  pr.local_education_surcharge_rate = opt_real(*p, "local_education_surcharge_rate");
  pr.surcharge_reduction_rate = opt_real(*p, "surcharge_reduction_rate");
  pr.surcharge_reduction_expiry = opt_text(*p, "surcharge_reduction_expiry");
  pr.surcharge_location_configured = p->get_int("surcharge_location_configured") != 0;
  pr.prepaid_income_tax_rate = opt_real(*p, "prepaid_income_tax_rate");
  pr.income_tax_measure_rate = opt_real(*p, "income_tax_measure_rate");

  each(conn,
       "SELECT id, tax_category, bearing_method, remark FROM tax_bearing_rules "
       "WHERE project_id = ? AND is_deleted = 0 ORDER BY id",
       project_id, [&](const db::Row& r) {
         d.tax_bearing_rules.push_back(
             {r.get_int("id"), opt_text(r, "tax_category"), opt_text(r, "bearing_method"), opt_text(r, "remark")});
       });
  each(conn,
       "SELECT id, direction, amount_tax_included, final_settlement_amount FROM contracts "
       "WHERE project_id = ? AND is_deleted = 0 ORDER BY id",
       project_id, [&](const db::Row& r) {
         d.contracts.push_back({r.get_int("id"), opt_text(r, "direction"), opt_real(r, "amount_tax_included"),
                                opt_real(r, "final_settlement_amount")});
       });
  each(conn,
       "SELECT id, amount_tax_included, tax_rate, invoice_type FROM upstream_invoices "
       "WHERE project_id = ? AND is_deleted = 0 ORDER BY id",
       project_id, [&](const db::Row& r) {
         d.upstream_invoices.push_back({r.get_int("id"), opt_real(r, "amount_tax_included"), opt_real(r, "tax_rate"),
                                        opt_text(r, "invoice_type")});
       });
  each(conn,
       "SELECT id, amount_tax_included, tax_rate, invoice_type, is_deductible, simple_vat_deductible_subcontract "
       "FROM downstream_invoices WHERE project_id = ? AND is_deleted = 0 ORDER BY id",
       project_id, [&](const db::Row& r) {
         d.downstream_invoices.push_back({r.get_int("id"), opt_real(r, "amount_tax_included"),
                                          opt_real(r, "tax_rate"), opt_text(r, "invoice_type"),
                                          opt_text(r, "is_deductible"),
                                          opt_text(r, "simple_vat_deductible_subcontract")});
       });
  each(conn,
       "SELECT id, tax_type, tax_category, amount, bearing_method, payment_method, reimbursement_status, "
       "deduction_status, tax_measure_type, included_in_project_balance, source_mode, source_record_type, "
       "tax_record_status FROM tax_records WHERE project_id = ? AND is_deleted = 0 ORDER BY id",
       project_id, [&](const db::Row& r) {
         calc::TaxRecordRow t;
         t.id = r.get_int("id");
         t.tax_type = opt_text(r, "tax_type");
         t.tax_category = opt_text(r, "tax_category");
         t.amount = opt_real(r, "amount");
         t.bearing_method = opt_text(r, "bearing_method");
         t.payment_method = opt_text(r, "payment_method");
         t.reimbursement_status = opt_text(r, "reimbursement_status");
         t.deduction_status = opt_text(r, "deduction_status");
         t.tax_measure_type = opt_text(r, "tax_measure_type");
         t.included_in_project_balance = opt_text(r, "included_in_project_balance");
         t.source_mode = opt_text(r, "source_mode");
         t.source_record_type = opt_text(r, "source_record_type");
         t.tax_record_status = opt_text(r, "tax_record_status");
         d.tax_records.push_back(std::move(t));
       });
  auto amounts = [&](const char* sql, std::vector<calc::AmountRow>& out) {
    each(conn, sql, project_id, [&](const db::Row& r) { out.push_back({r[0].as_int(), opt_real(r, "amount")}); });
  };
  amounts("SELECT id, amount FROM upstream_receipts WHERE project_id = ? AND is_deleted = 0 ORDER BY id",
          d.upstream_receipts);
  amounts("SELECT id, actual_amount AS amount FROM management_fee_records WHERE project_id = ? AND is_deleted = 0 "
          "ORDER BY id",
          d.management_fee_records);
  amounts("SELECT id, amount FROM project_positive_adjustments WHERE project_id = ? AND is_deleted = 0 ORDER BY id",
          d.positive_adjustments);
  amounts("SELECT id, amount FROM project_deductions WHERE project_id = ? AND is_deleted = 0 ORDER BY id",
          d.project_deductions);
  each(conn,
       "SELECT id, settlement_amount, settlement_node FROM upstream_settlements "
       "WHERE project_id = ? AND is_deleted = 0 ORDER BY id",
       project_id, [&](const db::Row& r) {
         d.upstream_settlements.push_back(
             {r.get_int("id"), opt_real(r, "settlement_amount"), opt_text(r, "settlement_node")});
       });
  each(conn,
       "SELECT id, amount, fee_amount FROM downstream_payments WHERE project_id = ? AND is_deleted = 0 ORDER BY id",
       project_id, [&](const db::Row& r) {
         d.downstream_payments.push_back({r.get_int("id"), opt_real(r, "amount"), opt_real(r, "fee_amount")});
       });
  each(conn,
       "SELECT id, direction, amount FROM guarantee_records WHERE project_id = ? AND is_deleted = 0 ORDER BY id",
       project_id, [&](const db::Row& r) {
         d.guarantee_records.push_back({r.get_int("id"), opt_text(r, "direction"), opt_real(r, "amount")});
       });
  each(conn,
       "SELECT id, direction, direction_effect, amount FROM project_partner_transactions "
       "WHERE project_id = ? AND is_deleted = 0 ORDER BY id",
       project_id, [&](const db::Row& r) {
         d.partner_transactions.push_back(
             {r.get_int("id"), opt_text(r, "direction"), opt_text(r, "direction_effect"), opt_real(r, "amount")});
       });
  return d;
}

}  // namespace app::services::taxes
