/*
 * Creates, updates, deletes and lists five kinds of project business record: contracts, upstream
 * invoices, upstream receipts, downstream invoices and downstream payments. One descriptor table
 * maps each kind to its table, columns and labels. A write reads the JSON body once into a
 * RecordChange, and prepare checks it in a fixed order and turns it into column/value pairs.
 * Inside the callback given to run_change, store writes the row and the kind's derived tax or
 * deduction rows are then resynced or voided. Changes started by a user carry a confirmation
 * request; approved requests replay through the same paths with `approved` set. Listing merges the
 * live rows of all five tables into one shape, newest date first.
 */
#include "app/services/records/business_records.h"

#include <algorithm>
#include <cstdio>
#include <span>

#include "app/core/errors.h"
#include "app/core/strings.h"
#include "app/db/database.h"
#include "app/http/body_reader.h"
#include "app/services/calc/money.h"
#include "app/services/calc/tax_rules.h"
#include "app/services/projects/guards.h"
#include "app/services/records/approvals.h"
#include "app/services/records/change_pipeline.h"
#include "app/services/records/receipt_deductions.h"
#include "app/services/records/support.h"
#include "app/services/taxes/tax_sync.h"

namespace app::services::records {

namespace {

// Chooses the per-kind branches in the switches below; every switch names all five values.
enum class RecordKind { Contract, UpstreamInvoice, UpstreamReceipt, DownstreamInvoice, DownstreamPayment };

// The list columns a kind copies as stored, beside those every row has.
constexpr const char* CONTRACT_LIST[] = {"tax_rate", "contract_no", "contract_name", "business_category",
                                         "contract_status", "final_settlement_amount", "direction", "stamp_tax_rate",
                                         "stamp_tax_amount", "stamp_tax_rate_source"};
// Upstream invoices list no unit-facing extras beyond these; their category and contract number
// are forced on write anyway.
constexpr const char* UPSTREAM_INVOICE_LIST[] = {"tax_rate", "invoice_type", "invoice_no", "business_category",
                                                 "contract_no"};
constexpr const char* UPSTREAM_RECEIPT_LIST[] = {"receipt_method", "business_category", "contract_no"};
// Downstream rows list their contract link and both VAT flags as stored.
constexpr const char* DOWNSTREAM_INVOICE_LIST[] = {"tax_rate", "invoice_type", "invoice_no", "business_category",
                                                   "contract_no", "downstream_contract_id", "is_deductible",
                                                   "simple_vat_deductible_subcontract"};
// Payments list the fee beside the amount; the fee defaults to 0 in list_row when the column is
// empty.
constexpr const char* DOWNSTREAM_PAYMENT_LIST[] = {"payment_category", "business_category", "contract_no",
                                                   "downstream_contract_id", "payment_purpose", "payment_method",
                                                   "fee_amount", "transfer_account_name"};

// How one kind maps onto its table. The generic code reads the column names from here instead of
// branching on the kind.
struct RecordType {
  RecordKind kind;
  const char* key;
  const char* table;
  const char* label;
  // Written on save and read back by list_date for display and sorting.
  const char* date_column;
  // The unit column differs per table; it is used both when writing and in the unit-name join of
  // live_records.
  const char* unit_column;
  // Passed as the module of the ConfirmationRequest; both invoice kinds share "invoices".
  const char* confirmation_module;
  const char* amount_column;  // listed as `amount`
  const char* summary_key;    // listed as `summary`
  // Points at one of the arrays above; list_row copies these columns without checking that they
  // exist, so each must be a column of `table`.
  std::span<const char* const> list_columns;
};

// The order here is the order in which find_record_type searches and list_business_records scans,
// and it decides ties in the listing sort.
constexpr RecordType RECORD_TYPES[] = {
    {RecordKind::Contract, "contract", "contracts", "合同", "contract_date", "counterparty_unit_id", "contracts",
     "amount_tax_included", "contract_no", CONTRACT_LIST},
    {RecordKind::UpstreamInvoice, "upstream_invoice", "upstream_invoices", "对上发票", "invoice_date", "owner_unit_id",
     "invoices", "amount_tax_included", "invoice_type", UPSTREAM_INVOICE_LIST},
    {RecordKind::UpstreamReceipt, "upstream_receipt", "upstream_receipts", "对上回款", "receipt_date", "payer_unit_id",
     "receipts", "amount", "receipt_method", UPSTREAM_RECEIPT_LIST},
    {RecordKind::DownstreamInvoice, "downstream_invoice", "downstream_invoices", "对下发票", "invoice_date", "unit_id",
     "invoices", "amount_tax_included", "invoice_type", DOWNSTREAM_INVOICE_LIST},
    {RecordKind::DownstreamPayment, "downstream_payment", "downstream_payments", "对下付款", "payment_date", "unit_id",
     "payments", "amount", "payment_method", DOWNSTREAM_PAYMENT_LIST},
};

// nullptr for a type outside the five.
const RecordType* find_record_type(const std::string& key) {
  // Exact text comparison with no trimming, so a key with surrounding spaces is not found.
  for (const auto& t : RECORD_TYPES)
    if (key == t.key) return &t;
  return nullptr;
}

// Checked by exact match after trimming; the two names containing "专票" also require a non-zero
// rate.
const char* const INVOICE_TYPES[] = {"普票", "电子专票", "电子普票", "专票", "不开票"};

bool is_invoice(const RecordType& t) {
  return t.kind == RecordKind::UpstreamInvoice || t.kind == RecordKind::DownstreamInvoice;
}
bool is_downstream(const RecordType& t) {
  return t.kind == RecordKind::DownstreamInvoice || t.kind == RecordKind::DownstreamPayment;
}
// Stored rows may carry either spelling; prepare_contract writes only "对上" or "对下".
bool is_downstream_direction(const std::string& d) { return d == "对下" || d == "downstream"; }

// Every stored amount passes through calc::money_to_float before it is written or used for stamp
// tax.
double money(double v) { return calc::money_to_float(v); }

// Payment categories follow the contract's business category exactly: the
// full contract types ("劳务分包合同") pay as "工程款", and the simplified-method
// subcontract flag defaults to "否" for them unless the user sets it.
std::string payment_category_for(const std::string& category) {
  // Exact match only: a blank category, "未分类" or any other text falls through to "工程款".
  static const std::pair<const char*, const char*> MAP[] = {{"专业分包", "专业分包款"}, {"劳务分包", "劳务分包款"},
                                                            {"材料采购", "材料采购款"}, {"机械租赁", "机械租赁款"},
                                                            {"设备采购", "设备采购款"}};
  for (const auto& [name, value] : MAP)
    if (category == name) return value;
  return "工程款";
}

// Decides the default of the simplified-method subcontract flag in set_invoice_flags.
bool is_subcontract_category(const std::string& category) {
  return category == "专业分包" || category == "劳务分包";
}

// A reference or note column: on update, one the client does not send keeps
// its stored value (an edit made from a list or form that does not show it
// must not wipe the voucher number or the notes entered earlier); one sent as
// null is cleared on purpose.
struct Note {
  // True when the key is present in the body object, even with a null value; this is what tells
  // "clear it" apart from "leave it".
  bool sent = false;
  std::optional<std::string> value;
};

// A business-record change as the client sent it, read once from the body.
struct RecordChange {
  std::string record_type;
  std::optional<int64_t> project_id;
  std::optional<std::string> record_date;
  std::optional<int64_t> unit_id;
  double amount = 0;
  std::optional<double> tax_rate;
  std::optional<std::string> direction;
  std::optional<std::string> contract_no;
  std::optional<std::string> contract_name;
  std::optional<std::string> contract_status;
  std::optional<double> final_settlement_amount;
  std::optional<double> stamp_tax_rate;
  std::optional<std::string> stamp_tax_rate_source;
  std::optional<std::string> business_category;
  std::optional<std::string> invoice_type;
  std::optional<std::string> invoice_no;
  std::optional<int64_t> downstream_contract_id;
  std::optional<std::string> is_deductible;
  std::optional<std::string> simple_vat_deductible_subcontract;
  std::optional<std::string> receipt_method;
  std::optional<std::string> payment_category;
  std::optional<std::string> payment_purpose;
  std::optional<std::string> payment_method;
  double fee_amount = 0;
  std::optional<std::string> transfer_account_name;
  Note voucher_no, external_doc_no, attachment_remark, source_note, remark;
  Json payload;  // the body as sent: filed, unread, with a held change
};

// Reference and note columns kept on update when absent, and shown in lists.
const char* const TRACE_COLUMNS[] = {"voucher_no", "external_doc_no", "attachment_remark", "source_note", "remark"};

// Any name that is not one of the first four falls through to remark, so callers pass only
// TRACE_COLUMNS names.
Note* note_of(RecordChange& c, std::string_view column) {
  if (column == "voucher_no") return &c.voucher_no;
  if (column == "external_doc_no") return &c.external_doc_no;
  if (column == "attachment_remark") return &c.attachment_remark;
  if (column == "source_note") return &c.source_note;
  return &c.remark;
}

// Error texts for a non-numeric or out-of-range tax_rate or stamp_tax_rate.
const http::NumberMessages RATE_MESSAGES{"税率必须是数字", "税率超出允许范围"};

// Reads every field whatever the kind; which fields matter is decided later by prepare. Missing
// amount and fee become 0, and a missing record_type becomes empty text, which find_record_type
// does not match.
RecordChange read_record_change(const Json& body) {
  const http::BodyReader in(body);
  RecordChange c;
  c.record_type = in.text_or("record_type", "");
  c.project_id = in.integer("project_id");
  c.record_date = in.text("record_date");
  c.unit_id = in.integer("unit_id");
  c.amount = in.number_or("amount", 0);
  c.tax_rate = in.number("tax_rate", RATE_MESSAGES);
  c.direction = in.text("direction");
  c.contract_no = in.text("contract_no");
  c.contract_name = in.text("contract_name");
  c.contract_status = in.text("contract_status");
  c.final_settlement_amount = in.number("final_settlement_amount");
  c.stamp_tax_rate = in.number("stamp_tax_rate", RATE_MESSAGES);
  c.stamp_tax_rate_source = in.text("stamp_tax_rate_source");
  c.business_category = in.text("business_category");
  c.invoice_type = in.text("invoice_type");
  c.invoice_no = in.text("invoice_no");
  c.downstream_contract_id = in.integer("downstream_contract_id");
  c.is_deductible = in.text("is_deductible");
  c.simple_vat_deductible_subcontract = in.text("simple_vat_deductible_subcontract");
  c.receipt_method = in.text("receipt_method");
  c.payment_category = in.text("payment_category");
  c.payment_purpose = in.text("payment_purpose");
  c.payment_method = in.text("payment_method");
  c.fee_amount = in.number_or("fee_amount", 0);
  c.transfer_account_name = in.text("transfer_account_name");
  // `sent` comes from the raw body, so a body that is not an object leaves every note unsent.
  for (const char* key : TRACE_COLUMNS) *note_of(c, key) = Note{body.is_object() && body.contains(key), in.text(key)};
  // Kept whole so a confirmation request can replay it; fill_upstream_defaults and
  // keep_unsent_notes later patch their values into it.
  c.payload = body;
  return c;
}

// On update: the notes the client did not send take their stored values.
void keep_unsent_notes(RecordChange& c, const db::Row& stored) {
  // Runs before prepare, so the kept values go through the same checks and are written back
  // unchanged; copying them into the payload makes an approved replay of this change keep them
  // too.
  for (const char* key : TRACE_COLUMNS) {
    Note& note = *note_of(c, key);
    // A note the client sent, even as null, wins; a column the stored row lacks is left as read.
    if (note.sent || !stored.has(key)) continue;
    const Json value = stored[key].to_json();
    // A stored null stays null; a non-text stored value is kept as its JSON text, e.g. the number
    // 12 becomes "12".
    note = Note{true, value.is_null() ? std::nullopt
                                      : std::optional(value.is_string() ? value.get<std::string>() : value.dump())};
    c.payload[key] = value;
  }
}

// Absent text trims to empty text, so callers test emptiness only.
std::string trimmed(const std::optional<std::string>& text) { return trim_unicode(text.value_or("")); }

// The given text when not empty, else the other's when not empty, else the
// given one as it is.
std::optional<std::string> note_or(const Note& note, const Note& other) {
  if (note.value && !note.value->empty()) return note.value;
  if (other.value && !other.value->empty()) return other.value;
  return note.value;
}

// Only an exact "是" or "否" after trimming counts; anything else returns nullopt, so the caller's
// default applies.
std::optional<std::string> yes_no(const std::optional<std::string>& text) {
  std::string v = trimmed(text);
  if (v == "是" || v == "否") return v;
  return std::nullopt;
}

// A checked record, ready to store.
struct Prepared {
  // Set by prepare to the descriptor it checked against; store reads its table and kind.
  const RecordType* type = nullptr;
  int64_t project_id = 0;
  std::vector<std::pair<std::string, db::Value>> columns;  // column names from this file only
  // contracts: numbering happens at store time when no number was given
  bool needs_number = false;
  // The checked contract direction, which store needs to pick the serial prefix.
  std::string direction;
  Json payload;  // the checked change, for a confirmation request
};

// Columns are written in the order they are appended; a duplicate name is not detected here.
void set(Prepared& p, const char* column, db::Value v) { p.columns.emplace_back(column, std::move(v)); }

// A live record as read before an update or delete, with the project it belongs to.
struct Stored {
  int64_t project_id = 0;
  db::Row row;
};

// The table name comes from the descriptor and the id is bound; a soft-deleted row counts as
// missing.
std::optional<Stored> load_record(db::Connection& conn, const RecordType& t, int64_t id) {
  auto row = conn.fetch_one(std::string("SELECT * FROM ") + t.table + " WHERE id = ? AND is_deleted = 0", {id});
  if (!row) return std::nullopt;
  return Stored{row->get_int("project_id"), *row};
}

// A platform admin may use any live unit. Anyone else needs a unit of their own customer company,
// and a mismatch gives the same message as a missing unit, so the two cases look alike.
void check_unit(db::Connection& conn, const CurrentUser& user, int64_t unit_id) {
  auto unit = conn.fetch_one("SELECT customer_company_id FROM units WHERE id = ? AND is_deleted = 0", {unit_id});
  if (!unit) throw ValidationError("单位不存在");
  if (user.role == "platform_admin") return;
  if (unit->is_null("customer_company_id") || !user.customer_company_id ||
      unit->get_int("customer_company_id") != *user.customer_company_id)
    throw ValidationError("单位不存在");
}

// Builds "<head>-S-NN" for upstream or "<head>-X-NN" for downstream. The head is the project
// number, or P plus the id padded to three digits (id 7 gives "P007"). The next serial is the
// highest numeric tail already used on that side plus one, so "P007-S-03", "P007-S-3a" and
// "P007-S-12" give "P007-S-13".
std::string next_contract_number(db::Connection& conn, const ProjectFacts& project, const std::string& direction) {
  std::string head = project.project_no;
  if (head.empty()) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "P%03lld", static_cast<long long>(project.id));
    head = buf;
  }
  // The direction here is always "对上" or "对下", because prepare_contract refuses anything else.
  const bool up = direction == "对上";
  const std::string prefix = head + (up ? "-S-" : "-X-");
  std::vector<std::string> values;
  // No is_deleted filter, so serials of deleted contracts still count as used.
  for (const auto& r : conn.fetch_all("SELECT contract_no, direction FROM contracts WHERE project_id = ?", {project.id})) {
    std::string d = trim(r.get_text("direction"));
    if (up ? (d == "对上" || d == "upstream") : is_downstream_direction(d)) values.push_back(trim(r.get_text("contract_no")));
  }
  // Settlements keep their contract number in contract_source; numbers typed into related records
  // also reserve serials.
  const char* sql_up[] = {"SELECT contract_source AS v FROM upstream_settlements WHERE project_id = ?",
                          "SELECT contract_no AS v FROM upstream_invoices WHERE project_id = ?",
                          "SELECT contract_no AS v FROM upstream_receipts WHERE project_id = ?"};
  const char* sql_down[] = {"SELECT contract_source AS v FROM downstream_settlements WHERE project_id = ?",
                            "SELECT contract_no AS v FROM downstream_invoices WHERE project_id = ?",
                            "SELECT contract_no AS v FROM downstream_payments WHERE project_id = ?"};
  for (const char* sql : up ? sql_up : sql_down)
    for (const auto& r : conn.fetch_all(sql, {project.id})) values.push_back(trim(r.get_text("v")));
  long best = 0;
  for (const auto& v : values) {
    // A bare prefix without a serial is skipped.
    if (!starts_with(v, prefix) || v.size() == prefix.size()) continue;
    std::string tail = v.substr(prefix.size());
    // Non-digit tails are skipped; the nine-digit limit keeps std::stol within the range of long.
    if (!std::all_of(tail.begin(), tail.end(), [](char c) { return c >= '0' && c <= '9'; }) || tail.size() > 9)
      continue;
    best = std::max(best, std::stol(tail));
  }
  // Serials run from 01 to 99 per project and direction.
  if (best >= 99) throw ValidationError("当前项目该方向合同编号流水已达到99");
  char buf[8];
  // best is below 99 here, so the serial always prints as exactly two digits.
  std::snprintf(buf, sizeof buf, "%02ld", best + 1);
  return prefix + buf;
}

