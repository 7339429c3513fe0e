/*
 * Builds a project's complete export workbook from a fixed catalogue of 26 sheet definitions. Each
 * sheet draws on two sources held together in a Context: the figures from compute_report_figures
 * (summary, tax engine record, balance, project) and the detail rows that load_detail reads from
 * the ledger tables. build_project_sheets validates the chosen sheet keys, computes the figures,
 * loads the detail, and can narrow one sheet's collection to given record ids. It then runs
 * build_sheet for each definition in catalogue order. A sheet is a list of row objects keyed by
 * its column keys, usually with a total row whose label sits in the first column; some numeric
 * cells carry a "_kinds" map naming them percent or money.
 */
#include "app/services/exports/complete_export.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>

#include "app/core/clock.h"
#include "app/core/errors.h"
#include "app/db/database.h"
#include "app/services/calc/money.h"
#include "app/services/exports/project_figures.h"

namespace app::services::exports {

using calc::rf2;

namespace {

// ------------------------------------------------------------ catalogue

ExportColumn col(const char* key, const char* title, double width, const char* kind = "text") {
  return ExportColumn{key, title, width, kind};
}
// These two columns are shared by most sheets. The "sequence" key is filled by numbered() or by
// the measure builders' own counters.
const ExportColumn kSequence = col("sequence", "序号", 8, "integer");
const ExportColumn kEvidence = col("evidence", "线下依据编号", 20);

// The downstream variant adds a content column after type, giving 11 columns against the upstream
// 10.
std::vector<ExportColumn> contract_columns(bool down) {
  std::vector<ExportColumn> c = {kSequence, col("date", "登记日期", 14, "date"), col("unit", "对方单位", 28),
                                 col("type", "合同类型", 18)};
  if (down) c.push_back(col("content", "合同内容", 28));
  for (auto x : {col("amount", "合同金额（元）", 18, "money"), col("stamp_item", "印花税税目", 22),
                 col("stamp_rate", "印花税税率（%）", 14, "percent"), col("stamp_amount", "印花税金额（元）", 18, "money"),
                 kEvidence, col("remark", "备注", 26)})
    c.push_back(x);
  return c;
}

// The downstream variant inserts the linked contract after the date, giving 11 columns against 10.
std::vector<ExportColumn> settlement_columns(bool down) {
  std::vector<ExportColumn> c = {kSequence, col("date", "登记日期", 14, "date")};
  if (down) c.push_back(col("contract", "对应合同", 28));
  for (auto x : {col("type", "结算类型", 16), col("period", "结算期次", 14), col("amount", "结算金额（元）", 18, "money"),
                 col("cumulative", "最终累计结算金额（元）", 20, "money"),
                 col("adjustment", "最终结算调整额（元）", 20, "money"), col("basis", "结算依据", 24), kEvidence,
                 col("remark", "备注", 24)})
    c.push_back(x);
  return c;
}

// Downstream adds the contract and attribute columns, and the unit and tax titles switch with
// direction, giving 11 columns against the upstream 9.
std::vector<ExportColumn> invoice_columns(bool down) {
  std::vector<ExportColumn> c = {kSequence, col("date", "登记日期", 14, "date")};
  if (down) c.push_back(col("contract", "对应合同", 26));
  c.push_back(col("unit", down ? "开票单位" : "受票单位", 28));
  c.push_back(col("amount", "含税金额（元）", 18, "money"));
  c.push_back(col("rate", "税率（%）", 12, "percent"));
  if (down) c.push_back(col("attribute", "抵扣或分包款属性", 20));
  for (auto x : {col("exclusive", "不含税金额（元）", 18, "money"),
                 col("tax", down ? "进项税额（元）" : "销项税额（元）", 18, "money"), kEvidence, col("remark", "备注", 24)})
    c.push_back(x);
  return c;
}

// Three titles are std::string concatenations, so ExportColumn is built directly, because col
// takes only const char*. Sheets 13 and 14 use this with "扣减" and "调整".
std::vector<ExportColumn> labelled_columns(const std::string& label) {
  return {kSequence,
          col("date", "登记日期", 14, "date"),
          ExportColumn{"type", label + "类型", 18, "text"},
          ExportColumn{"amount", label + "金额（元）", 18, "money"},
          ExportColumn{"reason", label + "原因", 30, "text"},
          kEvidence,
          col("remark", "备注", 28)};
}

// Shared by sheets 15 to 17, which differ only in which tax types they keep.
std::vector<ExportColumn> prepaid_columns() {
  return {kSequence, col("date", "登记日期", 14, "date"), col("type", "异地税费种类", 24), col("method", "缴纳方式", 20),
          col("amount", "金额（元）", 18, "money"), kEvidence, col("remark", "备注", 28)};
}

// The value column is plain text, so measure_row sets each cell's kind to money or percent. Sheets
// 21 and 23 share this layout.
std::vector<ExportColumn> measure_columns() {
  return {kSequence, col("item", "计算项目", 34), col("value", "金额/数值", 18), col("source", "数据来源", 30),
          col("description", "计算说明", 44), col("status", "数据状态", 14)};
}

// The order here is the workbook order, and selected_definitions preserves it for any subset. The
// numbered names become sheet names. Only the summary passes the portrait flag.
const std::vector<SheetDefinition> kSheets = {
    {"summary", "01项目经营汇总", "项目经营汇总表",
     {col("group", "业务分组", 16), col("indicator", "汇总指标", 40), col("result", "汇总结果", 28),
      col("source", "对应明细表 / 核对位置", 46)},
     true},
    {"upstream-contract", "02对上合同", "对上合同明细表", contract_columns(false)},
    {"upstream-settlement", "03对上结算", "对上结算明细表", settlement_columns(false)},
    {"upstream-invoice", "04对上发票", "对上发票明细表", invoice_columns(false)},
    {"upstream-receipt", "05对上回款", "对上回款明细表",
     {kSequence, col("date", "登记日期", 14, "date"), col("unit", "付款单位", 28), col("amount", "回款金额（元）", 18, "money"),
      col("method", "收款方式", 16), kEvidence, col("remark", "备注", 28)}},
    {"downstream-contract", "06对下合同", "对下合同明细表", contract_columns(true)},
    {"downstream-settlement", "07对下结算", "对下结算明细表", settlement_columns(true)},
    {"downstream-invoice", "08对下发票", "对下发票明细表", invoice_columns(true)},
    {"downstream-payment", "09对下付款", "对下付款明细表",
     {kSequence, col("date", "登记日期", 14, "date"), col("contract", "对应合同", 26), col("unit", "收款单位", 28),
      col("amount", "付款金额（元）", 18, "money"), col("fee", "手续费（元）", 16, "money"), col("method", "付款方式", 16),
      kEvidence, col("remark", "备注", 24)}},
    {"management-fee", "10公司管理费", "公司管理费明细表",
     {kSequence, col("date", "回款日期", 14, "date"), col("period", "回款期次", 14),
      col("receipt", "对应回款金额（元）", 18, "money"), col("rate", "计取比例", 12, "percent"),
      col("calculated", "规则计算金额（元）", 18, "money"), col("actual", "当前参与计算金额（元）", 20, "money"),
      col("type", "记录类型", 16), col("remark", "备注", 26)}},
    {"guarantee", "11综合风险保证金", "综合风险保证金明细表",
     {kSequence, col("date", "登记日期", 14, "date"), col("period", "回款期次", 14),
      col("receipt", "对应回款金额（元）", 18, "money"), col("rule", "保证金规则", 18),
      col("calculated", "规则计算扣留金额（元）", 20, "money"), col("deducted", "当前扣留金额（元）", 18, "money"),
      col("released", "释放金额（元）", 18, "money"), col("type", "记录类型", 16), col("remark", "备注", 26)}},
    {"partner-transaction", "12项目往来", "项目往来明细表",
     {kSequence, col("date", "登记日期", 14, "date"), col("direction", "往来方向", 18), col("unit", "往来对象", 28),
      col("amount", "往来金额（元）", 18, "money"), kEvidence, col("remark", "备注", 28)}},
    {"project-deduction", "13其他项目扣减", "其他项目扣减明细表", labelled_columns("扣减")},
    {"positive-adjustment", "14项目正向调整", "项目正向调整明细表", labelled_columns("调整")},
    {"prepaid-vat", "15预缴增值税", "预缴增值税明细表", prepaid_columns()},
    {"prepaid-surcharge", "16预缴附加税", "预缴附加税明细表", prepaid_columns()},
    {"prepaid-income-tax", "17预缴企业所得税", "预缴企业所得税明细表", prepaid_columns()},
    {"other-tax", "18其他项目税费", "其他项目税费明细表",
     {kSequence, col("date", "登记日期", 14, "date"), col("type", "税费类型", 34), col("amount", "金额（元）", 18, "money"),
      col("remark", "备注", 32)}},
    {"input-tax-transfer", "19进项税额转出", "进项税额转出台账",
     {kSequence, col("date", "登记日期", 14, "date"), col("amount", "转出金额（元）", 18, "money"),
      col("reason", "调整原因", 30), kEvidence, col("remark", "备注", 28)}},
    {"stamp-tax", "20印花税归集核对", "印花税归集核对表",
     {kSequence, col("date", "合同日期", 14, "date"), col("direction", "合同方向", 12), col("unit", "对方单位", 26),
      col("type", "合同类型", 18), kEvidence, col("item", "印花税税目", 24), col("basis", "计税依据（元）", 18, "money"),
      col("rate", "税率（%）", 12, "percent"), col("amount", "印花税金额（元）", 18, "money"),
      col("original", "原系统测算金额（元）", 20, "money"), col("reason", "修改原因", 20), col("remark", "备注", 24)}},
    {"vat-measure", "21增值税测算", "增值税测算表", measure_columns()},
    {"surcharge-measure", "22附加税测算", "附加税测算表",
     {kSequence, col("item", "计算项目", 30), col("basis", "计税依据（元）", 18, "money"),
      col("rate", "税率/减征", 16, "percent"), col("value", "金额（元）", 18, "money"), col("source", "数据来源", 28),
      col("description", "计算说明", 38), col("status", "数据状态", 14)}},
    {"income-tax-measure", "23企业所得税测算", "企业所得税测算表", measure_columns()},
    {"tax-bearing", "24项目承担税费表", "项目承担税费汇总表",
     {kSequence, col("category", "税费类别", 18), col("result", "税费结果（元）", 18, "money"),
      col("project", "项目尚应承担金额（元）", 22, "money"), col("company", "公司承担金额（元）", 20, "money"),
      col("source", "数据来源", 28), col("description", "计算说明", 40)}},
    {"available-balance", "25可支付余额明细", "可支付余额明细表",
     {kSequence, col("item", "计算项目", 28), col("increase", "增加金额（元）", 18, "money"),
      col("decrease", "扣减金额（元）", 18, "money"), col("balance", "计算后余额（元）", 20, "money"),
      col("source", "数据来源", 34), col("count", "有效记录数", 14, "integer"), col("status", "数据状态", 14),
      col("description", "计算口径", 42)}},
    {"pending-approval", "26待确认事项", "待确认事项表",
     {kSequence, col("time", "申请时间", 20), col("module", "所属模块", 18), col("business", "业务事项", 28),
      col("action", "操作类型", 14), col("requester", "申请人", 16), col("status", "当前状态", 14),
      col("project_no", "项目编号", 16), col("project_name", "项目名称", 32), col("description", "说明", 36)}},
};

// ------------------------------------------------------------ detail data

using Rows = std::vector<db::Row>;

// There is one collection per ledger table. contracts holds both directions and tax_records holds
// every tax type, so sheets filter them later. approvals holds only requests whose payload names
// this project.
struct Detail {
  Rows contracts, upstream_settlements, downstream_settlements, upstream_invoices, upstream_receipts,
      downstream_invoices, downstream_payments, management_fees, guarantees, partners, deductions, adjustments,
      tax_records, approvals;
};

// The project id is not a column of approval requests, so every pending request is read, whatever
// its status spelling, and matched on its parsed payload. The requester name comes from the member
// whose id equals the member requester, or else the user requester.
Rows approvals_of(db::Connection& conn, int64_t project_id) {
  Rows out;
  conn.for_each(
      "SELECT a.id, a.module, a.action, a.title, a.requested_at, a.payload_json, m.display_name AS requester_name "
      "FROM approval_requests a LEFT JOIN workspace_members m "
      "ON m.member_id = COALESCE(a.requester_member_id, a.requester_user_id) "
      "WHERE a.status IN ('待确认', 'pending', 'PENDING') ORDER BY a.requested_at, a.id",
      {}, [&](const db::Row& r) {
        // A payload that is not valid JSON or is not an object drops the request.
        auto parsed = parse_json(r.get_text("payload_json"));
        if (!parsed.ok() || !parsed.value.is_object()) return;
        const Json& payload = parsed.value;
        // project_id wins when present. Otherwise project.id is used when project is an object.
        // Anything else leaves id null, which matches nothing.
        Json id = payload.contains("project_id") ? payload["project_id"]
                  : payload.contains("project") && payload["project"].is_object()
                      ? payload["project"].value("id", Json())
                      : Json();
        // Accepted forms are an integer, a whole float (12.0 becomes 12), or a string of digits
        // only, fewer than 19, so stoll cannot overflow ("0012" becomes 12). A value such as 12.5,
        // "-3" or " 7" leaves named empty.
        std::optional<int64_t> named;
        if (id.is_number_integer()) named = id.get<int64_t>();
        if (id.is_number_float() && id.get<double>() == std::floor(id.get<double>())) named = static_cast<int64_t>(id.get<double>());
        if (id.is_string()) {
          const std::string& s = id.get_ref<const std::string&>();
          if (!s.empty() && s.find_first_not_of("0123456789") == std::string::npos && s.size() < 19) named = std::stoll(s);
        }
        // An empty optional never equals an integer, so a request with no readable project id is
        // skipped.
        if (named == project_id) out.push_back(r);
      });
  return out;
}

// A single connection serves every query. Each query excludes soft-deleted rows and orders by
// business date and then id, so equal dates keep a stable sequence.
Detail load_detail(int64_t project_id) {
  db::Connection conn = db::get_connection();
  Detail d;
  // Each query binds only the project id, so each SQL text must have exactly one placeholder.
  auto q = [&](Rows& rows, const std::string& sql) { rows = conn.fetch_all(sql, {project_id}); };
  // The LEFT JOIN keeps a contract whose unit is missing, with a null unit_name instead of
  // dropping the row.
  q(d.contracts,
    "SELECT c.*, u.unit_name FROM contracts c LEFT JOIN units u ON u.id = c.counterparty_unit_id "
    "WHERE c.project_id = ? AND c.is_deleted = 0 ORDER BY c.contract_date, c.id");
  q(d.upstream_settlements,
    "SELECT * FROM upstream_settlements WHERE project_id = ? AND is_deleted = 0 ORDER BY settlement_date, id");
  // The linked_contract_* aliases feed linked_contract() on the downstream sheets.
  q(d.downstream_settlements,
    "SELECT s.*, c.contract_no AS linked_contract_no, c.contract_name AS linked_contract_name "
    "FROM downstream_settlements s LEFT JOIN contracts c ON c.id = s.downstream_contract_id "
    "WHERE s.project_id = ? AND s.is_deleted = 0 ORDER BY s.settlement_date, s.id");
  q(d.upstream_invoices,
    "SELECT i.*, u.unit_name FROM upstream_invoices i LEFT JOIN units u ON u.id = i.owner_unit_id "
    "WHERE i.project_id = ? AND i.is_deleted = 0 ORDER BY i.invoice_date, i.id");
  q(d.upstream_receipts,
    "SELECT r.*, u.unit_name FROM upstream_receipts r LEFT JOIN units u ON u.id = r.payer_unit_id "
    "WHERE r.project_id = ? AND r.is_deleted = 0 ORDER BY r.receipt_date, r.id");
  q(d.downstream_invoices,
    "SELECT i.*, u.unit_name, c.contract_no AS linked_contract_no, c.contract_name AS linked_contract_name "
    "FROM downstream_invoices i LEFT JOIN units u ON u.id = i.unit_id "
    "LEFT JOIN contracts c ON c.id = i.downstream_contract_id "
    "WHERE i.project_id = ? AND i.is_deleted = 0 ORDER BY i.invoice_date, i.id");
  q(d.downstream_payments,
    "SELECT d.*, u.unit_name, c.contract_no AS linked_contract_no, c.contract_name AS linked_contract_name "
    "FROM downstream_payments d LEFT JOIN units u ON u.id = d.unit_id "
    "LEFT JOIN contracts c ON c.id = d.downstream_contract_id "
    "WHERE d.project_id = ? AND d.is_deleted = 0 ORDER BY d.payment_date, d.id");
  // The source receipt's date and amount feed the date and receipt columns. Both are null when a
  // record has no source receipt.
  q(d.management_fees,
    "SELECT m.*, r.receipt_date AS source_receipt_date, r.amount AS source_receipt_amount "
    "FROM management_fee_records m LEFT JOIN upstream_receipts r ON r.id = m.source_receipt_id "
    "WHERE m.project_id = ? AND m.is_deleted = 0 ORDER BY m.record_date, m.id");
  q(d.guarantees,
    "SELECT g.*, r.receipt_date AS source_receipt_date, r.amount AS source_receipt_amount "
    "FROM guarantee_records g LEFT JOIN upstream_receipts r ON r.id = g.source_receipt_id "
    "WHERE g.project_id = ? AND g.is_deleted = 0 ORDER BY g.record_date, g.id");
  q(d.partners,
    "SELECT * FROM project_partner_transactions WHERE project_id = ? AND is_deleted = 0 ORDER BY trans_date, id");
  q(d.deductions, "SELECT * FROM project_deductions WHERE project_id = ? AND is_deleted = 0 ORDER BY record_date, id");
  q(d.adjustments,
    "SELECT * FROM project_positive_adjustments WHERE project_id = ? AND is_deleted = 0 ORDER BY registered_at, id");
  q(d.tax_records, "SELECT * FROM tax_records WHERE project_id = ? AND is_deleted = 0 ORDER BY tax_date, id");
  d.approvals = approvals_of(conn, project_id);
  return d;
}

// The collection behind a sheet that record ids limit (none for the others).
Rows* collection_of(Detail& d, const std::string& key) {
  // Member pointers map each record-based sheet to its collection, and several sheets share one.
  // Sheets built only from figures are absent, so record ids leave them unchanged.
  static const std::map<std::string, Rows Detail::*> kBySheet = {
      {"upstream-contract", &Detail::contracts},
      {"downstream-contract", &Detail::contracts},
      {"stamp-tax", &Detail::contracts},
      {"upstream-settlement", &Detail::upstream_settlements},
      {"downstream-settlement", &Detail::downstream_settlements},
      {"upstream-invoice", &Detail::upstream_invoices},
      {"upstream-receipt", &Detail::upstream_receipts},
      {"downstream-invoice", &Detail::downstream_invoices},
      {"downstream-payment", &Detail::downstream_payments},
      {"management-fee", &Detail::management_fees},
      {"guarantee", &Detail::guarantees},
      {"partner-transaction", &Detail::partners},
      {"project-deduction", &Detail::deductions},
      {"positive-adjustment", &Detail::adjustments},
      {"prepaid-vat", &Detail::tax_records},
      {"prepaid-surcharge", &Detail::tax_records},
      {"prepaid-income-tax", &Detail::tax_records},
      {"other-tax", &Detail::tax_records},
      {"input-tax-transfer", &Detail::tax_records},
      {"pending-approval", &Detail::approvals},
  };
  auto it = kBySheet.find(key);
  // The pointer refers into the caller's Detail and is valid only while that Detail lives.
  return it == kBySheet.end() ? nullptr : &(d.*(it->second));
}

// ------------------------------------------------------------ values

Json value(const db::Row& r, const char* column) {
  // A column the row lacks becomes a JSON null cell, not an error.
  if (!r.has(column)) return Json();
  return r[column].to_json();
}
// A missing column reads as 0 or as empty text. Totals and filters rely on this.
double amount(const db::Row& r, const char* column) { return r.has(column) ? r.get_double(column) : 0.0; }
std::string text(const db::Row& r, const char* column) { return r.has(column) ? r.get_text(column) : std::string(); }
// Returns the first non-empty text in the order given. For example, an empty remark and a
// source_note "x" give "x". All empty gives "".
std::string first_of(const db::Row& r, std::initializer_list<const char*> columns) {
  for (const char* c : columns)
    if (auto t = text(r, c); !t.empty()) return t;
  return "";
}
std::string evidence(const db::Row& r) { return first_of(r, {"external_doc_no", "invoice_no"}); }
std::string note(const db::Row& r) { return first_of(r, {"remark", "source_note"}); }

// The raw total passes through rf2 once, after all the terms are added, not term by term.
double sum(const Rows& rows, const std::function<double(const db::Row&)>& f) {
  double t = 0;
  for (const auto& r : rows) t += f(r);
  return rf2(t);
}

Rows where(const Rows& rows, const std::function<bool(const db::Row&)>& keep) {
  Rows out;
  for (const auto& r : rows)
    if (keep(r)) out.push_back(r);
  return out;
}

// Numbering starts at 1 in the row order. It overwrites any "sequence" that f produced, so the
// rows must already be filtered and sorted.
std::vector<Json> numbered(const Rows& rows, const std::function<Json(const db::Row&)>& f) {
  std::vector<Json> out;
  int64_t n = 0;
  for (const auto& r : rows) {
    Json j = f(r);
    j["sequence"] = ++n;
    out.push_back(std::move(j));
  }
  return out;
}

// ------------------------------------------------------------ context

struct Context {
  // Context holds references, so the figures and the detail must outlive it. build_project_sheets
  // keeps both as locals for the whole build.
  const ReportFigures& f;
  Detail& d;
  const Json& summary() const { return f.summary; }
  const Json& tax() const { return f.engine.summary.record; }
  const Json& balance() const { return f.balance; }
  const Json& project() const { return f.project; }
  // A non-string method reads as "", which every check here treats as the general method, not
  // 简易计税.
  std::string vat_method() const {
    const Json& m = f.summary["vat_tax_method"];
    return m.is_string() ? m.get<std::string>() : "";
  }
};

double tax_number(const Context& c, const char* key) { return number_at(c.tax(), key); }

// Numbers, nulls and empty strings all give the dash, so this only suits text fields.
std::string text_or_dash(const Json& v) {
  return v.is_string() && !v.get_ref<const std::string&>().empty() ? v.get<std::string>() : "—";
}

// ------------------------------------------------------------ sheets

ExportSheet make_sheet(const SheetDefinition& def) {
  // The rows and total row start empty; build_sheet fills them.
  ExportSheet s;
  s.key = def.key;
  s.name = def.name;
  s.title = def.title;
  s.columns = def.columns;
  s.portrait = def.portrait;
  return s;
}

// The total row's label goes in the first column.
Json labelled_total(const ExportSheet& s, const std::string& label, Json values = Json::object()) {
  // Every total row here goes on a sheet whose first column is sequence, so the label lands under
  // "sequence". Any value given for that key is overwritten.
  values[s.columns.front().key] = label;
  return values;
}

// Counts and several totals (upstream contracts, invoices, receipts, downstream invoices and
// payments, fees) are computed from the detail rows. The remaining results come from the summary,
// tax record and balance figures.
void summary_sheet(ExportSheet& s, const Context& c) {
  const Json& sm = c.summary();
  // Direction must be exactly "对上" or "对下". A contract with any other direction is counted in
  // neither group.
  const Rows up_contracts = where(c.d.contracts, [](const db::Row& r) { return text(r, "direction") == "对上"; });
  const Rows down_contracts = where(c.d.contracts, [](const db::Row& r) { return text(r, "direction") == "对下"; });
  const double up_contract_sum = sum(up_contracts, [](const db::Row& r) { return amount(r, "amount_tax_included"); });
  const double receipts = sum(c.d.upstream_receipts, [](const db::Row& r) { return amount(r, "amount"); });
  // Replaces the "{count}" placeholder with n. For example, "对上合同额合计（{count}份）" with 3 becomes
  // "对上合同额合计（3份）".
  auto count = [](const char* pattern, size_t n) {
    std::string t = pattern;
    t.replace(t.find("{count}"), 7, std::to_string(n));
    return t;
  };
  auto num = [&](const Json& record, const char* key) { return Json(number_at(record, key)); };
  // The project's owner name wins when it is a non-empty string. Otherwise the summary's owner
  // name is used, or else "—".
  const Json owner = c.project().value("owner_unit_name", Json());
  const std::string owner_name =
      owner.is_string() && !owner.get_ref<const std::string&>().empty() ? owner.get<std::string>() : text_or_dash(sm["owner_unit_name"]);
  // The first non-empty string among the two summary keys wins; otherwise the method is "—".
  const std::string fee_method = [&] {
    for (const char* k : {"management_fee_calc_method", "management_fee_mode"})
      if (sm.contains(k) && sm[k].is_string() && !sm[k].get_ref<const std::string&>().empty()) return sm[k].get<std::string>();
    return std::string("—");
  }();
  // Adds the fee taken, the guarantee balance, the tax the project still bears and the available
  // balance. For example, 1000 + 500 + 200 + 3000 gives 4700.
  const double fund_total = rf2(number_at(sm, "management_fee") + number_at(sm, "guarantee_balance") +
                                number_at(c.tax(), "project_bearing_tax_total") +
                                number_at(c.balance(), "available_balance"));
  // Each tuple is a group, an indicator, a result and the sheet to check it against. The receipt
  // ratio is a raw fraction, such as 300000 / 1000000 = 0.3. It is shown only when the contract
  // sum is positive and is "—" text otherwise.
  const std::vector<std::tuple<const char*, std::string, Json, const char*>> rows = {
      {"项目概况", "项目经理与业主单位", text_or_dash(sm["manager_name"]) + "；" + owner_name, "项目基本资料"},
      {"项目概况", "项目状态与计税方式", text_or_dash(sm["project_status"]) + "；" + text_or_dash(sm["vat_tax_method"]),
       "项目基本资料"},
      {"对上业务", count("对上合同额合计（{count}份）", up_contracts.size()), up_contract_sum, "02对上合同"},
      {"对上业务", count("对上结算额合计（{count}笔）", c.d.upstream_settlements.size()),
       num(sm, "upstream_settlement_amount"), "03对上结算"},
      {"对上业务", count("对上开票额合计（{count}张）", c.d.upstream_invoices.size()),
       sum(c.d.upstream_invoices, [](const db::Row& r) { return amount(r, "amount_tax_included"); }), "04对上发票"},
      {"对上业务", count("累计回款金额（{count}笔）", c.d.upstream_receipts.size()), receipts, "05对上回款"},
      {"对上业务", "对上回款比例", up_contract_sum > 0 ? Json(receipts / up_contract_sum) : Json("—"),
       "02对上合同、05对上回款"},
      {"对上业务", "对上应收余额", num(sm, "owner_debt_amount"), "02对上合同、05对上回款"},
      {"对下业务", count("对下合同额合计（{count}份）", down_contracts.size()), num(sm, "downstream_contract_amount"),
       "06对下合同"},
      {"对下业务", count("对下结算额合计（{count}笔）", c.d.downstream_settlements.size()),
       num(sm, "downstream_settlement_amount"), "07对下结算"},
      {"对下业务", count("对下开票额合计（{count}张）", c.d.downstream_invoices.size()),
       sum(c.d.downstream_invoices, [](const db::Row& r) { return amount(r, "amount_tax_included"); }), "08对下发票"},
      {"对下业务", count("累计对下付款金额（{count}笔）", c.d.downstream_payments.size()),
       sum(c.d.downstream_payments, [](const db::Row& r) { return amount(r, "amount"); }), "09对下付款"},
      {"对下业务", "付款手续费累计", sum(c.d.downstream_payments, [](const db::Row& r) { return amount(r, "fee_amount"); }),
       "09对下付款"},
      {"公司管理费", "管理费计取方式", fee_method, "10公司管理费"},
      {"公司管理费", "管理费计取比例", num(c.project(), "management_fee_rate"), "10公司管理费"},
      {"公司管理费", "规则应计管理费", num(sm, "management_fee_due"), "10公司管理费"},
      {"公司管理费", "实际已扣管理费", num(sm, "management_fee"), "10公司管理费"},
      {"风险保证金", "保证金扣留方式", text_or_dash(sm["guarantee_mode"]), "11综合风险保证金"},
      {"风险保证金", "保证金扣留比例", num(c.project(), "guarantee_rate"), "11综合风险保证金"},
      {"风险保证金", "规则应扣保证金", num(sm, "guarantee_due"), "11综合风险保证金"},
      {"风险保证金", "实际扣留金额", num(sm, "guarantee_deducted"), "11综合风险保证金"},
      {"风险保证金", "已释放金额", num(sm, "guarantee_released"), "11综合风险保证金"},
      {"风险保证金", "当前保证金余额", num(sm, "guarantee_balance"), "11综合风险保证金"},
      {"资金与调整", count("项目往来净额（{count}笔）", c.d.partners.size()), num(sm, "partner_amount"), "12项目往来"},
      {"资金与调整", "其他项目扣减", num(sm, "deduction_amount"), "13其他项目扣减"},
      {"资金与调整", "项目正向调整", num(sm, "positive_adjustment_amount"), "14项目正向调整"},
      {"税费登记与核对", "预缴增值税", num(c.tax(), "prepaid_vat_total"), "15预缴增值税"},
      {"税费登记与核对", "预缴附加税", num(c.tax(), "prepaid_surcharge_total"), "16预缴附加税"},
      {"税费登记与核对", "预缴企业所得税", num(c.tax(), "prepaid_income_tax_total"), "17预缴企业所得税"},
      {"税费登记与核对", "其他项目税费", num(c.tax(), "other_tax"), "18其他项目税费"},
      {"税费登记与核对", "进项税额转出", num(c.tax(), "input_transfer_tax_total"), "19进项税额转出"},
      {"税费登记与核对", "印花税金额合计", num(c.tax(), "contract_stamp_tax_total"), "20印花税归集核对"},
      {"税费测算", "增值税测算结果", num(c.tax(), "vat_to_pay"), "21增值税测算"},
      {"税费测算", "附加税测算结果", num(c.tax(), "surcharge_to_pay"), "22附加税测算"},
      {"税费测算", "企业所得税测算结果", num(c.tax(), "income_tax_to_pay"), "23企业所得税测算"},
      {"最终结果", "项目尚应承担税费", num(c.tax(), "project_bearing_tax_total"), "24项目承担税费表"},
      {"最终结果", "公司承担税费", num(c.tax(), "company_bearing_tax_total"), "24项目承担税费表"},
      {"最终结果", "可支付余额增加合计", num(c.balance(), "increase_total"), "25可支付余额明细"},
      {"最终结果", "可支付余额扣减合计", num(c.balance(), "decrease_total"), "25可支付余额明细"},
      {"最终结果", "公司账上项目相关资金", fund_total, "10、11、24、25对应工作表"},
      {"最终结果", "当前可支付余额", num(c.balance(), "available_balance"), "25可支付余额明细"},
      {"待确认事项", "当前待确认事项", std::to_string(c.d.approvals.size()) + "项；不计入正式金额", "26待确认事项"},
  };
  for (const auto& [group, indicator, result, source] : rows) {
    Json row = {{"group", group}, {"indicator", indicator}, {"result", result}, {"source", source}};
    // Only numeric results get a kind. An indicator containing 比例 is a percent and any other
    // number is money, so the text rows, including a "—" ratio, keep the column's text kind.
    if (result.is_number())
      row["_kinds"] = {{"result", indicator.find("比例") != std::string::npos ? "percent" : "money"}};
    s.rows.push_back(std::move(row));
  }
}

// Only contracts of the given direction are listed. The stamp item repeats business_category.
// Downstream rows take their content from content, falling back to contract_name.
void contract_sheet(ExportSheet& s, const Context& c, const char* direction, bool down) {
  const Rows rows = where(c.d.contracts, [&](const db::Row& r) { return text(r, "direction") == direction; });
  s.rows = numbered(rows, [&](const db::Row& r) {
    Json j = {{"date", value(r, "contract_date")}, {"unit", value(r, "unit_name")},
              {"type", value(r, "business_category")}, {"amount", value(r, "amount_tax_included")},
              {"stamp_item", value(r, "business_category")}, {"stamp_rate", value(r, "stamp_tax_rate")},
              {"stamp_amount", value(r, "stamp_tax_amount")}, {"evidence", evidence(r)}, {"remark", note(r)}};
    if (down) j["content"] = first_of(r, {"content", "contract_name"});
    return j;
  });
  s.total_row = labelled_total(s, "合计",
                               {{"amount", sum(rows, [](const db::Row& r) { return amount(r, "amount_tax_included"); })},
                                {"stamp_amount", sum(rows, [](const db::Row& r) { return amount(r, "stamp_tax_amount"); })}});
}

// Tries the joined contract name, then the joined number, then the row's own fallback column.
std::string linked_contract(const db::Row& r, const char* fallback) {
  return first_of(r, {"linked_contract_name", "linked_contract_no", fallback});
}

// The type comes from settlement_node, falling back to business_category. Only the settlement
// amount is totalled.
void settlement_sheet(ExportSheet& s, const Rows& rows, bool down) {
  s.rows = numbered(rows, [&](const db::Row& r) {
    Json j = {{"date", value(r, "settlement_date")}, {"type", first_of(r, {"settlement_node", "business_category"})},
              {"period", value(r, "settlement_period")}, {"amount", value(r, "settlement_amount")},
              {"cumulative", value(r, "settlement_amount")}, {"adjustment", 0.0},
              {"basis", value(r, "evidence_note")}, {"evidence", evidence(r)}, {"remark", note(r)}};
    if (down) j["contract"] = linked_contract(r, "contract_source");
    return j;
  });
  s.total_row = labelled_total(s, "合计", {{"amount", sum(rows, [](const db::Row& r) { return amount(r, "settlement_amount"); })}});
}

// The rate is used as a fraction. For example, 1090 at 0.09 gives an exclusive amount of 1000 and
// tax of 90. A rate of -1 would divide by zero, so it returns the amount unchanged.
void invoice_sheet(ExportSheet& s, const Context& c, const Rows& rows, bool down) {
  auto exclusive = [](const db::Row& r) {
    const double a = amount(r, "amount_tax_included"), rate = amount(r, "tax_rate");
    return 1 + rate == 0 ? a : rf2(a / (1 + rate));
  };
  // Tax is the amount minus the rounded exclusive amount, so each row's exclusive amount plus its
  // tax equals its amount.
  auto tax = [&](const db::Row& r) { return rf2(amount(r, "amount_tax_included") - exclusive(r)); };
  // Under 简易计税 the downstream attribute follows the subcontract flag; otherwise it follows
  // input-tax deductibility. Only "是" counts as yes, and empty or other text gives the negative
  // label.
  const bool simple = c.vat_method() == "简易计税";
  s.rows = numbered(rows, [&](const db::Row& r) {
    Json j = {{"date", value(r, "invoice_date")}, {"unit", value(r, "unit_name")},
              {"amount", value(r, "amount_tax_included")}, {"rate", value(r, "tax_rate")},
              {"exclusive", exclusive(r)}, {"tax", tax(r)}, {"evidence", evidence(r)}, {"remark", note(r)}};
    if (down) {
      j["contract"] = linked_contract(r, "contract_no");
      j["attribute"] = simple ? (text(r, "simple_vat_deductible_subcontract") == "是" ? "作为可扣除分包款" : "不作为可扣除分包款")
                              : (text(r, "is_deductible") == "是" ? "可抵扣" : "不可抵扣");
    }
    return j;
  });
  s.total_row = labelled_total(
      s, "合计",
      {{"amount", sum(rows, [](const db::Row& r) { return amount(r, "amount_tax_included"); })},
       {"exclusive", sum(rows, exclusive)},
       {"tax", sum(rows, tax)}});
}

// Builds the period label from receipt_sequence's text. For example, 3 becomes "第3期". A missing or
// null sequence gives "".
std::string receipt_period(const db::Row& r) {
  return r.has("receipt_sequence") && !r.is_null("receipt_sequence") ? "第" + r["receipt_sequence"].as_text() + "期" : "";
}

// A rate in percent with at most six significant digits, as C's "%g".
std::string percent_g(double rate) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", rate * 100);
  return buf;
}

// A row whose direction is 调减 or 释放 puts its amount under released and 0 under deducted; every
// other row does the reverse. The rule text is the mode plus the rate when it is a nonzero number.
// For example, a mode M with rate 0.05 gives "M5%".
void guarantee_sheet(ExportSheet& s, const Context& c) {
  const Rows& rows = c.d.guarantees;
  auto is_release = [](const db::Row& r) {
    const std::string d = text(r, "direction");
    return d == "调减" || d == "释放";
  };
  std::string rule = text_or_dash(c.project().value("guarantee_mode", Json()));
  const Json rate = c.project().value("guarantee_rate", Json());
  if (rate.is_number() && rate.get<double>() != 0) rule += percent_g(rate.get<double>()) + "%";
  s.rows = numbered(rows, [&](const db::Row& r) {
    const bool release = is_release(r);
    // An empty record_date falls back to the source receipt's date.
    return Json{{"date", text(r, "record_date").empty() ? value(r, "source_receipt_date") : value(r, "record_date")},
                {"period", receipt_period(r)},
                {"receipt", value(r, "source_receipt_amount")},
                {"rule", rule},
                {"calculated", value(r, "calculated_amount")},
                {"deducted", release ? Json(0.0) : value(r, "amount")},
                {"released", release ? value(r, "amount") : Json(0.0)},
                {"type", first_of(r, {"source_mode", "direction"})},
                {"remark", first_of(r, {"adjustment_reason", "reason", "remark", "source_note"})}};
  });
  // The deducted and released totals use the same release test as the rows, so together they add
  // up to the sum of all amounts.
  s.total_row = labelled_total(
      s, "合计 / 当前余额",
      {{"receipt", sum(rows, [](const db::Row& r) { return amount(r, "source_receipt_amount"); })},
       {"calculated", sum(rows, [](const db::Row& r) { return amount(r, "calculated_amount"); })},
       {"deducted", sum(rows, [&](const db::Row& r) { return is_release(r) ? 0.0 : amount(r, "amount"); })},
       {"released", sum(rows, [&](const db::Row& r) { return is_release(r) ? amount(r, "amount") : 0.0; })}});
}

// Every row shows the project's current rate, not a rate per record. The date prefers the source
// receipt date whenever it is not null, which is the opposite of the guarantee sheet's preference.
void management_fee_sheet(ExportSheet& s, const Context& c) {
  const Rows& rows = c.d.management_fees;
  const Json rate = c.project().value("management_fee_rate", Json());
  s.rows = numbered(rows, [&](const db::Row& r) {
    return Json{{"date", r.is_null("source_receipt_date") ? value(r, "record_date") : value(r, "source_receipt_date")},
                {"period", receipt_period(r)},
                {"receipt", value(r, "source_receipt_amount")},
                {"rate", rate},
                {"calculated", value(r, "calculated_amount")},
                {"actual", value(r, "actual_amount")},
                {"type", value(r, "source_mode")},
                {"remark", first_of(r, {"adjustment_reason", "remark", "source_note"})}};
  });
  s.total_row = labelled_total(
      s, "合计",
      {{"receipt", sum(rows, [](const db::Row& r) { return amount(r, "source_receipt_amount"); })},
       {"calculated", sum(rows, [](const db::Row& r) { return amount(r, "calculated_amount"); })},
       {"actual", sum(rows, [](const db::Row& r) { return amount(r, "actual_amount"); })}});
}

// Sheets 13 to 19 have a total only when they have records.
void amount_total_if_any(ExportSheet& s, const Rows& rows) {
  // With no records the total row stays unset, so these sheets show no total line.
  if (!rows.empty())
    s.total_row = labelled_total(s, "合计", {{"amount", sum(rows, [](const db::Row& r) { return amount(r, "amount"); })}});
}

// Records are sorted onto sheets by exact tax_type text. kStampTypes is consulted only by the
// other-tax filter, so listing 进项转出 there keeps transfer records on sheet 19 and off sheet 18.
const std::set<std::string> kPrepaidVat = {"预缴增值税", "异地预缴增值税"};
const std::set<std::string> kPrepaidSurcharge = {"异地预缴附加税", "预缴增值税附加税", "异地已缴附加税费"};
const std::set<std::string> kPrepaidIncomeTax = {"预缴所得税", "异地预缴企业所得税"};
const std::set<std::string> kStampTypes = {"对上合同印花税", "对下合同印花税", "项目合同印花税", "印花税", "进项转出"};

// Keeps the tax records whose type is in the given set, in load order. Empty types never match.
void prepaid_sheet(ExportSheet& s, const Context& c, const std::set<std::string>& types) {
  const Rows rows = where(c.d.tax_records, [&](const db::Row& r) { return types.count(text(r, "tax_type")) > 0; });
  s.rows = numbered(rows, [](const db::Row& r) {
    return Json{{"date", value(r, "tax_date")}, {"type", value(r, "tax_type")}, {"method", text(r, "payment_method")},
                {"amount", value(r, "amount")}, {"evidence", evidence(r)}, {"remark", note(r)}};
  });
  amount_total_if_any(s, rows);
}

// An item containing 率 is a percent and any other item is money. For example, 简易计税征收率 is a percent
// and 累计剩余应纳额 is money.
Json measure_row(const std::string& item, double v, const std::string& source, const std::string& description) {
  Json row = {{"item", item}, {"value", v}, {"source", source}, {"description", description}, {"status", "已计算"}};
  row["_kinds"] = {{"value", item.find("率") != std::string::npos ? "percent" : "money"}};
  return row;
}

// Each tuple gives a label, a key in the tax record and a source sheet. The total row reads
// result_key again and is always money, even if the same key appears as a row.
void measure_sheet(ExportSheet& s, const Context& c, const std::vector<std::tuple<const char*, const char*, const char*>>& rows,
                   const std::string& description, const char* result_key, const char* result_source) {
  int64_t n = 0;
  for (const auto& [label, key, source] : rows) {
    Json row = measure_row(label, tax_number(c, key), source, description);
    row["sequence"] = ++n;
    s.rows.push_back(std::move(row));
  }
  Json t = labelled_total(s, "测算结果", {{"value", tax_number(c, result_key)}, {"source", result_source}});
  t["_kinds"] = {{"value", "money"}};
  s.total_row = t;
}

// 简易计税 yields eight rows, starting from sales and deductible subcontracting. The general method
// yields nine rows, starting from output and input tax. Both totals read vat_to_pay.
void vat_measure_sheet(ExportSheet& s, const Context& c) {
  const std::string description = "按软件当前有效数据和计税口径形成";
  if (c.vat_method() == "简易计税")
    measure_sheet(s, c,
                  {{"对上含税收入", "simple_vat_sales_amount", "04对上发票"},
                   {"可扣除分包款", "simple_vat_deductible_subcontract_amount", "08对下发票"},
                   {"简易计税征收率", "vat_levy_rate", "项目税费规则"},
                   {"累计预缴抵减前应纳额", "vat_measure_before_prepaid", "软件测算结果"},
                   {"累计实际预缴增值税", "prepaid_vat", "15预缴增值税"},
                   {"累计已抵减预缴税额", "prepaid_vat_applied", "软件测算结果"},
                   {"预缴增值税抵减余额", "prepaid_vat_carryforward", "软件测算结果"},
                   {"累计剩余应纳额", "vat_to_pay", "软件测算结果"}},
                  description, "vat_to_pay", "累计剩余应纳额");
  else
    measure_sheet(s, c,
                  {{"项目销项税额", "output_tax", "04对上发票"},
                   {"项目可抵扣进项税额", "input_tax", "08对下发票"},
                   {"进项税额转出", "input_transfer_tax", "19进项税额转出"},
                   {"累计预缴抵减前应纳额", "vat_measure_before_prepaid", "软件测算结果"},
                   {"进项留抵余额", "vat_input_credit_balance", "软件测算结果"},
                   {"累计实际预缴增值税", "prepaid_vat", "15预缴增值税"},
                   {"累计已抵减预缴税额", "prepaid_vat_applied", "软件测算结果"},
                   {"预缴增值税抵减余额", "prepaid_vat_carryforward", "软件测算结果"},
                   {"累计剩余应纳额", "vat_to_pay", "软件测算结果"}},
                  description, "vat_to_pay", "累计剩余应纳额");
}

// The fourteen rows run from income through profit to the tax still borne. The rate row is a
// percent because its label contains 率.
void income_tax_measure_sheet(ExportSheet& s, const Context& c) {
  measure_sheet(s, c,
                {{"对上有效发票含税收入", "management_fee_full_income", "04对上发票"},
                 {"匹配应计公司管理费", "management_fee_matched_amount", "10公司管理费"},
                 {"项目归属含税收入", "project_gross_income", "软件测算结果"},
                 {"所得税测算项目收入", "income_tax_revenue", "软件测算结果"},
                 {"项目成本", "income_tax_cost", "对下业务及成本记录"},
                 {"税前扣除项目税费", "income_tax_pre_deductible_tax", "22及20等税费结果"},
                 {"其中附加税费", "surcharge_tax_expense_total", "22附加税测算"},
                 {"其中印花税", "contract_stamp_tax", "20印花税归集核对"},
                 {"其中其他项目税费", "other_tax", "18其他项目税费"},
                 {"企业所得税测算利润", "income_tax_measure_profit", "软件测算结果"},
                 {"企业所得税测算税率", "income_tax_measure_rate", "项目税费规则"},
                 {"企业所得税测算额", "income_tax_measure_total", "软件测算结果"},
                 {"已登记预缴企业所得税", "prepaid_income_tax", "17预缴企业所得税"},
                 {"项目尚应承担的企业所得税", "income_tax_to_pay", "软件测算结果"}},
                "按软件当前有效数据和所得税口径形成", "income_tax_to_pay", "项目尚应承担的企业所得税");
}

// Each tuple is an item, a basis key, a rate key, a value key and a source. A null basis or rate
// key gives 0, as in the first row.
void surcharge_measure_sheet(ExportSheet& s, const Context& c) {
  const std::vector<std::tuple<const char*, const char*, const char*, const char*, const char*>> rows = {
      {"异地已缴附加税费", nullptr, nullptr, "actual_offsite_surcharge", "16预缴附加税"},
      {"机构所在地剩余应处理增值税", "vat_to_pay", nullptr, "vat_to_pay", "21增值税测算"},
      {"机构所在地城建税", "vat_to_pay", "institution_city_tax_rate", "institution_city_tax_measure", "软件税费规则"},
      {"机构所在地教育费附加", "vat_to_pay", "education_surcharge_rate", "institution_education_surcharge_measure",
       "软件税费规则"},
      {"机构所在地地方教育附加", "vat_to_pay", "local_education_surcharge_rate",
       "institution_local_education_surcharge_measure", "软件税费规则"},
      {"机构所在地附加税费小计", "vat_to_pay", "institution_surcharge_tax_rate", "institution_surcharge_measure",
       "前述测算结果"},
      {"附加税费测算结果", "vat_to_pay", "institution_surcharge_tax_rate", "surcharge_to_pay", "软件测算结果"},
  };
  int64_t n = 0;
  // The rate column's kind is percent, so rates land there while values stay money.
  for (const auto& [item, basis, rate, v, source] : rows)
    s.rows.push_back({{"sequence", ++n},
                      {"item", item},
                      {"basis", basis ? tax_number(c, basis) : 0.0},
                      {"rate", rate ? tax_number(c, rate) : 0.0},
                      {"value", tax_number(c, v)},
                      {"source", source},
                      {"description", "按软件当前税费规则形成"},
                      {"status", "已计算"}});
  s.total_row = labelled_total(s, "测算结果", {{"value", tax_number(c, "surcharge_to_pay")}, {"source", "附加税费测算结果"}});
}

// Each category is looked up by its name in three maps of the tax record. A missing map gives 0.
void tax_bearing_sheet(ExportSheet& s, const Context& c) {
  const Json& tax = c.tax();
  auto entry = [&](const char* map, const char* category) {
    return tax.contains(map) ? number_at(tax[map], category) : 0.0;
  };
  const std::vector<std::pair<const char*, const char*>> categories = {
      {"增值税", "21增值税测算"}, {"附加税", "22附加税测算"}, {"企业所得税", "23企业所得税测算"},
      {"印花税", "20印花税归集核对"}, {"其他税费", "18其他项目税费"}};
  int64_t n = 0;
  for (const auto& [category, source] : categories)
    s.rows.push_back({{"sequence", ++n},
                      {"category", category},
                      {"result", entry("tax_result_by_category", category)},
                      {"project", entry("project_remaining_tax_by_category", category)},
                      {"company", entry("company_remaining_tax_by_category", category)},
                      {"source", source},
                      {"description", "按软件当前税费承担口径列示"}});
  // The result total adds every numeric value in the result map, including categories not among
  // the five rows. The project and company totals are read from their own keys instead of summing
  // the rows.
  double all = 0;
  if (tax.contains("tax_result_by_category") && tax["tax_result_by_category"].is_object())
    for (const auto& [k, v] : tax["tax_result_by_category"].items())
      if (v.is_number()) all += v.get<double>();
  s.total_row = labelled_total(s, "合计",
                               {{"result", rf2(all)},
                                {"project", tax_number(c, "project_remaining_tax_total")},
                                {"company", tax_number(c, "company_remaining_tax_total")}});
}

// The rows mirror the balance figures' items one to one, and an item's code picks the sheet it
// comes from. An unknown code gives an empty source.
void available_balance_sheet(ExportSheet& s, const Context& c) {
  static const std::map<std::string, const char*> kSources = {
      {"upstream_receipt", "05对上回款"},
      {"partner_net", "12项目往来"},
      {"positive_adjustment", "14项目正向调整"},
      {"management_fee", "10公司管理费"},
      {"guarantee_balance", "11综合风险保证金"},
      {"downstream_payment", "09对下付款"},
      {"downstream_payment_fee", "09对下付款"},
      {"company_project_prepayment", "15至17预缴税费"},
      {"project_tax", "24项目承担税费表"},
      {"project_deduction", "13其他项目扣减"}};
  int64_t n = 0;
  for (const auto& item : c.balance()["items"]) {
    const std::string code = item.value("code", "");
    auto src = kSources.find(code);
    s.rows.push_back({{"sequence", ++n},
                      {"item", item.value("label", Json())},
                      {"increase", item.value("increase_amount", Json())},
                      {"decrease", item.value("decrease_amount", Json())},
                      {"balance", item.value("running_balance", Json())},
                      {"source", src == kSources.end() ? "" : src->second},
                      {"count", item.value("record_count", Json())},
                      {"status", item.value("source_status", Json())},
                      {"description", item.value("description", Json())}});
  }
  // The totals are copied from the balance figures, so they match the summary sheet's balance
  // rows.
  s.total_row = labelled_total(s, "合计 / 当前可支付余额",
                               {{"increase", c.balance()["increase_total"]},
                                {"decrease", c.balance()["decrease_total"]},
                                {"balance", c.balance()["available_balance"]},
                                {"source", "与01项目经营汇总一致"}});
}

// Dispatches on the sheet key. Only catalogue keys reach here, and every key but pending-approval
// returns before the end, so the final block serves that sheet.
void build_sheet(ExportSheet& s, const Context& c) {
  const std::string& k = s.key;
  const Detail& d = c.d;
  if (k == "summary") return summary_sheet(s, c);
  if (k == "upstream-contract") return contract_sheet(s, c, "对上", false);
  if (k == "downstream-contract") return contract_sheet(s, c, "对下", true);
  if (k == "upstream-settlement") return settlement_sheet(s, d.upstream_settlements, false);
  if (k == "downstream-settlement") return settlement_sheet(s, d.downstream_settlements, true);
  if (k == "upstream-invoice") return invoice_sheet(s, c, d.upstream_invoices, false);
  if (k == "downstream-invoice") return invoice_sheet(s, c, d.downstream_invoices, true);
  if (k == "upstream-receipt") {
    s.rows = numbered(d.upstream_receipts, [](const db::Row& r) {
      return Json{{"date", value(r, "receipt_date")}, {"unit", value(r, "unit_name")}, {"amount", value(r, "amount")},
                  {"method", value(r, "receipt_method")}, {"evidence", evidence(r)}, {"remark", note(r)}};
    });
    s.total_row = labelled_total(s, "合计", {{"amount", sum(d.upstream_receipts, [](const db::Row& r) { return amount(r, "amount"); })}});
    return;
  }
  if (k == "downstream-payment") {
    s.rows = numbered(d.downstream_payments, [](const db::Row& r) {
      return Json{{"date", value(r, "payment_date")}, {"contract", linked_contract(r, "contract_no")},
                  {"unit", value(r, "unit_name")}, {"amount", value(r, "amount")}, {"fee", value(r, "fee_amount")},
                  {"method", value(r, "payment_method")}, {"evidence", evidence(r)}, {"remark", note(r)}};
    });
    s.total_row = labelled_total(s, "合计",
                                 {{"amount", sum(d.downstream_payments, [](const db::Row& r) { return amount(r, "amount"); })},
                                  {"fee", sum(d.downstream_payments, [](const db::Row& r) { return amount(r, "fee_amount"); })}});
    return;
  }
  if (k == "management-fee") return management_fee_sheet(s, c);
  if (k == "guarantee") return guarantee_sheet(s, c);
  // The unit comes from counterparty_name, falling back to account_name. The evidence cell is
  // always empty.
  if (k == "partner-transaction") {
    s.rows = numbered(d.partners, [](const db::Row& r) {
      return Json{{"date", value(r, "trans_date")}, {"direction", first_of(r, {"direction_effect", "direction"})},
                  {"unit", first_of(r, {"counterparty_name", "account_name"})}, {"amount", value(r, "amount")},
                  {"evidence", ""}, {"remark", first_of(r, {"fund_purpose", "content", "remark", "source_note"})}};
    });
    // The total is the summary's net partner amount, not a sum of the rows, so directions are
    // already netted.
    s.total_row = labelled_total(s, "合计 / 往来净额", {{"amount", number_at(c.summary(), "partner_amount")}});
    return;
  }
  // Deductions and positive adjustments share one builder. The date, type and reason come from
  // columns that differ per table.
  if (k == "project-deduction" || k == "positive-adjustment") {
    const bool deduction = k == "project-deduction";
    const Rows& rows = deduction ? d.deductions : d.adjustments;
    s.rows = numbered(rows, [&](const db::Row& r) {
      return Json{{"date", value(r, deduction ? "record_date" : "registered_at")},
                  {"type", value(r, deduction ? "deduction_type" : "adjustment_type")},
                  {"amount", value(r, "amount")},
                  {"reason", value(r, deduction ? "reason" : "adjustment_reason")},
                  {"evidence", value(r, "offline_reference_no")},
                  {"remark", note(r)}};
    });
    return amount_total_if_any(s, rows);
  }
  if (k == "prepaid-vat") return prepaid_sheet(s, c, kPrepaidVat);
  if (k == "prepaid-surcharge") return prepaid_sheet(s, c, kPrepaidSurcharge);
  if (k == "prepaid-income-tax") return prepaid_sheet(s, c, kPrepaidIncomeTax);
  // The other-tax sheet keeps whatever none of the named type sets claims and that was not
  // generated from a contract.
  if (k == "other-tax") {
    const Rows rows = where(d.tax_records, [](const db::Row& r) {
      const std::string t = text(r, "tax_type");
      return !kPrepaidVat.count(t) && !kPrepaidSurcharge.count(t) && !kPrepaidIncomeTax.count(t) && !kStampTypes.count(t) &&
             text(r, "source_record_type") != "contract";
    });
    s.rows = numbered(rows, [](const db::Row& r) {
      return Json{{"date", value(r, "tax_date")}, {"type", value(r, "tax_type")}, {"amount", value(r, "amount")},
                  {"remark", note(r)}};
    });
    return amount_total_if_any(s, rows);
  }
  if (k == "input-tax-transfer") {
    const Rows rows = where(d.tax_records, [](const db::Row& r) { return text(r, "tax_type") == "进项转出"; });
    s.rows = numbered(rows, [](const db::Row& r) {
      return Json{{"date", value(r, "tax_date")}, {"amount", value(r, "amount")},
                  {"reason", first_of(r, {"adjustment_reason", "calc_description"})}, {"evidence", evidence(r)},
                  {"remark", note(r)}};
    });
    return amount_total_if_any(s, rows);
  }
  // Every contract is listed regardless of direction; the direction column tells them apart.
  // Record ids given for this sheet narrow the same contracts collection.
  if (k == "stamp-tax") {
    s.rows = numbered(d.contracts, [](const db::Row& r) {
      return Json{{"date", value(r, "contract_date")}, {"direction", value(r, "direction")},
                  {"unit", value(r, "unit_name")}, {"type", value(r, "business_category")},
                  {"evidence", evidence(r)}, {"item", value(r, "business_category")},
                  {"basis", value(r, "amount_tax_included")}, {"rate", value(r, "stamp_tax_rate")},
                  {"amount", value(r, "stamp_tax_amount")}, {"original", value(r, "stamp_tax_amount")},
                  {"reason", value(r, "stamp_tax_override_reason")}, {"remark", note(r)}};
    });
    s.total_row = labelled_total(s, "合计",
                                 {{"basis", sum(d.contracts, [](const db::Row& r) { return amount(r, "amount_tax_included"); })},
                                  {"amount", sum(d.contracts, [](const db::Row& r) { return amount(r, "stamp_tax_amount"); })},
                                  {"original", sum(d.contracts, [](const db::Row& r) { return amount(r, "stamp_tax_amount"); })}});
    return;
  }
  if (k == "vat-measure") return vat_measure_sheet(s, c);
  if (k == "surcharge-measure") return surcharge_measure_sheet(s, c);
  if (k == "income-tax-measure") return income_tax_measure_sheet(s, c);
  if (k == "tax-bearing") return tax_bearing_sheet(s, c);
  if (k == "available-balance") return available_balance_sheet(s, c);
  // pending-approval
  const Json& p = c.project();
  s.rows = numbered(d.approvals, [&](const db::Row& r) {
    return Json{{"time", value(r, "requested_at")}, {"module", value(r, "module")}, {"business", value(r, "title")},
                {"action", value(r, "action")}, {"requester", text(r, "requester_name")}, {"status", "待确认"},
                {"project_no", p.value("project_no", Json())}, {"project_name", p.value("project_name", Json())},
                {"description", "待确认后进入正式台账"}};
  });
}

// The chosen keys, validated, in catalogue order.
std::vector<const SheetDefinition*> selected_definitions(const std::optional<std::vector<std::string>>& keys) {
  std::vector<const SheetDefinition*> out;
  if (!keys) {
    for (const auto& d : kSheets) out.push_back(&d);
    return out;
  }
  if (keys->empty()) throw ValidationError("请至少选择一个导出模块");
  std::set<std::string> wanted(keys->begin(), keys->end());
  for (const auto& k : wanted) {  // sorted
    bool known = false;
    for (const auto& d : kSheets) known = known || d.key == k;
    if (!known) throw ValidationError("导出模块不存在：" + k);
  }
  for (const auto& d : kSheets)
    if (wanted.count(d.key)) out.push_back(&d);
  return out;
}

}  // namespace

