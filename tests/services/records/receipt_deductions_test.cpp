// Arithmetic of the fee and guarantee withheld from each receipt, against
// figures worked by hand from the withholding rules.
#include <gtest/gtest.h>

#include "app/services/calc/records/receipt_deductions.h"

using namespace app::services::calc::records;

namespace {

FeeRules ratio_rules(double due, double base, std::string trigger = "") {
  FeeRules r;
  r.calc_method = "固定比例";
  r.withholding_method = "按回款比例扣留";
  r.trigger = std::move(trigger);
  r.rate = 0.04;
  r.due_amount = due;
  r.receipt_base = base;
  return r;
}

DeductionRow fee_row(int64_t id, std::optional<int64_t> receipt, double amount, std::string mode = "auto") {
  return DeductionRow{id, receipt, std::move(mode), amount, ""};
}

}  // namespace

TEST(ReceiptDeductions, CumulativeRatioThenCatchUp) {
  // due 1,000,000 x 0.04 = 40,000; base 1,000,000.
  auto rules = ratio_rules(40000, 1000000);
  std::vector<Receipt> receipts{{1, "2026-01-15", 300000}};
  auto first = decide_management_fee(rules, receipts, 1, {}, {});
  ASSERT_TRUE(first.write);
  EXPECT_DOUBLE_EQ(first.amount, 12000);  // 40,000 x 0.3
  EXPECT_EQ(first.node(), "第1次回款-自动按累计回款比例");
  EXPECT_EQ(first.snapshot.dump(),
            R"({"mode":"固定比例","receipt_sequence":1,"source":"自动按累计回款比例","due_amount":40000.0,)"
            R"("deduction_method":"按回款比例扣留","receipt_ratio_base":1000000.0,"cumulative_receipts":300000.0,)"
            R"("receipt_ratio":0.3,"completion_threshold":1.0,"target_cumulative_amount":12000.0})");

  receipts.push_back({2, "2026-02-15", 700000});
  std::vector<DeductionRow> rows{fee_row(10, 1, 12000)};
  auto second = decide_management_fee(rules, receipts, 2, rows, {});
  EXPECT_DOUBLE_EQ(second.amount, 28000);  // ratio 1 -> 40,000 - 12,000
  EXPECT_EQ(second.node(), "第2次回款-达到阈值补扣");
}

TEST(ReceiptDeductions, BackDatedReceiptTakesTheFirstSequence) {
  // A receipt of 700,000 dated before one of 500,000: it is sequence 1 and
  // withholds 40,000 x 0.7 = 28,000; the later one then tops up to 40,000.
  auto rules = ratio_rules(40000, 1000000);
  std::vector<Receipt> receipts{{1, "2026-02-01", 500000}, {2, "2026-01-01", 700000}};
  auto early = decide_management_fee(rules, receipts, 2, {fee_row(10, 1, 20000)}, {});
  EXPECT_EQ(early.sequence, 1);
  EXPECT_DOUBLE_EQ(early.amount, 28000);
  auto late = decide_management_fee(rules, receipts, 1, {fee_row(10, 1, 20000), fee_row(11, 2, 28000)}, {});
  EXPECT_EQ(late.sequence, 2);
  EXPECT_DOUBLE_EQ(late.amount, 12000);  // 40,000 - 28,000
}

TEST(ReceiptDeductions, ManualAdjustedRowCountsAsDeducted) {
  // F1 was set by hand to 5,000: the second receipt tops up 40,000 - 5,000.
  auto rules = ratio_rules(40000, 1000000);
  std::vector<Receipt> receipts{{1, "2026-01-15", 300000}, {2, "2026-02-15", 700000}};
  auto d = decide_management_fee(rules, receipts, 2, {fee_row(10, 1, 5000, "manual_adjusted")}, {});
  EXPECT_DOUBLE_EQ(d.amount, 35000);
}

TEST(ReceiptDeductions, EarlyCompletionAtEightyPercent) {
  auto rules = ratio_rules(40000, 1000000, "累计回款达到80%扣完");
  std::vector<Receipt> receipts{{1, "2026-01-10", 500000}, {2, "2026-02-10", 300000}, {3, "2026-03-10", 100000}};
  EXPECT_DOUBLE_EQ(decide_management_fee(rules, receipts, 1, {}, {}).amount, 20000);  // 40,000 x 0.5
  auto second = decide_management_fee(rules, receipts, 2, {fee_row(10, 1, 20000)}, {});
  EXPECT_DOUBLE_EQ(second.amount, 20000);  // ratio 0.8 reaches the threshold: 40,000 - 20,000
  EXPECT_EQ(second.label, "达到阈值补扣");
  auto third = decide_management_fee(rules, receipts, 3, {fee_row(10, 1, 20000), fee_row(11, 2, 20000)}, {});
  EXPECT_FALSE(third.write);  // nothing remains
}

