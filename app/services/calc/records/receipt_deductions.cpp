#include "app/services/calc/records/receipt_deductions.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "app/services/calc/money.h"

namespace app::services::calc::records {

namespace {

bool before(const Receipt& a, const Receipt& b) {
  if (a.receipt_date != b.receipt_date) return a.receipt_date < b.receipt_date;
  return a.id < b.id;
}

const Receipt* find_receipt(const std::vector<Receipt>& receipts, int64_t id) {
  for (const auto& r : receipts)
    if (r.id == id) return &r;
  return nullptr;
}

const Plan* plan_for(const std::vector<Plan>& plans, int64_t sequence) {
  for (const auto& p : plans)
    if (p.trigger_value == sequence) return &p;
  return nullptr;
}

double plan_amount(const Plan& p, double due) {
  if (p.deduct_type == "比例") return p.deduct_value >= 1 ? due * p.deduct_value / 100.0 : due * p.deduct_value;
  return p.deduct_value;
}

bool generated_from(const DeductionRow& row, int64_t receipt_id) {
  return row.source_receipt_id && *row.source_receipt_id == receipt_id;
}

double clamp_amount(double calculated, double remaining) {
  return money_to_float(std::min(std::max(calculated, 0.0), std::max(remaining, 0.0)));
}

}  // namespace

std::string Decision::node() const { return "第" + std::to_string(sequence) + "次回款-" + label; }

std::string normalize_fee_calc_method(const std::string& stored) {
  if (stored.empty() || stored == "固定比例费率") return "固定比例";
  if (stored == "固定公司管理费金额") return "固定金额";
  return stored;
}

std::string normalize_withholding_method(const std::string& stored) {
  return stored == "分期扣完" ? "分期扣完" : "按回款比例扣留";
}

double completion_threshold(const std::string& trigger) {
  static constexpr std::string_view prefix = "累计回款达到";
  static constexpr std::string_view suffix = "%扣完";
  std::string_view t(trigger);
  if (t.size() <= prefix.size() + suffix.size() || t.substr(0, prefix.size()) != prefix ||
      t.substr(t.size() - suffix.size()) != suffix)
    return 1.0;
  std::string number(t.substr(prefix.size(), t.size() - prefix.size() - suffix.size()));
  auto parsed = Decimal::parse(number);
  if (!parsed) return 1.0;
  double value = parsed->to_double() / 100.0;
  return std::clamp(value, 0.0, 1.0);
}

std::vector<Receipt> in_sequence(std::vector<Receipt> receipts) {
  std::sort(receipts.begin(), receipts.end(), before);
  return receipts;
}

int64_t receipt_sequence(const std::vector<Receipt>& receipts, int64_t receipt_id) {
  const Receipt* self = find_receipt(receipts, receipt_id);
  if (!self) return 0;
  int64_t n = 1;
  for (const auto& r : receipts)
    if (r.id != receipt_id && before(r, *self)) ++n;
  return n;
}

Decision decide_management_fee(const FeeRules& rules, const std::vector<Receipt>& receipts, int64_t receipt_id,
                               const std::vector<DeductionRow>& fee_rows, const std::vector<Plan>& plans) {
  Decision d;
  const Receipt* self = find_receipt(receipts, receipt_id);
  if (!self) return d;
  d.sequence = receipt_sequence(receipts, receipt_id);
  const std::string method = normalize_fee_calc_method(rules.calc_method);
  const std::string withholding = normalize_withholding_method(rules.withholding_method);
  const double due = rules.due_amount;

  double calculated = 0;
  std::optional<double> remaining;
  Json extra = Json::object();
  if (const Plan* plan = plan_for(plans, d.sequence)) {
    calculated = plan_amount(*plan, due);
    d.plan_id = plan->id;
    d.label = "自动按计划";
  } else if (withholding == "按回款比例扣留") {
    const double threshold = completion_threshold(rules.trigger);
    double cumulative = 0;
    for (const auto& r : receipts)
      if (r.id == receipt_id || before(r, *self)) cumulative += r.amount;
    const double ratio = rules.receipt_base > 0 ? std::min(cumulative / rules.receipt_base, 1.0) : 0.0;
    const bool reached = ratio >= threshold;
    const double target = reached ? due : due * ratio;
    double deducted_before = 0;
    for (const auto& row : fee_rows) {
      if (!row.source_receipt_id) {
        deducted_before += row.amount;
        continue;
      }
      const Receipt* source = find_receipt(receipts, *row.source_receipt_id);
      if (source && source->id != receipt_id && before(*source, *self)) deducted_before += row.amount;
    }
    calculated = target - deducted_before;
    remaining = due - deducted_before;
    d.label = reached ? "达到阈值补扣" : "自动按累计回款比例";
    extra["deduction_method"] = withholding;
    extra["receipt_ratio_base"] = money_to_float(rules.receipt_base);
    extra["cumulative_receipts"] = money_to_float(cumulative);
    extra["receipt_ratio"] = rate_to_float(ratio);
    extra["completion_threshold"] = threshold;
    extra["target_cumulative_amount"] = money_to_float(target);
  } else if (method == "固定比例") {
    calculated = self->amount * rules.rate;
    d.label = "自动按比例";
  } else {
    return d;
  }
  if (!remaining) {
    double others = 0;
    for (const auto& row : fee_rows)
      if (!generated_from(row, receipt_id)) others += row.amount;
    remaining = due - others;
  }
  d.amount = clamp_amount(calculated, *remaining);
  if (d.amount == 0) return d;
  d.write = true;
  d.snapshot["mode"] = method;
  d.snapshot["receipt_sequence"] = d.sequence;
  d.snapshot["source"] = d.label;
  d.snapshot["due_amount"] = money_to_float(due);
  for (auto it = extra.begin(); it != extra.end(); ++it) d.snapshot[it.key()] = it.value();
  return d;
}

double guarantee_total_due(const GuaranteeRules& rules) {
  if (rules.mode == "按回款比例") {
    double total = rules.contract_base * rules.rate;
    if (rules.guarantee_amount > 0) total = std::min(total, rules.guarantee_amount);
    return total;
  }
  return rules.guarantee_amount;
}

Decision decide_guarantee(const GuaranteeRules& rules, const std::vector<Receipt>& receipts, int64_t receipt_id,
                          const std::vector<DeductionRow>& guarantee_rows, const std::vector<Plan>& plans) {
  Decision d;
  const Receipt* self = find_receipt(receipts, receipt_id);
  if (!self || rules.mode == "不扣留") return d;
  d.sequence = receipt_sequence(receipts, receipt_id);
  const double total = guarantee_total_due(rules);
  double others = 0;
  for (const auto& row : guarantee_rows)
    if (!generated_from(row, receipt_id) && guarantee_adds(row.direction)) others += row.amount;
  const double remaining = total - others;

  double calculated = 0;
  if (const Plan* plan = plan_for(plans, d.sequence)) {
    calculated = plan_amount(*plan, total);
    d.plan_id = plan->id;
    d.label = "自动按计划";
  } else if (rules.mode == "按回款比例") {
    calculated = self->amount * rules.rate;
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

bool guarantee_adds(const std::string& direction) { return direction == "扣留" || direction == "调增"; }

bool guarantee_reduces(const std::string& direction) {
  return direction == "释放" || direction == "调减" || direction == "退还" || direction == "退回";
}

}  // namespace app::services::calc::records
