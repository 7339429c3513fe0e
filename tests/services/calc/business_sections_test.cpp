// The rules of the business sections: the warning of an entry before it is
// saved, the status of a stored record, the final settlement entered as a
// cumulative figure, the contract label and the section summary. Every
// figure below is worked by hand.
#include <gtest/gtest.h>

#include "app/services/calc/records/business_sections.h"

using namespace app::services::calc::records;
using app::Json;

namespace {

// Looks up a section by key and records a test failure naming the key when the lookup finds
// nothing.
const Section& section(const char* key) {
  const Section* s = find_section(key);
  EXPECT_NE(s, nullptr) << key;
  return *s;
}

using Reasons = std::vector<std::string>;

// old_amount and old_fee describe the record being edited; the cases show them subtracted from the
// totals before the new amount and fee are added.
Candidate entry(double amount, double fee = 0, std::optional<int64_t> contract = std::nullopt, double old_amount = 0,
                double old_fee = 0, bool is_final = false) {
  Candidate c;
  c.amount = amount;
  c.fee = fee;
  c.contract_id = contract;
  c.old_amount = old_amount;
  c.old_fee = old_fee;
  c.is_final = is_final;
  return c;
}

// Warning texts shared by the payment cases below and by the stored-row statuses.
const char* const PAY_OVER_SETTLED = "该合同累计付款金额超过累计结算金额";
const char* const PAY_OVER_INVOICED = "该合同累计付款金额超过累计发票金额";
const char* const BALANCE_NEGATIVE = "本次登记后项目可支付余额为负数，仅作项目层面提示，不阻止保存";

}  // namespace

// Settlement sections have no record type and are told apart only by the upstream flag.
TEST(BusinessSections, EightSectionsWithTheirRecordKindAndConfirmationModule) {
  struct Case {
    const char* key;
    const char* record_type;  // nullptr: a settlement section
    const char* module;
    bool upstream;
  };
  const Case cases[] = {
      {"upstream-contract", "contract", "contracts", true},
      {"upstream-invoice", "upstream_invoice", "invoices", true},
      {"upstream-receipt", "upstream_receipt", "receipts", true},
      {"upstream-settlement", nullptr, "settlements", true},
      {"downstream-contract", "contract", "contracts", false},
      {"downstream-invoice", "downstream_invoice", "invoices", false},
      {"downstream-payment", "downstream_payment", "payments", false},
      {"downstream-settlement", nullptr, "settlements", false},
  };
  for (const auto& c : cases) {
    const Section& s = section(c.key);
    EXPECT_EQ(s.record_type == nullptr, c.record_type == nullptr) << c.key;
    if (c.record_type) {
      EXPECT_STREQ(s.record_type, c.record_type) << c.key;
    }
    EXPECT_STREQ(s.confirmation_module, c.module) << c.key;
    EXPECT_EQ(s.upstream, c.upstream) << c.key;
  }
  // Lookup is exact: empty text, an underscore form, a different capitalisation and unknown keys
  // all give nullptr.
  for (const char* unknown : {"upstream-foo", "", "upstream_receipt", "Upstream-Receipt"})
    EXPECT_EQ(find_section(unknown), nullptr) << unknown;
}