// On update, self_id excludes the contract itself; on create, 0 is passed. Rows are not filtered
// by is_deleted, so a deleted contract's number also clashes.
void check_contract_number_unique(db::Connection& conn, int64_t project_id, const std::string& number,
                                  std::optional<int64_t> self_id) {
  auto row = conn.fetch_one("SELECT id FROM contracts WHERE project_id = ? AND contract_no = ? AND id != ?",
                            {project_id, number, self_id.value_or(0)});
  if (row) throw ValidationError("同一项目下合同编号已存在");
}

// Absent rate becomes JSON null, which contract_stamp_rate_at_save receives as "not given".
Json rate_json(const std::optional<double>& rate) { return rate ? Json(*rate) : Json(); }

// The record's tax rate as a fraction of the allowed set (0 when not given).
double tax_rate_of(const RecordChange& c) {
  // A missing rate goes through the same normalization as 0, with "税率" naming the field in any
  // error.
  return calc::normalize_invoice_tax_rate(c.tax_rate ? Json(*c.tax_rate) : Json(0), "税率");
}

// Upstream invoices and receipts: the project's default unit when none is
// given; the category is always "项目结算", without contract number.
void fill_upstream_defaults(db::Connection& conn, const RecordType& t, RecordChange& c) {
  // Needs c.project_id set; prepare assigns it before calling here.
  auto facts = load_project_facts(conn, *c.project_id);
  if (!c.unit_id) {
    c.unit_id = t.kind == RecordKind::UpstreamInvoice ? facts.invoice_unit_id : facts.payer_unit_id;
    // The filled unit is also written into the payload, so the confirmation shows it and a replay
    // uses the same unit.
    c.payload["unit_id"] = *c.unit_id;
  }
  // Overwrites whatever the client sent for these two fields.
  c.business_category = "项目结算";
  c.contract_no = "";
  c.payload["business_category"] = "项目结算";
  c.payload["contract_no"] = "";
}

