#include "app/services/calc/tax_details.h"

#include <algorithm>
#include <map>

#include "app/services/calc/money.h"
#include "app/services/calc/tax_rules.h"

namespace app::services::calc {

namespace {

std::string display_type(const std::string& t) {
  static const std::map<std::string, std::string> aliases = {
      {"预缴增值税", "异地预缴增值税"},     {"预缴增值税附加税", "异地预缴附加税"},
      {"预缴所得税", "异地预缴企业所得税"}, {"印花税", "项目合同印花税"},
      {"对上合同印花税", "项目合同印花税"}, {"对下合同印花税", "项目合同印花税"},
      {"补缴所得税", "补缴企业所得税"},     {"补交增值税附加税", "补缴增值税附加税"},
  };
  auto it = aliases.find(t);
  return it == aliases.end() ? t : it->second;
}

OptText text_of(const Json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool blank(const Json& v) { return v.is_null() || (v.is_string() && v.get<std::string>().empty()); }

}  // namespace

Json tax_summary_types() {
  return Json::array({"异地预缴增值税", "异地预缴附加税", "异地预缴企业所得税", "项目合同印花税", "销项税额",
                      "进项税额", "综合税费计提", "水利基金", "进项转出"});
}

Json tax_detail_rows(const Json& rows) {
  std::vector<Json> out;
  out.reserve(rows.size());
  for (Json r : rows) {
    r["tax_type"] = display_type(text_of(r, "tax_type").value_or(""));
    if (blank(r["tax_category"])) r["tax_category"] = tax_category_for_type(r["tax_type"].get<std::string>());
    if (text_of(r, "bearing_method") == std::string(LEGACY_RESOURCE_BEARING)) r["bearing_method"] = PROJECT_BEARING;
    if (blank(r["business_direction"])) r["business_direction"] = "internal";
    if (blank(r["source_mode"])) r["source_mode"] = "manual";
    if (blank(r["source_record_type"])) r["source_record_type"] = "manual_record";
    if (blank(r["source_record_id"])) r["source_record_id"] = "";
    if (blank(r["tax_record_status"])) r["tax_record_status"] = "deducted";
    if (blank(r["calc_description"])) r["calc_description"] = text_of(r, "remark").value_or("");
    bool project_prepayment = false, company_prepayment = false;
    if (text_of(r, "source_record_type") == std::string(ACTUAL_PREPAYMENT)) {
      PrepaymentFields f =
          normalize_prepayment_fields(text_of(r, "payment_method"), text_of(r, "reimbursement_status"), true);
      r["payment_method"] = f.payment_method ? Json(*f.payment_method) : Json();
      r["reimbursement_status"] = f.reimbursement_status ? Json(*f.reimbursement_status) : Json();
      project_prepayment = is_project_bearing_prepayment(text_of(r, "bearing_method"));
      company_prepayment = project_prepayment && prepayment_affects_balance(f.payment_method, f.reimbursement_status);
    }
    r["is_project_bearing_prepayment"] = project_prepayment;
    r["is_company_project_prepayment"] = company_prepayment;
    out.push_back(std::move(r));
  }
  // Stable, descending by (tax_date, tax_type); texts compare as UTF-8 bytes
  // (code-point order).
  std::stable_sort(out.begin(), out.end(), [](const Json& a, const Json& b) {
    auto key = [](const Json& r) {
      return std::make_pair(text_of(r, "tax_date").value_or(""), text_of(r, "tax_type").value_or(""));
    };
    return key(a) > key(b);
  });
  return Json(out);
}

Json tax_detail_totals(const Json& details) {
  Json totals = Json::object();
  for (const auto& t : tax_summary_types()) totals[t.get<std::string>()] = 0.0;
  for (const auto& r : details) {
    const std::string type = text_of(r, "tax_type").value_or("");
    const double amount = r.contains("amount") && r["amount"].is_number() ? r["amount"].get<double>() : 0.0;
    const double before = totals.contains(type) ? totals[type].get<double>() : 0.0;
    totals[type] = rf2(before + amount);
  }
  return totals;
}

}  // namespace app::services::calc
