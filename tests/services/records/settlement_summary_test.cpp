// Grouping, differences and tips of the settlement summary.
#include <gtest/gtest.h>

#include "app/services/calc/records/settlement_summary.h"

using namespace app::services::calc::records;
using app::Json;

// Three records of one owner, one with a blank category and one with a trailing space in the name,
// must fold into a single group under the default category; a row count of one also shows that the
// zero-amount contract of the other party adds no row.
TEST(SettlementSummary, OwnerSideWithoutContractShowsItsTips) {
  std::vector<SummaryRecord> recs{
      {Stage::Settlement, "甲方", "", std::nullopt, "", "", std::nullopt, 500000},
      {Stage::Invoice, "甲方 ", "未分类", std::nullopt, " ", "", std::nullopt, 300000},
      {Stage::Receipt, "甲方", "未分类", std::nullopt, "", "", std::nullopt, 300000},
      {Stage::Contract, "乙方", "主合同", std::nullopt, "P1-S-01", "主合同", std::nullopt, 0},  // all zero: dropped
  };
  Json rows = upstream_settlement_summary(recs);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["business_category"], "未分类");
  EXPECT_EQ(rows[0]["pending_invoice_amount"], 200000.0);  // 500,000 - 300,000
  EXPECT_EQ(rows[0]["unreceived_amount"], 0.0);
  EXPECT_EQ(rows[0]["entity_count"], 0);
  // The tip joins a clause for the missing contract with one for invoices below settlement,
  // separated by a full-width semicolon.
  EXPECT_EQ(rows[0]["status_tip"], "未录合同，但已有结算 / 开票 / 到款记录；开票低于结算");
}

TEST(SettlementSummary, DownstreamPendingInvoiceIsNeverNegative) {
  auto group = [](double invoices) {
    std::vector<SummaryRecord> recs{
        {Stage::Contract, "乙", "劳务分包", 7, "X-01", "劳务", std::nullopt, 300000},
        {Stage::Settlement, "乙", "劳务分包", 7, "X-01", "", std::nullopt, 250000},
        {Stage::Invoice, "乙", "劳务分包", 7, "X-01", "", std::nullopt, invoices},
        {Stage::Payment, "乙", "劳务分包", 7, "X-01", "", std::nullopt, 200000},
    };
    // Taking element zero relies on all four records sharing one counterparty, category, contract
    // id and code, so they form exactly one group.
    return downstream_settlement_summary(recs, 1000000, 1000000)[0];
  };
  // 150,000 invoiced against 200,000 paid gives the 50,000 checked next; the tip lists the
  // invoice-versus-payment clause before the payment-versus-settlement one.
  Json short_invoices = group(150000);
  EXPECT_EQ(short_invoices["pending_invoice_amount"], 50000.0);  // 200,000 - 150,000
  EXPECT_EQ(short_invoices["status_tip"], "收票低于付款；付款低于结算");
  Json enough = group(250000);
  // With 250,000 invoiced against 200,000 paid, the difference goes to invoiced_unpaid_amount
  // instead of a negative pending amount.
  EXPECT_EQ(enough["pending_invoice_amount"], 0.0);
  EXPECT_EQ(enough["invoiced_unpaid_amount"], 50000.0);  // 250,000 - 200,000
  EXPECT_EQ(enough["entity_count"], 4);
  EXPECT_EQ(enough["downstream_contract_id"], 7);
}