// The checks every type shares: amount sign and unit given.
void check_amount_and_unit(const RecordType& t, const RecordChange& c, const std::string& direction) {
  // Invoices of either side and upstream contracts may be negative; every other case must be at
  // least 0.
  const bool negative_allowed = is_invoice(t) || (t.kind == RecordKind::Contract && direction == "对上");
  if (c.amount < 0 && !negative_allowed) throw ValidationError("金额不能小于0");
  // Runs after fill_upstream_defaults, so upstream invoices and receipts may omit the unit.
  if (!c.unit_id) throw ValidationError("单位不能为空");
}

// Checks run in this order: direction, rate, number, unit, category and stamp tax. The first
// failure decides the message the client sees.
void prepare_contract(db::Connection& conn, const CurrentUser& user, const RecordChange& c, const std::string& direction,
                      std::optional<int64_t> self_id, Prepared& p) {
  const int64_t project_id = p.project_id;
  // Only a direction sent as blank text reaches this, because prepare defaults an absent one to
  // "对上".
  if (direction.empty()) throw ValidationError("合同方向不能为空");
  if (direction != "对上" && direction != "对下") throw ValidationError("合同方向仅支持对上或对下");
  const double rate = tax_rate_of(c);
  std::string number = trimmed(c.contract_no);
  // An update must keep a non-empty number. A create with a blank or absent number skips the
  // uniqueness check and leaves numbering to store.
  if (self_id || (c.contract_no && !number.empty())) {
    if (number.empty()) throw ValidationError("合同编号不能为空");
    check_contract_number_unique(conn, project_id, number, self_id);
  }
  check_unit(conn, user, *c.unit_id);
  // An absent category becomes "劳务"; a category sent blank becomes "未分类".
  std::string category = c.business_category ? trimmed(c.business_category) : "劳务";
  if (category.empty()) category = "未分类";
  const double rounded_amount = money(c.amount);
  // The stamp tax is computed on the rounded amount; the rate source defaults to "system" when not
  // sent.
  const auto stamp = taxes::contract_stamp_rate_at_save(conn, project_id, direction, category, rounded_amount,
                                                        c.stamp_tax_rate_source.value_or("system"),
                                                        rate_json(c.stamp_tax_rate));
  p.needs_number = number.empty();
  p.direction = direction;
  set(p, "project_id", project_id);
  set(p, "direction", direction);
  set(p, "contract_no", number);
  set(p, "contract_name", http::is_blank(c.contract_name) ? db::Value(number) : db::Value(*c.contract_name));
  set(p, "contract_date", c.record_date);
  set(p, "counterparty_unit_id", *c.unit_id);
  set(p, "business_category", category);
  set(p, "amount_tax_included", rounded_amount);
  set(p, "tax_rate", rate);
  set(p, "final_settlement_amount",
      c.final_settlement_amount ? db::Value(money(*c.final_settlement_amount)) : db::Value());
  set(p, "contract_status", c.contract_status.value_or("已签订"));
  set(p, "stamp_tax_rate", stamp.rate);
  set(p, "stamp_tax_amount", stamp.amount);
  set(p, "stamp_tax_rate_source", stamp.source);
  set(p, "external_doc_no", c.external_doc_no.value);
  set(p, "attachment_remark", c.attachment_remark.value);
  set(p, "source_note", note_or(c.source_note, c.attachment_remark));
  set(p, "remark", c.remark.value);
}

