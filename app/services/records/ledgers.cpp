/*
 * Serves the project ledger routes: it creates, updates, deletes and lists rows of eight ledger
 * types, and each type's entry in LEDGER_TYPES names its table, confirmation module, date field
 * and amount field. A write reads the body once into a LedgerChange, checks that the project is
 * visible, and runs the normalisation that must come before the confirmation decision. It then
 * hands run_change a confirmation request, absent for an approved change, together with a closure
 * that re-reads the row, builds the checked columns and writes them. Approved requests come back
 * through apply_ledger_approval_payload, which repeats the same create, update or delete with the
 * reviewer as the user. Listing merges the stored rows with the company's pending and rejected
 * requests, either as draft rows or as marks on the rows they would change.
 */
#include "app/services/records/ledgers.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <type_traits>
#include <variant>

#include "app/core/clock.h"
#include "app/core/errors.h"
#include "app/core/strings.h"
#include "app/db/database.h"
#include "app/http/body_reader.h"
#include "app/services/calc/balance.h"
#include "app/services/calc/management_fee.h"
#include "app/services/calc/money.h"
#include "app/services/calc/records/receipt_deductions.h"
#include "app/services/calc/tax_rules.h"
#include "app/services/projects/guards.h"
#include "app/services/records/approvals.h"
#include "app/services/records/change_pipeline.h"
#include "app/services/records/ledger_fields.h"
#include "app/services/records/support.h"
#include "app/services/taxes/loader.h"