TEST(ReceiptDeductions, InstalmentPlansAndProportionalGuarantee) {
  FeeRules fee;
  fee.calc_method = "固定金额";
  fee.withholding_method = "分期扣完";
  fee.trigger = "前3期扣完";
  fee.due_amount = 30000;
  std::vector<Plan> plans{{1, 1, "比例", 30}, {2, 2, "比例", 30}, {3, 3, "比例", 40}};
  std::vector<Receipt> receipts{
      {1, "2026-03-01", 400000}, {2, "2026-04-01", 400000}, {3, "2026-05-01", 200000}, {4, "2026-06-01", 100000}};
  std::vector<DeductionRow> rows;
  const double expected[] = {9000, 9000, 12000};  // 30 %, 30 %, 40 % of 30,000
  for (int i = 0; i < 3; ++i) {
    auto d = decide_management_fee(fee, receipts, i + 1, rows, plans);
    ASSERT_TRUE(d.write) << i;
    EXPECT_DOUBLE_EQ(d.amount, expected[i]);
    EXPECT_EQ(d.label, "自动按计划");
    EXPECT_EQ(d.plan_id, i + 1);
    rows.push_back(fee_row(10 + i, i + 1, d.amount));
  }
  EXPECT_EQ(decide_management_fee(fee, receipts, 1, {}, plans).snapshot.dump(),
            R"({"mode":"固定金额","receipt_sequence":1,"source":"自动按计划","due_amount":30000.0})");
  EXPECT_FALSE(decide_management_fee(fee, receipts, 4, rows, plans).write);  // no plan 4, fixed amount

  // Guarantee 3 % of 1,000,000 capped at 20,000.
  GuaranteeRules g{"按回款比例", 0.03, 20000, 1000000};
  EXPECT_DOUBLE_EQ(guarantee_total_due(g), 20000);
  std::vector<DeductionRow> grows;
  auto g1 = decide_guarantee(g, receipts, 1, grows, {});
  EXPECT_DOUBLE_EQ(g1.amount, 12000);  // 400,000 x 0.03
  EXPECT_EQ(g1.node(), "第1次回款-自动按比例");
  grows.push_back({20, 1, "auto", 12000, "扣留"});
  EXPECT_DOUBLE_EQ(decide_guarantee(g, receipts, 2, grows, {}).amount, 8000);  // capped: 20,000 - 12,000
  grows.push_back({21, 2, "auto", 8000, "扣留"});
  EXPECT_FALSE(decide_guarantee(g, receipts, 3, grows, {}).write);
}

TEST(ReceiptDeductions, FixedGuaranteeOnFirstReceiptOnly) {
  GuaranteeRules g{"固定金额", 0, 50000, 0};
  std::vector<Receipt> receipts{{1, "2026-01-15", 300000}, {2, "2026-02-15", 700000}};
  auto first = decide_guarantee(g, receipts, 1, {}, {});
  EXPECT_DOUBLE_EQ(first.amount, 50000);
  EXPECT_EQ(first.node(), "第1次回款-自动首期全额");
  EXPECT_EQ(first.snapshot.dump(), R"({"guarantee_mode":"固定金额","receipt_sequence":1,"source":"自动首期全额"})");
  EXPECT_FALSE(decide_guarantee(g, receipts, 2, {{20, 1, "auto", 50000, "扣留"}}, {}).write);
  // A release does not reduce what remains to be withheld.
  auto with_release = decide_guarantee(g, receipts, 1, {{21, std::nullopt, "manual", 10000, "释放"}}, {});
  EXPECT_DOUBLE_EQ(with_release.amount, 50000);
  EXPECT_FALSE(decide_guarantee(GuaranteeRules{"不扣留", 0, 50000, 0}, receipts, 1, {}, {}).write);
}

namespace {

// Receipts A (2026-02-01, 500,000) and B (2026-03-01, 300,000) stored with
// their rows; due 40,000 on a base of 1,000,000; fixed guarantee 50,000.
ProjectReceipts two_stored_receipts() {
  ProjectReceipts p;
  p.fee_rules = ratio_rules(40000, 1000000);
  p.guarantee_rules = GuaranteeRules{"固定金额", 0, 50000, 0};
  p.receipts = {{1, "2026-02-01", 500000}, {2, "2026-03-01", 300000}};
  p.fee_rows = {fee_row(10, 1, 20000), fee_row(11, 2, 12000)};  // 40,000 x 0.5; 40,000 x 0.8 - 20,000
  p.guarantee_rows = {{20, 1, "auto", 50000, "扣留"}};
  return p;
}

}  // namespace