// Invoices: type and rate rules; the rate as a fraction.
double checked_invoice_rate(const std::string& invoice_type, const RecordChange& c) {
  // Order: type present, type allowed, then the rate against the type. For example, "电子专票" with
  // rate 0 is refused, and "不开票" needs rate 0.
  if (invoice_type.empty()) throw ValidationError("发票类型不能为空");
  if (std::none_of(std::begin(INVOICE_TYPES), std::end(INVOICE_TYPES), [&](const char* t) { return invoice_type == t; }))
    throw ValidationError("发票类型仅支持专票、普票、电子专票、电子普票、不开票");
  const double rate = tax_rate_of(c);
  if (invoice_type == "不开票" && rate != 0) throw ValidationError("不开票记录税率必须为0");
  // The find matches "专票" and "电子专票" but not the two "普票" types.
  if (invoice_type.find("专票") != std::string::npos && rate == 0) throw ValidationError("专票税率不能为0");
  return rate;
}

// The downstream contract a downstream invoice or payment belongs to.
struct LinkedContract {
  int64_t id = 0;
  std::string number;
  std::string category;  // "未分类" when empty
};

// The contract must be live, in the same project, downstream in either spelling, and with the same
// counterparty unit as the record. Its number and category then replace whatever the client sent.
LinkedContract linked_contract(db::Connection& conn, int64_t project_id, const RecordChange& c) {
  if (!c.downstream_contract_id) throw ValidationError("对下发票和对下付款必须选择具体对下合同");
  auto contract = conn.fetch_one(
      "SELECT id, direction, counterparty_unit_id, contract_no, business_category FROM contracts "
      "WHERE id = ? AND project_id = ? AND is_deleted = 0",
      {*c.downstream_contract_id, project_id});
  if (!contract || !is_downstream_direction(trim(contract->get_text("direction"))))
    throw ValidationError("关联的对下合同不存在");
  // unit_id is present here because check_amount_and_unit has already refused its absence.
  if (contract->get_int("counterparty_unit_id") != *c.unit_id) throw ValidationError("对下合同单位与本次记录单位不一致");
  std::string category = trim(contract->get_text("business_category"));
  return {*c.downstream_contract_id, trim(contract->get_text("contract_no")), category.empty() ? "未分类" : category};
}

