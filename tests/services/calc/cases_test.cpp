// Worked projects as data: each file in cases/ holds one project's rows and
// the figures expected from the rules, with the arithmetic in comments. One
// test runs them all; an expected object is matched key by key (keys it does
// not name are not checked), an expected array element by element.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/core/config.h"
#include "app/core/errors.h"
#include "app/services/calc/balance.h"
#include "app/services/calc/burden_risk.h"
#include "app/services/calc/management_fee.h"
#include "app/services/calc/project_summary.h"
#include "app/services/calc/simulation.h"
#include "app/services/calc/tax_summary.h"

namespace calc = app::services::calc;
using app::Json;

namespace {

// The case directory is built under app::default_base_dir() on each call. If
// tests/services/calc/cases is not there, the directory_iterator in the test throws instead of
// yielding no files.
std::filesystem::path cases_dir() { return app::default_base_dir() / "tests/services/calc/cases"; }

// A missing key and an explicit JSON null both give nullopt, so a case may omit a column or write
// null with the same effect. Any other non-string value fails the get<std::string>() conversion.
calc::OptText opt_text(const Json& row, const char* key) {
  if (!row.contains(key) || row[key].is_null()) return std::nullopt;
  return row[key].get<std::string>();
}
// Same rule as opt_text, for numbers. JSON integers are read as doubles too, so a case may write
// 1090 or 1090.0.
calc::OptReal opt_real(const Json& row, const char* key) {
  if (!row.contains(key) || row[key].is_null()) return std::nullopt;
  return row[key].get<double>();
}
// A row without "id" gets its 1-based position in its table, e.g. the third row gets id 3. The
// position comes from the caller's counter, which is why every table loop starts from a reset
// counter.
int64_t id_of(const Json& row, size_t index) { return row.value("id", static_cast<int64_t>(index + 1)); }

// Columns absent from a case row take the table's stored defaults.
calc::ProjectData load_case(const Json& c) {
  calc::ProjectData d;
  // at() requires the "project" object, while every table below is optional.
  const Json& p = c.at("project");
  auto& pr = d.project;
  // value() falls back only when the key is absent, so these columns take their default unless the
  // case writes a value of the right type.
  pr.id = p.value("id", 1);
  pr.contract_amount = p.value("contract_amount", 0.0);
  // contains() is checked before opt_real, so an absent key takes the stored default 0.04 while an
  // explicit null yields nullopt. A case can reach the no-rate path by writing null. The same
  // pattern holds for the calc method, guarantee mode, levy, surcharge and income tax rates.
  pr.management_fee_rate = p.contains("management_fee_rate") ? opt_real(p, "management_fee_rate") : 0.04;
  pr.management_fee_calc_method = p.contains("management_fee_calc_method") ? opt_text(p, "management_fee_calc_method")
                                                                            : calc::OptText("固定比例");
  pr.fixed_management_fee_amount = p.value("fixed_management_fee_amount", 0.0);
  pr.management_fee_cap_amount = p.value("management_fee_cap_amount", 0.0);
  pr.management_fee_tax_link_mode = p.value("management_fee_tax_link_mode", std::string("公司承担"));
  pr.guarantee_mode = p.contains("guarantee_mode") ? opt_text(p, "guarantee_mode") : calc::OptText("固定金额");
  pr.guarantee_rate = p.value("guarantee_rate", 0.0);
  pr.guarantee_amount = p.value("guarantee_amount", 0.0);
  pr.settlement_main_mode = p.value("settlement_main_mode", std::string("普通项目计提模式"));
  // mode_params is written in a case as a nested JSON object and stored as its dumped text. An
  // absent key leaves nullopt.
  pr.mode_params_json = p.contains("mode_params") ? calc::OptText(p["mode_params"].dump()) : std::nullopt;
  pr.vat_tax_method = p.value("vat_tax_method", std::string("一般计税"));
  pr.vat_levy_rate = p.contains("vat_levy_rate") ? opt_real(p, "vat_levy_rate") : 0.03;
  pr.surcharge_tax_rate = p.contains("surcharge_tax_rate") ? opt_real(p, "surcharge_tax_rate") : 0.12;
  // The case gives this flag as a number, and any nonzero value counts as configured.
  pr.surcharge_location_configured = p.value("surcharge_location_configured", 0) != 0;
  // The city and education surcharge rates have no default: absent or null both leave nullopt.
  pr.institution_city_tax_rate = opt_real(p, "institution_city_tax_rate");
  pr.project_city_tax_rate = opt_real(p, "project_city_tax_rate");
  pr.education_surcharge_rate = opt_real(p, "education_surcharge_rate");
  pr.local_education_surcharge_rate = opt_real(p, "local_education_surcharge_rate");
  pr.surcharge_reduction_rate = p.value("surcharge_reduction_rate", 0.0);
  pr.surcharge_reduction_expiry = opt_text(p, "surcharge_reduction_expiry");
  pr.income_tax_measure_rate = p.contains("income_tax_measure_rate") ? opt_real(p, "income_tax_measure_rate") : 0.25;
  // A fixed default day makes the results independent of the day the test runs, unless a case
  // names its own "today".
  d.today = c.value("today", std::string("2030-01-01"));

  // The lambda returns the table by value, or an empty array when the case omits it. The range-for
  // keeps that temporary alive for the whole loop.
  auto rows = [&](const char* table) { return c.contains(table) ? c[table] : Json::array(); };
  // One counter serves all the tables below. It is reset before each table so generated ids
  // restart at 1 per table.
  size_t i = 0;
  for (const auto& r : rows("tax_bearing_rules"))
    d.tax_bearing_rules.push_back({id_of(r, i++), opt_text(r, "tax_category"), opt_text(r, "bearing_method"),
                                   opt_text(r, "remark")});
  i = 0;
  for (const auto& r : rows("contracts"))
    d.contracts.push_back({id_of(r, i++), opt_text(r, "direction"), opt_real(r, "amount_tax_included"),
                           opt_real(r, "final_settlement_amount"), opt_text(r, "contract_no")});
  i = 0;
  for (const auto& r : rows("upstream_invoices"))
    d.upstream_invoices.push_back(
        {id_of(r, i++), opt_real(r, "amount_tax_included"), opt_real(r, "tax_rate"), opt_text(r, "invoice_type")});
  i = 0;
  // simple_vat_deductible_subcontract defaults to a fixed text rather than null, unlike
  // is_deductible, which stays null when absent.
  for (const auto& r : rows("downstream_invoices"))
    d.downstream_invoices.push_back({id_of(r, i++), opt_real(r, "amount_tax_included"), opt_real(r, "tax_rate"),
                                     opt_text(r, "invoice_type"), opt_text(r, "is_deductible"),
                                     calc::OptText(r.value("simple_vat_deductible_subcontract", std::string("否")))});
  i = 0;
  // Most tax record columns take text defaults when absent. tax_type, amount, payment_method,
  // reimbursement_status and deduction_status stay null.
  for (const auto& r : rows("tax_records")) {
    calc::TaxRecordRow t;
    t.id = id_of(r, i++);
    t.tax_type = opt_text(r, "tax_type");
    t.tax_category = r.value("tax_category", std::string("其他税费"));
    t.amount = opt_real(r, "amount");
    t.bearing_method = r.value("bearing_method", std::string("项目承担"));
    t.payment_method = opt_text(r, "payment_method");
    t.reimbursement_status = opt_text(r, "reimbursement_status");
    t.deduction_status = opt_text(r, "deduction_status");
    t.tax_measure_type = r.value("tax_measure_type", std::string("已扣"));
    t.included_in_project_balance = r.value("included_in_project_balance", std::string("是"));
    t.source_mode = r.value("source_mode", std::string("manual"));
    t.source_record_type = r.value("source_record_type", std::string("manual_record"));
    t.tax_record_status = r.value("tax_record_status", std::string("deducted"));
    d.tax_records.push_back(t);
  }
  // The lambda has its own counter k, so it leaves i alone. It fills the four tables that share
  // the (id, amount) row shape, reading the column named by the caller; management_fee_records
  // reads "actual_amount".
  auto amounts = [&](const char* table, const char* column, std::vector<calc::AmountRow>& out) {
    size_t k = 0;
    for (const auto& r : rows(table)) out.push_back({id_of(r, k++), opt_real(r, column)});
  };
  amounts("upstream_receipts", "amount", d.upstream_receipts);
  amounts("management_fee_records", "actual_amount", d.management_fee_records);
  amounts("positive_adjustments", "amount", d.positive_adjustments);
  amounts("project_deductions", "amount", d.project_deductions);
  i = 0;
  for (const auto& r : rows("upstream_settlements"))
    d.upstream_settlements.push_back({id_of(r, i++), opt_real(r, "settlement_amount"), opt_text(r, "settlement_node"),
                                      opt_text(r, "contract_source")});
  i = 0;
  for (const auto& r : rows("downstream_settlements"))
    d.downstream_settlements.push_back(
        {id_of(r, i++),
         r.contains("downstream_contract_id") ? std::optional<int64_t>(r["downstream_contract_id"].get<int64_t>())
                                              : std::nullopt,
         opt_real(r, "settlement_amount")});
  i = 0;
  for (const auto& r : rows("downstream_payments"))
    d.downstream_payments.push_back({id_of(r, i++), opt_real(r, "amount"), r.value("fee_amount", 0.0)});
  i = 0;
  for (const auto& r : rows("guarantee_records"))
    d.guarantee_records.push_back({id_of(r, i++), opt_text(r, "direction"), opt_real(r, "amount")});
  i = 0;
  for (const auto& r : rows("partner_transactions"))
    d.partner_transactions.push_back(
        {id_of(r, i++), opt_text(r, "direction"), opt_text(r, "direction_effect"), opt_real(r, "amount")});
  return d;
}

// Incidents are loaded apart from ProjectData; they feed only the dashboard and the final
// settlement below.
calc::ProjectIncidents load_incidents(const Json& c) {
  calc::ProjectIncidents in;
  auto rows = [&](const char* table) { return c.contains(table) ? c[table] : Json::array(); };
  size_t i = 0;
  for (const auto& r : rows("archive_records"))
    in.archives.push_back({id_of(r, i++), opt_text(r, "document_name"), opt_text(r, "archive_status")});
  i = 0;
  for (const auto& r : rows("project_exceptions"))
    in.exceptions.push_back({id_of(r, i++), opt_text(r, "exception_type"), calc::OptText(r.value("is_occurred", "是")),
                             opt_text(r, "occur_date"), opt_text(r, "description"), opt_real(r, "company_penalty_amount"),
                             opt_real(r, "proposed_penalty_amount"), calc::OptText(r.value("is_handled", "否")),
                             opt_text(r, "remark")});
  i = 0;
  for (const auto& r : rows("project_penalties")) in.penalties.push_back({id_of(r, i++), opt_real(r, "proposed_amount")});
  return in;
}

// The stored project record the summary reads (identity, rule confirmation,
// archive state); a case names what it needs under "project_record".
Json project_record(const Json& c) {
  // These defaults stand in the record unless the case's "project_record" names the same key.
  Json record = {{"project_no", "XM-1"},        {"project_name", "测试项目"}, {"owner_unit_name", "业主单位"},
                 {"archive_status", "资料待补4项"}, {"is_rule_confirmed", false}};
  // Only top-level keys are merged. A nested value given by the case replaces the default whole.
  if (c.contains("project_record"))
    for (const auto& [k, v] : c["project_record"].items()) record[k] = v;
  return record;
}

// Reads the same "project" object as load_case, with the same defaults for rate, calc method and
// guarantee mode. management_fee_method and management_fee_trigger are read only here.
calc::SimulationRules simulation_rules(const Json& p) {
  calc::SimulationRules r;
  r.management_fee_rate = p.contains("management_fee_rate") ? opt_real(p, "management_fee_rate") : 0.04;
  r.management_fee_method = opt_text(p, "management_fee_method");
  r.management_fee_trigger = opt_text(p, "management_fee_trigger");
  r.management_fee_calc_method = p.value("management_fee_calc_method", std::string("固定比例"));
  r.fixed_management_fee_amount = p.value("fixed_management_fee_amount", 0.0);
  r.management_fee_cap_amount = p.value("management_fee_cap_amount", 0.0);
  r.guarantee_mode = p.value("guarantee_mode", std::string("固定金额"));
  r.guarantee_rate = p.value("guarantee_rate", 0.0);
  r.guarantee_amount = p.value("guarantee_amount", 0.0);
  return r;
}

// Every key the expectation names must hold the same value.
void expect_subset(const Json& expected, const Json& actual, const std::string& path) {
  if (expected.is_object()) {
    // ASSERT_* in a void helper returns from this call only. A mismatch stops checking below this
    // path, but the caller goes on with sibling keys and elements.
    ASSERT_TRUE(actual.is_object()) << path << " is not an object: " << actual.dump();
    for (const auto& [k, v] : expected.items()) {
      ASSERT_TRUE(actual.contains(k)) << path << "." << k << " is missing";
      expect_subset(v, actual[k], path + "." + k);
    }
  } else if (expected.is_array()) {
    ASSERT_TRUE(actual.is_array()) << path << " is not an array: " << actual.dump();
    // Arrays must match in length and are compared in order. This differs from objects, whose
    // unnamed keys are ignored.
    ASSERT_EQ(expected.size(), actual.size()) << path;
    for (size_t i = 0; i < expected.size(); ++i) expect_subset(expected[i], actual[i], path + "[" + std::to_string(i) + "]");
  } else if (expected.is_number() && actual.is_number()) {
    EXPECT_EQ(expected.get<double>(), actual.get<double>()) << path << " expected " << expected.dump() << " got " << actual.dump();
  } else {
    // Strings, booleans, null, and a number expected against a non-number must be equal as JSON.
    // An expected 90 against "90" fails here.
    EXPECT_EQ(expected, actual) << path;
  }
}

}  // namespace