TEST(BusinessSections, CandidateWarnings) {
  // Contract 7: amount 300,000, settled 100,000, invoiced 50,000, paid 0.
  ProjectTotals t;
  t.upstream_contract = 1000000;
  t.downstream_contract = 800000;
  t.upstream_settlement = 150000;
  t.downstream_settlement = 100000;
  t.upstream_invoice = 500000;
  t.by_contract[7] = {300000, 100000, 50000, 0};
  // The balance is already negative, so any downstream payment on these totals also drives it
  // below zero.
  t.available_balance = -390;

  struct Case {
    const char* name;
    const char* section;
    Candidate candidate;
    ProjectTotals totals;
    const char* tone;
    Reasons reasons;
  };
  // Copies the shared totals and applies one change, so each case starts from the same base.
  auto with = [&](auto change) {
    ProjectTotals copy = t;
    change(copy);
    return copy;
  };
  const Case cases[] = {
      // 800,000 + 250,000 = 1,050,000 > 1,000,000
      {"downstream contracts over upstream", "downstream-contract", entry(250000), t, "red",
       {"对下合同暂定金额合计超过对上合同暂定金额"}},
      // editing a contract of 100,000: 800,000 - 100,000 + 250,000 = 950,000
      {"edited contract taken out", "downstream-contract", entry(250000, 0, std::nullopt, 100000), t, "normal", {}},
      // 800,000 + 200,000 = 1,000,000, not above
      {"equal is not above", "downstream-contract", entry(200000), t, "normal", {}},
      // 150,000 + 900,000 > 1,000,000
      {"progress settlements over the contracts", "upstream-settlement", entry(900000), t, "yellow",
       {"累计过程结算金额超过对上暂定合同金额"}},
      {"a final upstream settlement is not compared", "upstream-settlement", entry(900000, 0, std::nullopt, 0, 0, true), t,
       "normal", {}},
      // 500,000 + 100,000 = 600,000 > 150,000
      {"upstream invoices over settlements", "upstream-invoice", entry(100000), t, "yellow",
       {"累计对上发票金额超过累计对上结算金额"}},
      // 0.10 + 0.20 = 0.30 in cents, not above 0.30
      {"cents compare exactly", "upstream-invoice", entry(0.2),
       with([](ProjectTotals& x) { 
         x.upstream_invoice = 0.1;
         x.upstream_settlement = 0.3;
       }), "normal", {}},
      // 100,000 + 60,000 = 160,000 > 150,000; contract 160,000 <= 300,000
      {"downstream settlements over upstream", "downstream-settlement", entry(60000, 0, 7), t, "yellow",
       {"累计对下结算金额超过累计对上结算金额"}},
      // 350,000 over both
      {"and over the contract", "downstream-settlement", entry(250000, 0, 7), t, "yellow",
       {"累计对下结算金额超过累计对上结算金额", "该合同累计过程结算金额超过暂定合同金额"}},
      {"a final is not compared with the contract", "downstream-settlement", entry(250000, 0, 7, 0, 0, true), t, "yellow",
       {"累计对下结算金额超过累计对上结算金额"}},
      // 50,000 + 60,000 = 110,000 > 100,000
      {"contract invoices over its settlements", "downstream-invoice", entry(60000, 0, 7), t, "yellow",
       {"该合同累计发票金额超过累计结算金额"}},
      {"an invoice on another contract", "downstream-invoice", entry(60000, 0, 8), t, "yellow",
       {"该合同累计发票金额超过累计结算金额"}},  // contract 8 has nothing settled
      // 80,000 <= 100,000 settled, > 50,000 invoiced; balance -390 - 80,000 < 0
      {"payment over invoices with a negative balance", "downstream-payment", entry(80000, 0, 7), t, "red",
       {PAY_OVER_INVOICED, BALANCE_NEGATIVE}},
      {"payment over both", "downstream-payment", entry(120000, 0, 7),
       with([](ProjectTotals& x) { x.available_balance = 1000000; }), "red", {PAY_OVER_SETTLED, PAY_OVER_INVOICED}},
      // 20,000 within both; 10,000 - 20,000 < 0
      {"only the balance is yellow", "downstream-payment", entry(20000, 0, 7),
       with([](ProjectTotals& x) { x.available_balance = 10000; }), "yellow", {BALANCE_NEGATIVE}},
      // 19,950 - 19,900 - 50 = 0: not below zero
      {"the fee counts against the balance", "downstream-payment", entry(19900, 50, 7),
       with([](ProjectTotals& x) { x.available_balance = 19950; }), "normal", {}},
      // edited payment of 30,000 with fee 100 on a balance of 0:
      // 0 + 30,000 + 100 - 30,000 - 100 = 0; contract sums 30,000 - 30,000 + 30,000
      {"edited payment taken out of balance and sums", "downstream-payment", entry(30000, 100, 7, 30000, 100),
       with([](ProjectTotals& x) {
         x.available_balance = 0;
         x.by_contract[7].payment = 30000;
       }),
       "normal", {}},
      {"upstream contracts are always normal", "upstream-contract", entry(99999999), t, "normal", {}},
      {"upstream receipts are always normal", "upstream-receipt", entry(99999999), t, "normal", {}},
  };
  for (const auto& c : cases) {
    const Warning w = candidate_warning(section(c.section), c.totals, c.candidate);
    EXPECT_EQ(w.tone, c.tone) << c.name;
    EXPECT_EQ(w.reasons, c.reasons) << c.name;
  }
}