// The two tax flags of a downstream invoice, by the project's VAT method.
void set_invoice_flags(Prepared& p, const ProjectFacts& facts, const RecordChange& c, const std::string& invoice_type,
                       const std::string& category) {
  std::string deductible, simple;
  if (facts.vat_tax_method == "简易计税") {
    deductible = "否";
    simple = yes_no(c.simple_vat_deductible_subcontract).value_or(is_subcontract_category(category) ? "是" : "否");
  } else {
    simple = "否";
    deductible = yes_no(c.is_deductible).value_or(invoice_type.find("专票") != std::string::npos ? "是" : "否");
  }
  set(p, "is_deductible", deductible);
  set(p, "simple_vat_deductible_subcontract", simple);
}

void prepare_dated_record(db::Connection& conn, const CurrentUser& user, const RecordType& t, const RecordChange& c,
                          const ProjectFacts& facts, Prepared& p) {
  const int64_t project_id = p.project_id;
  // Every kind except contracts needs a date.
  if (http::is_blank(c.record_date)) throw ValidationError("日期不能为空");
  double rate = 0;
  const std::string invoice_type = trimmed(c.invoice_type);
  if (is_invoice(t)) rate = checked_invoice_rate(invoice_type, c);
  if (t.kind == RecordKind::DownstreamPayment) {
    if (c.fee_amount < 0) throw ValidationError("金额不能小于0");
    // An absent payment_category counts as "劳务付款", so this refuses only when the purpose is blank
    // and a blank category was sent.
    if (http::is_blank(c.payment_purpose) && http::is_blank(c.payment_category.value_or("劳务付款")))
      throw ValidationError("付款用途不能为空");
  }
  check_unit(conn, user, *c.unit_id);

  // These defaults hold for upstream kinds; downstream kinds take both values from their linked
  // contract below.
  std::string contract_no = trimmed(c.contract_no);
  std::string category = trimmed(c.business_category);
  std::optional<int64_t> contract_id;
  if (is_downstream(t)) {
    const LinkedContract linked = linked_contract(conn, project_id, c);
    contract_id = linked.id;
    contract_no = linked.number;
    category = linked.category;
  }

  set(p, "project_id", project_id);
  set(p, t.date_column, c.record_date);
  set(p, t.unit_column, *c.unit_id);
  switch (t.kind) {
    case RecordKind::Contract: break;  // prepare_contract
    case RecordKind::UpstreamInvoice:
    case RecordKind::DownstreamInvoice:
      set(p, "invoice_no", c.invoice_no);
      set(p, "invoice_type", invoice_type);
      set(p, "amount_tax_included", money(c.amount));
      set(p, "tax_rate", rate);
      set(p, "business_category", category.empty() ? "未分类" : category);
      set(p, "contract_no", contract_no);
      if (t.kind == RecordKind::DownstreamInvoice) {
        set(p, "downstream_contract_id", contract_id);
        set_invoice_flags(p, facts, c, invoice_type, category);
      }
      break;
    case RecordKind::UpstreamReceipt:
      set(p, "business_category", "项目结算");
      set(p, "contract_no", "");
      set(p, "receipt_method", c.receipt_method.value_or("银行转账"));
      set(p, "amount", money(c.amount));
      set(p, "external_doc_no", note_or(c.external_doc_no, c.voucher_no));
      break;
    case RecordKind::DownstreamPayment:
      set(p, "contract_no", contract_no);
      set(p, "business_category", category);
      set(p, "downstream_contract_id", contract_id);
      set(p, "payment_category", payment_category_for(category));
      set(p, "payment_purpose", http::is_blank(c.payment_purpose) ? db::Value(category) : db::Value(*c.payment_purpose));
      set(p, "payment_method", c.payment_method.value_or("银行转账"));
      set(p, "amount", money(c.amount));
      set(p, "fee_amount", money(c.fee_amount));
      set(p, "transfer_account_name", c.transfer_account_name);
      set(p, "external_doc_no", note_or(c.external_doc_no, c.voucher_no));
      break;
  }
  set(p, "voucher_no", c.voucher_no.value);
  set(p, "attachment_remark", c.attachment_remark.value);
  set(p, "source_note", note_or(c.source_note, c.attachment_remark));
  set(p, "remark", c.remark.value);
}