TEST(ReceiptDeductions, FirstPositionAChangeTouches) {
  const std::vector<Receipt> receipts{{1, "2026-01-01", 100}, {3, "2026-02-01", 100}, {2, "2026-03-01", 100}};
  struct Case {
    const char* what;
    int64_t receipt;
    std::optional<Receipt> before;
    size_t from;
  } cases[] = {
      {"new, last", 2, std::nullopt, 2},
      {"new, back-dated to the front", 1, std::nullopt, 0},
      {"amount changed in place", 3, Receipt{3, "2026-02-01", 50}, 1},
      {"moved later: from where it stood", 3, Receipt{3, "2025-12-01", 100}, 0},
      {"moved earlier: from where it stands", 2, Receipt{2, "2026-12-01", 100}, 2},
      {"moved from the front to the back", 2, Receipt{2, "2025-01-01", 100}, 0},
      {"deleted, was between 1 and 3", 9, Receipt{9, "2026-01-15", 100}, 1},
      {"deleted, was last", 9, Receipt{9, "2027-01-01", 100}, 3},
  };
  for (const auto& c : cases) EXPECT_EQ(first_position_changed(receipts, c.receipt, c.before), c.from) << c.what;
}

TEST(ReceiptDeductions, OnePassFromABackDatedReceipt) {
  // C (2026-01-01, 700,000) is saved before A and B: it becomes the first
  // receipt, so the run starts there and every receipt after it moves on.
  ProjectReceipts p = two_stored_receipts();
  p.receipts.insert(p.receipts.begin(), Receipt{3, "2026-01-01", 700000});
  auto run = decide_receipts_from(p, first_position_changed(p.receipts, 3, std::nullopt));
  ASSERT_EQ(run.size(), 3u);
  // Fee: C 40,000 x 0.7 = 28,000; A reaches the base: 40,000 - 28,000 = 12,000;
  // B has nothing left and its row goes.
  EXPECT_EQ(run[0].receipt.id, 3);
  EXPECT_DOUBLE_EQ(run[0].fee.decision.amount, 28000);
  EXPECT_FALSE(run[0].fee.existing);
  EXPECT_DOUBLE_EQ(run[1].fee.decision.amount, 12000);
  EXPECT_EQ(run[1].fee.decision.node(), "第2次回款-达到阈值补扣");
  EXPECT_EQ(run[1].fee.existing->id, 10);
  EXPECT_FALSE(run[2].fee.decision.write);
  EXPECT_EQ(run[2].fee.existing->id, 11);
  // Guarantee: the whole 50,000 moves to C; A's row goes.
  EXPECT_DOUBLE_EQ(run[0].guarantee.decision.amount, 50000);
  EXPECT_EQ(run[0].guarantee.decision.node(), "第1次回款-自动首期全额");
  EXPECT_FALSE(run[1].guarantee.decision.write);
  EXPECT_EQ(run[1].guarantee.existing->id, 20);
  EXPECT_FALSE(run[2].guarantee.decision.write);
}

TEST(ReceiptDeductions, OnePassFromTheLastReceiptKeepsTheEarlierRows) {
  // D (2026-04-01, 200,000) comes after A and B: only D is decided, against
  // the stored rows of A and B (40,000 x 1.0 - 32,000 = 8,000).
  ProjectReceipts p = two_stored_receipts();
  p.receipts.push_back(Receipt{4, "2026-04-01", 200000});
  auto run = decide_receipts_from(p, first_position_changed(p.receipts, 4, std::nullopt));
  ASSERT_EQ(run.size(), 1u);
  EXPECT_EQ(run[0].receipt.id, 4);
  EXPECT_DOUBLE_EQ(run[0].fee.decision.amount, 8000);
  EXPECT_EQ(run[0].fee.decision.snapshot["cumulative_receipts"], 1000000.0);
  EXPECT_FALSE(run[0].guarantee.decision.write);
}

TEST(ReceiptDeductions, OnePassCountsManualAdjustedRowsAtTheirOwnAmount) {
  // A's fee row was set by hand to 5,000; a full run keeps it and B then
  // withholds 40,000 x 0.8 - 5,000 = 27,000.
  ProjectReceipts p = two_stored_receipts();
  p.fee_rows[0] = fee_row(10, 1, 5000, "manual_adjusted");
  auto run = decide_receipts_from(p, 0);
  ASSERT_EQ(run.size(), 2u);
  EXPECT_DOUBLE_EQ(run[0].fee.decision.amount, 20000);  // what the rules give; the row keeps 5,000
  EXPECT_EQ(run[0].fee.existing->source_mode, "manual_adjusted");
  EXPECT_DOUBLE_EQ(run[1].fee.decision.amount, 27000);
}