// Returns the static catalogue itself, in export order.
const std::vector<SheetDefinition>& complete_sheet_definitions() { return kSheets; }

ProjectSheets build_project_sheets(int64_t project_id, const std::optional<std::vector<std::string>>& sheet_keys,
                                   const std::optional<std::vector<int64_t>>& record_ids) {
  // Keys are validated before any figures or rows are loaded.
  const auto definitions = selected_definitions(sheet_keys);
  const ReportFigures figures = compute_report_figures(project_id);
  Detail detail = load_detail(project_id);
  // Record ids need exactly one chosen sheet. They narrow only that sheet's detail rows, after the
  // figures were computed from all records. Ids that match nothing leave the sheet empty.
  if (record_ids) {
    if (definitions.size() != 1) throw ValidationError("按当前页面记录导出时只能选择一个模块");
    if (Rows* rows = collection_of(detail, definitions.front()->key)) {
      const std::set<int64_t> ids(record_ids->begin(), record_ids->end());
      *rows = where(*rows, [&](const db::Row& r) { return ids.count(r.get_int("id")) > 0; });
    }
  }
  const Context context{figures, detail};
  ProjectSheets out;
  const Json name = figures.project.value("project_name", Json());
  // A missing or empty project name becomes 未命名项目.
  out.project_name = name.is_string() && !name.get_ref<const std::string&>().empty() ? name.get<std::string>() : "未命名项目";
  for (const SheetDefinition* def : definitions) {
    ExportSheet s = make_sheet(*def);
    build_sheet(s, context);
    out.sheets.push_back(std::move(s));
  }
  return out;
}

std::string build_project_complete_xlsx(int64_t project_id, const std::optional<std::vector<std::string>>& sheet_keys,
                                        const std::optional<std::vector<int64_t>>& record_ids) {
  // Sheets are built first, so a validation or load error throws before any workbook is built.
  ProjectSheets built = build_project_sheets(project_id, sheet_keys, record_ids);
  return build_template_workbook(built.sheets, built.project_name);
}

}  // namespace app::services::exports