// Checks of create and update, in their fixed order, and the columns to store.
Prepared prepare(db::Connection& conn, const CurrentUser& user, const RecordType* type, RecordChange c,
                 std::optional<int64_t> self_id) {
  // The project is opened before the type is checked, so project errors come before "业务类型不支持" for
  // an unknown type.
  Prepared p;
  // The resolved id is written back so that later steps, which dereference c.project_id, have it.
  p.project_id = open_project(c.project_id, user);
  c.project_id = p.project_id;
  if (type && (type->kind == RecordKind::UpstreamInvoice || type->kind == RecordKind::UpstreamReceipt))
    fill_upstream_defaults(conn, *type, c);
  if (!type) throw ValidationError("业务类型不支持");
  p.type = type;
  // Defaults to "对上" when absent. Non-contract kinds use it only in the sign rule, where it has no
  // effect for them.
  const std::string direction = trim_unicode(c.direction.value_or("对上"));
  check_amount_and_unit(*type, c, direction);
  // Only dated records use these facts; prepare_contract reads what it needs itself.
  const auto facts = load_project_facts(conn, p.project_id);
  if (type->kind == RecordKind::Contract) prepare_contract(conn, user, c, direction, self_id, p);
  else prepare_dated_record(conn, user, *type, c, facts, p);
  // The payload now includes upstream defaults and kept notes, so the confirmation request matches
  // what is stored.
  p.payload = std::move(c.payload);
  return p;
}

// Tells a duplicate contract number apart by looking for "contract_no" in the database message;
// every other constraint failure gets the generic message.
[[noreturn]] void rethrow_integrity(const db::DbError& e) {
  std::string what = e.what();
  if (what.find("contract_no") != std::string::npos) throw ValidationError("同一项目下合同编号已存在");
  throw ValidationError("数据重复或不符合保存规则，请检查后再保存");
}

// Writes the checked record; a contract without number is numbered here, in
// the same transaction as the read of the serials in use.
int64_t store(db::Connection& conn, const Prepared& p, std::optional<int64_t> update_id) {
  try {
    // Copied so the Prepared stays const and the generated number lands only in the columns
    // written.
    auto columns = p.columns;
    if (p.needs_number && p.type->kind == RecordKind::Contract) {
      auto facts = load_project_facts(conn, p.project_id);
      std::string number = next_contract_number(conn, facts, p.direction);
      for (auto& [name, value] : columns) {
        if (name == "contract_no") value = number;
        // A contract name still empty or null takes the generated number, matching what
        // prepare_contract does when a number is given.
        if (name == "contract_name" && (value.is_null() || value.as_text().empty())) value = number;
      }
    }
    // Insert returns the new id; update reports "业务记录不存在" when no row matches.
    if (!update_id) return insert_row(conn, p.type->table, columns);
    update_row(conn, p.type->table, columns, *update_id, "业务记录不存在");
    return *update_id;
  } catch (const db::DbError& e) {
    // Database errors other than constraint failures propagate unchanged.
    if (e.is_constraint()) rethrow_integrity(e);
    throw;
  }
}

// A receipt as it stood before an update or delete.
std::optional<ReceiptBefore> receipt_before(const RecordType& t, const Stored& stored) {
  // Only receipts keep a before-image: its project, date and amount let the resync handle the
  // receipt's old position.
  if (t.kind != RecordKind::UpstreamReceipt) return std::nullopt;
  return ReceiptBefore{stored.project_id, stored.row.get_text("receipt_date"), stored.row.get_double("amount")};
}

// The derived rows of a written record, in the record's transaction.
void sync_derived(db::Connection& conn, const RecordType& t, int64_t id, const std::optional<ReceiptBefore>& before) {
  // Runs after store, so the derived rows are built from the record as just written.
  switch (t.kind) {
    case RecordKind::UpstreamReceipt: resync_after_receipt_change(conn, id, before); break;
    case RecordKind::Contract: taxes::sync_contract_stamp_tax(conn, id); break;
    case RecordKind::UpstreamInvoice:
    case RecordKind::DownstreamInvoice: taxes::sync_invoice_tax(conn, t.key, id); break;
    case RecordKind::DownstreamPayment: break;  // no derived rows
  }
}

// The derived rows a record leaves in a project it no longer belongs to.
void void_derived(db::Connection& conn, const RecordType& t, int64_t project_id, int64_t id) {
  // Called with the record's old project id, after a move or a delete.
  switch (t.kind) {
    case RecordKind::UpstreamReceipt: void_receipt_deductions(conn, project_id, id); break;
    case RecordKind::Contract:
    case RecordKind::UpstreamInvoice:
    case RecordKind::DownstreamInvoice: taxes::void_source_tax_records(conn, t.key, id); break;
    case RecordKind::DownstreamPayment: break;
  }
}

// Any live downstream invoice, payment or settlement that references the contract blocks the
// action; ?1 binds the single id to all three subqueries.
void refuse_contract_in_use(db::Connection& conn, int64_t contract_id, const char* message) {
  auto row = conn.fetch_one(
      "SELECT 1 FROM downstream_invoices WHERE downstream_contract_id = ?1 AND is_deleted = 0 "
      "UNION ALL SELECT 1 FROM downstream_payments WHERE downstream_contract_id = ?1 AND is_deleted = 0 "
      "UNION ALL SELECT 1 FROM downstream_settlements WHERE downstream_contract_id = ?1 AND is_deleted = 0 LIMIT 1",
      {contract_id});
  if (row) throw ValidationError(message);
}