namespace app::services::records {

namespace {

// Selects the body struct read into LedgerChange::own, the column builder, and the checks that
// come before confirmation; PartnerV2 also marks the type that is kept out of the generic routes.
enum class Kind { Tax, Fee, Guarantee, Partner, PartnerV2, Penalty, Deduction, Positive };

// One ledger type. date_field and amount_field name both the body keys read for the common date
// and amount and the columns those values are written to.
struct LedgerType {
  const char* key;
  const char* table;
  // Module name filed with each confirmation request of this type; both partner types share one
  // module.
  const char* confirmation_module;
  Kind kind;
  const char* date_field;
  const char* amount_field;
  const char* create_description;
};

// The two partner entries share a table and a confirmation module and differ only in key and kind.
// find_type returns the first entry whose key matches, and each key occurs once.
constexpr LedgerType LEDGER_TYPES[] = {
    {"tax-records", "tax_records", "tax_records", Kind::Tax, "tax_date", "amount", "新增税费记录"},
    {"management-fees", "management_fee_records", "management_fees", Kind::Fee, "record_date", "actual_amount",
     "新增公司管理费记录"},
    {"guarantees", "guarantee_records", "guarantees", Kind::Guarantee, "record_date", "amount",
     "新增综合风险保证金记录"},
    {"partner-transactions", "project_partner_transactions", "partner_transactions", Kind::Partner, "trans_date",
     "amount", "新增项目往来"},
    {"partner-transactions-v2", "project_partner_transactions", "partner_transactions", Kind::PartnerV2,
     "trans_date", "amount", "新增项目往来"},
    {"penalties", "project_penalties", "penalties", Kind::Penalty, "penalty_date", "proposed_amount", "新增项目罚款"},
    {"deductions", "project_deductions", "deductions", Kind::Deduction, "record_date", "amount", "新增项目扣减"},
    {"positive-adjustments", "project_positive_adjustments", "positive_adjustments", Kind::Positive, "registered_at",
     "amount", "新增项目正向调整"},
};

constexpr const char* NOT_FOUND = "台账记录不存在";
constexpr const char* V2_NOT_FOUND = "项目往来记录不存在";
// Key of the second-generation partner type; its update route is the only place it is looked up by
// this constant.
constexpr const char* V2_KEY = "partner-transactions-v2";

// Linear scan over the eight entries; an unknown key gives nullptr, which the two callers below
// turn into a 404.
const LedgerType* find_type(const std::string& key) {
  for (const auto& t : LEDGER_TYPES)
    if (key == t.key) return &t;
  return nullptr;
}

// Any of the eight, for create.
const LedgerType& any_type(const std::string& key) {
  if (const LedgerType* t = find_type(key)) return *t;
  throw ApiError(404, "台账类型不存在");
}

// The seven of the generic list, update and delete routes.
const LedgerType& generic_type(const std::string& key) {
  const LedgerType* t = find_type(key);
  if (!t || t->kind == Kind::PartnerV2) throw ApiError(404, "台账类型不存在");
  return *t;
}

// All amounts that are compared, or stored through this wrapper, pass through
// calc::money_to_float, so both sides of a comparison are in the same form.
double money(double v) { return calc::money_to_float(v); }

// ---- the stored row

std::optional<db::Row> load_stored(db::Connection& conn, const LedgerType& t, int64_t id) {
  // A soft-deleted row counts as absent, so every caller answers it with the same 404 as a missing
  // id.
  return conn.fetch_one(std::string("SELECT * FROM ") + t.table + " WHERE id = ? AND is_deleted = 0", {id});
}

// The stored row, visible to the person and in an open project.
db::Row visible_stored(db::Connection& conn, const CurrentUser& user, const LedgerType& t, int64_t id,
                       const char* not_found) {
  // The row is loaded first and the project checked second, so an unknown id gives the ledger's
  // not-found message and not a project error.
  auto stored = load_stored(conn, t, id);
  if (!stored) throw ApiError(404, not_found);
  projects::ensure_project_open(stored->get_int("project_id"), user);
  return *stored;
}

// A row written by the receipt deductions or by the tax sync: its link to
// the source is kept whatever an update body says.
bool is_generated(const LedgerType& t, const db::Row& row) {
  // For tax rows only the flag column counts; source_mode is not consulted.
  if (t.kind == Kind::Tax) return row.get_int("is_system_generated") == 1;
  if (t.kind == Kind::Fee || t.kind == Kind::Guarantee) {
    // Trimmed, so a mode stored with surrounding spaces still counts; both auto and
    // manual_adjusted mark a receipt-generated row.
    const std::string mode = trim(row.get_text("source_mode"));
    return mode == "auto" || mode == "manual_adjusted";
  }
  // Partner, penalty, deduction and positive rows are never treated as generated.
  return false;
}

// ---- the change, read once from the body

using Text = std::optional<std::string>;

// A fee or guarantee row entered by hand: its receipt link as sent.
struct ReceiptLink {
  Text source_mode;
  std::optional<int64_t> source_receipt_id, receipt_sequence, plan_id;
  // Defaults to 0 when the body omits it, unlike the optional ids above, which stay null.
  double calculated_amount = 0;
  Text rule_snapshot_json;
};

struct TaxChange {
  Text tax_type, tax_category;
  double tax_base_amount = 0;
  Json tax_calc_rate;  // as sent; a rate in any of the accepted forms
  Text tax_measure_scope, tax_measure_type, data_source, business_direction, source_mode, source_record_type,
      source_record_id, tax_record_status, calc_description, bearing_method;
  double original_amount = 0;
  Json original_tax_calc_rate;
  Text adjustment_reason, rule_snapshot_json, payment_method, reimbursement_status, deduction_status,
      external_doc_no, voucher_no, source_note;  // source_note: given, else the remark
};
struct FeeChange {
  Text node;
  ReceiptLink link;
  Text adjustment_reason;
};
struct GuaranteeChange {
  Text guarantee_type, direction, guarantee_status, reason;
  ReceiptLink link;
  Text adjustment_reason;
};
struct PartnerChange {
  Text direction, account_name, content;
};
struct PartnerV2Change {
  Text trans_type, direction_effect, counterparty_name, actual_receiver, fund_purpose, repayment_method;
};
struct PenaltyChange {
  Text penalty_reason;
};
struct DeductionChange {
  Text deduction_type, counterparty_name, reason, offline_reference_no;
};
struct PositiveChange {
  Text adjustment_type, adjustment_reason, offline_reference_no;
};

// A ledger change as the client sent it, read once from the body: what every
// ledger has (project, the ledger's date and amount, the remark) and the
// ledger's own fields.
struct LedgerChange {
  std::optional<int64_t> project_id;
  Text date;                    // the ledger's date field
  std::optional<double> amount;  // the ledger's amount field
  Text remark;
  std::variant<TaxChange, FeeChange, GuaranteeChange, PartnerChange, PartnerV2Change, PenaltyChange,
               DeductionChange, PositiveChange>
      own;
  // A copy of the body; normalize_tax_change overwrites payment_method, reimbursement_status and
  // bearing_method in it, so the filed request carries the normalised values.
  Json payload;  // the body as sent, with the normalised tax fields: filed with a held change
};

// The brace order must follow the field order of ReceiptLink, because this is aggregate
// initialisation.
ReceiptLink read_receipt_link(const http::BodyReader& in) {
  return {in.text("source_mode"), in.integer("source_receipt_id"), in.integer("receipt_sequence"),
          in.integer("plan_id"), in.number_or("calculated_amount", 0), in.text("rule_snapshot_json")};
}

TaxChange read_tax(const http::BodyReader& in) {
  TaxChange c;
  c.tax_type = in.text("tax_type");
  c.tax_category = in.text("tax_category");
  c.tax_base_amount = in.number_or("tax_base_amount", 0);
  c.tax_calc_rate = in.raw("tax_calc_rate");
  c.tax_measure_scope = in.text("tax_measure_scope");
  c.tax_measure_type = in.text("tax_measure_type");
  c.data_source = in.text("data_source");
  c.business_direction = in.text("business_direction");
  c.source_mode = in.text("source_mode");
  c.source_record_type = in.text("source_record_type");
  c.source_record_id = in.text("source_record_id");
  c.tax_record_status = in.text("tax_record_status");
  c.calc_description = in.text("calc_description");
  c.bearing_method = in.text("bearing_method");
  c.original_amount = in.number_or("original_amount", 0);
  c.original_tax_calc_rate = in.raw("original_tax_calc_rate");
  c.adjustment_reason = in.text("adjustment_reason");
  c.rule_snapshot_json = in.text("rule_snapshot_json");
  c.payment_method = in.text("payment_method");
  c.reimbursement_status = in.text("reimbursement_status");
  c.deduction_status = in.text("deduction_status");
  // Read the same way as source_note, with voucher_no as the key used when external_doc_no is
  // absent.
  c.external_doc_no = in.text_or_other("external_doc_no", "voucher_no");
  c.voucher_no = in.text("voucher_no");
  c.source_note = in.text_or_other("source_note", "remark");
  return c;
}

// The date and amount keys come from the type, so a fee body supplies record_date and
// actual_amount while a tax body supplies tax_date and amount.
LedgerChange read_ledger_change(const LedgerType& t, const Json& body) {
  const http::BodyReader in(body);
  LedgerChange c;
  c.project_id = in.integer("project_id");
  c.date = in.text(t.date_field);
  c.amount = in.number(t.amount_field);
  c.remark = in.text("remark");
  // Taken before any normalisation, so later edits to payload do not touch the body the caller
  // passed in.
  c.payload = body;
  // Every Kind has a case, so own always holds the struct matching t.kind; the std::get calls
  // further down depend on that.
  switch (t.kind) {
    case Kind::Tax: c.own = read_tax(in); break;
    case Kind::Fee: c.own = FeeChange{in.text("node"), read_receipt_link(in), in.text("adjustment_reason")}; break;
    case Kind::Guarantee:
      c.own = GuaranteeChange{in.text("guarantee_type"), in.text("direction"), in.text("guarantee_status"),
                              in.text("reason"), read_receipt_link(in), in.text("adjustment_reason")};
      break;
    case Kind::Partner: c.own = PartnerChange{in.text("direction"), in.text("account_name"), in.text("content")}; break;
    case Kind::PartnerV2:
      c.own = PartnerV2Change{in.text("trans_type"),        in.text("direction_effect"), in.text("counterparty_name"),
                              in.text("actual_receiver"),   in.text("fund_purpose"),     in.text("repayment_method")};
      break;
    case Kind::Penalty: c.own = PenaltyChange{in.text("penalty_reason")}; break;
    case Kind::Deduction:
      c.own = DeductionChange{in.text("deduction_type"), in.text("counterparty_name"), in.text("reason"),
                              in.text("offline_reference_no")};
      break;
    case Kind::Positive:
      c.own = PositiveChange{in.text("adjustment_type"), in.text("adjustment_reason"), in.text("offline_reference_no")};
      break;
  }
  return c;
}

// An absent value reads as the empty string, so the checks below refuse absent and blank values
// alike.
std::string trimmed(const Text& text) { return trim_unicode(text.value_or("")); }
// Absent text becomes JSON null rather than a missing key, so the payload always carries the
// normalised keys.
Json json_of(const Text& text) { return text ? Json(*text) : Json(); }

// ---- checks before the confirmation decision

constexpr const char* MANUAL_TAX_SOURCES[] = {"manual_record", "actual_prepayment", "vat_input_transfer"};

template <size_t N>
bool one_of(const std::string& v, const char* const (&list)[N]) {
  return std::any_of(std::begin(list), std::end(list), [&](const char* s) { return v == s; });
}

// Reads through db::fetch_one, outside any connection passed in. A missing project or a different
// method string gives false.
bool is_simplified_project(int64_t project_id) {
  auto row = db::fetch_one("SELECT vat_tax_method FROM projects WHERE id = ?", {project_id});
  return row && trim(row->get_text("vat_tax_method")) == "简易计税";
}

// Payer, reimbursement and bearer of a tax record, normalised before anything
// else (the filed payload carries them normalised); then the input-VAT rule of
// simplified projects.
void normalize_tax_change(LedgerChange& change, int64_t project_id) {
  TaxChange& c = std::get<TaxChange>(change.own);
  const std::string source = trimmed(c.source_record_type);
  // Only an actual prepayment keeps a payment method and reimbursement status, normalised
  // together, and it uses its own bearer rule.
  if (source == calc::ACTUAL_PREPAYMENT) {
    const auto f = calc::normalize_prepayment_fields(c.payment_method, c.reimbursement_status);
    c.payment_method = f.payment_method;
    c.reimbursement_status = f.reimbursement_status;
    c.bearing_method = calc::normalize_prepayment_bearing(c.bearing_method);
    change.payload["payment_method"] = json_of(c.payment_method);
  } else {
    c.bearing_method = calc::normalize_bearing_method(c.bearing_method);
    // Any other source drops the reimbursement status, whatever the body sent; the payload below
    // is set to null to match.
    c.reimbursement_status = std::nullopt;
  }
  change.payload["reimbursement_status"] = json_of(c.reimbursement_status);
  change.payload["bearing_method"] = json_of(c.bearing_method);
  // Runs after the payload edits, so a refused change leaves nothing filed; it applies to both
  // create and update of an input-VAT transfer.
  if (source == "vat_input_transfer" && is_simplified_project(project_id))
    throw ValidationError("简易计税项目不允许登记或修改进项税额转出");
}

void check_deduction(const LedgerChange& change) {
  const auto& c = std::get<DeductionChange>(change.own);
  if (trimmed(c.deduction_type).empty()) throw ValidationError("扣减类型不能为空");
  if (trimmed(c.reason).empty()) throw ValidationError("扣减原因不能为空");
  // Written as a negated greater-than so that an absent amount, read as 0, is refused along with
  // zero and negatives.
  if (!(change.amount.value_or(0) > 0)) throw ValidationError("扣减金额必须大于0");
}

void check_positive_adjustment(const LedgerChange& change) {
  const auto& c = std::get<PositiveChange>(change.own);
  const std::string type = trimmed(c.adjustment_type);
  if (type.empty()) throw ValidationError("调整类型不能为空");
  // Trimmed before the list check, so surrounding spaces do not cause a refusal; positive_columns
  // stores the trimmed value for the same reason.
  if (!one_of(type, POSITIVE_ADJUSTMENT_TYPES)) throw ValidationError("调整类型只能选择项目奖励或其他正向调整");
  if (trimmed(c.adjustment_reason).empty()) throw ValidationError("调整原因不能为空");
  if (!(change.amount.value_or(0) > 0)) throw ValidationError("调整金额必须大于0");
}

// The checks and normalisation that come before the confirmation decision.
void before_confirmation(const LedgerType& t, LedgerChange& change, int64_t project_id) {
  // Only these three kinds have work here. The other kinds are checked only when their columns are
  // built inside the write closure.
  switch (t.kind) {
    case Kind::Tax: normalize_tax_change(change, project_id); break;
    case Kind::Deduction: check_deduction(change); break;
    case Kind::Positive: check_positive_adjustment(change); break;
    default: break;
  }
}

// ---- the columns of each ledger

struct Target {
  // Needed only by guarantee_columns, which sums the project's other guarantee rows in the same
  // unit of work.
  db::Connection* conn = nullptr;    // the unit of work the row is written in
  int64_t project_id = 0;
  // Empty on create; on update it excludes the edited row from the guarantee sum.
  std::optional<int64_t> record_id;  // the edited row
  // Null on create, so receipt_link_columns and tax_columns treat a new row as entered by hand.
  const db::Row* stored = nullptr;    // the edited row as stored
};

void put(Columns& c, const char* name, db::Value v) { c.emplace_back(name, std::move(v)); }

// Amount columns stored as sent (null when absent).
db::Value amount_value(const std::optional<double>& amount) { return amount ? db::Value(*amount) : db::Value(); }

// Link columns and mode of a receipt-generated fee or guarantee row: the
// link comes from the stored row; the mode follows the amount.
void keep_generated_link(Columns& c, const db::Row& stored, double new_amount) {
  // Copied from the stored row, so an update body cannot repoint a generated row at another
  // receipt or plan.
  for (const char* col : {"source_receipt_id", "receipt_sequence", "plan_id", "calculated_amount", "rule_snapshot_json"})
    put(c, col, stored[col]);
  // Example: stored calculated_amount 1200 and new amount 1200 keep "auto"; a new amount of 1150
  // gives "manual_adjusted". Setting the amount back to 1200 later returns the row to "auto".
  const bool same = money(new_amount) == money(stored.get_double("calculated_amount"));
  put(c, "source_mode", same ? "auto" : "manual_adjusted");
}

void receipt_link_columns(Columns& c, const ReceiptLink& link, const Target& target, double amount) {
  // The fee type is passed for guarantees as well because is_generated applies the same
  // source_mode test to fees and guarantees.
  if (target.stored && is_generated(*find_type("management-fees"), *target.stored)) {
    keep_generated_link(c, *target.stored, amount);
    return;
  }
  // An absent mode defaults to "manual". A hand-entered row may not claim either generated mode,
  // because only receipt deductions produce those rows.
  const std::string mode = link.source_mode.value_or("manual");
  if (mode == "auto" || mode == "manual_adjusted")
    throw ValidationError("手工登记的台账记录不能设为自动生成，自动记录由回款扣减产生");
  put(c, "source_mode", mode);
  put(c, "source_receipt_id", link.source_receipt_id);
  put(c, "receipt_sequence", link.receipt_sequence);
  put(c, "plan_id", link.plan_id);
  put(c, "calculated_amount", link.calculated_amount);
  put(c, "rule_snapshot_json", link.rule_snapshot_json);
}

// The bearer is read after normalize_tax_change has run, so it is already normalised; it decides
// included_in_project_balance below.
Columns tax_columns(const LedgerChange& change, const TaxChange& b, const Target& target) {
  const std::string tax_type = trimmed(b.tax_type);
  // Checked on the trimmed value, while the column below stores the value as sent.
  if (tax_type.empty()) throw ValidationError("税费类型不能为空");
  Columns c;
  const std::string bearer = b.bearing_method.value_or("项目承担");
  const std::string category = trimmed(b.tax_category);
  put(c, "tax_date", change.date);
  put(c, "tax_type", b.tax_type.value_or(""));
  // A blank category is derived from the trimmed tax type, so the column is never left empty.
  put(c, "tax_category", category.empty() ? calc::tax_category_for_type(tax_type) : category);
  put(c, "amount", amount_value(change.amount));
  put(c, "tax_base_amount", b.tax_base_amount);
  // Accepts a rate in any of the forms normalize_rate handles; the label names the field in its
  // error message.
  put(c, "tax_calc_rate", calc::normalize_rate(b.tax_calc_rate, "税费测算税率"));
  put(c, "tax_measure_scope", b.tax_measure_scope.value_or("项目全周期"));
  put(c, "tax_measure_type", b.tax_measure_type.value_or("已扣"));
  // Only the bearer "项目承担" includes the row in the project balance; any other bearer stores the
  // other value.
  put(c, "included_in_project_balance", bearer == "项目承担" ? "是" : "否");
  put(c, "data_source", b.data_source.value_or("税费补录台账"));
  put(c, "business_direction", b.business_direction.value_or("internal"));
  if (target.stored && is_generated(*find_type("tax-records"), *target.stored)) {
    // A system line stays tied to its source, so that the next sync finds it.
    for (const char* col : {"source_mode", "source_record_type", "source_record_id", "is_system_generated"})
      put(c, col, (*target.stored)[col]);
  } else {
    const std::string source = b.source_record_type.value_or("manual_record");
    // An absent source defaults to manual_record; any value outside MANUAL_TAX_SOURCES is refused,
    // so a hand-entered row cannot take a sync source type.
    if (!one_of(source, MANUAL_TAX_SOURCES))
      throw ValidationError("手工税费记录的来源类型只能为手工登记、实际预缴或进项税额转出");
    put(c, "source_mode", b.source_mode.value_or("manual"));
    put(c, "source_record_type", source);
    put(c, "source_record_id", b.source_record_id);
    // Hand-entered rows are always stored as not system-generated, whatever the body says.
    put(c, "is_system_generated", 0);
  }
  put(c, "tax_record_status", b.tax_record_status.value_or("deducted"));
  put(c, "calc_description", b.calc_description);
  put(c, "bearing_method", bearer);
  put(c, "original_amount", b.original_amount);
  put(c, "original_tax_calc_rate", calc::normalize_rate(b.original_tax_calc_rate, "原始税费测算税率"));
  put(c, "adjustment_reason", b.adjustment_reason);
  put(c, "rule_snapshot_json", b.rule_snapshot_json);
  put(c, "payment_method", b.payment_method);
  put(c, "reimbursement_status", b.reimbursement_status);
  put(c, "deduction_status", b.deduction_status.value_or("正常扣减"));
  put(c, "external_doc_no", b.external_doc_no);
  put(c, "voucher_no", b.voucher_no);
  put(c, "source_note", b.source_note);
  put(c, "remark", change.remark);
  return c;
}

Columns fee_columns(const LedgerChange& change, const FeeChange& b, const Target& target) {
  Columns c;
  put(c, "record_date", change.date);
  put(c, "node", b.node.value_or("回款节点"));
  put(c, "actual_amount", amount_value(change.amount));
  // An absent amount is passed as 0 for the mode comparison, while the column itself stays null.
  receipt_link_columns(c, b.link, target, change.amount.value_or(0));
  put(c, "adjustment_reason", b.adjustment_reason);
  put(c, "remark", change.remark);
  return c;
}

// What the project still holds: withheld and increased minus released and
// decreased, over its live rows other than the edited one, never below 0.
double guarantee_held(db::Connection& conn, int64_t project_id, std::optional<int64_t> edited) {
  std::vector<calc::GuaranteeRow> rows;
  conn.for_each(
      "SELECT id, direction, amount FROM guarantee_records WHERE project_id = ? AND is_deleted = 0 AND id != ? "
      "ORDER BY id",
      {project_id, edited.value_or(0)}, [&](const db::Row& r) {
        calc::GuaranteeRow g;
        g.id = r.get_int("id");
        g.direction = r.get_optional_text("direction");
        if (!r.is_null("amount")) g.amount = r.get_double("amount");
        rows.push_back(g);
      });
  // rows are in id order; the sum and the floor at 0 are computed by guarantee_held_for_balance.
  return calc::guarantee_held_for_balance(rows);
}

Columns guarantee_columns(const LedgerChange& change, const GuaranteeChange& b, const Target& target) {
  // An absent direction defaults to "扣留", which is among GUARANTEE_DIRECTIONS and so passes the
  // check below.
  const std::string direction = b.direction.value_or("扣留");
  if (!one_of(direction, GUARANTEE_DIRECTIONS)) throw ValidationError("保证金方向只能为扣留、调增、释放或调减");
  const double amount = change.amount.value_or(0);
  // Only directions that reduce the balance are capped; withholdings and increases are not
  // limited.
  if (calc::records::guarantee_reduces(direction)) {
    const double held = guarantee_held(*target.conn, target.project_id, target.record_id);
    // The held total excludes the edited row, so editing an existing release is measured against
    // what is held without it. The message shows the total with two decimals, e.g. 900 becomes
    // "900.00".
    if (money(amount) > held) {
      char text[64];
      std::snprintf(text, sizeof text, "%.2f", held);
      throw ValidationError(std::string("释放金额不得超过当前未释放保证金 ") + text + " 元");
    }
  }
  Columns c;
  put(c, "record_date", change.date);
  put(c, "guarantee_type", b.guarantee_type.value_or("综合风险保证金"));
  put(c, "direction", direction);
  put(c, "amount", amount_value(change.amount));
  put(c, "guarantee_status", b.guarantee_status.value_or("未退"));
  put(c, "reason", b.reason);
  receipt_link_columns(c, b.link, target, amount);
  put(c, "adjustment_reason", b.adjustment_reason);
  put(c, "remark", change.remark);
  return c;
}

Columns partner_columns(const LedgerChange& change, const PartnerChange& b) {
  Columns c;
  put(c, "trans_date", change.date);
  put(c, "direction", b.direction.value_or("收入"));
  put(c, "account_name", b.account_name);
  put(c, "amount", amount_value(change.amount));
  put(c, "content", b.content);
  put(c, "remark", change.remark);
  return c;
}

Columns partner_v2_columns(const LedgerChange& change, const PartnerV2Change& b) {
  Columns c;
  put(c, "trans_date", change.date);
  put(c, "trans_type", b.trans_type);
  put(c, "direction_effect", b.direction_effect.value_or("增加余额"));
  // Stored as a number even when absent, unlike the classic partner ledger.
  put(c, "amount", money(change.amount.value_or(0)));
  put(c, "counterparty_name", b.counterparty_name);
  put(c, "actual_receiver", b.actual_receiver);
  put(c, "fund_purpose", b.fund_purpose);
  put(c, "repayment_method", b.repayment_method);
  put(c, "remark", change.remark);
  // The classic columns are filled from the second-generation fields, so the classic list can
  // still show these rows.
  put(c, "direction", "项目往来");
  put(c, "account_name", b.counterparty_name);
  put(c, "content", b.fund_purpose);
  return c;
}

Columns penalty_columns(const LedgerChange& change, const PenaltyChange& b) {
  // An absent reason is "其他"; a blank one is refused.
  if (b.penalty_reason && trimmed(b.penalty_reason).empty()) throw ValidationError("罚款原因不能为空");
  Columns c;
  put(c, "penalty_date", change.date);
  put(c, "penalty_reason", b.penalty_reason.value_or("其他"));
  put(c, "proposed_amount", money(change.amount.value_or(0)));
  put(c, "remark", change.remark);
  return c;
}

Columns deduction_columns(const LedgerChange& change, const DeductionChange& b) {
  // The same checks as before_confirmation run again here, at write time, for approved changes as
  // well.
  check_deduction(change);
  Columns c;
  put(c, "record_date", change.date);
  put(c, "deduction_type", b.deduction_type);
  put(c, "amount", money(change.amount.value_or(0)));
  put(c, "counterparty_name", b.counterparty_name);
  put(c, "reason", b.reason);
  put(c, "offline_reference_no", b.offline_reference_no);
  put(c, "remark", change.remark);
  return c;
}

Columns positive_columns(const LedgerChange& change, const PositiveChange& b) {
  check_positive_adjustment(change);
  Columns c;
  put(c, "registered_at", change.date);
  put(c, "adjustment_type", trimmed(b.adjustment_type));
  put(c, "adjustment_reason", b.adjustment_reason);
  put(c, "amount", money(change.amount.value_or(0)));
  put(c, "offline_reference_no", b.offline_reference_no);
  put(c, "remark", change.remark);
  return c;
}

// The common checks, then the ledger's own rules; the columns to write.
Columns checked_columns(const LedgerChange& change, const Target& target) {
  // Checked only here, inside the write closure, so a held request is filed before these checks
  // run; the comment on confirmation relies on that.
  if (http::is_blank(change.date)) throw ValidationError("日期不能为空");
  // An absent amount passes this check as 0; each ledger then decides whether to store null, 0 or
  // to refuse it.
  if (change.amount.value_or(0) < 0) throw ValidationError("金额不能小于0");
  Columns c;
  // project_id is always the first column, followed by the ledger's own; on update it may differ
  // from the stored project.
  put(c, "project_id", target.project_id);
  // Chooses the builder from the alternative held in own; the final else takes PositiveChange, the
  // only type left.
  const Columns own = std::visit(
      [&](const auto& b) -> Columns {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, TaxChange>) return tax_columns(change, b, target);
        else if constexpr (std::is_same_v<B, FeeChange>) return fee_columns(change, b, target);
        else if constexpr (std::is_same_v<B, GuaranteeChange>) return guarantee_columns(change, b, target);
        else if constexpr (std::is_same_v<B, PartnerChange>) return partner_columns(change, b);
        else if constexpr (std::is_same_v<B, PartnerV2Change>) return partner_v2_columns(change, b);
        else if constexpr (std::is_same_v<B, PenaltyChange>) return penalty_columns(change, b);
        else if constexpr (std::is_same_v<B, DeductionChange>) return deduction_columns(change, b);
        else return positive_columns(change, b);
      },
      change.own);
  c.insert(c.end(), own.begin(), own.end());
  return c;
}

// ---- confirmation and audit

// The confirmation request of a change (none when the change comes from an
// approved request). The ledgers file the normalised body as it stands: their
// common checks come after the confirmation decision.
std::optional<ConfirmationRequest> confirmation(bool approved, const LedgerType& t, const char* action,
                                                const char* word, const Json& payload,
                                                std::optional<int64_t> record_id) {
  // An approved change is written directly, without filing a new request.
  if (approved) return std::nullopt;
  ConfirmationRequest r(t.confirmation_module, action, "LEDGER", "Ledger", std::string(word) + "专项台账：" + t.key,
                        record_id);
  r.payload = payload;
  // Server-side keys that apply_ledger_approval_payload and ledger_requests read back to find the
  // type and the edited record.
  r.server_keys["_ledger_type"] = t.key;
  if (record_id) r.server_keys["_ledger_record_id"] = *record_id;
  return r;
}

// The fields of AuditNote in order: category, action, description, object type and after-state.
AuditNote audit_note(const char* action, const std::string& description, Json after) {
  return {"LEDGER", action, description, "Ledger", std::move(after)};
}

// ---- the three changes

Json do_create(const CurrentUser& user, const std::string& ledger_type, const Json& raw, bool approved) {
  // Any of the eight types may be created, including the second-generation partner type.
  const LedgerType& t = any_type(ledger_type);
  LedgerChange change = read_ledger_change(t, raw);
  const auto project_id = change.project_id;
  if (!project_id) throw ValidationError("请先选择项目");
  // Nobody files a request for, or learns about, a project they cannot see.
  projects::ensure_project_exists(*project_id, user);
  // Runs before the confirmation request is built, so the filed payload is normalised and a
  // refused change is never filed.
  before_confirmation(t, change, *project_id);
  return run_change(user, confirmation(approved, t, "CREATE", "新增", change.payload, std::nullopt),
                    [&](db::Connection& conn) {
                      // The open check is repeated inside the unit of work, in addition to the
                      // existence check made before the request is filed.
                      projects::ensure_project_open(*project_id, user);
                      const int64_t id = insert_row(
                          conn, t.table, checked_columns(change, Target{&conn, *project_id, std::nullopt, nullptr}));
                      return Written{id, Json{{"id", id}},
                                     audit_note("CREATE", t.create_description, Json{{"project_id", *project_id}}),
                                     change.payload};
                    });
}

Json do_update(const CurrentUser& user, const LedgerType& t, int64_t id, const Json& raw, bool approved) {
  const bool v2 = t.kind == Kind::PartnerV2;
  const char* not_found = v2 ? V2_NOT_FOUND : NOT_FOUND;
  // A first read on its own connection, used to refuse early, before any request is filed.
  const db::Row seen = [&] {
    auto conn = db::get_connection();
    return visible_stored(conn, user, t, id, not_found);
  }();
  LedgerChange change = read_ledger_change(t, raw);
  // An absent project_id keeps the stored project.
  const int64_t project_id = change.project_id.value_or(seen.get_int("project_id"));
  // A second-generation row cannot change project; the attempt is answered as if the row did not
  // exist.
  if (v2 && project_id != seen.get_int("project_id")) throw ApiError(404, V2_NOT_FOUND);
  // Generated rows must stay in their project, though other fields may still change.
  if (project_id != seen.get_int("project_id") && is_generated(t, seen))
    throw ValidationError("自动生成的台账记录不能移到其他项目");
  projects::ensure_project_exists(project_id, user);
  before_confirmation(t, change, project_id);
  return run_change(user, confirmation(approved, t, "UPDATE", "修改", change.payload, id), [&](db::Connection& conn) {
    // The row again, as it stands under the write lock.
    const db::Row stored = visible_stored(conn, user, t, id, not_found);
    if (stored.get_int("project_id") != seen.get_int("project_id")) throw ApiError(404, not_found);
    projects::ensure_project_open(project_id, user);
    // The stored row is passed so that generated links and tax sources are copied from it rather
    // than from the body.
    update_row(conn, t.table, checked_columns(change, Target{&conn, project_id, id, &stored}), id, not_found);
    return Written{id, Json{{"id", id}, {"message", v2 ? "项目往来修改成功" : "台账记录修改成功"}},
                   audit_note("UPDATE", std::string("修改台账记录：") + t.key,
                              Json{{"project_id", project_id}, {"ledger_type", t.key}}),
                   change.payload};
  });
}

// Deletes use the generic not-found message for every type, including the second-generation one.
Json do_delete(const CurrentUser& user, const LedgerType& t, int64_t id, bool approved) {
  const db::Row stored = [&] {
    auto conn = db::get_connection();
    return visible_stored(conn, user, t, id, NOT_FOUND);
  }();
  const int64_t project_id = stored.get_int("project_id");
  // Same rule as normalize_tax_change: on a simplified project an input-VAT transfer can be
  // neither registered nor removed.
  if (t.kind == Kind::Tax && trim(stored.get_text("source_record_type")) == "vat_input_transfer" &&
      is_simplified_project(project_id))
    throw ValidationError("简易计税项目不允许删除进项税额转出");
  // A delete files only the project id, which list_ledger uses to place the request under its
  // project.
  const Json payload{{"project_id", project_id}};
  return run_change(user, confirmation(approved, t, "DELETE", "删除", payload, id), [&](db::Connection& conn) {
    // A soft delete; load_stored and the list queries skip the row from then on.
    soft_delete_row(conn, t.table, id, NOT_FOUND);
    return Written{id, Json{{"id", id}, {"message", "台账记录已删除"}},
                   audit_note("DELETE", std::string("删除台账记录：") + t.key, Json{{"ledger_type", t.key}}), payload};
  });
}

// ---- listing

// A tax row as shown: bearer normalised, category derived when empty, the
// payer and status of an actual prepayment normalised leniently, and whether
// the prepayment has become a company expense borne by the project.
void show_tax_row(Json& row) {
  // Only string values count; a key that is missing or holds a non-string is treated as absent.
  auto text = [&](const char* key) -> std::optional<std::string> {
    return row.contains(key) && row[key].is_string() ? std::optional(row[key].get<std::string>()) : std::nullopt;
  };
  const bool prepayment = trim(text("source_record_type").value_or("")) == calc::ACTUAL_PREPAYMENT;
  // Every row gets a normalised bearer, prepayment or not, unlike on write, where prepayments use
  // their own bearer rule.
  std::string bearer = calc::normalize_bearing_method(text("bearing_method"));
  row["bearing_method"] = bearer;
  if (trim(text("tax_category").value_or("")).empty())
    row["tax_category"] = calc::tax_category_for_type(trim(text("tax_type").value_or("")));
  bool company_prepayment = false;
  if (prepayment) {
    const auto f = calc::normalize_prepayment_fields(text("payment_method"), text("reimbursement_status"), true);
    row["payment_method"] = f.payment_method ? Json(*f.payment_method) : Json();
    row["reimbursement_status"] = f.reimbursement_status ? Json(*f.reimbursement_status) : Json();
    company_prepayment =
        bearer == "项目承担" && calc::prepayment_affects_balance(f.payment_method, f.reimbursement_status);
  }
  row["is_company_project_prepayment"] = company_prepayment;
}

std::vector<db::Row> stored_rows(db::Connection& conn, const LedgerType& t, int64_t project_id) {
  std::string sql;
  // Fee and guarantee rows carry the amount and date of their source receipt; a missing or deleted
  // receipt leaves both null.
  if (t.kind == Kind::Fee || t.kind == Kind::Guarantee)
    sql = std::string("SELECT l.*, r.amount AS source_receipt_amount, r.receipt_date AS source_receipt_date FROM ") +
          t.table +
          " l LEFT JOIN upstream_receipts r ON r.id = l.source_receipt_id AND r.is_deleted = 0 "
          "WHERE l.project_id = ? AND l.is_deleted = 0 ORDER BY l.id";
  else
    sql = std::string("SELECT * FROM ") + t.table + " WHERE project_id = ? AND is_deleted = 0 ORDER BY id";
  return conn.fetch_all(sql, {project_id});
}

// Which request types a list shows: its own, and penalties in the deductions
// list, second-generation transfers in the classic one.
bool listed_with(const LedgerType& listed, const LedgerType& source) {
  // Identity is compared by address, which holds because every LedgerType comes from LEDGER_TYPES.
  if (&listed == &source) return true;
  if (listed.kind == Kind::Deduction) return source.kind == Kind::Penalty;
  if (listed.kind == Kind::Partner) return source.kind == Kind::PartnerV2;
  return false;
}

struct PendingRequest {
  int64_t id = 0;
  std::string action, status, review_comment;
  const LedgerType* type = nullptr;
  std::optional<int64_t> record_id;
  Json payload;
};

// The company's open confirmation requests for ledgers of this list.
std::vector<PendingRequest> ledger_requests(db::Connection& conn, const CurrentUser& user, const LedgerType& listed) {
  std::vector<PendingRequest> out;
  // A user without a company sees no requests at all.
  if (!user.customer_company_id) return out;
  for (const auto& r : conn.fetch_all(
           "SELECT id, action, object_id, payload_json, status, review_comment FROM approval_requests "
           "WHERE customer_company_id = ? AND object_type = 'Ledger' AND status IN ('pending', 'rejected') "
           "ORDER BY id",
           {*user.customer_company_id})) {
    // Parsed without exceptions, so an unparseable payload yields a non-object and the request is
    // skipped.
    Json payload = Json::parse(r.get_text("payload_json"), nullptr, false);
    if (!payload.is_object()) continue;
    const http::BodyReader in(payload);
    // Requests whose type key is unknown, or which belong to another list, are skipped.
    const LedgerType* type = find_type(in.text_or("_ledger_type", ""));
    if (!type || !listed_with(listed, *type)) continue;
    PendingRequest q{r.get_int("id"), r.get_text("action"), r.get_text("status"), r.get_text("review_comment"),
                     type, in.integer("_ledger_record_id"), payload};
    // Falls back to the request's object_id when the payload carries no record id.
    if (!q.record_id && !r.is_null("object_id")) q.record_id = r["object_id"].as_int();
    out.push_back(std::move(q));
  }
  return out;
}

// The stored records the requests name, one query per table.
std::map<std::pair<std::string, int64_t>, Json> requested_records(db::Connection& conn,
                                                                  const std::vector<PendingRequest>& requests) {
  std::map<std::string, std::vector<int64_t>> ids;
  for (const auto& q : requests)
    if (q.record_id) ids[q.type->table].push_back(*q.record_id);
  std::map<std::pair<std::string, int64_t>, Json> out;
  for (const auto& [table, list] : ids) {
    std::string marks;
    db::Params params;
    for (int64_t id : list) {
      marks += marks.empty() ? "?" : ", ?";
      params.push_back(id);
    }
    // `table` comes from LEDGER_TYPES.
    for (const auto& r :
         conn.fetch_all("SELECT * FROM " + table + " WHERE is_deleted = 0 AND id IN (" + marks + ") ORDER BY id", params))
      out[{table, r.get_int("id")}] = r.to_json();
  }
  return out;
}

Json draft_row(const LedgerType& listed, const PendingRequest& q, const Json* record) {
  // Starts from the stored record when there is one, so an update draft shows the stored values
  // for fields the payload leaves out.
  Json row = record ? *record : Json::object();
  for (auto it = q.payload.begin(); it != q.payload.end(); ++it)
    if (it.key().empty() || it.key()[0] != '_') row[it.key()] = it.value();
  // A penalty shown in the deductions list is given the deduction columns taken from its penalty
  // fields.
  if (listed.kind == Kind::Deduction && q.type->kind == Kind::Penalty) {
    row["record_date"] = row.value("penalty_date", Json());
    row["deduction_type"] = "罚款";
    row["amount"] = row.value("proposed_amount", Json());
    row["reason"] = row.value("penalty_reason", Json());
  } else if (listed.kind == Kind::Partner && q.type->kind == Kind::PartnerV2) {
    // Only "减少余额" maps to "往"; any other or absent effect gives "来".
    row["direction"] = http::BodyReader(row).text_or("direction_effect", "") == "减少余额" ? "往" : "来";
    row["account_name"] = row.value("counterparty_name", Json());
    row["content"] = row.value("fund_purpose", Json());
  } else if (listed.kind == Kind::Tax) {
    show_tax_row(row);
  }
  const bool rejected = q.status == "rejected";
  row["source_ledger_type"] = q.type->key;
  // Example: request 42 becomes "approval-42", a string that cannot clash with the numeric ids of
  // stored rows.
  row["id"] = "approval-" + std::to_string(q.id);
  row["approval_request_id"] = q.id;
  row["approval_action"] = q.action;
  row["approval_status"] = q.status;
  row["approval_draft"] = true;
  row["status"] = rejected ? "已退回" : "待确认";
  row["status_tone"] = rejected ? "red" : "blue";
  // An empty review comment is shown as null.
  row["review_comment"] = q.review_comment.empty() ? Json() : Json(q.review_comment);
  return row;
}

}  // namespace

