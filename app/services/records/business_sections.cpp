/*
 * Serves a project's business section pages: it lists a section's stored records together with
 * pending or rejected confirmation requests, previews the warning an entry would raise, and turns
 * a client entry into a record or settlement save or delete. A section key resolves to a Section,
 * and source_of pairs it with a SOURCES row that names its table and columns, so every query below
 * is built from that fixed table. A save reads the body into an Entry, loads Figures (downstream
 * contracts, project totals, progress settlement totals, the edited row) on one connection, and
 * runs the checks in a fixed order. It then maps the entry into a record or settlement body and
 * hands it to the business-record or settlement service. The view, the preview and saves all use
 * load_figures, so the warnings shown and the checks enforced come from the same totals.
 */
#include "app/services/records/business_sections.h"

#include <algorithm>
#include <map>

#include "app/core/errors.h"
#include "app/core/numbers.h"
#include "app/core/strings.h"
#include "app/db/database.h"
#include "app/http/body_reader.h"
#include "app/services/calc/balance.h"
#include "app/services/calc/money.h"
#include "app/services/calc/records/business_sections.h"
#include "app/services/confirmation/requests.h"
#include "app/services/projects/guards.h"
#include "app/services/records/business_records.h"
#include "app/services/records/settlements.h"
#include "app/services/taxes/tax_service.h"