// The success body every write returns: id, type key, type label and message.
Json answer(int64_t id, const RecordType& t, const char* message) {
  Json a = Json::object();
  a["id"] = id;
  a["record_type"] = t.key;
  a["record_type_name"] = t.label;
  a["message"] = message;
  return a;
}

// Update and delete take the type from the caller, so an unknown type is refused before any row is
// read.
const RecordType& known_type(const std::string& key) {
  const RecordType* t = find_record_type(key);
  if (!t) throw ValidationError("业务类型不支持");
  return *t;
}

// Missing or soft-deleted rows give 404; the record's own project must be open to the user.
Stored existing_record(db::Connection& conn, const CurrentUser& user, const RecordType& t, int64_t id) {
  auto stored = load_record(conn, t, id);
  if (!stored) throw ApiError(404, "业务记录不存在");
  projects::ensure_project_open(stored->project_id, user);
  return *stored;
}

// The confirmation request of a change of type `t` (none when the change
// comes from an approved request).
std::optional<ConfirmationRequest> confirmation(bool approved, const RecordType& t, const char* action,
                                                const char* word, std::optional<int64_t> id) {
  // Changes replayed from an approved request carry no new request.
  if (approved) return std::nullopt;
  ConfirmationRequest r(t.confirmation_module, action, "BUSINESS", "BusinessRecord",
                        std::string(word) + "业务记录：" + t.label, id);
  // On replay, read_approved_change reads the target id back from this key.
  if (id) r.server_keys["_business_record_id"] = *id;
  return r;
}

// The audit text has the same shape as the confirmation title, e.g. "新增业务记录：合同".
AuditNote audit_note(const char* action, const char* word, const RecordType& t, Json after) {
  return {"BUSINESS", action, std::string(word) + "业务记录：" + t.label, "BusinessRecord", std::move(after)};
}

// The body is read before the callback. A confirmation exists only for a known type; an unknown
// type still enters the callback and is refused inside prepare, after the project checks.
Json do_create(const CurrentUser& user, const Json& body, bool approved) {
  const RecordChange change = read_record_change(body);
  const RecordType* type = find_record_type(change.record_type);
  // An unknown type is refused by the checks, in their order.
  const auto held = type ? confirmation(approved, *type, "CREATE", "新增", std::nullopt) : std::nullopt;
  return run_change(user, held, [&](db::Connection& conn) {
    Prepared p = prepare(conn, user, type, change, std::nullopt);
    const int64_t id = store(conn, p, std::nullopt);
    // Receipts get no before-image on create, because nothing stood before.
    sync_derived(conn, *p.type, id, std::nullopt);
    return Written{id, answer(id, *p.type, "保存成功"),
                   audit_note("CREATE", "新增", *p.type, Json{{"project_id", p.project_id}, {"record_type", p.type->key}}),
                   p.payload};
  });
}

Json do_update(const CurrentUser& user, const std::string& record_type, int64_t id, const Json& body,
               bool approved) {
  const RecordType& t = known_type(record_type);
  const RecordChange change = read_record_change(body);
  // record_type may be omitted; if it is sent, it must match the type being edited.
  if (http::BodyReader(body).has("record_type") && change.record_type != t.key)
    throw ValidationError("编辑时不能改变业务类型");
  return run_change(user, confirmation(approved, t, "UPDATE", "修改", id), [&](db::Connection& conn) {
    const Stored stored = existing_record(conn, user, t, id);
    RecordChange merged = change;
    // Notes the client did not send take their stored values before the checks, so an edit from a
    // partial form keeps them.
    keep_unsent_notes(merged, stored.row);
    Prepared p = prepare(conn, user, &t, std::move(merged), id);
    // A change of project_id moves the record; derived rows in the old project must then be
    // voided.
    const bool moved = p.project_id != stored.project_id;
    // A contract with live dependents cannot leave its project, because they reference it by id.
    if (moved && t.kind == RecordKind::Contract)
      refuse_contract_in_use(conn, id, "该合同已有关联的对下发票、付款或结算，不能移到其他项目");
    // Order: write, void the old project's derived rows, then resync in the new project with the
    // receipt's before-image.
    store(conn, p, id);
    if (moved) void_derived(conn, t, stored.project_id, id);
    sync_derived(conn, t, id, receipt_before(t, stored));
    return Written{id, answer(id, t, "修改成功"),
                   audit_note("UPDATE", "修改", t, Json{{"project_id", p.project_id}, {"record_type", t.key}}),
                   p.payload};
  });
}

// Order: refuse a contract in use, soft-delete, void derived rows, then resync receipts from their
// before-image.
Json do_delete(const CurrentUser& user, const std::string& record_type, int64_t id, bool approved) {
  const RecordType& t = known_type(record_type);
  return run_change(user, confirmation(approved, t, "DELETE", "删除", id), [&](db::Connection& conn) {
    const Stored stored = existing_record(conn, user, t, id);
    if (t.kind == RecordKind::Contract) refuse_contract_in_use(conn, id, "该合同已有关联的对下发票、付款或结算，请先处理关联记录");
    soft_delete_row(conn, t.table, id, "业务记录不存在");
    void_derived(conn, t, stored.project_id, id);
    if (t.kind == RecordKind::UpstreamReceipt) resync_after_receipt_change(conn, id, receipt_before(t, stored));
    return Written{id, answer(id, t, "删除成功"), audit_note("DELETE", "删除", t, Json{{"record_type", t.key}}),
                   Json{{"record_type", t.key}}};
  });
}

// ---- list

