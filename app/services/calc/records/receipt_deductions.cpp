/*
 * Decides how much management fee and guarantee each owner-side receipt withholds. Receipts are
 * ordered by date text, then id, and a receipt's 1-based sequence number can select an instalment
 * plan. Without a plan, the fee follows the cumulative-receipt ratio or a fixed rate, and the
 * guarantee follows a rate or a first-receipt lump sum; each result is capped by what is still
 * due. decide_management_fee and decide_guarantee scan every row to rebuild the sums for one
 * receipt. decide_receipts_from walks the ordered receipts once from the position found by
 * first_position_changed, carrying running totals so each receipt sees the rows just decided
 * before it.
 */
#include "app/services/calc/records/receipt_deductions.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "app/services/calc/money.h"

namespace app::services::calc::records {

namespace {

// Dates compare as plain text, so the order is only chronological when the date strings share one
// fixed format; equal dates fall back to id order.
bool before(const Receipt& a, const Receipt& b) {
  if (a.receipt_date != b.receipt_date) return a.receipt_date < b.receipt_date;
  return a.id < b.id;
}

const Receipt* find_receipt(const std::vector<Receipt>& receipts, int64_t id) {
  for (const auto& r : receipts)
    if (r.id == id) return &r;
  return nullptr;
}

// With duplicate trigger values the earlier plan in plan order applies.
const Plan* plan_for(const std::vector<Plan>& plans, int64_t sequence) {
  for (const auto& p : plans)
    if (p.trigger_value == sequence) return &p;
  return nullptr;
}

// A 比例 value of 1 or more is read as a percent and a value below 1 as a fraction: on a due of
// 5000, both 10 and 0.1 give 500, while exactly 1 gives 50 (1%). Any other type is a fixed amount.
double plan_amount(const Plan& p, double due) {
  if (p.deduct_type == "比例") return p.deduct_value >= 1 ? due * p.deduct_value / 100.0 : due * p.deduct_value;
  return p.deduct_value;
}

// A row without a source receipt is never generated from any receipt.
bool generated_from(const DeductionRow& row, int64_t receipt_id) {
  return row.source_receipt_id && *row.source_receipt_id == receipt_id;
}

// Bounds the result to 0..remaining, with a negative remaining treated as 0: calculated 700 with
// remaining 450 gives 450, and an overpaid rule gives 0.
double clamp_amount(double calculated, double remaining) {
  return money_to_float(std::min(std::max(calculated, 0.0), std::max(remaining, 0.0)));
}

}  // namespace

std::string Decision::node() const { return "第" + std::to_string(sequence) + "次回款-" + label; }

// Texts other than the two long forms and empty pass through unchanged.
std::string normalize_fee_calc_method(const std::string& stored) {
  if (stored.empty() || stored == "固定比例费率") return "固定比例";
  if (stored == "固定公司管理费金额") return "固定金额";
  return stored;
}

// Any other stored text, empty included, means withholding by receipt ratio.
std::string normalize_withholding_method(const std::string& stored) {
  return stored == "分期扣完" ? "分期扣完" : "按回款比例扣留";
}

namespace {

// Only ASCII digits count, so full-width digits in a trigger are not read.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The first run of digits in the text, with its fractional part when a point
// and a digit follow it: "前3期扣完" -> "3", "累计回款达到80.5%扣完" -> "80.5".
std::optional<std::string_view> first_number(std::string_view text) {
  const size_t start = std::find_if(text.begin(), text.end(), is_digit) - text.begin();
  if (start == text.size()) return std::nullopt;
  size_t end = start;
  while (end < text.size() && is_digit(text[end])) ++end;
  // A point without a digit after it is not taken: "5.扣完" gives "5".
  if (end + 1 < text.size() && text[end] == '.' && is_digit(text[end + 1])) {
    end += 1;
    while (end < text.size() && is_digit(text[end])) ++end;
  }
  return text.substr(start, end - start);
}

}  // namespace

double completion_threshold(const std::string& trigger) {
  const auto number = first_number(trigger);
  if (!number) return 1.0;
  const auto parsed = Decimal::parse(*number);  // refuses only texts of over 38 digits
  if (!parsed) return 1.0;
  // A trigger of 150% gives 1.0.
  return std::clamp(parsed->to_double() / 100.0, 0.0, 1.0);
}

// Sorts its own by-value copy; the caller's vector is left as it was.
std::vector<Receipt> in_sequence(std::vector<Receipt> receipts) {
  std::sort(receipts.begin(), receipts.end(), before);
  return receipts;
}

// Counts the other receipts ordering before this one, so the input needs no sorting.
int64_t receipt_sequence(const std::vector<Receipt>& receipts, int64_t receipt_id) {
  const Receipt* self = find_receipt(receipts, receipt_id);
  if (!self) return 0;
  int64_t n = 1;
  for (const auto& r : receipts)
    if (r.id != receipt_id && before(r, *self)) ++n;
  return n;
}

namespace {

// The sums of the project's rows that the fee rule of one receipt reads.
struct FeeContext {
  int64_t sequence = 0;
  double cumulative = 0;       // receipts up to and including this one
  double deducted_before = 0;  // rows without source receipt and rows of earlier receipts
  double others = 0;           // every row not from this receipt
};

// Tries, in priority order: a plan for this sequence, then ratio withholding (the default after
// normalising), then a fixed rate on this receipt when withholding is 分期扣完. Any other method
// writes nothing.
Decision fee_rule(const FeeRules& rules, const Receipt& self, const FeeContext& ctx, const std::vector<Plan>& plans) {
  Decision d;
  d.sequence = ctx.sequence;
  const std::string method = normalize_fee_calc_method(rules.calc_method);
  const std::string withholding = normalize_withholding_method(rules.withholding_method);
  const double due = rules.due_amount;

  double calculated = 0;
  // The default cap subtracts every fee row not from this receipt, rows of later receipts
  // included.
  double remaining = due - ctx.others;
  Json extra = Json::object();
  if (const Plan* plan = plan_for(plans, d.sequence)) {
    calculated = plan_amount(*plan, due);
    d.plan_id = plan->id;
    d.label = "自动按计划";
  } else if (withholding == "按回款比例扣留") {
    const double threshold = completion_threshold(rules.trigger);
    // The ratio is capped at 1 and is 0 without a positive base, so only a threshold of 0 is then
    // reached.
    const double ratio = rules.receipt_base > 0 ? std::min(ctx.cumulative / rules.receipt_base, 1.0) : 0.0;
    const bool reached = ratio >= threshold;
    const double target = reached ? due : due * ratio;
    // Example: due 10000, base 100000, cumulative 40000 and threshold 0.8 give a ratio of 0.4 and
    // a target of 4000. With 2500 already deducted, this receipt withholds 1500. Once the
    // cumulative reaches 80000, the target becomes the full 10000.
    calculated = target - ctx.deducted_before;
    // On this path only earlier deductions limit the cap, not rows of later receipts.
    remaining = due - ctx.deducted_before;
    d.label = reached ? "达到阈值补扣" : "自动按累计回款比例";
    extra["deduction_method"] = withholding;
    extra["receipt_ratio_base"] = money_to_float(rules.receipt_base);
    extra["cumulative_receipts"] = money_to_float(ctx.cumulative);
    extra["receipt_ratio"] = rate_to_float(ratio);
    extra["completion_threshold"] = threshold;
    extra["target_cumulative_amount"] = money_to_float(target);
  } else if (method == "固定比例") {
    calculated = self.amount * rules.rate;
    d.label = "自动按比例";
  } else {
    return d;
  }
  d.amount = clamp_amount(calculated, remaining);
  // A zero amount leaves write false, and the caller removes the generated row.
  if (d.amount == 0) return d;
  d.write = true;
  d.snapshot["mode"] = method;
  d.snapshot["receipt_sequence"] = d.sequence;
  d.snapshot["source"] = d.label;
  d.snapshot["due_amount"] = money_to_float(due);
  // extra is only filled on the ratio path, so other snapshots lack these keys.
  for (auto it = extra.begin(); it != extra.end(); ++it) d.snapshot[it.key()] = it.value();
  return d;
}

// `others_added`: the adding rows ("扣留"/"调增") not from this receipt.
Decision guarantee_rule(const GuaranteeRules& rules, const Receipt& self, int64_t sequence, double others_added,
                        const std::vector<Plan>& plans) {
  Decision d;
  // Returns with sequence 0 and no write.
  if (rules.mode == "不扣留") return d;
  d.sequence = sequence;
  const double total = guarantee_total_due(rules);
  // Only adding rows reduce the room left; releases do not free it again.
  const double remaining = total - others_added;

  double calculated = 0;
  if (const Plan* plan = plan_for(plans, d.sequence)) {
    calculated = plan_amount(*plan, total);
    d.plan_id = plan->id;
    d.label = "自动按计划";
  } else if (rules.mode == "按回款比例") {
    calculated = self.amount * rules.rate;
    d.label = "自动按比例";
  } else if (d.sequence == 1) {
    calculated = std::min(total, remaining);
    d.label = "自动首期全额";
  } else {
    return d;
  }
  d.amount = clamp_amount(calculated, remaining);
  if (d.amount == 0) return d;
  d.write = true;
  d.snapshot["guarantee_mode"] = rules.mode;
  d.snapshot["receipt_sequence"] = d.sequence;
  d.snapshot["source"] = d.label;
  return d;
}

// "manual" rows are not generated and are summed like ordinary rows.
bool is_generated_mode(const std::string& mode) { return mode == "auto" || mode == "manual_adjusted"; }

}  // namespace

Decision decide_management_fee(const FeeRules& rules, const std::vector<Receipt>& receipts, int64_t receipt_id,
                               const std::vector<DeductionRow>& fee_rows, const std::vector<Plan>& plans) {
  const Receipt* self = find_receipt(receipts, receipt_id);
  if (!self) return Decision{};
  FeeContext ctx;
  ctx.sequence = receipt_sequence(receipts, receipt_id);
  for (const auto& r : receipts)
    if (r.id == receipt_id || before(r, *self)) ctx.cumulative += r.amount;
  // A row from this receipt counts in neither sum, so re-deciding ignores its own previous row. A
  // row whose source receipt is not found counts only in others.
  for (const auto& row : fee_rows) {
    if (!generated_from(row, receipt_id)) ctx.others += row.amount;
    if (!row.source_receipt_id) {
      ctx.deducted_before += row.amount;
      continue;
    }
    const Receipt* source = find_receipt(receipts, *row.source_receipt_id);
    if (source && source->id != receipt_id && before(*source, *self)) ctx.deducted_before += row.amount;
  }
  return fee_rule(rules, *self, ctx, plans);
}

double guarantee_total_due(const GuaranteeRules& rules) {
  if (rules.mode == "按回款比例") {
    double total = rules.contract_base * rules.rate;
    // The amount caps only when positive: base 1000000 at 0.03 gives 30000, cut to 20000 when
    // guarantee_amount is 20000.
    if (rules.guarantee_amount > 0) total = std::min(total, rules.guarantee_amount);
    return total;
  }
  return rules.guarantee_amount;
}

Decision decide_guarantee(const GuaranteeRules& rules, const std::vector<Receipt>& receipts, int64_t receipt_id,
                          const std::vector<DeductionRow>& guarantee_rows, const std::vector<Plan>& plans) {
  const Receipt* self = find_receipt(receipts, receipt_id);
  if (!self) return Decision{};
  double others = 0;
  for (const auto& row : guarantee_rows)
    if (!generated_from(row, receipt_id) && guarantee_adds(row.direction)) others += row.amount;
  return guarantee_rule(rules, *self, receipt_sequence(receipts, receipt_id), others, plans);
}

size_t first_position_changed(const std::vector<Receipt>& receipts, int64_t receipt_id,
                              const std::optional<Receipt>& before_change) {
  // Needs receipts sorted by before. lower_bound counts the receipts strictly before the key; when
  // the receipt itself is among them it is not counted, so one is subtracted.
  auto position_of = [&](const Receipt& key) {
    // Receipts other than this one that come before the key.
    size_t pos = static_cast<size_t>(std::lower_bound(receipts.begin(), receipts.end(), key, before) - receipts.begin());
    for (size_t i = 0; i < pos; ++i)
      if (receipts[i].id == receipt_id) return pos - 1;
    return pos;
  };
  // Neither a current nor an old position gives receipts.size(), which decide_receipts_from treats
  // as nothing to decide.
  size_t from = receipts.size();
  if (const Receipt* now = find_receipt(receipts, receipt_id)) from = position_of(*now);
  // Uses the old date with the same id, so a move from position 3 to 0 and a move from 0 to 3 both
  // give 0, and every receipt the move passed is redone.
  if (before_change) from = std::min(from, position_of(Receipt{receipt_id, before_change->receipt_date, 0}));
  return from;
}

std::vector<ReceiptOutcome> decide_receipts_from(const ProjectReceipts& project, size_t from) {
  const auto& receipts = project.receipts;
  const size_t n = receipts.size();
  std::vector<ReceiptOutcome> out;
  if (from >= n) return out;
  // emplace keeps the first position when an id repeats.
  std::unordered_map<int64_t, size_t> position;
  for (size_t i = 0; i < n; ++i) position.emplace(receipts[i].id, i);
  auto position_of = [&](const DeductionRow& row) -> std::optional<size_t> {
    if (!row.source_receipt_id) return std::nullopt;
    auto it = position.find(*row.source_receipt_id);
    if (it == position.end()) return std::nullopt;
    return it->second;
  };

  // Fee rows by receipt. The "auto" rows of the receipts about to be decided
  // are left out: they are decided again below, in order.
  std::vector<double> fee_of(n, 0.0);
  std::vector<std::optional<DeductionRow>> fee_generated(n);
  double fee_unsourced = 0, fee_total = 0;
  for (const auto& row : project.fee_rows) {
    const auto pos = position_of(row);
    // Only the first generated row of a receipt, in id order, becomes its existing row; later ones
    // are summed like ordinary rows.
    if (pos && !fee_generated[*pos] && is_generated_mode(row.source_mode)) {
      fee_generated[*pos] = row;
      if (*pos >= from && row.source_mode == "auto") continue;
    }
    fee_total += row.amount;
    // A row whose source receipt is not live counts in fee_total only.
    if (pos) fee_of[*pos] += row.amount;
    else if (!row.source_receipt_id) fee_unsourced += row.amount;
  }
  // Adding guarantee rows by receipt, the same way.
  std::vector<double> added_of(n, 0.0);
  std::vector<std::optional<DeductionRow>> guarantee_generated(n);
  double added_total = 0;
  for (const auto& row : project.guarantee_rows) {
    const auto pos = position_of(row);
    if (pos && !guarantee_generated[*pos] && is_generated_mode(row.source_mode)) {
      guarantee_generated[*pos] = row;
      if (*pos >= from && row.source_mode == "auto") continue;
    }
    // Rows with a reducing or unknown direction are left out of the sums, though a generated one
    // can still be a receipt's existing row.
    if (!guarantee_adds(row.direction)) continue;
    added_total += row.amount;
    if (pos) added_of[*pos] += row.amount;
  }

  FeeContext fee;
  // Mirrors decide_management_fee's context: unsourced rows, then the receipts and rows of every
  // position before from.
  fee.deducted_before = fee_unsourced;
  for (size_t i = 0; i < from; ++i) {
    fee.cumulative += receipts[i].amount;
    fee.deducted_before += fee_of[i];
  }
  out.reserve(n - from);
  for (size_t i = from; i < n; ++i) {
    const Receipt& r = receipts[i];
    ReceiptOutcome o;
    o.receipt = r;

    // Equals receipt_sequence only because receipts arrive in sequence order.
    fee.sequence = static_cast<int64_t>(i) + 1;
    fee.cumulative += r.amount;
    // Includes surviving rows of later receipts that are not yet redecided, as the single-receipt
    // path does.
    fee.others = fee_total - fee_of[i];
    o.fee = {fee_rule(project.fee_rules, r, fee, project.fee_plans), fee_generated[i]};
    // A "manual_adjusted" row keeps its amount (already counted); an "auto"
    // or new row holds the decided amount.
    const bool fee_adjusted = o.fee.existing && o.fee.existing->source_mode == "manual_adjusted";
    if (!fee_adjusted && o.fee.decision.write) {
      fee_of[i] += o.fee.decision.amount;
      fee_total += o.fee.decision.amount;
    }
    // Added after deciding, so the next receipt's deducted_before holds this receipt's final row.
    fee.deducted_before += fee_of[i];

    o.guarantee = {guarantee_rule(project.guarantee_rules, r, fee.sequence, added_total - added_of[i],
                                  project.guarantee_plans),
                   guarantee_generated[i]};
    const auto& existing = o.guarantee.existing;
    const bool guarantee_adjusted = existing && existing->source_mode == "manual_adjusted";
    double change = 0;
    if (guarantee_adjusted) {
      // Kept and turned "扣留" when the rules give an amount, removed otherwise.
      const bool counted = guarantee_adds(existing->direction);
      // The row's own amount enters the totals, and only when its counting switches on or off.
      if (o.guarantee.decision.write && !counted) change = existing->amount;
      if (!o.guarantee.decision.write && counted) change = -existing->amount;
    } else if (o.guarantee.decision.write) {
      change = o.guarantee.decision.amount;
    }
    added_of[i] += change;
    added_total += change;
    out.push_back(std::move(o));
  }
  return out;
}

// Directions outside both lists neither add nor reduce.
bool guarantee_adds(const std::string& direction) { return direction == "扣留" || direction == "调增"; }

bool guarantee_reduces(const std::string& direction) {
  return direction == "释放" || direction == "调减" || direction == "退还" || direction == "退回";
}

}  // namespace app::services::calc::records