namespace app::services::records {

namespace {

using calc::records::ContractDescriptor;
using calc::records::ProjectTotals;
using calc::records::Section;
using calc::records::SectionKind;

// Unknown keys fail with 404 here, before any project lookup or permission check runs.
const Section& known_section(const std::string& key) {
  const Section* s = calc::records::find_section(key);
  if (!s) throw ApiError(404, "业务页面不存在");
  return *s;
}

// This key is what the settlement services take. It must also equal a request payload's
// `_settlement_direction` for same_kind, and with "-settlement" appended it forms the section key
// in request_section.
const char* direction_key(const Section& s) { return s.upstream ? "upstream" : "downstream"; }

// SQL condition on a contract's direction (`table` is the contracts table's
// alias in the query, or empty), from this fixed pair only.
std::string direction_filter(bool upstream, const std::string& table = "") {
  // Both the Chinese and the English spelling of each direction match. A NULL direction becomes ''
  // and so matches neither side, which keeps such contracts out of every direction-filtered query.
  const std::string column = table.empty() ? "direction" : table + ".direction";
  return "TRIM(COALESCE(" + column + ", '')) IN " + (upstream ? "('对上', 'upstream')" : "('对下', 'downstream')");
}

// FINAL_NODE is the test in C++ after trimming and IS_FINAL_SQL is the same test in SQL; the two
// must name the same node, or the progress totals and the final checks will disagree.
constexpr const char* FINAL_NODE = "最终结算";
constexpr const char* IS_FINAL_SQL = "TRIM(COALESCE(settlement_node, '')) = '最终结算'";

// ---------------------------------------------------------------- figures

// Where a section's records are stored and how its columns read.
struct Source {
  SectionKind kind;
  const char* table;
  const char* date_column;
  const char* unit_column;  // unit id column; nullptr: the unit name is stored (settlements)
  const char* amount_column;
  const char* doc_column;       // document number ...
  // Settlements repeat the same column here, so a blank number shows the stored value as it is.
  const char* doc_fallback;     // ... else this one
};
// One row per SectionKind. Both contract kinds share the contracts table and are told apart only
// by direction_filter; a kind without a row makes source_of throw.
constexpr Source SOURCES[] = {
    {SectionKind::UpstreamContract, "contracts", "contract_date", "counterparty_unit_id", "amount_tax_included",
     "external_doc_no", "contract_no"},
    {SectionKind::UpstreamInvoice, "upstream_invoices", "invoice_date", "owner_unit_id", "amount_tax_included",
     "invoice_no", "voucher_no"},
    {SectionKind::UpstreamReceipt, "upstream_receipts", "receipt_date", "payer_unit_id", "amount", "external_doc_no",
     "voucher_no"},
    {SectionKind::UpstreamSettlement, "upstream_settlements", "settlement_date", nullptr, "settlement_amount",
     "external_doc_no", "external_doc_no"},
    {SectionKind::DownstreamContract, "contracts", "contract_date", "counterparty_unit_id", "amount_tax_included",
     "external_doc_no", "contract_no"},
    {SectionKind::DownstreamInvoice, "downstream_invoices", "invoice_date", "unit_id", "amount_tax_included",
     "invoice_no", "voucher_no"},
    {SectionKind::DownstreamPayment, "downstream_payments", "payment_date", "unit_id", "amount", "external_doc_no",
     "voucher_no"},
    {SectionKind::DownstreamSettlement, "downstream_settlements", "settlement_date", nullptr, "settlement_amount",
     "external_doc_no", "external_doc_no"},
};

// Linear search over the eight rows; the order of SOURCES does not matter.
const Source& source_of(const Section& s) {
  for (const auto& src : SOURCES)
    if (src.kind == s.kind) return src;
  // Reached only when a SectionKind is missing from SOURCES, which is a code error rather than bad
  // input.
  throw std::logic_error("section without source");
}

// The section's live rows of the project (contracts: of its direction),
// each ordered by its date then id.
std::vector<db::Row> stored_rows(db::Connection& conn, const Section& s, int64_t project_id) {
  const Source& src = source_of(s);
  // The joined name gets its own alias so stored_view_row can read it apart from the columns that
  // x.* brings in.
  std::string sql = std::string("SELECT x.*") + (src.unit_column ? ", u.unit_name AS joined_unit_name" : "") +
                    " FROM " + src.table + " x";
  // The LEFT JOIN keeps rows whose unit id is NULL or points to no unit; their joined_unit_name is
  // then NULL.
  if (src.unit_column) sql += std::string(" LEFT JOIN units u ON u.id = x.") + src.unit_column;
  sql += " WHERE x.project_id = ? AND x.is_deleted = 0";
  // Needed because the contracts table holds both directions; other tables belong to one section
  // each.
  if (s.is_contract()) sql += " AND " + direction_filter(s.upstream, "x");
  // Ties on the same date fall back to id, so rows of one day come out in insertion order.
  sql += std::string(" ORDER BY x.") + src.date_column + ", x.id";
  return conn.fetch_all(sql, {project_id});
}

// One live record of the section in the project.
std::optional<db::Row> stored_row(db::Connection& conn, const Section& s, int64_t project_id, int64_t id) {
  const Source& src = source_of(s);
  // Unlike stored_rows there is no unit join; callers only need the raw columns, to confirm the
  // record exists and to read its old amount.
  std::string sql = std::string("SELECT * FROM ") + src.table + " WHERE id = ? AND project_id = ? AND is_deleted = 0";
  if (s.is_contract()) sql += " AND " + direction_filter(s.upstream);
  return conn.fetch_one(sql, {id, project_id});
}

// A query that yields no row counts as 0; the total goes through money_to_float like every other
// amount here.
double sum_of(db::Connection& conn, const std::string& sql, int64_t project_id) {
  auto row = conn.fetch_one(sql, {project_id});
  return calc::money_to_float(row ? row->get_double("total") : 0);
}

// The project's downstream contracts, ordered by id.
std::vector<ContractDescriptor> downstream_contracts(db::Connection& conn, int64_t project_id) {
  std::vector<ContractDescriptor> out;
  // Only downstream contracts are loaded, whatever the section, because they are what invoices,
  // payments and settlements link to and what per-contract totals are keyed by.
  for (const auto& r : conn.fetch_all(std::string("SELECT c.*, u.unit_name FROM contracts c LEFT JOIN units u ON "
                                                  "u.id = c.counterparty_unit_id WHERE c.project_id = ? AND "
                                                  "c.is_deleted = 0 AND ") +
                                          direction_filter(false, "c") + " ORDER BY c.id",
                                      {project_id})) {
    ContractDescriptor c;
    c.id = r.get_int("id");
    // A contract with a NULL unit id leaves unit_id empty rather than 0.
    if (!r.is_null("counterparty_unit_id")) c.unit_id = r.get_int("counterparty_unit_id");
    c.unit_name = r.get_text("unit_name");
    c.contract_type = r.get_text("business_category");
    c.contract_content = r.get_text("contract_name");
    // The document number is trimmed and, when blank, falls back to contract_no, mirroring the
    // doc_column and doc_fallback pair for contracts in SOURCES.
    c.external_doc_no = trim(r.get_text("external_doc_no"));
    if (c.external_doc_no.empty()) c.external_doc_no = r.get_text("contract_no");
    c.amount = calc::money_to_float(r.get_double("amount_tax_included"));
    out.push_back(std::move(c));
  }
  return out;
}

// Returns nullptr for an absent id and for any id missing from the list, so a contract of another
// project, of the other direction or deleted is never found.
const ContractDescriptor* find_contract(const std::vector<ContractDescriptor>& contracts,
                                        std::optional<int64_t> id) {
  if (!id) return nullptr;
  for (const auto& c : contracts)
    if (c.id == *id) return &c;
  return nullptr;
}

// The balance comes from the tax service's project figures, not from the connection passed to
// project_totals; if the result has no available_balance key, 0 is used.
double available_balance(int64_t project_id) {
  const auto f = taxes::compute_project_figures(project_id);
  return calc::calculate_project_balance(f.data, f.summary, f.package).value("available_balance", 0.0);
}

// The project's running totals; the available balance only when the
// section uses it (downstream payments).
ProjectTotals project_totals(db::Connection& conn, const Section& s, int64_t project_id,
                             const std::vector<ContractDescriptor>& contracts) {
  // Every total counts only live rows of the project; contract totals are split by
  // direction_filter.
  ProjectTotals t;
  const std::string live = " WHERE project_id = ? AND is_deleted = 0";
  t.upstream_contract = sum_of(conn, "SELECT SUM(amount_tax_included) AS total FROM contracts" + live + " AND " +
                                         direction_filter(true), project_id);
  t.downstream_contract = sum_of(conn, "SELECT SUM(amount_tax_included) AS total FROM contracts" + live + " AND " +
                                           direction_filter(false), project_id);
  t.upstream_settlement = sum_of(conn, "SELECT SUM(settlement_amount) AS total FROM upstream_settlements" + live,
                                 project_id);
  t.downstream_settlement = sum_of(conn, "SELECT SUM(settlement_amount) AS total FROM downstream_settlements" + live,
                                   project_id);
  t.upstream_invoice = sum_of(conn, "SELECT SUM(amount_tax_included) AS total FROM upstream_invoices" + live,
                              project_id);
  t.downstream_invoice = sum_of(conn, "SELECT SUM(amount_tax_included) AS total FROM downstream_invoices" + live,
                                project_id);
  t.downstream_payment = sum_of(conn, "SELECT SUM(amount) AS total FROM downstream_payments" + live, project_id);
  // Each downstream contract is seeded with its amount first, so a contract with no settlements,
  // invoices or payments still has an entry.
  for (const auto& c : contracts) t.by_contract[c.id].contract_amount = c.amount;
  // Each query is paired with a pointer to the ContractSums member it fills, so one loop writes
  // settlement, invoice and payment sums.
  struct PerContract {
    const char* sql;
    double calc::records::ContractSums::*field;
  };
  const PerContract per_contract[] = {
      {"SELECT COALESCE(downstream_contract_id, 0) AS cid, SUM(settlement_amount) AS total FROM "
       "downstream_settlements WHERE project_id = ? AND is_deleted = 0 GROUP BY cid",
       &calc::records::ContractSums::settlement},
      {"SELECT COALESCE(downstream_contract_id, 0) AS cid, SUM(amount_tax_included) AS total FROM "
       "downstream_invoices WHERE project_id = ? AND is_deleted = 0 GROUP BY cid",
       &calc::records::ContractSums::invoice},
      {"SELECT COALESCE(downstream_contract_id, 0) AS cid, SUM(amount) AS total FROM downstream_payments "
       "WHERE project_id = ? AND is_deleted = 0 GROUP BY cid",
       &calc::records::ContractSums::payment},
  };
  // Rows without a contract are grouped under key 0 through COALESCE. For example, two unlinked
  // downstream invoices of 100 and 50 give by_contract[0].invoice = 150.
  for (const auto& p : per_contract)
    for (const auto& r : conn.fetch_all(p.sql, {project_id}))
      t.by_contract[r.get_int("cid")].*p.field = calc::money_to_float(r.get_double("total"));
  // Only downstream payments need the balance, so other sections skip the full project figures
  // computation.
  if (s.kind == SectionKind::DownstreamPayment) t.available_balance = available_balance(project_id);
  return t;
}

// Progress-settlement totals of the section's settlement table, per
// downstream contract (key 0 upstream), leaving out `self_id`.
std::map<int64_t, double> process_totals(db::Connection& conn, bool upstream, int64_t project_id,
                                         std::optional<int64_t> self_id) {
  // Upstream progress settlements are all grouped under key 0 because they count for the whole
  // project; downstream ones are grouped per contract. The final settlement and the row being
  // edited are left out. For example, progress rows of 300 and 200 on contract 7 plus a final row
  // give {7: 500}.
  const std::string sql =
      std::string("SELECT ") + (upstream ? "0" : "COALESCE(downstream_contract_id, 0)") +
      " AS cid, SUM(settlement_amount) AS total FROM " + (upstream ? "upstream_settlements" : "downstream_settlements") +
      " WHERE project_id = ? AND is_deleted = 0 AND id != ? AND NOT " + IS_FINAL_SQL + " GROUP BY cid";
  std::map<int64_t, double> out;
  // When no record is edited, 0 is bound in place of `self_id`, which excludes no row with a
  // positive id.
  for (const auto& r : conn.fetch_all(sql, {project_id, self_id.value_or(0)}))
    out[r.get_int("cid")] = calc::money_to_float(r.get_double("total"));
  return out;
}

// The process total and provisional contract amount a final settlement of
// the section is entered against.
struct FinalContext {
  double process_total = 0;
  double provisional_contract_amount = 0;
};
// Upstream uses key 0 and the total upstream contract amount. Downstream uses the contract id (0
// when none) and that contract's amount from totals.contract. A key absent from `process` means a
// progress total of 0.
FinalContext final_context(const Section& s, const std::map<int64_t, double>& process, const ProjectTotals& totals,
                           std::optional<int64_t> contract_id) {
  const int64_t key = s.upstream ? 0 : contract_id.value_or(0);
  auto it = process.find(key);
  return {it == process.end() ? 0.0 : it->second,
          s.upstream ? totals.upstream_contract : totals.contract(contract_id).contract_amount};
}

// ---------------------------------------------------------------- entry

const char* const TRANSFER_METHODS[] = {"其他", "抵账", "现金", "银行转账", "商业承兑汇票", "银行承兑汇票",
                                        "农民工工资专户代发"};

// An entry as the client sent it.
struct Entry {
  std::optional<std::string> record_date;
  std::optional<int64_t> unit_id;
  std::optional<std::string> contract_type;
  std::optional<std::string> contract_content;
  double amount = 0;  // rounded to cents
  Json tax_rate;      // as sent (0 when not given): the record operations read percent and fraction alike
  std::optional<std::string> settlement_type;
  std::optional<std::string> settlement_period;
  // Never empty once read_entry has run, because a blank basis takes the default text.
  std::string settlement_basis;
  std::optional<int64_t> downstream_contract_id;
  double fee_amount = 0;
  std::optional<std::string> receipt_method;
  std::optional<std::string> payment_method;
  std::optional<std::string> remark;
  // Derived from settlement_type by read_entry; it is not read from the body.
  bool is_final = false;
  // Borrowed from the body read_entry was given, so the Entry must not outlive that Json;
  // pass_through and record_body read keys that are sent but not parsed through it.
  const Json* body = nullptr;
};

// Missing text and integer fields stay empty, and amounts default to 0 before rounding; the
// checks, not this reader, reject a missing date or a zero amount.
Entry read_entry(const Json& body) {
  const http::BodyReader in(body);
  Entry e;
  e.record_date = in.text("record_date");
  e.unit_id = in.integer("unit_id");
  e.contract_type = in.text("contract_type");
  e.contract_content = in.text("contract_content");
  e.amount = calc::money_to_float(in.number_or("amount", 0));
  // The rate is kept as sent, in whichever form, and becomes 0 only when the key is absent.
  e.tax_rate = in.has("tax_rate") ? in.raw("tax_rate") : Json(0);
  e.settlement_type = in.text("settlement_type");
  e.settlement_period = in.text("settlement_period");
  e.settlement_basis = in.trimmed("settlement_basis");
  // A blank or missing basis defaults to the current-period settlement document text.
  if (e.settlement_basis.empty()) e.settlement_basis = "本期结算文件";
  e.downstream_contract_id = in.integer("downstream_contract_id");
  e.fee_amount = calc::money_to_float(in.number_or("fee_amount", 0));
  e.receipt_method = in.text("receipt_method");
  e.payment_method = in.text("payment_method");
  e.remark = in.text("remark");
  // Final only when the trimmed type equals the final node exactly; any other or missing type
  // makes the entry a progress settlement.
  e.is_final = trim_unicode(e.settlement_type.value_or("")) == FINAL_NODE;
  e.body = &body;
  return e;
}

// The raw rate is wrapped in a one-key object so that BodyReader's number parsing and its two
// error messages, not a number and out of range, apply to it.
double rate_value(const Json& rate) {
  return http::BodyReader(Json{{"tax_rate", rate}}).number_or("tax_rate", 0, {"税率必须是数字", "税率超出允许范围"});
}

// The checks that need no stored figures (save steps 1 to 3).
void check_entry_fields(const Section& s, const Entry& e) {
  // Written as !(amount > 0), so both zero and a NaN amount are rejected.
  if (http::is_blank(e.record_date)) throw ValidationError("登记日期不能为空");
  if (!(e.amount > 0)) throw ValidationError("金额必须大于0");
  if (e.fee_amount < 0) throw ValidationError("手续费不能小于0");
  // Only receipts and payments carry a method; every other section checks an empty optional, which
  // passes.
  const auto& method = s.kind == SectionKind::UpstreamReceipt     ? e.receipt_method
                       : s.kind == SectionKind::DownstreamPayment ? e.payment_method
                                                                  : std::optional<std::string>();
  // An empty method is allowed. A non-empty one must match a TRANSFER_METHODS entry exactly, with
  // no trimming.
  if (method && !method->empty() &&
      std::none_of(std::begin(TRANSFER_METHODS), std::end(TRANSFER_METHODS), [&](const char* m) { return *method == m; }))
    throw ValidationError("收付款方式不在允许范围内");
  // Only the presence of the id is checked here; entry_contract later checks that it names one of
  // the project's live downstream contracts.
  if (s.needs_contract() && !e.downstream_contract_id) throw ValidationError("对下业务必须选择具体对下合同");
}

// A progress settlement's period must not be used by another live progress
// settlement of the project (downstream: of the contract).
void check_period_free(db::Connection& conn, const Section& s, int64_t project_id, const Entry& e,
                       std::optional<int64_t> self_id) {
  // Final settlements and blank periods skip the check. Periods are compared after trimming in
  // C++, so a stored " 2 " and an entered "2" collide.
  const std::string period = trim_unicode(e.settlement_period.value_or(""));
  if (!s.is_settlement() || e.is_final || period.empty()) return;
  std::string sql = std::string("SELECT settlement_period FROM ") + source_of(s).table +
                    " WHERE project_id = ? AND is_deleted = 0 AND id != ? AND NOT " + IS_FINAL_SQL;
  db::Params params{project_id, self_id.value_or(0)};
  // Downstream periods are unique per contract and upstream ones per project. For example, with
  // period "2" stored on contract 7, a new progress settlement on contract 7 for "2" fails, while
  // one on contract 8 passes.
  if (!s.upstream) {
    sql += " AND downstream_contract_id = ?";
    params.push_back(e.downstream_contract_id.value_or(0));
  }
  for (const auto& r : conn.fetch_all(sql, params))
    if (trim_unicode(r.get_text("settlement_period")) == period)
      throw ValidationError("该结算期次已登记，请修改原记录或使用其他期次");
}

// What an entry is checked against: the section's figures and, when a
// record is edited, its stored row.
struct Figures {
  std::vector<ContractDescriptor> contracts;
  ProjectTotals totals;
  std::map<int64_t, double> process;  // progress totals without the edited record
  // Empty when creating, and also when the edited id names no live record of the section in the
  // project.
  std::optional<db::Row> edited;
};

// All reads share one connection. Progress totals load only for settlement sections and leave out
// `record_id`, so an edit is not counted twice against its own old amount.
Figures load_figures(db::Connection& conn, const Section& s, int64_t project_id, std::optional<int64_t> record_id) {
  Figures f;
  f.contracts = downstream_contracts(conn, project_id);
  f.totals = project_totals(conn, s, project_id, f.contracts);
  if (s.is_settlement()) f.process = process_totals(conn, s.upstream, project_id, record_id);
  if (record_id) f.edited = stored_row(conn, s, project_id, *record_id);
  return f;
}

// The candidate of an entry: a final settlement counts its adjustment.
calc::records::Candidate candidate_of(const Section& s, const Entry& e, const Figures& f) {
  // For a final settlement the candidate amount is not the entered cumulative figure but the
  // adjustment final_adjustment derives from it and the progress total.
  calc::records::Candidate c;
  c.amount = e.amount;
  if (s.is_settlement() && e.is_final)
    c.amount = calc::records::final_adjustment(e.amount,
                                               final_context(s, f.process, f.totals, e.downstream_contract_id).process_total);
  c.fee = e.fee_amount;
  c.contract_id = e.downstream_contract_id;
  c.is_final = s.is_settlement() && e.is_final;
  // For an edit, the stored amount and fee go along as old values; tables without a fee column
  // leave old_fee at its default.
  if (f.edited) {
    c.old_amount = f.edited->get_double(source_of(s).amount_column);
    if (f.edited->has("fee_amount")) c.old_fee = f.edited->get_double("fee_amount");
  }
  return c;
}

// Save steps 1 to 7, in their order.
void check_entry(db::Connection& conn, const Section& s, int64_t project_id, const Entry& e, const Figures& f,
                 std::optional<int64_t> self_id) {
  // Each step throws at its first failure, in this order: fields, period, invoice rate, second
  // final settlement, then the red warning. The field checks that need no query run first.
  check_entry_fields(s, e);
  check_period_free(conn, s, project_id, e, self_id);
  // Invoices need a rate above 0; rate_value itself throws its own message for a rate that is not
  // a number or is out of range.
  if ((s.kind == SectionKind::UpstreamInvoice || s.kind == SectionKind::DownstreamInvoice) &&
      !(rate_value(e.tax_rate) > 0))
    throw ValidationError("发票税率必须大于0");
  // The edited record and, downstream, the chosen contract are passed along so that a final
  // settlement being edited does not count as its own duplicate.
  if (s.is_settlement() && e.is_final &&
      final_settlement_exists(conn, direction_key(s), project_id, e.downstream_contract_id, self_id))
    throw ValidationError(SECOND_FINAL_SETTLEMENT);
  const auto warning = calc::records::candidate_warning(s, f.totals, candidate_of(s, e, f));
  // A red warning alone does not block the save; a non-blank remark lets the entry through.
  if (warning.tone == calc::records::TONE_RED && http::is_blank(e.remark))
    throw ValidationError("该记录属于红色异常，必须填写备注说明");
}

// ---------------------------------------------------------------- mapping

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(); }

// Copies the keys the client sent, so that an edit keeps what it does not send.
void pass_through(Json& out, const Entry& e, std::initializer_list<const char*> keys) {
  // Copies a key only when the client sent it; a key sent as null is copied as null, and one left
  // out stays out of the mapped body.
  for (const char* k : keys)
    if (e.body->is_object() && e.body->contains(k)) out[k] = (*e.body)[k];
}

// The downstream contract an invoice, payment or settlement is entered on.
const ContractDescriptor& entry_contract(const Entry& e, const Figures& f) {
  // Throws for an absent id as well as for an id outside the project's live downstream contracts.
  const ContractDescriptor* c = find_contract(f.contracts, e.downstream_contract_id);
  if (!c) throw ValidationError("对下业务必须选择当前项目的具体对下合同");
  return *c;
}

// Builds the body the business-record service takes, from the entry, the section and, for
// downstream rows, the chosen contract.
Json record_body(const Section& s, int64_t project_id, const Entry& e, const Figures& f) {
  Json b = Json::object();
  b["record_type"] = s.record_type;
  b["project_id"] = project_id;
  b["record_date"] = e.record_date.value_or("");
  b["direction"] = s.upstream ? "对上" : "对下";
  b["amount"] = e.amount;
  b["tax_rate"] = e.tax_rate;
  std::string category = trim_unicode(e.contract_type.value_or(""));
  // A blank or missing contract type defaults to the project settlement category.
  if (category.empty()) category = "项目结算";
  b["unit_id"] = e.unit_id ? Json(*e.unit_id) : Json();
  // Downstream invoices and payments take their unit and category from the chosen contract and
  // replace whatever the client sent; for example, contract 7 with unit 12 gives unit_id 12 and
  // that contract's category.
  if (s.kind == SectionKind::DownstreamInvoice || s.kind == SectionKind::DownstreamPayment) {
    const ContractDescriptor& c = entry_contract(e, f);
    b["unit_id"] = c.unit_id ? Json(*c.unit_id) : Json();
    category = c.contract_type;
    b["downstream_contract_id"] = c.id;
  }
  b["business_category"] = category;
  if (s.is_contract())
    b["contract_name"] = optional_text(s.kind == SectionKind::DownstreamContract ? e.contract_content : e.contract_type);
  if (s.kind == SectionKind::UpstreamInvoice || s.kind == SectionKind::DownstreamInvoice) {
    // The invoice type is always set to the same fixed type; no entry field changes it.
    b["invoice_type"] = "专票";
    // The document number is the invoice number; an edit that does not send
    // it keeps the stored one.
    if (e.body->is_object() && e.body->contains("external_doc_no")) b["invoice_no"] = (*e.body)["external_doc_no"];
    else if (f.edited) b["invoice_no"] = (*f.edited)["invoice_no"].to_json();
  }
  if (s.kind == SectionKind::UpstreamReceipt) b["receipt_method"] = e.receipt_method.value_or("");
  if (s.kind == SectionKind::DownstreamPayment) {
    // The payment purpose is the category, which for payments was just taken from the contract.
    b["payment_purpose"] = category;
    b["payment_method"] = e.payment_method.value_or("");
  }
  pass_through(b, e, {"fee_amount", "is_deductible", "simple_vat_deductible_subcontract", "external_doc_no", "remark"});
  // The fee is replaced by the rounded entry value only when the client sent one, so an edit that
  // omits it leaves the key out.
  if (b.contains("fee_amount")) b["fee_amount"] = e.fee_amount;
  // Contract edits carry the stored contract_no forward.
  if (f.edited && s.is_contract()) b["contract_no"] = f.edited->get_text("contract_no");
  return b;
}

// Builds the body the settlement service takes; a final settlement stores its adjustment, not the
// entered cumulative amount.
Json settlement_body(const Section& s, int64_t project_id, const Entry& e, const Figures& f) {
  Json b = Json::object();
  b["project_id"] = project_id;
  b["settlement_period"] = optional_text(e.settlement_period);
  // A final entry stores the final node, a blank type stores the progress node, and any other type
  // is stored as sent, untrimmed.
  b["settlement_node"] = e.is_final ? FINAL_NODE : trim_unicode(e.settlement_type.value_or("")).empty()
                                                       ? std::string("过程结算")
                                                       : *e.settlement_type;
  b["settlement_date"] = e.record_date.value_or("");
  // The confirmation status is derived from the basis text and the direction.
  b["confirmation_status"] = calc::records::settlement_confirmation_status(e.settlement_basis, s.upstream);
  // The note written here carries the entered cumulative amount, which stored_view_row reads back
  // with cumulative_from_note to show the row.
  if (e.is_final) {
    const double process = final_context(s, f.process, f.totals, e.downstream_contract_id).process_total;
    const double adjustment = calc::records::final_adjustment(e.amount, process);
    b["settlement_amount"] = adjustment;
    b["source_note"] = calc::records::final_settlement_note(e.amount, adjustment, e.settlement_basis);
  } else {
    b["settlement_amount"] = e.amount;
    b["source_note"] = e.settlement_basis;
  }
  // Only downstream settlements record a contract, copying its id, unit name and category;
  // upstream ones carry none of these.
  if (!s.upstream) {
    const ContractDescriptor& c = entry_contract(e, f);
    b["downstream_contract_id"] = c.id;
    b["downstream_unit_name"] = c.unit_name;
    b["business_category"] = c.contract_type;
  }
  pass_through(b, e, {"external_doc_no", "remark"});
  return b;
}

// The record an edit or delete names must be a live record of the section
// in the project.
void require_edited(const Section& s, const std::optional<db::Row>& edited) {
  // The 404 message depends on the section: downstream contracts, settlements and other records
  // each have their own.
  if (edited) return;
  if (s.kind == SectionKind::DownstreamContract) throw ApiError(404, "对下合同不存在或已删除");
  throw ApiError(404, s.is_settlement() ? "过程结算记录不存在" : "业务记录不存在");
}

// Runs in order: section lookup, the open-project check, reading the entry, figures and checks,
// mapping, then the create or update call.
Json save(const identity::CurrentUser& user, int64_t project_id, const std::string& key,
          std::optional<int64_t> record_id, const Json& body) {
  const Section& s = known_section(key);
  projects::ensure_project_open(project_id, user);
  const Entry e = read_entry(body);
  // The connection lives only inside this lambda, so it is gone before the record or settlement
  // service is called.
  Figures f = [&] {
    auto conn = db::get_connection();
    Figures figures = load_figures(conn, s, project_id, record_id);
    check_entry(conn, s, project_id, e, figures, record_id);
    return figures;
  }();
  // Settlement sections go to the settlement service; all other sections go to the business-record
  // service.
  if (s.is_settlement()) {
    const Json mapped = settlement_body(s, project_id, e, f);
    if (!record_id) return create_settlement(user, direction_key(s), mapped);
    // An update naming a missing record still passes the checks and mapping first, with no old
    // values, before this 404.
    require_edited(s, f.edited);
    return update_settlement(user, direction_key(s), *record_id, mapped);
  }
  const Json mapped = record_body(s, project_id, e, f);
  if (!record_id) return create_business_record(user, mapped);
  require_edited(s, f.edited);
  return update_business_record(user, s.record_type, *record_id, mapped);
}

// ---------------------------------------------------------------- view

// A listed row with its status and what the summary counts of it.
struct ViewRow {
  // The row as sent to the client; it starts from blank_row so every ROW_KEYS key is present.
  Json json;
  // The date text is what the view sorts on, so dates compare as strings.
  std::string date;
  // The record id for stored rows and the request id for drafts.
  int64_t sort_id = 0;
  // True only for rows built from confirmation requests; those rows never receive a pending-change
  // mark.
  bool draft = false;
  std::optional<int64_t> contract_id;
  calc::records::SummaryRow summary;
};

// Every listed row carries all of these keys, null unless filled, so stored rows and drafts have
// the same shape.
const char* const ROW_KEYS[] = {
    "id", "section", "record_date", "unit_id", "unit_name", "amount", "effective_amount", "final_cumulative_amount",
    "final_adjustment_amount", "process_total_before_final", "fee_amount", "receipt_method", "payment_method",
    "tax_rate", "tax_exclusive_amount", "tax_amount", "business_category", "contract_name", "settlement_period",
    "settlement_type", "settlement_basis", "external_doc_no", "is_deductible", "remark", "linked_contract", "status",
    "status_tone", "status_reasons", "approval_request_id"};

// Invoice rows also carry simple_vat_deductible_subcontract; the fee starts at 0 and the status at
// normal.
Json blank_row(const Section& s) {
  Json row = Json::object();
  for (const char* k : ROW_KEYS) row[k] = nullptr;
  row["section"] = s.key;
  row["fee_amount"] = 0;
  row["status"] = "正常";
  row["status_tone"] = calc::records::TONE_NORMAL;
  row["status_reasons"] = Json::array();
  if (s.kind == SectionKind::UpstreamInvoice || s.kind == SectionKind::DownstreamInvoice)
    row["simple_vat_deductible_subcontract"] = nullptr;
  return row;
}

Json linked_json(const std::vector<ContractDescriptor>& contracts, std::optional<int64_t> id) {
  const ContractDescriptor* c = find_contract(contracts, id);
  return c ? calc::records::to_json(*c) : Json();
}

// Empty both when the table lacks the column and when the value is NULL.
std::optional<int64_t> optional_id(const db::Row& r, const char* column) {
  if (!r.has(column) || r.is_null(column)) return std::nullopt;
  return r.get_int(column);
}

// Copies only columns the row has, so one list serves every table.
void copy_columns(Json& row, const db::Row& r, std::initializer_list<const char*> columns) {
  for (const char* c : columns)
    if (r.has(c)) row[c] = r[c].to_json();
}

ViewRow stored_view_row(const Section& s, const db::Row& r, const Figures& f) {
  const Source& src = source_of(s);
  ViewRow v;
  v.json = blank_row(s);
  Json& row = v.json;
  v.sort_id = r.get_int("id");
  v.date = r.get_text(src.date_column);
  v.contract_id = s.needs_contract() ? optional_id(r, "downstream_contract_id") : std::nullopt;
  // The fee is 0 for tables without a fee column.
  const double amount = calc::money_to_float(r.get_double(src.amount_column));
  const double fee = r.has("fee_amount") ? calc::money_to_float(r.get_double("fee_amount")) : 0;
  row["id"] = v.sort_id;
  row["record_date"] = r[src.date_column].to_json();
  // Settlement tables store the unit name directly, upstream in owner_unit_name and downstream in
  // downstream_unit_name, and have no unit id.
  row["unit_id"] = src.unit_column ? r[src.unit_column].to_json() : Json();
  row["unit_name"] = src.unit_column ? r["joined_unit_name"].to_json()
                                     : r[s.upstream ? "owner_unit_name" : "downstream_unit_name"].to_json();
  row["amount"] = amount;
  row["effective_amount"] = amount;
  row["fee_amount"] = fee;
  // The rate passes through calc::rf6; tables without a rate show 0.
  row["tax_rate"] = r.has("tax_rate") ? calc::rf6(r.get_double("tax_rate")) : 0.0;
  std::string doc = trim(r.get_text(src.doc_column));
  // A blank trimmed number falls back to the source's second column as stored.
  row["external_doc_no"] = doc.empty() ? r[src.doc_fallback].to_json() : Json(doc);
  copy_columns(row, r, {"business_category", "contract_name", "receipt_method", "payment_method", "is_deductible",
                        "simple_vat_deductible_subcontract", "settlement_period", "remark"});
  if (s.needs_contract()) row["linked_contract"] = linked_json(f.contracts, v.contract_id);
  v.summary.amount = amount;
  v.summary.fee = fee;
  v.summary.contract_id = v.contract_id;
  // A NULL unit name becomes "" in the summary.
  v.summary.unit_name = row["unit_name"].is_string() ? row["unit_name"].get<std::string>() : "";
  if (s.kind == SectionKind::UpstreamInvoice || s.kind == SectionKind::DownstreamInvoice) {
    // The split uses the stored rate as read, not the calc::rf6 value shown in the row.
    const auto split = calc::records::invoice_amounts(amount, r.get_double("tax_rate"));
    row["tax_exclusive_amount"] = split.tax_exclusive;
    row["tax_amount"] = split.tax;
    v.summary.tax_exclusive = split.tax_exclusive;
    v.summary.tax = split.tax;
  }
  calc::records::RowStatus status;
  if (s.is_settlement()) {
    // A node equal to the final node after trimming marks the final settlement; any other value is
    // listed as a progress settlement.
    const bool is_final = trim(r.get_text("settlement_node")) == FINAL_NODE;
    row["settlement_type"] = is_final ? FINAL_NODE : "过程结算";
    row["settlement_basis"] = r["confirmation_status"].to_json();
    if (is_final) {
      // A final row's stored amount is its adjustment; the cumulative figure comes from its note,
      // or is the stored amount when the note yields none.
      const double cumulative =
          calc::money_to_float(calc::records::cumulative_from_note(r.get_text("source_note")).value_or(amount));
      // The shown amount becomes the cumulative figure, while effective_amount keeps the stored
      // adjustment set earlier.
      row["amount"] = cumulative;
      row["final_cumulative_amount"] = cumulative;
      row["final_adjustment_amount"] = amount;
      row["process_total_before_final"] = calc::records::final_adjustment(cumulative, amount);
      status = calc::records::final_settlement_status(amount, cumulative);
    } else {
      // Progress settlements and all other rows take their status from the project totals and the
      // linked contract.
      status = calc::records::effective_status(s, f.totals, v.contract_id);
    }
  } else {
    status = calc::records::effective_status(s, f.totals, v.contract_id);
  }
  row["status"] = status.status;
  row["status_tone"] = status.tone;
  row["status_reasons"] = status.reasons;
  return v;
}

// ---- confirmation requests shown in place

const char* record_type_section(const std::string& record_type, const std::string& direction) {
  if (record_type == "contract")
    return direction == "对上" || direction == "upstream" ? "upstream-contract" : "downstream-contract";
  for (const char* key : {"upstream-invoice", "upstream-receipt", "downstream-invoice", "downstream-payment"})
    if (record_type == calc::records::find_section(key)->record_type) return key;
  return "";
}

// The section a request's payload belongs to ("" for none).
std::string request_section(const db::Row& request, const Json& payload) {
  const http::BodyReader in(payload);
  // Settlement requests are placed by object type and direction alone, for example "upstream"
  // gives "upstream-settlement".
  if (request.get_text("object_type") == "Settlement") return in.trimmed("_settlement_direction") + "-settlement";
  return record_type_section(in.trimmed("record_type"), in.trimmed("direction"));
}

// The record a pending update or delete names.
std::optional<int64_t> request_record_id(const db::Row& request, const Json& payload) {
  // The request's object_id column wins; the payload's settlement id and then its business record
  // id are the fallbacks.
  if (auto id = parse_integer_text(trim(request.get_text("object_id")))) return id;
  const http::BodyReader in(payload);
  if (auto id = in.integer("_settlement_record_id")) return id;
  return in.integer("_business_record_id");
}

// Whether a request for an existing record is of this section's kind: the
// record type (or settlement direction) matches, whatever the payload holds.
bool same_kind(const Section& s, const db::Row& request, const Json& payload) {
  const http::BodyReader in(payload);
  if (s.is_settlement())
    return request.get_text("object_type") == "Settlement" && in.trimmed("_settlement_direction") == direction_key(s);
  return request.get_text("object_type") != "Settlement" && in.trimmed("record_type") == s.record_type;
}

// The first key wins whenever it is present, even as null; only otherwise is the second key read.
Json first_of(const Json& payload, const char* key, const char* other) {
  const http::BodyReader in(payload);
  if (in.has(key)) return in.raw(key);
  return in.raw(other);
}

// Builds a row from a request payload; values are shown as sent, and only the amount is rounded.
ViewRow draft_row(const Section& s, const db::Row& request, const Json& payload, const Figures& f) {
  const int64_t request_id = request.get_int("id");
  // Only pending and rejected requests reach here, so anything not pending is shown as returned.
  const bool pending = request.get_text("status") == "pending";
  ViewRow v;
  v.draft = true;
  v.sort_id = request_id;
  v.json = blank_row(s);
  Json& row = v.json;
  const http::BodyReader in(payload);
  const Json date = first_of(payload, "record_date", "settlement_date");
  v.date = date.is_string() ? date.get<std::string>() : "";
  // The string id keeps draft rows apart from record ids on the client; sorting uses the numeric
  // request id.
  row["id"] = "approval-" + std::to_string(request_id);
  row["record_date"] = date;
  row["unit_id"] = in.has("unit_id") ? in.raw("unit_id") : Json();
  row["unit_name"] = first_of(payload, "owner_unit_name", "downstream_unit_name");
  const Json amount = first_of(payload, "amount", "settlement_amount");
  // The amount is filled only when the payload value reads as a number; otherwise the row keeps
  // null.
  if (const auto a = body_number(amount)) {
    row["amount"] = calc::money_to_float(*a);
    row["effective_amount"] = calc::money_to_float(*a);
  }
  if (in.has("fee_amount")) row["fee_amount"] = in.raw("fee_amount");
  for (const char* k : {"receipt_method", "payment_method", "tax_rate", "business_category", "contract_name",
                        "settlement_period", "is_deductible", "remark"})
    if (in.has(k)) row[k] = in.raw(k);
  row["settlement_type"] = in.has("settlement_node") ? in.raw("settlement_node") : Json();
  row["settlement_basis"] = in.has("confirmation_status") ? in.raw("confirmation_status") : Json();
  // Invoice payloads may hold the number only as invoice_no, as record_body writes it there.
  row["external_doc_no"] = first_of(payload, "external_doc_no", "invoice_no");
  if (s.needs_contract()) row["linked_contract"] = linked_json(f.contracts, in.integer("downstream_contract_id"));
  row["status"] = pending ? "待确认" : "已退回";
  row["status_tone"] = pending ? calc::records::TONE_BLUE : calc::records::TONE_RED;
  Json reasons = Json::array();
  const std::string comment = request.get_text("review_comment");
  if (!comment.empty()) reasons.push_back(comment);
  row["status_reasons"] = reasons;
  row["approval_request_id"] = request_id;
  return v;
}

// Step 7: pending edits and deletes mark their rows; other requests of the
// section and project become draft rows.
void merge_requests(const identity::CurrentUser& user, const Section& s, int64_t project_id, const Figures& f,
                    std::vector<ViewRow>& rows) {
  // Users with no customer company see no requests at all.
  if (!user.customer_company_id) return;
  std::vector<ViewRow> drafts;
  for (const auto& request : confirmation::company_requests_in_states(*user.customer_company_id,
                                                                       {"pending", "rejected"})) {
    const auto parsed = parse_json(request.get_text("payload_json"));
    // Requests whose payload is unparsable or not an object are skipped silently.
    if (!parsed.ok() || !parsed.value.is_object()) continue;
    const Json& payload = parsed.value;
    const std::string action = request.get_text("action");
    // A pending update or delete of this section's kind marks its stored row instead of adding a
    // draft.
    if (request.get_text("status") == "pending" && (action == "UPDATE" || action == "DELETE") &&
        same_kind(s, request, payload)) {
      const auto id = request_record_id(request, payload);
      auto it = std::find_if(rows.begin(), rows.end(),
                             [&](const ViewRow& r) { return !r.draft && id && r.sort_id == *id; });
      if (it != rows.end()) {
        it->json["status"] = action == "UPDATE" ? "修改待确认" : "删除待确认";
        it->json["status_tone"] = calc::records::TONE_BLUE;
        it->json["approval_request_id"] = request.get_int("id");
        // A marked request is not also listed as a draft. If its record is not among the rows, the
        // request falls through to the draft path below.
        continue;
      }
    }
    // Requests whose payload names another project, or no project, are skipped.
    if (http::BodyReader(payload).integer("project_id") != project_id) continue;
    if (request_section(request, payload) != s.key) continue;
    drafts.push_back(draft_row(s, request, payload, f));
  }
  // Drafts are appended after the loop, so they follow the stored rows until the caller sorts.
  for (auto& d : drafts) rows.push_back(std::move(d));
}

// Upstream returns one project-wide context; downstream returns one context per contract, keyed by
// the contract id as text.
Json settlement_context(const Section& s, const Figures& f) {
  if (!s.is_settlement()) return Json();
  if (s.upstream) {
    const FinalContext c = final_context(s, f.process, f.totals, std::nullopt);
    return Json{{"scope", "project"},
                {"process_total", c.process_total},
                {"provisional_contract_amount", c.provisional_contract_amount}};
  }
  Json by_contract = Json::object();
  for (const auto& contract : f.contracts) {
    const FinalContext c = final_context(s, f.process, f.totals, contract.id);
    by_contract[std::to_string(contract.id)] = {{"process_total", c.process_total},
                                                {"provisional_contract_amount", c.provisional_contract_amount}};
  }
  return Json{{"scope", "contract"}, {"by_contract", by_contract}};
}

// Only downstream payments with a negative available balance get this warning; it is informational
// and does not block saving.
Json balance_warning(const Section& s, const ProjectTotals& totals) {
  if (s.kind != SectionKind::DownstreamPayment || !(totals.available_balance < 0)) return Json();
  return Json{{"tone", calc::records::TONE_YELLOW},
              {"message", "项目可支付余额为负数，仅作项目层面提示，不阻止付款保存；手续费作为项目层面资金成本单独扣减余额。"}};
}

}  // namespace