const char* const LIST_KEYS[] = {
    "record_type", "record_type_name", "record_id", "record_date", "unit_id", "unit_name", "amount", "tax_rate",
    "summary", "contract_no", "contract_name", "business_category", "contract_status", "final_settlement_amount",
    "direction", "stamp_tax_rate", "stamp_tax_amount", "stamp_tax_rate_source", "invoice_type", "invoice_no",
    "downstream_contract_id", "contract_external_doc_no", "is_deductible", "simple_vat_deductible_subcontract",
    "receipt_method", "payment_category", "payment_purpose", "payment_method", "fee_amount",
    "transfer_account_name", "external_doc_no", "remark"};

// A listed row: every key, null where it does not apply.
Json list_row(const RecordType& t, const db::Row& r) {
  // Every key starts as null, so all listed rows share one shape whatever their kind.
  Json row = Json::object();
  for (const char* k : LIST_KEYS) row[k] = nullptr;
  row["record_type"] = t.key;
  row["record_type_name"] = t.label;
  row["record_id"] = r.get_int("id");
  row["unit_id"] = r[t.unit_column].to_json();
  row["unit_name"] = r["unit_name"].to_json();
  row["amount"] = r[t.amount_column].to_json();
  // Kinds that list tax_rate, fee_amount or the subcontract flag overwrite these defaults with
  // their stored values.
  row["tax_rate"] = 0;  // receipts and payments
  row["fee_amount"] = 0;
  row["simple_vat_deductible_subcontract"] = "否";
  // Only the trace columns the table has are copied; the others stay null.
  for (const char* c : TRACE_COLUMNS)
    if (r.has(c)) row[c] = r[c].to_json();
  for (const char* c : t.list_columns) row[c] = r[c].to_json();
  // Downstream rows show their live contract's current number.
  if (is_downstream(t) && !r.is_null("linked_id")) {
    row["contract_no"] = r["linked_no"].to_json();
    row["contract_external_doc_no"] = r["linked_doc"].to_json();
  }
  // Copied after the overrides above, so a downstream payment's summary is its payment method and
  // a contract's is its current number.
  row["summary"] = row[t.summary_key];
  return row;
}

// The live records of one kind in a project, with their unit's name (and,
// downstream, their contract's number and document).
std::vector<db::Row> live_records(db::Connection& conn, const RecordType& t, int64_t project_id) {
  // Table and column names come from the descriptor; only the project id is bound. The left joins
  // keep rows whose unit or contract is missing.
  std::string sql = std::string("SELECT x.*, u.unit_name") +
                    (is_downstream(t) ? ", c.contract_no AS linked_no, c.external_doc_no AS linked_doc, c.id AS linked_id"
                                      : "") +
                    " FROM " + t.table + " x LEFT JOIN units u ON u.id = x." + t.unit_column;
  if (is_downstream(t)) sql += " LEFT JOIN contracts c ON c.id = x.downstream_contract_id AND c.is_deleted = 0";
  sql += " WHERE x.project_id = ? AND x.is_deleted = 0 ORDER BY x.id";
  return conn.fetch_all(sql, {project_id});
}

// The date a row is listed and sorted by: contracts without a signing date
// fall back to their creation.
std::string list_date(const RecordType& t, const db::Row& r) {
  // Dated kinds fall back to nothing: an empty date lists as null and sorts last.
  std::string date = r.get_text(t.date_column);
  if (date.empty() && t.kind == RecordKind::Contract) return r.get_text("created_at");
  return date;
}

}  // namespace

// Needs VIEW access. The rows of all five kinds are collected, then sorted: dated rows first,
// later dates first (compared as stored text), then higher record_id first. The stable sort keeps
// RECORD_TYPES order when date and id are both equal across tables.
Json list_business_records(const CurrentUser& user, int64_t project_id) {
  projects::ensure_project_exists(project_id, user, "VIEW");
  auto conn = db::get_connection();
  std::vector<std::pair<std::string, Json>> rows;  // (date, row)
  for (const RecordType& t : RECORD_TYPES) {
    for (const auto& r : live_records(conn, t, project_id)) {
      Json row = list_row(t, r);
      std::string date = list_date(t, r);
      // An empty date is shown as null, not as empty text.
      row["record_date"] = date.empty() ? Json() : Json(date);
      rows.emplace_back(std::move(date), std::move(row));
    }
  }
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    if (a.first.empty() != b.first.empty()) return !a.first.empty();
    if (a.first != b.first) return a.first > b.first;
    return a.second["record_id"].template get<int64_t>() > b.second["record_id"].template get<int64_t>();
  });
  Json out = Json::array();
  for (auto& [date, row] : rows) out.push_back(std::move(row));
  return out;
}

// Entry points called by users pass approved=false, so each change carries a confirmation request.
Json create_business_record(const CurrentUser& user, const Json& body) { return do_create(user, body, false); }

Json update_business_record(const CurrentUser& user, const std::string& record_type, int64_t record_id,
                            const Json& body) {
  return do_update(user, record_type, record_id, body, false);
}

Json delete_business_record(const CurrentUser& user, const std::string& record_type, int64_t record_id) {
  return do_delete(user, record_type, record_id, false);
}

// Replays an approved request as its reviewer. Update and delete need the record id kept in the
// request and take the type from the stored body, so a body without record_type is refused by
// known_type. Any other action is refused.
Json apply_business_record_approval_payload(const Json& payload, const CurrentUser& reviewer, const Json& request) {
  const ApprovedChange c = read_approved_change(payload, request, "_business_record_id");
  if (c.action == "CREATE") return do_create(reviewer, c.body, true);
  if (c.action == "UPDATE" || c.action == "DELETE") {
    if (!c.record_id) throw ApiError(404, "业务记录不存在");
    const std::string type = http::BodyReader(c.body).text_or("record_type", "");
    return c.action == "UPDATE" ? do_update(reviewer, type, *c.record_id, c.body, true)
                                : do_delete(reviewer, type, *c.record_id, true);
  }
  throw ValidationError("业务确认动作无效");
}

}  // namespace app::services::records
