// The completion threshold of the management fee: the first number anywhere
// in the trigger text, divided by 100 and bounded to 0..1 (1.0 without a
// number), and what it does to the fee withheld from a receipt.
#include <gtest/gtest.h>

#include "app/services/calc/records/receipt_deductions.h"

using namespace app::services::calc::records;

TEST(CompletionThreshold, FirstNumberOfTheTriggerOverAHundred) {
  struct Case {
    const char* trigger;
    double threshold;
  };
  const Case cases[] = {
      {"累计回款达到80%扣完", 0.8},
      {"回款80%扣完", 0.8},          // the number need not follow "累计回款达到"
      {"累计回款达到80.5%扣完", 0.805},
      {"累计回款达到100%扣完", 1.0},
      {"前3期扣完", 0.03},           // a trigger left from instalments counts too
      {"前12期扣完", 0.12},
      {"第1至3期", 0.01},            // the first number only, not all digits
      {"回款5.%扣完", 0.05},          // a point without digits after it ends the number
      {"累计回款达到150%扣完", 1.0},  // bounded above
      {"累计回款达到0%扣完", 0.0},
      {"累计回款达到八成扣完", 1.0},  // no number
      {"", 1.0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(completion_threshold(c.trigger), c.threshold) << c.trigger;
}

TEST(CompletionThreshold, StaleInstalmentTriggerWithholdsTheWholeFeeEarly) {
  // Fixed rate 4 % withheld by receipt ratio; base 1,000,000, due 40,000;
  // trigger "前3期扣完" gives the threshold 0.03.
  FeeRules rules;
  rules.calc_method = "固定比例";
  rules.withholding_method = "按回款比例扣留";
  rules.trigger = "前3期扣完";
  rules.rate = 0.04;
  rules.due_amount = 40000;
  rules.receipt_base = 1000000;

  // 20,000 is a ratio of 0.02, below 0.03: 40,000 x 0.02 = 800.
  std::vector<Receipt> receipts{{1, "2026-01-10", 20000}, {2, "2026-02-10", 30000}};
  auto first = decide_management_fee(rules, receipts, 1, {}, {});
  ASSERT_TRUE(first.write);
  EXPECT_DOUBLE_EQ(first.amount, 800);
  EXPECT_EQ(first.label, "自动按累计回款比例");

  // Cumulative 50,000 is a ratio of 0.05 >= 0.03: all that remains,
  // 40,000 - 800 = 39,200.
  auto second = decide_management_fee(rules, receipts, 2, {DeductionRow{10, 1, "auto", 800, ""}}, {});
  ASSERT_TRUE(second.write);
  EXPECT_DOUBLE_EQ(second.amount, 39200);
  EXPECT_EQ(second.label, "达到阈值补扣");
  EXPECT_DOUBLE_EQ(second.snapshot.at("completion_threshold").get<double>(), 0.03);
  EXPECT_DOUBLE_EQ(second.snapshot.at("target_cumulative_amount").get<double>(), 40000);
}