// The same comparisons as for entries, made on stored totals, add a status label next to the tone.
TEST(BusinessSections, EffectiveStatusOfStoredRows) {
  ProjectTotals t;
  t.upstream_contract = 1000000;
  t.downstream_contract = 300000;
  t.upstream_settlement = 0;
  t.downstream_settlement = 100000;
  t.upstream_invoice = 10;
  t.by_contract[7] = {300000, 100000, 50000, 80000};
  t.by_contract[8] = {100000, 100000, 100000, 150000};
  struct Case {
    const char* section;
    std::optional<int64_t> contract;
    const char* status;
    const char* tone;
    Reasons reasons;
  };
  const Case cases[] = {
      {"downstream-contract", {}, "正常", "normal", {}},
      {"upstream-invoice", {}, "流程待核对", "yellow", {"累计对上发票金额超过累计对上结算金额"}},
      {"downstream-settlement", 7, "流程待核对", "yellow", {"累计对下结算金额超过累计对上结算金额"}},
      {"downstream-invoice", 7, "正常", "normal", {}},
      {"downstream-payment", 7, "异常待核对", "red", {PAY_OVER_INVOICED}},
      {"downstream-payment", 8, "异常待核对", "red", {PAY_OVER_SETTLED, PAY_OVER_INVOICED}},
      {"upstream-settlement", {}, "正常", "normal", {}},  // only the entry compares it with the contracts
      {"upstream-receipt", {}, "正常", "normal", {}},
  };
  for (const auto& c : cases) {
    const RowStatus s = effective_status(section(c.section), t, c.contract);
    EXPECT_EQ(s.status, c.status) << c.section;
    EXPECT_EQ(s.tone, c.tone) << c.section;
    EXPECT_EQ(s.reasons, c.reasons) << c.section;
  }
  t.downstream_contract = 1000000.01;
  // A single cent of downstream contracts above the upstream 1,000,000 turns the row red.
  EXPECT_EQ(effective_status(section("downstream-contract"), t, {}).tone, "red");
}

// The status follows the sign of the adjustment, and the tone is always normal. The reason shows
// the adjustment with an explicit sign (so zero reads +0.00) and both amounts with thousands
// separators.
TEST(BusinessSections, FinalSettlementStatusAndNote) {
  struct Case {
    double adjustment, cumulative;
    const char* status;
    const char* reason;
  };
  const Case cases[] = {
      {300000, 1200000, "最终调增", "最终调整额：+300,000.00元；最终累计结算金额：1,200,000.00元"},
      {-30000, 920000, "最终调减", "最终调整额：-30,000.00元；最终累计结算金额：920,000.00元"},
      {0, 950000, "最终无调整", "最终调整额：+0.00元；最终累计结算金额：950,000.00元"},
      {0.5, 1234.5, "最终调增", "最终调整额：+0.50元；最终累计结算金额：1,234.50元"},
  };
  for (const auto& c : cases) {
    const RowStatus s = final_settlement_status(c.adjustment, c.cumulative);
    EXPECT_EQ(s.status, c.status);
    EXPECT_EQ(s.tone, "normal");
    EXPECT_EQ(s.reasons, Reasons{c.reason});
  }

  // 1,000,000 entered over 950,000 of progress settlements.
  EXPECT_EQ(final_adjustment(1000000, 950000), 50000);
  EXPECT_EQ(final_adjustment(920000, 950000), -30000);
  EXPECT_EQ(final_adjustment(0.3, 0.1), 0.2);  // in cents, not 0.19999999999999998
  const std::string note = final_settlement_note(1000000, 50000, "本期结算文件");
  // The note has no thousands separators, and the cumulative amount can be read back from it.
  EXPECT_EQ(note, "最终累计结算金额：1000000.00；结算调整额：50000.00；结算依据：本期结算文件");
  EXPECT_EQ(cumulative_from_note(note), 1000000);
  EXPECT_EQ(final_settlement_note(920000, -30000, "最终结算文件"),
            "最终累计结算金额：920000.00；结算调整额：-30000.00；结算依据：最终结算文件");
  EXPECT_EQ(cumulative_from_note("最终累计结算金额：1234.56"), 1234.56);  // no separator after it
  EXPECT_EQ(cumulative_from_note("本期结算文件"), std::nullopt);
  // A label followed by text that is not a number gives nullopt, just like a note without the
  // label.
  EXPECT_EQ(cumulative_from_note("最终累计结算金额：未知；结算调整额：1"), std::nullopt);

  // Arguments are the process total, the final cumulative amount and the provisional contract
  // amount. The adjustment is 1,200,000 − 900,000 = 300,000; the contract difference is 1,200,000
  // − 0.
  const Json calc = settlement_calculation(900000, 1200000, 0);
  EXPECT_EQ(calc, (Json{{"process_total", 900000.0},
                        {"final_cumulative_amount", 1200000.0},
                        {"final_adjustment_amount", 300000.0},
                        {"provisional_contract_amount", 0.0},
                        {"contract_difference_amount", 1200000.0}}));
}

