/*
 * Checks and summarizes the business records of eight sections: contracts, invoices, receipts or
 * payments and settlements on the upstream and downstream sides. find_section maps a section key
 * to its static entry. candidate_warning checks a record before it is saved, replacing its old
 * amount with the new one in the project totals. effective_status checks the stored totals to give
 * a saved row its displayed status. The final-settlement helpers derive the adjustment, write it
 * into a note and read the cumulative amount back. section_summary totals the rows by contract and
 * by unit. Money arithmetic runs in Decimal and is rounded to cents with money_to_float.
 */
#include "app/services/calc/records/business_sections.h"

#include <array>
#include <cstdio>

#include "app/core/numbers.h"
#include "app/core/strings.h"
#include "app/services/calc/money.h"

namespace app::services::calc::records {

namespace {

// The boolean is true for exactly the four upstream sections, and only the two settlement sections
// carry nullptr in the fourth field; find_section matches callers against the first field.
constexpr Section SECTIONS[] = {
    {"upstream-contract", SectionKind::UpstreamContract, true, "contract", "contracts"},
    {"upstream-invoice", SectionKind::UpstreamInvoice, true, "upstream_invoice", "invoices"},
    {"upstream-receipt", SectionKind::UpstreamReceipt, true, "upstream_receipt", "receipts"},
    {"upstream-settlement", SectionKind::UpstreamSettlement, true, nullptr, "settlements"},
    {"downstream-contract", SectionKind::DownstreamContract, false, "contract", "contracts"},
    {"downstream-invoice", SectionKind::DownstreamInvoice, false, "downstream_invoice", "invoices"},
    {"downstream-payment", SectionKind::DownstreamPayment, false, "downstream_payment", "payments"},
    {"downstream-settlement", SectionKind::DownstreamSettlement, false, nullptr, "settlements"},
};

// candidate_warning and effective_status share these reason texts, so one rule reads the same
// before and after saving.
constexpr const char* CONTRACTS_OVER_UPSTREAM = "对下合同暂定金额合计超过对上合同暂定金额";
constexpr const char* UPSTREAM_INVOICES_OVER_SETTLEMENTS = "累计对上发票金额超过累计对上结算金额";
constexpr const char* DOWNSTREAM_SETTLEMENTS_OVER_UPSTREAM = "累计对下结算金额超过累计对上结算金额";
constexpr const char* CONTRACT_INVOICES_OVER_SETTLEMENTS = "该合同累计发票金额超过累计结算金额";
constexpr const char* CONTRACT_PAYMENTS_OVER_SETTLEMENTS = "该合同累计付款金额超过累计结算金额";
constexpr const char* CONTRACT_PAYMENTS_OVER_INVOICES = "该合同累计付款金额超过累计发票金额";

// cumulative_from_note searches stored notes for this exact marker and separator, so changing
// either text stops older notes from parsing.
constexpr const char* NOTE_CUMULATIVE = "最终累计结算金额：";
constexpr const char* NOTE_SEPARATOR = "；";

// a - b + c, rounded to cents.
double replaced(double total, double old_value, double new_value) {
  // Decimal avoids binary float error, and a value that cannot convert counts as 0. Example:
  // replaced(100, 30, 45.5) = 115.5.
  return money_to_float(Decimal::from_double(total).value_or(0) - Decimal::from_double(old_value).value_or(0) +
                        Decimal::from_double(new_value).value_or(0));
}

std::string two_decimals(double v) {
  std::array<char, 400> buf{};
  std::snprintf(buf.data(), buf.size(), "%.2f", money_to_float(v));
  return buf.data();
}

// "1,234.50": the money text without its currency sign.
std::string thousands_text(double v) {
  static const std::string currency = "￥";
  // This assumes money_text starts with the currency sign. The substr drops that sign's byte
  // length, which is three bytes in UTF-8.
  return money_text(v).substr(currency.size());
}

void raise(Warning& w, const char* tone, const char* reason) {
  // Red is sticky: a later yellow reason never downgrades it. Reasons still accumulate in the
  // order they are raised.
  if (w.tone != TONE_RED) w.tone = tone;
  w.reasons.emplace_back(reason);
}

const char* status_for_tone(const std::string& tone) {
  if (tone == TONE_RED) return "异常待核对";
  if (tone == TONE_YELLOW) return "流程待核对";
  return "正常";
}

}  // namespace

const Section* find_section(std::string_view key) {
  for (const auto& s : SECTIONS)
    if (key == s.key) return &s;
  return nullptr;
}

ContractSums ProjectTotals::contract(std::optional<int64_t> id) const {
  // A missing contract id is looked up as key 0. An unknown contract yields zeroed sums, so the
  // per-contract checks compare against zero.
  auto it = by_contract.find(id.value_or(0));
  return it == by_contract.end() ? ContractSums{} : it->second;
}

// c.old_amount is what the record already adds to the totals (0 for a new record), and `with`
// swaps it for c.amount. Example: downstream contracts total 900 and one is edited from 100 to
// 250, giving 1050. If upstream is 1000, the result is red.
Warning candidate_warning(const Section& section, const ProjectTotals& t, const Candidate& c) {
  Warning w;
  const ContractSums sums = t.contract(c.contract_id);
  auto with = [&](double total) { return replaced(total, c.old_amount, c.amount); };
  switch (section.kind) {
    case SectionKind::UpstreamContract:
    case SectionKind::UpstreamReceipt: break;
    case SectionKind::DownstreamContract:
      if (with(t.downstream_contract) > t.upstream_contract) raise(w, TONE_RED, CONTRACTS_OVER_UPSTREAM);
      break;
    case SectionKind::UpstreamSettlement:
      // Only process settlements are held to the provisional contract amount; a final settlement
      // may exceed it.
      if (!c.is_final && with(t.upstream_settlement) > t.upstream_contract)
        raise(w, TONE_YELLOW, "累计过程结算金额超过对上暂定合同金额");
      break;
    case SectionKind::UpstreamInvoice:
      if (with(t.upstream_invoice) > t.upstream_settlement) raise(w, TONE_YELLOW, UPSTREAM_INVOICES_OVER_SETTLEMENTS);
      break;
    case SectionKind::DownstreamSettlement:
      if (with(t.downstream_settlement) > t.upstream_settlement)
        raise(w, TONE_YELLOW, DOWNSTREAM_SETTLEMENTS_OVER_UPSTREAM);
      if (!c.is_final && with(sums.settlement) > sums.contract_amount)
        raise(w, TONE_YELLOW, "该合同累计过程结算金额超过暂定合同金额");
      break;
    case SectionKind::DownstreamInvoice:
      if (with(sums.invoice) > sums.settlement) raise(w, TONE_YELLOW, CONTRACT_INVOICES_OVER_SETTLEMENTS);
      break;
    case SectionKind::DownstreamPayment: {
      const double payment = with(sums.payment);
      if (payment > sums.settlement) raise(w, TONE_RED, CONTRACT_PAYMENTS_OVER_SETTLEMENTS);
      if (payment > sums.invoice) raise(w, TONE_RED, CONTRACT_PAYMENTS_OVER_INVOICES);
      // available + old amount + old fee - amount - fee
      const double projected = replaced(replaced(t.available_balance, c.amount, c.old_amount), c.fee, c.old_fee);
      // The tone is yellow, so it never overrides a red payment reason raised just above.
      if (projected < 0) raise(w, TONE_YELLOW, "本次登记后项目可支付余额为负数，仅作项目层面提示，不阻止保存");
      break;
    }
  }
  return w;
}

// Only stored totals are used, without a candidate. The process-settlement check and the balance
// check are absent here. Sections not listed get an empty tone, so they take the third status with
// no reasons.
RowStatus effective_status(const Section& section, const ProjectTotals& t, std::optional<int64_t> contract_id) {
  Warning w;
  const ContractSums sums = t.contract(contract_id);
  switch (section.kind) {
    case SectionKind::DownstreamContract:
      if (t.downstream_contract > t.upstream_contract) raise(w, TONE_RED, CONTRACTS_OVER_UPSTREAM);
      break;
    case SectionKind::UpstreamInvoice:
      if (t.upstream_invoice > t.upstream_settlement) raise(w, TONE_YELLOW, UPSTREAM_INVOICES_OVER_SETTLEMENTS);
      break;
    case SectionKind::DownstreamSettlement:
      if (t.downstream_settlement > t.upstream_settlement) raise(w, TONE_YELLOW, DOWNSTREAM_SETTLEMENTS_OVER_UPSTREAM);
      break;
    case SectionKind::DownstreamInvoice:
      if (sums.invoice > sums.settlement) raise(w, TONE_YELLOW, CONTRACT_INVOICES_OVER_SETTLEMENTS);
      break;
    case SectionKind::DownstreamPayment:
      if (sums.payment > sums.settlement) raise(w, TONE_RED, CONTRACT_PAYMENTS_OVER_SETTLEMENTS);
      if (sums.payment > sums.invoice) raise(w, TONE_RED, CONTRACT_PAYMENTS_OVER_INVOICES);
      break;
    default: break;
  }
  return {status_for_tone(w.tone), w.tone, w.reasons};
}

RowStatus final_settlement_status(double adjustment, double cumulative) {
  const double adj = money_to_float(adjustment);
  RowStatus s;
  // The status follows the sign of the rounded adjustment. Zero and positive values get a "+"
  // prefix.
  s.status = adj > 0 ? "最终调增" : adj < 0 ? "最终调减" : "最终无调整";
  s.reasons.push_back("最终调整额：" + std::string(adj >= 0 ? "+" : "") + thousands_text(adj) + "元；最终累计结算金额：" +
                      thousands_text(cumulative) + "元");
  return s;
}

// Example: a cumulative amount of 1200 and process settlements of 1000 give an adjustment of 200.
double final_adjustment(double cumulative, double process_total) { return replaced(cumulative, process_total, 0); }

std::string final_settlement_note(double cumulative, double adjustment, const std::string& basis) {
  // Plain two-decimal numbers without thousands separators are used so that cumulative_from_note
  // can parse the cumulative amount back.
  return std::string(NOTE_CUMULATIVE) + two_decimals(cumulative) + NOTE_SEPARATOR + "结算调整额：" +
         two_decimals(adjustment) + NOTE_SEPARATOR + "结算依据：" + basis;
}

// This reads from the marker up to the next separator, or to the end if there is none. It returns
// nullopt when the marker is absent; otherwise the result is whatever parse_decimal_text gives.
std::optional<double> cumulative_from_note(std::string_view note) {
  const size_t start = note.find(NOTE_CUMULATIVE);
  if (start == std::string_view::npos) return std::nullopt;
  std::string_view rest = note.substr(start + std::string_view(NOTE_CUMULATIVE).size());
  rest = rest.substr(0, rest.find(NOTE_SEPARATOR));
  return parse_decimal_text(trim(rest));
}

Json settlement_calculation(double process_total, double cumulative, double provisional_contract_amount) {
  return Json{{"process_total", money_to_float(process_total)},
              {"final_cumulative_amount", money_to_float(cumulative)},
              {"final_adjustment_amount", final_adjustment(cumulative, process_total)},
              {"provisional_contract_amount", money_to_float(provisional_contract_amount)},
              {"contract_difference_amount", replaced(cumulative, provisional_contract_amount, 0)}};
}

std::string settlement_confirmation_status(const std::string& basis, bool upstream) {
  // An empty basis counts as a formal settlement file.
  if (basis.empty() || basis == "本期结算文件" || basis == "最终结算文件") return "正式结算文件";
  if (basis == "按本次发票额视同结算") return upstream ? "按发票确认" : "按收票确认";
  return "其他依据确认";
}

std::string display_name(const ContractDescriptor& c) {
  // The same text serves as the grouping label in section_summary. The content is appended only
  // when it is non-empty and differs from the type.
  std::string name = c.external_doc_no + "｜" + c.unit_name + "｜" + c.contract_type;
  if (!c.contract_content.empty() && c.contract_content != c.contract_type) name += "｜" + c.contract_content;
  return name + "｜合同金额：" + thousands_text(c.amount) + " 元";
}

Json to_json(const ContractDescriptor& c) {
  return Json{{"id", c.id},
              {"unit_id", c.unit_id ? Json(*c.unit_id) : Json()},
              {"unit_name", c.unit_name},
              {"contract_type", c.contract_type},
              {"contract_content", c.contract_content},
              {"external_doc_no", c.external_doc_no},
              {"amount", money_to_float(c.amount)},
              {"display_name", display_name(c)}};
}

// amount is tax-inclusive. The exclusive part is amount / (1 + rate) and the tax is the remainder.
// Example: 113 at 0.13 gives 100 and 13.
InvoiceAmounts invoice_amounts(double amount, double rate) {
  const Decimal gross = Decimal::from_double(amount).value_or(0);
  const Decimal exclusive = gross / (Decimal(1) + Decimal::from_double(rate).value_or(0));
  return {money_to_float(exclusive), money_to_float(gross - exclusive)};
}

namespace {

// Sums stay in Decimal and are rounded only in to_json.
struct Group {
  std::string label;
  std::optional<int64_t> id;
  Decimal amount, fee;
  int64_t count = 0;
  void add(const SummaryRow& r) {
    amount = amount + Decimal::from_double(r.amount).value_or(0);
    fee = fee + Decimal::from_double(r.fee).value_or(0);
    ++count;
  }
  Json to_json() const {
    Json j = Json::object();
    if (id) j["id"] = *id;
    j["label"] = label;
    j["amount"] = money_to_float(amount);
    j["fee_amount"] = money_to_float(fee);
    j["record_count"] = count;
    return j;
  }
};

// A linear search keyed by label and id keeps groups in first-seen order. Unit groups all use an
// empty id, so equal labels merge.
Group& group_of(std::vector<Group>& groups, const std::string& label, std::optional<int64_t> id) {
  for (auto& g : groups)
    if (g.label == label && g.id == id) return g;
  groups.push_back(Group{label, id, {}, {}, 0});
  return groups.back();
}

}  // namespace

// Rows without a contract id, or whose id matches no descriptor, still count in the totals and in
// by_unit but do not appear in by_contract.
Json section_summary(const std::vector<SummaryRow>& rows, const std::vector<ContractDescriptor>& contracts) {
  Decimal amount, fee, exclusive, tax;
  std::vector<Group> by_contract, by_unit;
  for (const auto& r : rows) {
    amount = amount + Decimal::from_double(r.amount).value_or(0);
    fee = fee + Decimal::from_double(r.fee).value_or(0);
    exclusive = exclusive + Decimal::from_double(r.tax_exclusive).value_or(0);
    tax = tax + Decimal::from_double(r.tax).value_or(0);
    if (r.contract_id) {
      for (const auto& c : contracts)
        if (c.id == *r.contract_id) group_of(by_contract, display_name(c), c.id).add(r);
    }
    const std::string unit = trim_unicode(r.unit_name);
    // Blank or whitespace-only unit names share one fixed label.
    group_of(by_unit, unit.empty() ? "未填写单位" : unit, std::nullopt).add(r);
  }
  Json contract_items = Json::array(), unit_items = Json::array();
  for (const auto& g : by_contract) contract_items.push_back(g.to_json());
  for (const auto& g : by_unit) unit_items.push_back(g.to_json());
  return Json{{"record_count", static_cast<int64_t>(rows.size())},
              {"amount", money_to_float(amount)},
              {"fee_amount", money_to_float(fee)},
              {"tax_exclusive_amount", money_to_float(exclusive)},
              {"tax_amount", money_to_float(tax)},
              {"by_contract", contract_items},
              {"by_unit", unit_items}};
}

}  // namespace app::services::calc::records
