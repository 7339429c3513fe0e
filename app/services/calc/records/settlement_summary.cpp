/*
 * Builds the upstream and downstream settlement summary tables from flat records. merge groups
 * records by trimmed unit name, trimmed category (未分类 when blank) and contract (the id when
 * present, else the trimmed number). It counts and sums each record into one of five stage slots.
 * Each public function drops groups whose sums are all zero, writes the shared fields through
 * group_json, adds its own side's balances and attaches status tips. Rows come out in the map's
 * key order, not record order.
 */
#include "app/services/calc/records/settlement_summary.h"

#include <map>
#include <tuple>

#include "app/core/strings.h"
#include "app/services/calc/money.h"

namespace app::services::calc::records {

namespace {

struct Group {
  std::string unit_name, business_category, contract_source, contract_name;
  std::optional<int64_t> contract_id;
  std::optional<std::string> external_doc_no;
  // Stage slots: 0 contract, 1 settlement, 2 invoice, 3 receipt, 4 payment, the order of the key
  // arrays in group_json.
  int64_t counts[5] = {0, 0, 0, 0, 0};
  double amounts[5] = {0, 0, 0, 0, 0};
};

using Key = std::tuple<std::string, std::string, std::string>;

std::map<Key, Group> merge(const std::vector<SummaryRecord>& records) {
  std::map<Key, Group> groups;
  for (const auto& r : records) {
    std::string unit = trim_unicode(r.unit_name);
    std::string category = trim_unicode(r.business_category);
    if (category.empty()) category = "未分类";
    std::string number = trim_unicode(r.contract_no);
    // The prefixes keep an id and a number with the same digits apart. Records with neither an id
    // nor a number share the group keyed "no:".
    std::string contract_key = r.contract_id ? "id:" + std::to_string(*r.contract_id) : "no:" + number;
    auto [it, inserted] = groups.try_emplace(Key{unit, category, contract_key});
    Group& g = it->second;
    // Identity fields come from a group's first record; the name and document number come from the
    // first record that has a non-empty one.
    if (inserted) {
      g.unit_name = unit;
      g.business_category = category;
      g.contract_source = number;
      g.contract_id = r.contract_id;
    }
    if (g.contract_name.empty() && !r.contract_name.empty()) g.contract_name = r.contract_name;
    if ((!g.external_doc_no || g.external_doc_no->empty()) && r.contract_external_doc_no &&
        !r.contract_external_doc_no->empty())
      g.external_doc_no = r.contract_external_doc_no;
    // stage must lie within 0..4, the bounds of both arrays.
    const int i = static_cast<int>(r.stage);
    g.counts[i] += 1;
    g.amounts[i] += r.amount;
  }
  return groups;
}

// A group that has records but sums to zero everywhere is dropped, tips included.
bool any_amount(const Group& g) {
  for (double a : g.amounts)
    if (a != 0) return true;
  return false;
}

Json group_json(const Group& g) {
  Json row = Json::object();
  row["unit_name"] = g.unit_name;
  row["business_category"] = g.business_category;
  row["contract_source"] = g.contract_source;
  row["downstream_contract_id"] = g.contract_id ? Json(*g.contract_id) : Json();
  row["contract_external_doc_no"] = g.external_doc_no ? Json(*g.external_doc_no) : Json();
  row["contract_name"] = g.contract_name;
  const char* count_keys[] = {"contract_count", "settlement_count", "invoice_count", "receipt_count", "payment_count"};
  const char* amount_keys[] = {"contract_amount", "settlement_amount", "invoice_amount", "receipt_amount",
                               "payment_amount"};
  for (int i = 0; i < 5; ++i) row[count_keys[i]] = g.counts[i];
  // The raw sums are written first; contract_amount is then replaced by its rf2 value.
  for (int i = 0; i < 5; ++i) row[amount_keys[i]] = g.amounts[i];
  row["contract_amount"] = rf2(g.amounts[0]);
  return row;
}

void set_tips(Json& row, const std::vector<std::string>& tips) {
  row["status_tips"] = tips;
  // The tips are joined with a full-width semicolon, or 暂无提示 is written when there are none.
  row["status_tip"] = tips.empty() ? std::string("暂无提示") : join(tips, "；");
}

}  // namespace

Json upstream_settlement_summary(const std::vector<SummaryRecord>& records) {
  Json out = Json::array();
  for (const auto& [key, g] : merge(records)) {
    if (!any_amount(g)) continue;
    Json row = group_json(g);
    const double contract = rf2(g.amounts[0]), settlement = rf2(g.amounts[1]), invoice = rf2(g.amounts[2]),
                 receipt = rf2(g.amounts[3]);
    row["owner_unit_name"] = g.unit_name;
    row["contract_no"] = g.contract_source;
    // Upstream counts only contract records as entities; downstream counts every stage but
    // receipts.
    row["entity_count"] = g.counts[0];
    row["contract_temporary_amount"] = contract;
    row["settlement_total"] = settlement;
    row["invoice_total"] = invoice;
    row["receipt_total"] = receipt;
    row["unsettled_contract_amount"] = rf2(contract - settlement);
    row["pending_invoice_amount"] = rf2(settlement - invoice);
    row["unreceived_amount"] = rf2(invoice - receipt);
    row["invoiced_unreceived_amount"] = rf2(invoice - receipt);
    std::vector<std::string> tips;
    const bool has_contract = g.counts[0] > 0;
    // The tips compare rf2 values. Example: contract 100000, settlement 90000, invoice 90000 and
    // receipt 50000 give 结算低于合同 and 到款低于开票.
    if (!has_contract && (g.counts[1] || g.counts[2] || g.counts[3])) tips.push_back("未录合同，但已有结算 / 开票 / 到款记录");
    if (has_contract && g.counts[1] == 0) tips.push_back("已录合同，未录结算");
    // The settlement comparison needs at least one settlement record, so a contract alone only
    // gets 已录合同，未录结算.
    if (has_contract && g.counts[1] > 0 && settlement < contract) tips.push_back("结算低于合同");
    if (settlement > invoice) tips.push_back("开票低于结算");
    if (invoice > receipt) tips.push_back("到款低于开票");
    set_tips(row, tips);
    out.push_back(row);
  }
  return out;
}

Json downstream_settlement_summary(const std::vector<SummaryRecord>& records, double upstream_contract_total,
                                   double upstream_settlement_total) {
  Json out = Json::array();
  // The project's upstream totals repeat on every downstream row and are compared with each group
  // alone, not with the downstream total.
  const double up_contract = rf2(upstream_contract_total), up_settlement = rf2(upstream_settlement_total);
  for (const auto& [key, g] : merge(records)) {
    if (!any_amount(g)) continue;
    Json row = group_json(g);
    const double contract = rf2(g.amounts[0]), settlement = rf2(g.amounts[1]), invoice = rf2(g.amounts[2]),
                 payment = rf2(g.amounts[4]);
    row["downstream_unit_name"] = g.unit_name;
    row["contract_no"] = g.contract_source;
    row["entity_count"] = g.counts[0] + g.counts[1] + g.counts[2] + g.counts[4];
    row["contract_temporary_amount"] = contract;
    row["settlement_total"] = settlement;
    row["invoice_total"] = invoice;
    row["payment_total"] = payment;
    row["unsettled_contract_amount"] = rf2(contract - settlement);
    // Floored at 0: payment 80000 against invoice 50000 gives 30000, and a payment below the
    // invoice gives 0.
    row["pending_invoice_amount"] = rf2(std::max(payment - invoice, 0.0));
    row["unpaid_amount"] = rf2(settlement - payment);
    row["invoiced_unpaid_amount"] = rf2(invoice - payment);
    row["upstream_contract_total"] = up_contract;
    row["upstream_settlement_total"] = up_settlement;
    std::vector<std::string> tips;
    const bool has_contract = g.counts[0] > 0;
    if (!has_contract && (g.counts[1] || g.counts[2] || g.counts[4])) tips.push_back("未录合同，但已有结算 / 收票 / 付款记录");
    if (has_contract && g.counts[1] == 0) tips.push_back("已录合同，未录结算");
    // The downstream side warns the other way round from upstream: when settlement exceeds the
    // contract.
    if (has_contract && g.counts[1] > 0 && settlement > contract) tips.push_back("结算高于合同");
    if (payment > invoice) tips.push_back("收票低于付款");
    if (settlement > payment) tips.push_back("付款低于结算");
    if (contract > up_contract) tips.push_back("对下合同金额高于对上合同金额");
    if (settlement > up_settlement) tips.push_back("对下结算金额高于对上结算金额");
    set_tips(row, tips);
    out.push_back(row);
  }
  return out;
}

}  // namespace app::services::calc::records