// Needs only view access. The summary counts stored rows alone, and drafts are merged in
// afterwards.
Json business_section_view(const identity::CurrentUser& user, int64_t project_id, const std::string& key) {
  const Section& s = known_section(key);
  projects::ensure_project_exists(project_id, user, "VIEW");
  auto conn = db::get_connection();
  const Figures f = load_figures(conn, s, project_id, std::nullopt);
  std::vector<ViewRow> rows;
  std::vector<calc::records::SummaryRow> summary_rows;
  for (const auto& r : stored_rows(conn, s, project_id)) {
    rows.push_back(stored_view_row(s, r, f));
    summary_rows.push_back(rows.back().summary);
  }
  merge_requests(user, s, project_id, f, rows);
  // Rows sort by date text, then by sort_id; the stable sort keeps stored rows ahead of drafts on
  // an exact tie, since drafts were appended last.
  std::stable_sort(rows.begin(), rows.end(), [](const ViewRow& a, const ViewRow& b) {
    if (a.date != b.date) return a.date < b.date;
    return a.sort_id < b.sort_id;
  });
  Json records = Json::array();
  for (auto& r : rows) records.push_back(std::move(r.json));
  Json contracts = Json::array();
  // Upstream sections return an empty contract list even though the contracts were loaded.
  if (!s.upstream)
    for (const auto& c : f.contracts) contracts.push_back(calc::records::to_json(c));
  return Json{{"project_id", project_id},
              {"section", s.key},
              {"records", records},
              {"summary", calc::records::section_summary(summary_rows, f.contracts)},
              {"project_balance_warning", balance_warning(s, f.totals)},
              {"available_contracts", contracts},
              {"settlement_context", settlement_context(s, f)},
              {"confirmation",
               {{"enabled", confirmation::should_submit_data_confirmation(user, s.confirmation_module, "CREATE")}}}};
}

