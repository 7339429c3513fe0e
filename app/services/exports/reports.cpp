/*
 * Builds each fixed CSV report of the catalogue, and the custom report that stacks several of
 * them. compute_report validates the code, builds one Filter from the user's access clause and the
 * optional project id, then dispatches on the code. Per-project reports compute summary figures
 * for each visible project in project-number order. Record reports splice the filter into their
 * SQL at each "{filter}" placeholder. write_table adds the "序号" column and numbers the rows;
 * export_report wraps the table in optional layout title and footer lines and writes an audit
 * entry.
 */
#include "app/services/exports/reports.h"

#include <filesystem>
#include <functional>

#include "app/core/config.h"
#include "app/core/errors.h"
#include "app/core/paths.h"
#include "app/core/strings.h"
#include "app/db/database.h"
#include "app/services/audit/audit.h"
#include "app/services/calc/money.h"
#include "app/services/calc/simulation.h"
#include "app/services/calc/tax_rules.h"
#include "app/services/exports/project_figures.h"

namespace app::services::exports {

namespace {

using identity::CurrentUser;

// The order here is the order of report_list. Each code needs its own branch in compute_report: a
// code that passes find_report but is not tested there falls through to the guarantee query.
const std::vector<ReportDefinition> kCatalogue = {
    {"settlement-summary", "项目结算汇总表", "settlement-summary.csv"},
    {"payment-approval", "付款余额测算表", "payment-approval.csv"},
    {"final-settlement", "尾款结清表", "final-settlement.csv"},
    {"archive-list", "资料归档清单", "archive-list.csv"},
    {"contract-execution", "合同执行报表", "contract-execution.csv"},
    {"invoice-ledger", "发票台账报表", "invoice-ledger.csv"},
    {"tax-summary", "项目税费汇总报表", "tax-summary.csv"},
    {"tax-detail", "税费来源明细报表", "tax-detail.csv"},
    {"fund-detail", "单项目资金明细报表", "fund-detail.csv"},
    {"management-fee", "公司管理费台账报表", "management-fee.csv"},
    {"guarantee", "综合风险保证金台账报表", "guarantee.csv"},
};

// ------------------------------------------------------------------ cells

Cell json_cell(const Json& v) {
  // Integers, signed or unsigned, become int64 cells. Booleans become the text "True"/"False".
  // Arrays and objects become their JSON dump.
  if (v.is_null()) return Cell();
  if (v.is_number_integer() || v.is_number_unsigned()) return Cell(v.get<int64_t>());
  if (v.is_number_float()) return Cell(v.get<double>());
  if (v.is_string()) return Cell(v.get<std::string>());
  if (v.is_boolean()) return Cell(std::string(v.get<bool>() ? "True" : "False"));
  return Cell(v.dump());
}

// An absent key gives an empty cell, not an error.
Cell json_at(const Json& record, const char* key) {
  auto it = record.find(key);
  return it == record.end() ? Cell() : json_cell(*it);
}

// The record reports' rule: null, empty text and zero are written empty.
Cell blank_zero(const db::Value& v) {
  if (v.is_null()) return Cell();
  if (v.is_text() && v.as_text().empty()) return Cell();
  // Integers are compared through as_double, so 0 and 0.0 both blank. Any other value is returned
  // unchanged.
  if ((v.is_int() || v.is_real()) && v.as_double() == 0.0) return Cell();
  return v;
}

// Applies the blanking rule to every cell of the line.
CsvLine blank_zeros(CsvLine line) {
  for (auto& c : line) c = blank_zero(c);
  return line;
}

// -------------------------------------------------------- project filter

struct Filter {
  std::string sql;  // condition over projects p, joined with AND
  db::Params params;
};

// The access clause is wrapped in parentheses so its own ORs cannot escape the ANDs. Parameters
// follow placeholder order: for project 7 the text is "p.is_deleted = 0 AND p.id = ? AND (…)" and
// the params are [7, clause params…].
Filter project_filter(const CurrentUser& user, std::optional<int64_t> project_id) {
  auto clause = identity::project_access_clause("p", &user);
  Filter f{"p.is_deleted = 0", {}};
  if (project_id) {
    f.sql += " AND p.id = ?";
    f.params.push_back(*project_id);
  }
  f.sql += " AND (" + clause.sql + ")";
  for (auto& v : clause.params) f.params.push_back(v);
  return f;
}

struct ProjectRef {
  int64_t id;
  std::string project_no, project_name;
};

std::vector<ProjectRef> filtered_projects(db::Connection& conn, const Filter& f) {
  std::vector<ProjectRef> out;
  // Per-project reports list projects in this project_no order.
  conn.for_each("SELECT p.id, p.project_no, p.project_name FROM projects p WHERE " + f.sql + " ORDER BY p.project_no",
                f.params, [&](const db::Row& r) {
                  out.push_back({r.get_int("id"), r.get_text("project_no"), r.get_text("project_name")});
                });
  return out;
}

// Rows of a record query whose text has "{filter}" in place of the project condition.
void for_each_record(db::Connection& conn, const std::string& sql, const Filter& f,
                     const std::function<void(const db::Row&)>& fn) {
  std::string text = sql;
  db::Params params;
  // Each placeholder needs its own copy of the filter parameters, because '?' binds by position;
  // fund_detail has two placeholders and so gets the params twice. The search resumes after the
  // inserted text, so the filter itself is never rescanned.
  for (size_t at = text.find("{filter}"); at != std::string::npos; at = text.find("{filter}", at + f.sql.size())) {
    // 8 is the length of "{filter}".
    text.replace(at, 8, f.sql);
    params.insert(params.end(), f.params.begin(), f.params.end());
  }
  conn.for_each(text, params, fn);
}

// --------------------------------------------------- per-project reports

using ProjectLine = std::function<CsvLine(const ReportFigures&)>;

ReportTable per_project(db::Connection& conn, const Filter& f, std::vector<std::string> headers,
                        const ProjectLine& line) {
  ReportTable t{std::move(headers), {}};
  // Figures are computed once per project, one project at a time, and each becomes one row.
  for (const auto& p : filtered_projects(conn, f)) t.rows.push_back(line(compute_report_figures(p.id)));
  return t;
}

ReportTable settlement_summary(db::Connection& conn, const Filter& f) {
  return per_project(conn, f,
                     {"项目编号", "项目名称", "合同暂定金额", "累计回款", "累计付款", "已计入余额税费",
                      "项目税费经营口径合计", "应补计入余额税费", "多扣/应调减税费", "公司管理费",
                      "综合风险保证金余额", "当前可支付余额", "资料归档状态"},
                     [](const ReportFigures& r) {
                       const Json& s = r.summary;
                       CsvLine line;
                       // Keys pair one-to-one with the headers above. These values are not
                       // blanked, so zeros print as 0 and absent keys print empty.
                       for (const char* key :
                            {"project_no", "project_name", "contract_amount", "receipt_amount", "payment_amount",
                             "project_balance_tax_total", "project_tax_operating_total", "project_tax_to_supplement",
                             "project_tax_to_refund", "management_fee", "guarantee_balance", "available_balance",
                             "archive_status"})
                         line.push_back(json_at(s, key));
                       return line;
                     });
}

ReportTable payment_approval(db::Connection& conn, const Filter& f) {
  return per_project(conn, f,
                     {"项目编号", "项目名称", "已回款", "已付款", "已计入余额税费", "应补计入余额税费", "公司管理费",
                      "综合风险保证金", "本次可支付上限", "确认提示"},
                     [](const ReportFigures& r) {
                       const Json& s = r.summary;
                       CsvLine line;
                       for (const char* key : {"project_no", "project_name", "receipt_amount", "payment_amount",
                                               "project_balance_tax_total", "project_tax_to_supplement",
                                               "management_fee", "guarantee_balance", "available_balance"})
                         line.push_back(json_at(s, key));
                       // A missing or non-numeric balance reads 0, and 0 counts as sufficient.
                       line.push_back(std::string(number_at(s, "available_balance") >= 0 ? "余额充足" : "余额不足"));
                       return line;
                     });
}

// The settling-out verdict: the reason of the final settlement with no tail
// receipt and no final payment, every other input at its default. The
// reason follows the balance alone, so the incident rows (which only add
// warnings) are not loaded.
std::string settling_out_verdict(const ReportFigures& r) {
  // Only the tail receipt and final payment are set, both to 0; everything else takes the
  // calculator's defaults.
  const Json body = {{"tail_receipt_amount", 0}, {"final_payment_amount", 0}};
  const Json result = calc::calculate_final_settlement(taxes::simulation_base_of(r.engine.data.project.id, r), body,
                                                       calc::ProjectIncidents{});
  return result["reason"].get<std::string>();
}

ReportTable final_settlement(db::Connection& conn, const Filter& f) {
  return per_project(conn, f,
                     {"项目编号", "项目名称", "当前可支付余额", "综合风险保证金退还状态", "资料归档状态", "结清判断"},
                     [](const ReportFigures& r) {
                       const Json& s = r.summary;
                       // The verdict is recomputed for each project row.
                       return CsvLine{json_at(s, "project_no"), json_at(s, "project_name"),
                                      json_at(s, "available_balance"), json_at(s, "guarantee_status"),
                                      json_at(s, "archive_status"), settling_out_verdict(r)};
                     });
}

ReportTable tax_summary(db::Connection& conn, const Filter& f) {
  struct Col {
    const char* header;
    const char* key;
    char only;  // 'g' general method only, 's' simple method only, 0 always
  };
  // Built once. Its order sets the column order after project number and name.
  static const std::vector<Col> cols = {
      {"公司管理费对应税费承担方式", "management_fee_tax_link_mode", 0},
      {"对上完整含税收入", "management_fee_full_income", 0},
      {"匹配应计公司管理费", "management_fee_matched_amount", 0},
      {"项目归属含税收入", "project_gross_income", 0},
      {"所得税测算项目收入", "income_tax_revenue", 0},
      {"增值税计税方式", "vat_tax_method", 0},
      {"销项税总额（一般计税）", "output_tax", 'g'},
      {"可抵扣进项税总额（一般计税）", "input_tax", 'g'},
      {"进项转出税总额（一般计税）", "input_transfer_tax", 'g'},
      {"简易计税对上含税销售额", "simple_vat_sales_amount", 's'},
      {"简易计税可扣除分包款含税金额", "simple_vat_deductible_subcontract_amount", 's'},
      {"简易计税差额计税基础含税金额", "simple_vat_tax_base", 's'},
      {"简易计税征收率", "vat_levy_rate", 's'},
      {"差额简易增值税测算额", "simple_vat_payable", 's'},
      {"全额简易增值税对照值", "simple_vat_full_payable_reference", 's'},
      {"已录入预缴增值税汇总", "prepaid_vat", 0},
      {"增值税补缴测算总额", "vat_to_pay", 0},
      {"补缴增值税附加税总额", "vat_surcharge_to_pay", 0},
      {"已录入预缴附加税汇总", "prepaid_surcharge", 0},
      {"已录入预缴企业所得税汇总", "prepaid_income_tax", 0},
      {"企业所得税测算利润", "income_tax_measure_profit", 0},
      {"企业所得税内部测算总额", "income_tax_measure_total", 0},
      {"企业所得税应补额", "income_tax_to_pay", 0},
      {"项目合同印花税总额", "contract_stamp_tax", 0},
      {"项目税费经营口径合计", "project_tax_operating_total", 0},
      {"已计入余额税费", "project_balance_tax_total", 0},
      {"应补计入余额税费", "project_tax_to_supplement", 0},
      {"多扣/应调减税费", "project_tax_to_refund", 0},
      {"项目承担税费合计", "project_bearing_tax_total", 0},
      {"公司承担税费合计", "company_bearing_tax_total", 0},
  };
  std::vector<std::string> headers = {"项目编号", "项目名称"};
  for (const auto& c : cols) headers.push_back(c.header);
  return per_project(conn, f, headers, [](const ReportFigures& r) {
    const Json& tax = r.engine.summary.record;
    // Reads the method only when it is a string; otherwise it is empty, which leaves only the
    // always-shown columns filled.
    const std::string method = tax.value("vat_tax_method", Json("")).is_string() ? tax.value("vat_tax_method", "") : "";
    CsvLine line{json_at(r.summary, "project_no"), json_at(r.summary, "project_name")};
    for (const auto& c : cols) {
      // For "简易计税", output_tax is blank and simple_vat_tax_base is filled; "一般计税" is the reverse.
      // Any other method blanks both kinds of column.
      const bool shown = c.only == 0 || (c.only == 'g' && method == "一般计税") || (c.only == 's' && method == "简易计税");
      line.push_back(shown ? json_at(tax, c.key) : Cell());
    }
    return line;
  });
}

// ------------------------------------------------------ record reports

ReportTable invoice_ledger(db::Connection& conn, const Filter& f, bool single_project) {
  // Ledger rows are not blanked, so zero amounts print.
  ReportTable t{{"方向", "项目编号", "项目名称", "日期", "单位", "发票类型", "发票含税金额", "不含税金额", "税额",
                 "是否可抵扣", "是否作为简易计税可扣除分包款"},
                {}};
  // Set when any downstream invoice of a simple-method project appears; it is read only after both
  // queries have run.
  bool simple_downstream = false;
  auto add = [&](const db::Row& r, bool upstream) {
    // A null amount or rate becomes an empty Scalar before the split into the tax-excluded amount
    // and the tax.
    const calc::InvoiceSplit split = calc::calculate_invoice(
        r.is_null("amount_tax_included") ? calc::Scalar() : calc::Scalar(r.get_double("amount_tax_included")),
        r.is_null("tax_rate") ? calc::Scalar() : calc::Scalar(r.get_double("tax_rate")),
        r.get_optional_text("invoice_type"));
    CsvLine line{std::string(upstream ? "对上发票" : "对下发票"), r["project_no"], r["project_name"],
                 r["invoice_date"], r["unit_name"], r["invoice_type"], r["amount_tax_included"],
                 split.amount_tax_excluded, split.tax_amount};
    // A downstream invoice of a simple-method project shows fixed text in the deductible column
    // and its subcontract flag in the last column. Upstream invoices leave both columns empty;
    // other downstream invoices show is_deductible.
    if (!upstream && r.get_text("vat_tax_method") == "简易计税") {
      simple_downstream = true;
      line.push_back(std::string("不参与抵扣"));
      line.push_back(r["simple_vat_deductible_subcontract"]);
    } else {
      line.push_back(upstream ? Cell() : r["is_deductible"]);
      line.push_back(Cell());
    }
    t.rows.push_back(std::move(line));
  };
  // All upstream invoices come first, then all downstream ones, each in id order. They are not
  // grouped by project.
  for_each_record(conn,
                  "SELECT p.project_no, p.project_name, p.vat_tax_method, i.invoice_date, u.unit_name, i.invoice_type, "
                  "i.amount_tax_included, i.tax_rate FROM upstream_invoices i JOIN projects p ON p.id = i.project_id "
                  "JOIN units u ON u.id = i.owner_unit_id WHERE i.is_deleted = 0 AND {filter} ORDER BY i.id",
                  f, [&](const db::Row& r) { add(r, true); });
  for_each_record(conn,
                  "SELECT p.project_no, p.project_name, p.vat_tax_method, i.invoice_date, u.unit_name, i.invoice_type, "
                  "i.amount_tax_included, i.tax_rate, i.is_deductible, i.simple_vat_deductible_subcontract "
                  "FROM downstream_invoices i JOIN projects p ON p.id = i.project_id JOIN units u ON u.id = i.unit_id "
                  "WHERE i.is_deleted = 0 AND {filter} ORDER BY i.id",
                  f, [&](const db::Row& r) { add(r, false); });
  // Index 9 is "是否可抵扣". It is renamed only when one project is exported and that project has
  // simple-method downstream invoices.
  if (single_project && simple_downstream) t.headers[9] = "抵扣处理";
  return t;
}

ReportTable tax_detail(db::Connection& conn, const Filter& f) {
  ReportTable t{{"项目编号", "项目名称", "发生日期", "税费类别", "税费项目", "税费金额", "计费基数", "计算比例",
                 "测算范围", "数据来源", "承担方式", "缴纳主体", "报销状态", "是否扣减项目余额", "线下凭证号",
                 "线下说明"},
                {}};
  // Uses column a's text when it is non-empty; otherwise column b's cell as it is.
  auto first_text = [](const db::Row& r, const char* a, const char* b) -> Cell {
    const std::string v = r.get_text(a);
    return v.empty() ? r[b] : Cell(v);
  };
  for_each_record(
      conn,
      "SELECT p.project_no, p.project_name, t.tax_date, t.tax_category, t.tax_type, t.amount, t.tax_base_amount, "
      "t.tax_calc_rate, t.tax_measure_scope, t.data_source, t.bearing_method, t.payment_method, "
      "t.reimbursement_status, t.included_in_project_balance, t.external_doc_no, t.voucher_no, t.source_note, "
      "t.remark, t.source_record_type FROM tax_records t JOIN projects p ON p.id = t.project_id "
      "WHERE t.is_deleted = 0 AND {filter} ORDER BY p.project_no, t.tax_date",
      f, [&](const db::Row& r) {
        const std::string type = r.get_text("tax_type");
        const std::string category = r.get_text("tax_category");
        const std::string bearing = r.get_text("bearing_method");
        Cell payment = r["payment_method"], reimbursement = r["reimbursement_status"];
        // For actual prepayment rows, payment method and reimbursement status are normalized by
        // the calculator; a missing result gives an empty cell.
        if (r.get_text("source_record_type") == "actual_prepayment") {
          auto n = calc::normalize_prepayment_fields(r.get_optional_text("payment_method"),
                                                     r.get_optional_text("reimbursement_status"), true);
          payment = n.payment_method ? Cell(*n.payment_method) : Cell();
          reimbursement = n.reimbursement_status ? Cell(*n.reimbursement_status) : Cell();
        }
        CsvLine line{r["project_no"],
                     r["project_name"],
                     r["tax_date"],
                     category.empty() ? Cell(calc::tax_category_for_type(type)) : Cell(category),
                     r["tax_type"],
                     r["amount"],
                     r["tax_base_amount"],
                     r["tax_calc_rate"],
                     r["tax_measure_scope"],
                     r["data_source"],
                     bearing == "资源方承担" ? Cell(std::string("项目承担")) : r["bearing_method"],
                     payment,
                     reimbursement,
                     std::string(r.get_text("included_in_project_balance") == "是" ? "扣减项目余额" : "不扣项目余额"),
                     first_text(r, "external_doc_no", "voucher_no"),
                     first_text(r, "source_note", "remark")};
        // Zero amounts, bases and rates print empty.
        t.rows.push_back(blank_zeros(std::move(line)));
      });
  return t;
}

ReportTable fund_detail(db::Connection& conn, const Filter& f) {
  ReportTable t{{"项目编号", "项目名称", "日期", "流水类型", "单位", "金额", "方式"}, {}};
  // Receipts before payments of the same day, each in storage order.
  for_each_record(
      conn,
      "SELECT * FROM ("
      "SELECT p.project_no, p.project_name, r.receipt_date AS day, 0 AS kind, u.unit_name, r.amount, NULL AS fee, "
      "r.receipt_method AS method, r.id FROM upstream_receipts r JOIN projects p ON p.id = r.project_id "
      "JOIN units u ON u.id = r.payer_unit_id WHERE r.is_deleted = 0 AND {filter} "
      "UNION ALL "
      "SELECT p.project_no, p.project_name, d.payment_date, 1, u.unit_name, d.amount, d.fee_amount, d.payment_method, "
      "d.id FROM downstream_payments d JOIN projects p ON p.id = d.project_id JOIN units u ON u.id = d.unit_id "
      "WHERE d.is_deleted = 0 AND {filter}) ORDER BY project_no, day, kind, id",
      f, [&](const db::Row& r) {
        Cell amount = r["amount"];
        // Payment rows show amount plus fee, e.g. 1000 + 5 gives 1005. When both are null, the
        // stored null amount is kept.
        if (r.get_int("kind") == 1 && !(r.is_null("amount") && r.is_null("fee")))
          amount = r.get_double("amount") + r.get_double("fee");
        // Zero totals print empty.
        t.rows.push_back(blank_zeros({r["project_no"], r["project_name"], r["day"],
                                      std::string(r.get_int("kind") == 0 ? "对上回款" : "对下付款"), r["unit_name"],
                                      amount, r["method"]}));
      });
  return t;
}

// A report whose lines are the query's columns as they are, zeros and empty
// texts blanked when `blank` is set.
ReportTable row_report(db::Connection& conn, const Filter& f, std::vector<std::string> headers, const std::string& sql,
                       bool blank = true) {
  ReportTable t{std::move(headers), {}};
  for_each_record(conn, sql, f, [&](const db::Row& r) {
    CsvLine line;
    // Cells are copied in SELECT order, so the headers must match the query's columns one for one.
    for (size_t i = 0; i < r.size(); ++i) line.push_back(r[i]);
    t.rows.push_back(blank ? blank_zeros(std::move(line)) : std::move(line));
  });
  return t;
}

// ---------------------------------------------------------------- files

void write_table(CsvWriter& w, const ReportTable& t) {
  // The numbering column comes first and is headed "序号".
  CsvLine header{std::string("序号")};
  for (const auto& h : t.headers) header.push_back(h);
  w.line(header);
  int64_t n = 0;
  for (const auto& row : t.rows) {
    // Rows are numbered from 1, in table order.
    CsvLine line{++n};
    line.insert(line.end(), row.begin(), row.end());
    w.line(line);
  }
}

// The layout document's text for the report under `group`, read raw; none
// when the file is missing or not JSON.
std::optional<std::string> layout_text(const std::string& group, const std::string& code) {
  // The layout document is located under the configured static directory and read again on every
  // call.
  const auto path = config().static_dir / "ui-layout.config.json";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  std::string raw;
  try {
    // A read failure gives no title or footer rather than an error, so the export still succeeds.
    raw = read_file(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  auto parsed = parse_json(raw);
  if (!parsed.ok() || !parsed.value.is_object()) return std::nullopt;
  auto g = parsed.value.find(group);
  if (g == parsed.value.end() || !g->is_object()) return std::nullopt;
  auto v = g->find(code);
  if (v == g->end() || v->is_null()) return std::nullopt;
  // A non-string value is written as its JSON text; for example, a number 3 gives "3".
  return v->is_string() ? v->get<std::string>() : v->dump();
}

}  // namespace

const std::vector<ReportDefinition>& report_catalogue() { return kCatalogue; }

// A linear scan of the catalogue; the returned reference stays valid because the catalogue is
// static.
const ReportDefinition& find_report(const std::string& code) {
  for (const auto& d : kCatalogue)
    if (code == d.code) return d;
  throw ApiError(404, "报表不存在");
}

Json report_list() {
  Json out = Json::array();
  for (const auto& d : kCatalogue) out.push_back({{"code", d.code}, {"name", d.name}});
  return out;
}

ReportTable compute_report(const std::string& code, const CurrentUser& user, std::optional<int64_t> project_id) {
  // The code is checked first, so an unknown code gives 404 before any database work.
  find_report(code);
  const Filter f = project_filter(user, project_id);
  // One connection serves every query of this report.
  db::Connection conn = db::get_connection();
  if (code == "settlement-summary") return settlement_summary(conn, f);
  if (code == "payment-approval") return payment_approval(conn, f);
  if (code == "final-settlement") return final_settlement(conn, f);
  // blank is false here, so zero values and empty texts are kept in this report.
  if (code == "archive-list")
    return row_report(conn, f, {"项目编号", "项目名称", "资料名称", "归档状态", "收到日期", "备注"},
                      "SELECT p.project_no, p.project_name, a.document_name, a.archive_status, a.received_date, "
                      "a.remark FROM archive_records a JOIN projects p ON p.id = a.project_id "
                      "WHERE a.is_deleted = 0 AND {filter} ORDER BY p.project_no, a.document_name",
                      false);
  if (code == "contract-execution")
    return row_report(conn, f,
                      {"项目编号", "项目名称", "合同方向", "相对方", "合同编号", "合同名称", "合同暂定金额",
                       "最终结算金额", "合同状态", "印花税"},
                      "SELECT p.project_no, p.project_name, c.direction, u.unit_name, c.contract_no, c.contract_name, "
                      "c.amount_tax_included, c.final_settlement_amount, c.contract_status, c.stamp_tax_amount "
                      "FROM contracts c JOIN projects p ON p.id = c.project_id "
                      "JOIN units u ON u.id = c.counterparty_unit_id WHERE c.is_deleted = 0 AND {filter} "
                      "ORDER BY p.project_no, c.direction, c.contract_no");
  if (code == "invoice-ledger") return invoice_ledger(conn, f, project_id.has_value());
  if (code == "tax-summary") return tax_summary(conn, f);
  if (code == "tax-detail") return tax_detail(conn, f);
  if (code == "fund-detail") return fund_detail(conn, f);
  if (code == "management-fee")
    return row_report(conn, f, {"项目编号", "项目名称", "日期", "节点", "已扣公司管理费", "备注"},
                         "SELECT p.project_no, p.project_name, m.record_date, m.node, m.actual_amount, m.remark "
                         "FROM management_fee_records m JOIN projects p ON p.id = m.project_id "
                         "WHERE m.is_deleted = 0 AND {filter} ORDER BY p.project_no, m.record_date");
  // The guarantee report, reached by any remaining catalogue code.
  return row_report(conn, f,
                       {"项目编号", "项目名称", "日期", "综合风险保证金类型", "动作", "金额", "状态", "原因", "备注"},
                       "SELECT p.project_no, p.project_name, g.record_date, g.guarantee_type, g.direction, g.amount, "
                       "g.guarantee_status, g.reason, g.remark FROM guarantee_records g "
                       "JOIN projects p ON p.id = g.project_id WHERE g.is_deleted = 0 AND {filter} "
                       "ORDER BY p.project_no, g.record_date");
}

ReportFile export_report(const std::string& code, const CurrentUser& user, std::optional<int64_t> project_id) {
  // The definition supplies the file name. compute_report validates the code again.
  const ReportDefinition& def = find_report(code);
  const ReportTable table = compute_report(code, user, project_id);
  CsvWriter w;
  // A title is followed by an empty line only when the layout has one for this code.
  if (auto title = layout_text("reportTitles", code)) {
    w.line({*title});
    w.empty_line();
  }
  write_table(w, table);
  if (auto footer = layout_text("reportFooters", code)) {
    w.empty_line();
    w.line({*footer});
  }
  // The audit entry is written only after the content is built, so a failed computation leaves no
  // entry.
  auto entry = audit::audit_entry_for(user, "REPORT", "EXPORT", "导出报表：" + code);
  entry.object_type = "Report";
  entry.object_id = code;
  // project_id is null when the export covers all visible projects.
  entry.after_data = Json{{"project_id", project_id ? Json(*project_id) : Json()}};
  audit::write_audit_log(entry);
  return {def.file_name, w.take()};
}

std::string export_custom_report(const CurrentUser& user, std::optional<int64_t> project_id, const std::string& title,
                                 const std::vector<std::string>& sections) {
  if (sections.empty()) throw ValidationError("至少选择一个报表内容");
  // Every code is checked before any report is computed, so an unknown code later in the list
  // fails before any query runs.
  for (const auto& code : sections) find_report(code);
  CsvWriter w;
  // A title that is blank after trimming falls back to "自定义报表".
  const std::string trimmed = trim_unicode(title);
  w.line({trimmed.empty() ? std::string("自定义报表") : trimmed});
  for (const auto& code : sections) {
    const ReportTable table = compute_report(code, user, project_id);
    w.empty_line();
    // Each section is an empty line, the report name, then its numbered table. No layout titles or
    // footers are added, and no audit entry is written here.
    w.line({std::string(find_report(code).name)});
    write_table(w, table);
  }
  return w.take();
}

}  // namespace app::services::exports