TEST(WorkedProjects, EveryCaseFileMatchesItsHandWorkedFigures) {
  // directory_iterator yields files in no set order. Sorting fixes the run order and the order of
  // failure output.
  std::vector<std::filesystem::path> paths;
  for (const auto& e : std::filesystem::directory_iterator(cases_dir()))
    if (e.path().extension() == ".json") paths.push_back(e.path());
  std::sort(paths.begin(), paths.end());
  for (const auto& path : paths) {
    // All cases run inside one test, so each failure is tagged with its case file name.
    SCOPED_TRACE(path.filename().string());
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    // Comments are allowed so the hand arithmetic can sit beside the figures. A malformed file
    // throws and ends the whole test.
    const Json c = Json::parse(ss.str(), nullptr, /*allow_exceptions=*/true, /*ignore_comments=*/true);
    const calc::ProjectData data = load_case(c.at("rows"));
    // The order matters: the tax summary takes the fee, and the balance takes the summary and the
    // tax package.
    const calc::ManagementFee fee = calc::calculate_management_fee(data);
    const calc::TaxSummary summary = calc::calculate_tax_summary(data, fee);
    const calc::TaxPackage package = calc::calculate_tax_package(data);
    const calc::Guarantee guarantee = calc::calculate_guarantee(data);
    const Json balance = calc::calculate_project_balance(data, summary, package);
    const Json& rows = c.at("rows");
    const Json record = project_record(rows);
    // The summary combines every earlier result with the stored project record.
    const Json project_summary = calc::calculate_project_summary({data, fee, summary, guarantee, balance, record});
    const calc::ProjectIncidents incidents = load_incidents(rows);
    const Json& p = rows.at("project");
    // These keys are the names a case's "expect" object uses. An expected key not built here fails
    // as missing.
    Json results = {
        {"management_fee", calc::to_json(fee)},
        {"tax_summary", summary.record},
        {"tax_package", calc::to_json(package)},
        {"guarantee", calc::to_json(guarantee)},
        {"balance", balance},
        {"project_summary", project_summary},
        {"dashboard", calc::project_dashboard(project_summary, summary,
                                              calc::calculate_project_horizontal_progress(data), incidents)},
        {"burden_risk", calc::calculate_tax_burden_risk({data, summary, "XM-1", "测试项目", opt_text(p, "vat_tax_method"),
                                                         opt_real(p, "target_vat_burden_rate"),
                                                         opt_real(p, "target_total_tax_rate")})},
    };
    // The two optional sections below share this bundle of earlier results and rules.
    calc::SimulationBase base{data.project.id, project_summary, summary.record,
                              calc::project_tax_bearing_rules(data.tax_bearing_rules), simulation_rules(p), package};
    // Each simulation runs only when the case has that top-level key, and the key's value is its
    // input.
    if (c.contains("payment_simulation")) results["payment_simulation"] = calc::simulate_payment(base, c["payment_simulation"]);
    if (c.contains("final_settlement"))
      results["final_settlement"] = calc::calculate_final_settlement(base, c["final_settlement"], incidents);
    // The root path is empty, so failure paths read like ".balance.some_key".
    expect_subset(c.at("expect"), results, "");
  }
  // This check sits after the loop, so an empty case directory fails instead of passing with no
  // checks.
  ASSERT_FALSE(paths.empty()) << "no case files in " << cases_dir();
}