// Needs only view access, and none of the save checks run; it returns the warning and, for a final
// settlement, the settlement calculation.
Json preview_business_section_entry(const identity::CurrentUser& user, int64_t project_id, const std::string& key,
                                    std::optional<int64_t> record_id, const Json& body) {
  const Section& s = known_section(key);
  projects::ensure_project_exists(project_id, user, "VIEW");
  const Entry e = read_entry(body);
  auto conn = db::get_connection();
  const Figures f = load_figures(conn, s, project_id, record_id);
  const auto warning = calc::records::candidate_warning(s, f.totals, candidate_of(s, e, f));
  Json calculation;
  if (s.is_settlement() && e.is_final) {
    const FinalContext c = final_context(s, f.process, f.totals, e.downstream_contract_id);
    calculation = calc::records::settlement_calculation(c.process_total, e.amount, c.provisional_contract_amount);
  }
  return Json{{"tone", warning.tone}, {"reasons", warning.reasons}, {"settlement_calculation", calculation}};
}

Json create_business_section_record(const identity::CurrentUser& user, int64_t project_id, const std::string& section,
                                    const Json& body) {
  return save(user, project_id, section, std::nullopt, body);
}

Json update_business_section_record(const identity::CurrentUser& user, int64_t project_id, const std::string& section,
                                    int64_t record_id, const Json& body) {
  return save(user, project_id, section, record_id, body);
}

// The project must be open, and the record must be a live record of the section, contracts of the
// right direction included, before deletion is handed to its service.
Json delete_business_section_record(const identity::CurrentUser& user, int64_t project_id, const std::string& key,
                                    int64_t record_id) {
  const Section& s = known_section(key);
  projects::ensure_project_open(project_id, user);
  {
    // The connection is closed at the end of this block, before the delete call runs.
    auto conn = db::get_connection();
    require_edited(s, stored_row(conn, s, project_id, record_id));
  }
  if (s.is_settlement()) return delete_settlement(user, direction_key(s), record_id);
  return delete_business_record(user, s.record_type, record_id);
}

}  // namespace app::services::records