TEST(BusinessSections, SettlementConfirmationStatusFromTheBasis) {
  struct Case {
    const char* basis;
    bool upstream;
    const char* status;
  };
  // An empty basis and both settlement-file bases count as formal. The invoice-as-settlement basis
  // gets a label that depends on direction. Any other basis is other.
  const Case cases[] = {
      {"本期结算文件", true, "正式结算文件"},  {"最终结算文件", false, "正式结算文件"},
      {"", true, "正式结算文件"},              {"按本次发票额视同结算", true, "按发票确认"},
      {"按本次发票额视同结算", false, "按收票确认"}, {"口头约定", true, "其他依据确认"},
  };
  for (const auto& c : cases) EXPECT_EQ(settlement_confirmation_status(c.basis, c.upstream), c.status) << c.basis;
}

TEST(BusinessSections, ContractDisplayName) {
  // The parts are joined with a full-width bar: number, unit, type, content, then the amount to
  // cents with separators.
  ContractDescriptor c{5, 3, "乙劳务公司", "劳务分包合同", "主体劳务", "P001-X-01", 300000};
  EXPECT_EQ(display_name(c), "P001-X-01｜乙劳务公司｜劳务分包合同｜主体劳务｜合同金额：300,000.00 元");
  c.contract_content = "劳务分包合同";  // same as the type: left out
  EXPECT_EQ(display_name(c), "P001-X-01｜乙劳务公司｜劳务分包合同｜合同金额：300,000.00 元");
  c.contract_content = "";
  // An empty content is also left out, and 1,234,567.891 rounds to 1,234,567.89.
  c.amount = 1234567.891;
  EXPECT_EQ(display_name(c), "P001-X-01｜乙劳务公司｜劳务分包合同｜合同金额：1,234,567.89 元");
}

// The exclusive amount and the tax are each rounded to cents; the test name says the tax comes
// from the unrounded exclusive amount.
TEST(BusinessSections, InvoiceTaxFromTheUnroundedExclusiveAmount) {
  struct Case {
    double amount, rate, exclusive, tax;
  };
  const Case cases[] = {
      {50000, 0.03, 48543.69, 1456.31},  // 50,000 / 1.03 = 48,543.689...
      {10300, 0.03, 10000, 300},
      {1090, 0.09, 1000, 90},
      {100, 0.13, 88.5, 11.5},  // 88.4955... -> 88.50; 11.5044... -> 11.50
  };
  for (const auto& c : cases) {
    const InvoiceAmounts a = invoice_amounts(c.amount, c.rate);
    EXPECT_EQ(a.tax_exclusive, c.exclusive) << c.amount;
    EXPECT_EQ(a.tax, c.tax) << c.amount;
  }
}

TEST(BusinessSections, SummaryByContractAndUnit) {
  const std::vector<ContractDescriptor> contracts = {
      {7, 3, "乙劳务公司", "劳务分包合同", "", "P-X-01", 300000}};
  // Rows are amount, fee, two zero fields, an optional contract id and the unit name. Rows without
  // a contract are missing from by_contract.
  const std::vector<SummaryRow> rows = {
      {80000, 10, 0, 0, 7, "乙劳务公司"},
      {20000.5, 0, 0, 0, 7, "乙劳务公司"},
      {100, 0.2, 0, 0, {}, ""},
      {0.1, 0.1, 0, 0, {}, "  "},
  };
  const Json s = section_summary(rows, contracts);
  EXPECT_EQ(s["record_count"], 4);
  EXPECT_EQ(s["amount"], 100100.6);  // 80,000 + 20,000.50 + 100 + 0.10
  EXPECT_EQ(s["fee_amount"], 10.3);
  EXPECT_EQ(s["by_contract"],
            (Json::array({{{"id", 7},
                           {"label", "P-X-01｜乙劳务公司｜劳务分包合同｜合同金额：300,000.00 元"},
                           {"amount", 100000.5},
                           {"fee_amount", 10.0},
                           {"record_count", 2}}})));
  EXPECT_EQ(s["by_unit"],
            (Json::array({{{"label", "乙劳务公司"}, {"amount", 100000.5}, {"fee_amount", 10.0}, {"record_count", 2}},
                          {{"label", "未填写单位"}, {"amount", 100.1}, {"fee_amount", 0.3}, {"record_count", 2}}})));
  // With no rows, by_unit is an empty array.
  EXPECT_EQ(section_summary({}, contracts)["by_unit"], Json::array());
}