// True for seven of the eight keys; the second-generation partner key has its own route.
bool is_generic_ledger_type(const std::string& ledger_type) {
  const LedgerType* t = find_type(ledger_type);
  return t && t->kind != Kind::PartnerV2;
}

Json list_ledger(const CurrentUser& user, const std::string& ledger_type, int64_t project_id, bool include_approvals) {
  const LedgerType& t = generic_type(ledger_type);
  // Viewing needs only VIEW access; no open project is required.
  projects::ensure_project_exists(project_id, user, "VIEW");
  auto conn = db::get_connection();
  Json rows = Json::array();
  for (const auto& r : stored_rows(conn, t, project_id)) {
    Json row = r.to_json();
    if (t.kind == Kind::Tax) show_tax_row(row);
    rows.push_back(std::move(row));
  }
  // Without approvals, only the stored rows are returned, in id order.
  if (!include_approvals) return rows;

  const auto requests = ledger_requests(conn, user, t);
  const auto records = requested_records(conn, requests);
  Json drafts = Json::array();
  for (const auto& q : requests) {
    const Json* record = nullptr;
    if (q.record_id)
      if (auto it = records.find({q.type->table, *q.record_id}); it != records.end()) record = &it->second;
    const auto project = http::BodyReader(q.payload).integer("project_id");
    const int64_t request_project =
        project ? *project : (record ? record->value("project_id", int64_t{0}) : int64_t{0});
    if (request_project != project_id) continue;
    // A pending change of a listed row marks the row.
    if (q.status == "pending" && (q.action == "UPDATE" || q.action == "DELETE") && record &&
        std::string(q.type->table) == t.table && record->value("project_id", int64_t{0}) == project_id) {
      // Several pending requests on one row overwrite one another, so the last one in id order
      // wins.
      for (auto& row : rows)
        if (row["id"] == *q.record_id) {
          row["approval_request_id"] = q.id;
          row["approval_action"] = q.action;
          row["approval_status"] = q.status;
          row["approval_draft"] = false;
          row["status"] = q.action == "UPDATE" ? "修改待确认" : "删除待确认";
          row["status_tone"] = "blue";
        }
      continue;
    }
    drafts.push_back(draft_row(t, q, record));
  }
  // Drafts come first in the result, followed by the stored rows.
  for (auto& row : rows) drafts.push_back(std::move(row));
  return drafts;
}

