#pragma once
// Pure arithmetic of the deductions withheld from each owner-side receipt:
// the generated management-fee row and the generated guarantee row.
//
// The service loads the project's rules and live rows, asks these functions
// what a receipt should withhold, and writes the answer. Nothing here reads
// the database or the clock.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/core/json.h"

namespace app::services::calc::records {

struct Receipt {
  int64_t id = 0;
  std::string receipt_date;
  double amount = 0;
};

// A live management-fee or guarantee row of the project.
struct DeductionRow {
  int64_t id = 0;
  std::optional<int64_t> source_receipt_id;
  std::string source_mode;  // manual, auto, manual_adjusted
  double amount = 0;        // actual_amount (fee) or amount (guarantee)
  std::string direction;    // guarantee rows only
};

// An active instalment plan triggered by a receipt sequence number.
struct Plan {
  int64_t id = 0;
  int64_t trigger_value = 0;
  std::string deduct_type;  // 比例 or 金额
  double deduct_value = 0;
};

struct FeeRules {
  std::string calc_method;         // as stored
  std::string withholding_method;  // management_fee_method as stored
  std::string trigger;             // management_fee_trigger as stored
  double rate = 0;                 // management_fee_rate (fraction)
  double due_amount = 0;           // the fee due by the contract rule
  double receipt_base = 0;         // denominator of the cumulative receipt ratio
};

struct GuaranteeRules {
  std::string mode;              // guarantee_mode as stored
  double rate = 0;               // guarantee_rate (fraction)
  double guarantee_amount = 0;   // fixed amount or cap
  double contract_base = 0;      // upstream contract amounts, else the project's contract amount
};

// What one receipt withholds.
struct Decision {
  // false: the receipt's generated row is removed (fee: only an "auto" row;
  // guarantee: "auto" and "manual_adjusted").
  bool write = false;
  double amount = 0;  // withheld amount, 2 decimals (also the calculated amount)
  std::string label;  // 自动按计划, 自动按累计回款比例, 达到阈值补扣, 自动按比例, 自动首期全额
  std::optional<int64_t> plan_id;
  int64_t sequence = 0;
  Json snapshot = Json::object();
  std::string node() const;  // "第{N}次回款-{label}"
};

// "固定比例费率" -> "固定比例", "固定公司管理费金额" -> "固定金额", empty -> "固定比例".
std::string normalize_fee_calc_method(const std::string& stored);
// "分期扣完" when so stored, else "按回款比例扣留".
std::string normalize_withholding_method(const std::string& stored);
// The completion threshold of the fee: the first number anywhere in the
// trigger text divided by 100, bounded to 0..1; 1.0 when the text has no
// number. "累计回款达到80%扣完" gives 0.8; a trigger left from instalments,
// "前3期扣完", gives 0.03.
double completion_threshold(const std::string& trigger);

// Position (from 1) of the receipt among the receipts ordered by date text,
// then id; 0 when it is not among them.
int64_t receipt_sequence(const std::vector<Receipt>& receipts, int64_t receipt_id);
// The receipts sorted by date text, then id.
std::vector<Receipt> in_sequence(std::vector<Receipt> receipts);

// Management fee of `receipt_id`. `receipts` are the project's live receipts,
// `fee_rows` its live fee rows, `plans` its active fee plans in plan order.
Decision decide_management_fee(const FeeRules& rules, const std::vector<Receipt>& receipts, int64_t receipt_id,
                               const std::vector<DeductionRow>& fee_rows, const std::vector<Plan>& plans);

// Total guarantee due under the rules.
double guarantee_total_due(const GuaranteeRules& rules);
// Guarantee withheld from `receipt_id`.
Decision decide_guarantee(const GuaranteeRules& rules, const std::vector<Receipt>& receipts, int64_t receipt_id,
                          const std::vector<DeductionRow>& guarantee_rows, const std::vector<Plan>& plans);

// ---- one pass over the project's receipts

// The project's rules and live rows, as a run reads them once.
struct ProjectReceipts {
  FeeRules fee_rules;
  GuaranteeRules guarantee_rules;
  std::vector<Receipt> receipts;             // live receipts, in sequence order (in_sequence)
  std::vector<DeductionRow> fee_rows;        // live fee rows, in id order
  std::vector<DeductionRow> guarantee_rows;  // live guarantee rows, in id order
  std::vector<Plan> fee_plans;               // active plans, in plan order
  std::vector<Plan> guarantee_plans;
};

// What a run does with one receipt's generated row.
struct RowOutcome {
  Decision decision;
  // The receipt's generated row ("auto" or "manual_adjusted") before the run:
  // updated when the decision writes, removed when it does not (fee: only an
  // "auto" row). A "manual_adjusted" row keeps its own amount.
  std::optional<DeductionRow> existing;
};
struct ReceiptOutcome {
  Receipt receipt;
  RowOutcome fee;
  RowOutcome guarantee;
};

// Sequence position (from 0) of the first receipt whose rows a change of
// `receipt_id` can alter: the lower of where it stands in `receipts` (in
// sequence order; absent when deleted) and where it stood before (`before`:
// its date and amount before the change; none for a new receipt).
size_t first_position_changed(const std::vector<Receipt>& receipts, int64_t receipt_id,
                              const std::optional<Receipt>& before);

// Decides the fee and guarantee rows of the receipts from sequence position
// `from` on, in sequence order, in one pass over the rows (time linear in
// them). The rows of the receipts before `from` stand as they are; each
// receipt from `from` on sees the rows just decided for the receipts before
// it, so the result is what the per-receipt rules give for the final rows.
std::vector<ReceiptOutcome> decide_receipts_from(const ProjectReceipts& project, size_t from);

// Guarantee directions: 扣留/调增 add to the amount held; 释放/调减 and the
// older 退还/退回 reduce it.
bool guarantee_adds(const std::string& direction);
bool guarantee_reduces(const std::string& direction);

}  // namespace app::services::calc::records
