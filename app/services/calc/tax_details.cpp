/*
 * Turns stored tax records and invoices into the rows and totals of the tax summary listing.
 * tax_detail_rows copies each record and renames its type through a fixed alias table. It then
 * fills blank fields with defaults and, for actual-prepayment rows, normalises the payment fields
 * and sets two prepayment flags. invoice_detail_rows splits each invoice with calculate_invoice
 * and picks its wording from the direction and the VAT method. tax_detail_totals should be given
 * the rows of tax_detail_rows, so that aliased types add into the nine preset keys.
 */
#include "app/services/calc/tax_details.h"

#include <algorithm>
#include <map>
#include <tuple>

#include "app/services/calc/money.h"
#include "app/services/calc/tax_rules.h"

namespace app::services::calc {

namespace {

// Only the listed stored names are renamed; any other text, including "", passes through
// unchanged.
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
  // The loop variable is a copy, so the caller's rows are never modified.
  for (Json r : rows) {
    r["tax_type"] = display_type(text_of(r, "tax_type").value_or(""));
    // The category comes from the aliased type, and only when the stored one is null or "".
    // Unknown types fall into "其他税费".
    if (blank(r["tax_category"])) r["tax_category"] = tax_category_for_type(r["tax_type"].get<std::string>());
    // The legacy bearer is shown as project-borne. The comparison is untrimmed, so a padded value
    // stays as it is.
    if (text_of(r, "bearing_method") == std::string(LEGACY_RESOURCE_BEARING)) r["bearing_method"] = PROJECT_BEARING;
    if (blank(r["business_direction"])) r["business_direction"] = "internal";
    if (blank(r["source_mode"])) r["source_mode"] = "manual";
    if (blank(r["source_record_type"])) r["source_record_type"] = "manual_record";
    // A null source_record_id becomes "", so every output row carries a string there.
    if (blank(r["source_record_id"])) r["source_record_id"] = "";
    if (blank(r["tax_record_status"])) r["tax_record_status"] = "deducted";
    if (blank(r["calc_description"])) r["calc_description"] = text_of(r, "remark").value_or("");
    bool project_prepayment = false, company_prepayment = false;
    // Payment fields are normalised only for actual-prepayment rows. allow_pending is true, so
    // unknown or unfinished values become null instead of throwing. Every other row gets both
    // flags false.
    if (text_of(r, "source_record_type") == std::string(ACTUAL_PREPAYMENT)) {
      PrepaymentFields f =
          normalize_prepayment_fields(text_of(r, "payment_method"), text_of(r, "reimbursement_status"), true);
      r["payment_method"] = f.payment_method ? Json(*f.payment_method) : Json();
      r["reimbursement_status"] = f.reimbursement_status ? Json(*f.reimbursement_status) : Json();
      project_prepayment = is_project_bearing_prepayment(text_of(r, "bearing_method"));
      // The company flag needs project bearing plus a balance-affecting payment. That means a
      // company payment with "不适用", or project staff with "已报销".
      company_prepayment = project_prepayment && prepayment_affects_balance(f.payment_method, f.reimbursement_status);
    }
    r["is_project_bearing_prepayment"] = project_prepayment;
    r["is_company_project_prepayment"] = company_prepayment;
    out.push_back(std::move(r));
  }
  // Stable, descending by (tax_date, tax_type); texts compare as UTF-8 bytes
  // (code-point order).
  std::stable_sort(out.begin(), out.end(), [](const Json& a, const Json& b) {
    // Rows without a date key on "", which sorts below any dated row. Because the sort is stable,
    // rows with equal keys keep their incoming order.
    auto key = [](const Json& r) {
      return std::make_pair(text_of(r, "tax_date").value_or(""), text_of(r, "tax_type").value_or(""));
    };
    return key(a) > key(b);
  });
  return Json(out);
}

namespace {

Json text_or_null(const OptText& t) { return t ? Json(*t) : Json(); }

// "异地预缴增值税：1200.5；异地预缴附加税：144.06": one part per prepaid tax above 0.
std::string prepaid_note(const InvoiceDetailInput& inv) {
  const std::pair<const char*, OptReal> parts[] = {{"异地预缴增值税", inv.prepaid_vat},
                                                   {"异地预缴附加税", inv.prepaid_surcharge},
                                                   {"异地预缴企业所得税", inv.prepaid_income_tax}};
  std::string note;
  for (const auto& [name, amount] : parts) {
    // A missing, zero or negative amount adds no part. Each amount goes through rf2 before it is
    // formatted.
    if (amount.value_or(0.0) <= 0) continue;
    if (!note.empty()) note += "；";
    note += std::string(name) + "：" + float_text(rf2(*amount));
  }
  return note;
}

}  // namespace

Json invoice_detail_rows(const std::vector<InvoiceDetailInput>& invoices, const OptText& vat_tax_method) {
  // The method must match exactly, with no trimming; any other value uses the general wording.
  const bool simplified = vat_tax_method.value_or("") == "简易计税";
  struct Keyed {
    std::string date, direction;
    int64_t id;
    Json row;
  };
  std::vector<Keyed> out;
  out.reserve(invoices.size());
  for (const auto& inv : invoices) {
    // calculate_invoice runs before the row is built, so an invoice that cannot be split aborts
    // the whole listing.
    const InvoiceSplit split = calculate_invoice(inv.amount_tax_included, inv.tax_rate, inv.invoice_type);
    const std::string direction = inv.upstream ? "对上发票" : "对下发票";
    Json r = Json::object();
    r["id"] = inv.id;
    r["direction"] = direction;
    std::string tax_item, deduction_status;
    if (inv.upstream) {
      tax_item = simplified ? "简易计税票面税额" : "销项税";
      deduction_status = "销项税来源";
    } else if (simplified) {
      // In simplified mode a missing subcontract flag counts as "否". The flag itself is copied
      // into the deduction status text.
      const std::string flag = inv.simple_vat_deductible_subcontract.value_or("否");
      tax_item = flag == "是" ? "简易计税可扣除分包款" : "简易计税进项参考";
      deduction_status = "进项不抵扣；可扣除分包款：" + flag;
    } else {
      // In general mode a missing deductibility flag gives the non-deductible tax item and the
      // status "未确认".
      const std::string flag = inv.is_deductible.value_or("");
      tax_item = flag == "是" ? "可抵扣进项税" : "不可抵扣进项/票面税额";
      deduction_status = flag.empty() ? "未确认" : flag;
    }
    r["tax_item"] = tax_item;
    r["invoice_date"] = text_or_null(inv.invoice_date);
    r["invoice_no"] = inv.invoice_no.value_or("");
    r["unit_name"] = inv.unit_name.value_or("");
    r["business_category"] = inv.business_category.value_or("");
    r["contract_no"] = inv.contract_no.value_or("");
    r["invoice_type"] = inv.invoice_type.value_or("");
    r["amount_tax_included"] = rf2(inv.amount_tax_included);
    r["amount_tax_excluded"] = split.amount_tax_excluded;
    r["tax_amount"] = split.tax_amount;
    r["tax_rate"] = inv.tax_rate.value_or(0.0);
    r["deduction_status"] = deduction_status;
    r["data_source"] = inv.upstream ? "对上发票自动计算" : "对下发票自动计算";
    r["source_record_type"] = inv.upstream ? "upstream_invoice" : "downstream_invoice";
    r["source_record_id"] = std::to_string(inv.id);
    r["voucher_no"] = text_or_null(inv.voucher_no);
    if (inv.upstream) {
      const std::string note = prepaid_note(inv);
      // When at least one prepaid tax is above 0, the generated note replaces the stored remark on
      // an upstream row. Otherwise the remark stays, or null if there is none.
      r["remark"] = note.empty() ? text_or_null(inv.remark) : Json(note);
    } else {
      r["remark"] = text_or_null(inv.remark);
      r["simple_vat_deductible_subcontract"] = inv.simple_vat_deductible_subcontract.value_or("否");
    }
    // The sort key keeps the raw date, with "" when it is missing, so undated invoices sort last.
    // The id breaks ties between rows with the same date and direction.
    out.push_back({inv.invoice_date.value_or(""), direction, inv.id, std::move(r)});
  }
  // Descending; texts compare as UTF-8 bytes (code-point order), so on one
  // date "对下发票" (下 U+4E0B) comes before "对上发票" (上 U+4E0A).
  std::sort(out.begin(), out.end(), [](const Keyed& a, const Keyed& b) {
    return std::tie(a.date, a.direction, a.id) > std::tie(b.date, b.direction, b.id);
  });
  Json rows = Json::array();
  for (auto& k : out) rows.push_back(std::move(k.row));
  return rows;
}

Json tax_detail_totals(const Json& details) {
  Json totals = Json::object();
  // All nine summary types are preset to 0, so each of them appears even when there are no detail
  // rows.
  for (const auto& t : tax_summary_types()) totals[t.get<std::string>()] = 0.0;
  for (const auto& r : details) {
    const std::string type = text_of(r, "tax_type").value_or("");
    // A missing or non-numeric amount adds 0.
    const double amount = r.contains("amount") && r["amount"].is_number() ? r["amount"].get<double>() : 0.0;
    // A type outside the nine gets its own key on first sight. Rows without a type add up under
    // "".
    const double before = totals.contains(type) ? totals[type].get<double>() : 0.0;
    // Rounding after each addition keeps drift out of the total. For example, 0.1 + 0.2 is stored
    // as 0.3 and the next row adds to that.
    totals[type] = rf2(before + amount);
  }
  return totals;
}

}  // namespace app::services::calc