Json ledger_execution_overview(const CurrentUser& user, int64_t project_id) {
  projects::ensure_project_exists(project_id, user, "VIEW");
  calc::ProjectData data = [&] {
    auto conn = db::get_connection();
    // The data is loaded for today's local date, and the connection is released before
    // calculating.
    return taxes::load_project_data(conn, project_id, local_date());
  }();
  Json out = Json::object();
  out["management_fee"] = calc::to_json(calc::calculate_management_fee(data));
  out["guarantee"] = calc::to_json(calc::calculate_guarantee(data));
  return out;
}

Json create_ledger_record(const CurrentUser& user, const std::string& ledger_type, const Json& body) {
  // User routes pass approved as false, so their changes go through confirmation.
  return do_create(user, ledger_type, body, false);
}

Json update_ledger_record(const CurrentUser& user, const std::string& ledger_type, int64_t record_id,
                          const Json& body) {
  return do_update(user, generic_type(ledger_type), record_id, body, false);
}

Json update_partner_transaction_v2(const CurrentUser& user, int64_t record_id, const Json& body) {
  // The second-generation update uses its own not-found message and refuses any change of project.
  return do_update(user, any_type(V2_KEY), record_id, body, false);
}

Json delete_ledger_record(const CurrentUser& user, const std::string& ledger_type, int64_t record_id) {
  return do_delete(user, generic_type(ledger_type), record_id, false);
}

Json apply_ledger_approval_payload(const Json& payload, const CurrentUser& reviewer, const Json& request) {
  const ApprovedChange c = read_approved_change(payload, request, "_ledger_record_id");
  // The ledger type is taken from the server keys that confirmation stored, not from the body.
  const std::string type = http::BodyReader(c.server_keys).text_or("_ledger_type", "");
  if (c.action == "CREATE") return do_create(reviewer, type, c.body, true);
  if (c.action == "UPDATE" || c.action == "DELETE") {
    // Updates and deletes need a record id, from the server key or from the request.
    if (!c.record_id) throw ApiError(404, NOT_FOUND);
    // UPDATE accepts all eight types, so approved second-generation updates are replayed; DELETE
    // accepts only the seven generic ones.
    if (c.action == "UPDATE") return do_update(reviewer, any_type(type), *c.record_id, c.body, true);
    return do_delete(reviewer, generic_type(type), *c.record_id, true);
  }
  throw ValidationError("台账确认动作无效");
}

}  // namespace app::services::records
