/*
 * Declares each ledger type's request-body fields as constexpr tables and looks them up by ledger
 * type name. Option lists are plain arrays that the fields view through spans. The fee and
 * guarantee tables are built at compile time by appending the shared receipt-link tail to their
 * own fields. LISTS maps each type name to its table and is the single source for the lookup, the
 * list of types and the JSON that entry forms are built from. Whether a field appears on a form,
 * and with which input, follows from its label, options, type and date_text flag.
 */
#include "app/services/records/ledger_fields.h"

#include <array>

namespace app::services::records {

namespace {

using T = LedgerFieldType;

// These arrays outlive every field because they are namespace-scope constants; a field's `options`
// span points into them rather than copying the strings.
constexpr const char* TAX_TYPES[] = {"预缴增值税", "异地预缴附加税", "预缴所得税", "水利基金", "工会经费", "进项转出", "其他税费"};
constexpr const char* BEARERS[] = {"项目承担", "公司承担"};
constexpr const char* TAX_ENTRY_SOURCES[] = {"manual_record", "actual_prepayment"};
constexpr const char* PREPAYMENT_PAYERS[] = {"公司直接缴纳", "公司人员代缴", "项目人员代缴"};
constexpr const char* REIMBURSEMENT_STATUSES[] = {"不适用", "未报销", "已报销"};
constexpr const char* BALANCE_EFFECTS[] = {"增加余额", "减少余额"};

// PROJECT opens every table and carries no label, so the project id is validated but never shown
// on an entry form.
constexpr LedgerField PROJECT{.key = "project_id", .type = T::Integer, .required = true};
constexpr LedgerField REMARK{.key = "remark", .type = T::Text, .label = "备注"};

// Only the labelled entries here reach the form; the rest are still declared for the route's type
// and required checks.
constexpr LedgerField TAX_RECORDS[] = {
    PROJECT,
    {.key = "tax_date", .type = T::Date, .required = true, .label = "税费日期"},
    {.key = "tax_type", .type = T::Text, .required = true, .label = "税费类型", .options = TAX_TYPES},
    {.key = "tax_category", .type = T::Text},
    {.key = "amount", .type = T::Number, .required = true, .label = "金额"},
    {.key = "tax_base_amount", .type = T::Number},
    {.key = "tax_calc_rate", .type = T::Any},
    {.key = "tax_measure_scope", .type = T::Text},
    {.key = "tax_measure_type", .type = T::Text},
    {.key = "included_in_project_balance", .type = T::Text},
    {.key = "data_source", .type = T::Text},
    {.key = "business_direction", .type = T::Text},
    {.key = "source_mode", .type = T::Text},
    {.key = "source_record_type", .type = T::Text, .label = "登记方式", .options = TAX_ENTRY_SOURCES,
     .form_default = "manual_record"},
    {.key = "source_record_id", .type = T::Any},
    {.key = "tax_record_status", .type = T::Text},
    {.key = "calc_description", .type = T::Text},
    {.key = "bearing_method", .type = T::Text, .label = "承担方", .options = BEARERS, .form_default = "项目承担"},
    {.key = "is_system_generated", .type = T::Integer},
    {.key = "original_amount", .type = T::Number},
    {.key = "original_tax_calc_rate", .type = T::Any},
    {.key = "adjustment_reason", .type = T::Text},
    {.key = "rule_snapshot_json", .type = T::Any},
    {.key = "payment_method", .type = T::Text, .label = "缴纳主体", .options = PREPAYMENT_PAYERS},
    {.key = "reimbursement_status", .type = T::Text, .label = "报销状态", .options = REIMBURSEMENT_STATUSES},
    {.key = "deduction_status", .type = T::Text},
    {.key = "external_doc_no", .type = T::Text},
    {.key = "voucher_no", .type = T::Text, .label = "凭证号"},
    {.key = "source_note", .type = T::Text},
    REMARK,
};

// The tail of the fee and guarantee bodies: the link of a row to the receipt
// that generated it, and the reason of a change by hand.
constexpr LedgerField RECEIPT_LINK[] = {
    {.key = "source_mode", .type = T::Text},
    {.key = "source_receipt_id", .type = T::Integer},
    {.key = "receipt_sequence", .type = T::Integer},
    {.key = "plan_id", .type = T::Integer},
    {.key = "calculated_amount", .type = T::Number},
    {.key = "adjustment_reason", .type = T::Text},
    {.key = "rule_snapshot_json", .type = T::Any},
    REMARK,
};

// Concatenates two field arrays at compile time, head first. For management fees 4 own fields plus
// the 8 of RECEIPT_LINK give a 12-entry std::array whose first entry is PROJECT and whose last is
// REMARK.
template <size_t N, size_t M>
constexpr std::array<LedgerField, N + M> joined(const LedgerField (&head)[N], const LedgerField (&tail)[M]) {
  // Value-initialised first so the loops can assign every slot inside a constexpr function.
  std::array<LedgerField, N + M> out{};
  for (size_t i = 0; i < N; ++i) out[i] = head[i];
  for (size_t i = 0; i < M; ++i) out[N + i] = tail[i];
  return out;
}

constexpr LedgerField MANAGEMENT_FEE_OWN[] = {
    PROJECT,
    {.key = "record_date", .type = T::Date, .required = true, .label = "日期"},
    {.key = "node", .type = T::Text, .label = "扣取节点", .form_default = "回款节点"},
    {.key = "actual_amount", .type = T::Number, .required = true, .label = "实扣金额"},
};
constexpr auto MANAGEMENT_FEES = joined(MANAGEMENT_FEE_OWN, RECEIPT_LINK);

constexpr LedgerField GUARANTEE_OWN[] = {
    PROJECT,
    {.key = "record_date", .type = T::Date, .required = true, .label = "日期"},
    {.key = "guarantee_type", .type = T::Text},
    {.key = "direction", .type = T::Text, .label = "方向", .options = GUARANTEE_DIRECTIONS, .only_options = true,
     .form_default = "扣留"},
    {.key = "amount", .type = T::Number, .required = true, .label = "金额"},
    {.key = "guarantee_status", .type = T::Text},
    {.key = "reason", .type = T::Text, .label = "原因"},
};
constexpr auto GUARANTEES = joined(GUARANTEE_OWN, RECEIPT_LINK);

// The first-generation partner form has no labels, so none of its fields, including its own
// remark, get a form input or appear on the form.
constexpr LedgerField PARTNER_TRANSACTIONS[] = {
    PROJECT,
    {.key = "trans_date", .type = T::Date, .required = true},
    {.key = "direction", .type = T::Text},
    {.key = "account_name", .type = T::Text},
    {.key = "amount", .type = T::Number, .required = true},
    {.key = "content", .type = T::Text},
    {.key = "remark", .type = T::Text},
};

constexpr LedgerField PARTNER_TRANSACTIONS_V2[] = {
    PROJECT,
    {.key = "trans_date", .type = T::Date, .required = true, .label = "日期"},
    {.key = "trans_type", .type = T::Text, .required = true, .label = "往来类型", .form_default = "借款"},
    {.key = "direction_effect", .type = T::Text, .label = "对余额影响", .options = BALANCE_EFFECTS,
     .form_default = "增加余额"},
    {.key = "amount", .type = T::Number, .required = true, .label = "金额"},
    {.key = "counterparty_name", .type = T::Text, .label = "往来对象"},
    {.key = "actual_receiver", .type = T::Text},
    {.key = "fund_purpose", .type = T::Text, .label = "资金用途"},
    {.key = "repayment_method", .type = T::Text},
    REMARK,
};

constexpr LedgerField PENALTIES[] = {
    PROJECT,
    {.key = "penalty_date", .type = T::Date, .required = true, .label = "日期"},
    {.key = "penalty_reason", .type = T::Text, .label = "罚款原因", .must_fill = true, .form_default = "其他"},
    {.key = "proposed_amount", .type = T::Number, .required = true, .label = "罚款金额"},
    REMARK,
};

constexpr LedgerField DEDUCTIONS[] = {
    PROJECT,
    {.key = "record_date", .type = T::Date, .label = "日期", .must_fill = true},
    {.key = "deduction_type", .type = T::Text, .label = "扣减类型", .must_fill = true},
    {.key = "amount", .type = T::Number, .required = true, .label = "扣减金额"},
    {.key = "counterparty_name", .type = T::Text, .label = "对方名称"},
    {.key = "reason", .type = T::Text, .label = "扣减原因", .must_fill = true},
    {.key = "offline_reference_no", .type = T::Text, .label = "线下单号"},
    REMARK,
};

constexpr LedgerField POSITIVE_ADJUSTMENTS[] = {
    PROJECT,
    {.key = "registered_at", .type = T::Text, .label = "登记日期", .must_fill = true, .date_text = true},
    {.key = "adjustment_type", .type = T::Text, .label = "调整类型", .must_fill = true,
     .options = POSITIVE_ADJUSTMENT_TYPES, .form_default = "项目奖励"},
    {.key = "adjustment_reason", .type = T::Text, .label = "调整原因", .must_fill = true},
    {.key = "amount", .type = T::Number, .required = true, .label = "金额"},
    {.key = "offline_reference_no", .type = T::Text, .label = "线下单号"},
    REMARK,
};

struct LedgerFieldList {
  const char* ledger_type;
  std::span<const LedgerField> fields;
};

// The order of this table is the order ledger_types returns and the order ledger_field_lists
// inserts its keys.
constexpr LedgerFieldList LISTS[] = {
    {"tax-records", TAX_RECORDS},
    {"management-fees", MANAGEMENT_FEES},
    {"guarantees", GUARANTEES},
    {"partner-transactions", PARTNER_TRANSACTIONS},
    {"partner-transactions-v2", PARTNER_TRANSACTIONS_V2},
    {"penalties", PENALTIES},
    {"deductions", DEDUCTIONS},
    {"positive-adjustments", POSITIVE_ADJUSTMENTS},
};

// The trailing return covers a value outside the enumerators, which the switch does not handle.
const char* type_name(LedgerFieldType t) {
  switch (t) {
    case T::Text: return "text";
    case T::Number: return "number";
    case T::Integer: return "integer";
    case T::Date: return "date";
    case T::Any: return "any";
  }
  return "any";
}

// A null pointer becomes JSON null rather than an empty string, so an unlabelled field or one with
// no default reads as null.
Json text_or_null(const char* text) { return text ? Json(text) : Json(); }

// Checks run in precedence order. An unlabelled field gets null even if it has options, a labelled
// field with options is "select" whatever its type, and a Date or date_text field is "date". A
// Number field is "money", a labelled "remark" is "textarea" and anything else is "text".
Json form_input(const LedgerField& f) {
  if (!f.label) return nullptr;
  if (!f.options.empty()) return "select";
  if (f.type == T::Date || f.date_text) return "date";
  if (f.type == T::Number) return "money";
  if (std::string_view(f.key) == "remark") return "textarea";
  return "text";
}

}  // namespace

// Linear scan with exact string equality, so "partner-transactions" never matches the "-v2" table.
// An unknown type yields an empty span.
std::span<const LedgerField> ledger_fields(std::string_view ledger_type) {
  for (const auto& list : LISTS)
    if (ledger_type == list.ledger_type) return list.fields;
  return {};
}

std::vector<std::string> ledger_types() {
  std::vector<std::string> out;
  for (const auto& list : LISTS) out.emplace_back(list.ledger_type);
  return out;
}

Json ledger_field_lists() {
  Json out = Json::object();
  for (const auto& list : LISTS) {
    Json fields = Json::array();
    for (const LedgerField& f : list.fields) {
      // A field without choices reports options as null rather than an empty array, matching the
      // header's rule that keys that do not apply are null.
      Json options = f.options.empty() ? Json() : Json::array();
      for (const char* o : f.options) options.push_back(o);
      fields.push_back(Json{{"key", f.key},
                            {"type", type_name(f.type)},
                            {"required", f.required},
                            {"label", text_or_null(f.label)},
                            {"must_fill", f.must_fill},
                            {"options", options},
                            {"default", text_or_null(f.form_default)},
                            {"input", form_input(f)}});
    }
    out[list.ledger_type] = fields;
  }
  return out;
}

}  // namespace app::services::records
