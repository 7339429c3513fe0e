/*
 * Implements the item planner over planning_source_items, planning_schemes, planning_scheme_items
 * and the material and mechanical tables. Reads run through read_plan and writes through
 * write_plan, each of which hands a connection to a lambda. Most writes return the totals record
 * built by summary(). A source line's planning_type starts as 'unassigned' on import.
 * assign_scheme_items sets it to the scheme's type and links one scheme item to it.
 * clear_item_assignment drops the link and sets the type back to 'unassigned'.
 */
#include "app/services/planning/items.h"

#include "app/core/errors.h"
#include "app/core/strings.h"
#include "app/services/calc/money.h"
#include "app/services/exports/csv.h"
#include "app/services/planning/plan_access.h"

namespace app::services::planning {

namespace {

// Returns the single aggregate value of the query, passed through calc::rf2. Every query passed in
// from this file wraps its SUM in COALESCE(..., 0), so an empty table yields 0 and a row is always
// returned.
double total(db::Connection& conn, const std::string& sql, const db::Params& params) {
  return calc::rf2(conn.fetch_one(sql, params)->operator[](0).as_double());
}

Json summary(db::Connection& conn, int64_t project_id) {
  // Professional and labor totals come from planned amounts in scheme items, grouped by the type
  // of their scheme. The source and unassigned totals use upstream totals instead, so the two
  // kinds of figure are not expected to add up.
  auto scheme_sum = [&](const char* type) {
    return total(conn,
                 "SELECT COALESCE(SUM(si.planned_amount_tax_included), 0) FROM planning_scheme_items si "
                 "JOIN planning_schemes s ON s.id = si.scheme_id WHERE si.project_id = ? AND s.scheme_type = ?",
                 {project_id, type});
  };
  Json items = Json::array();
  for (const auto& r : conn.fetch_all("SELECT * FROM planning_source_items WHERE project_id = ? AND is_deleted = 0 "
                                      "ORDER BY id",
                                      {project_id})) {
    items.push_back(r.to_json());
  }
  // Example: three live lines with upstream totals 100, 200 and 300, where only the 300 line is
  // unassigned, give source_amount 600 and unassigned_amount 300.
  return {{"project_id", project_id},
          {"source_amount", total(conn,
                                  "SELECT COALESCE(SUM(upstream_total_tax_included), 0) FROM planning_source_items "
                                  "WHERE project_id = ? AND is_deleted = 0",
                                  {project_id})},
          {"professional_amount", scheme_sum("professional")},
          {"labor_amount", scheme_sum("labor")},
          {"unassigned_amount", total(conn,
                                      "SELECT COALESCE(SUM(upstream_total_tax_included), 0) FROM planning_source_items "
                                      "WHERE project_id = ? AND is_deleted = 0 AND planning_type = 'unassigned'",
                                      {project_id})},
          {"material_amount", total(conn,
                                    "SELECT COALESCE(SUM(tax_included_total_price), 0) FROM planning_material_items "
                                    "WHERE project_id = ? AND is_deleted = 0",
                                    {project_id})},
          {"mechanical_amount", total(conn,
                                      "SELECT COALESCE(SUM(tax_included_amount), 0) FROM planning_mechanical_items "
                                      "WHERE project_id = ? AND is_deleted = 0",
                                      {project_id})},
          {"items", items}};
}

// Any type other than "professional" gets the labor label. create_item_scheme admits only these
// two types.
std::string type_label(const std::string& type) { return type == "professional" ? "专业分包" : "劳务分包"; }

}  // namespace

Json planning_summary(const identity::CurrentUser& user, int64_t project_id) {
  return read_plan(user, project_id, [&](db::Connection& conn) { return summary(conn, project_id); });
}

Json list_item_schemes(const identity::CurrentUser& user, int64_t project_id) {
  return read_plan(user, project_id, [&](db::Connection& conn) {
    Json out = Json::array();
    // planned_amount is computed by a subquery over all scheme items of each scheme, then rounded
    // with rf2 after the row is read.
    for (const auto& r : conn.fetch_all(
             "SELECT s.*, (SELECT COALESCE(SUM(si.planned_amount_tax_included), 0) FROM planning_scheme_items si "
             "WHERE si.scheme_id = s.id) AS planned_amount FROM planning_schemes s WHERE s.project_id = ? "
             "AND s.is_deleted = 0 ORDER BY s.id",
             {project_id})) {
      Json o = r.to_json();
      o["planned_amount"] = calc::rf2(r.get_double("planned_amount"));
      out.push_back(std::move(o));
    }
    return out;
  });
}

// The CSV has four sections separated by empty lines: source lines, schemes, material rows and
// mechanical rows. Each section has a title line and a header line, and rows appear in id order.
std::string planning_items_csv(const identity::CurrentUser& user, int64_t project_id) {
  return read_plan(user, project_id, [&](db::Connection& conn) {
    exports::CsvWriter csv;
    csv.line({"经营策划导出"});
    csv.empty_line();
    csv.line({"工程量清单规划"});
    csv.line({"编号", "项目名称", "单位", "工程量", "对上含税合价", "规划路径"});
    for (const auto& r : conn.fetch_all("SELECT item_code, item_name, unit, quantity, upstream_total_tax_included, "
                                        "planning_type FROM planning_source_items WHERE project_id = ? AND "
                                        "is_deleted = 0 ORDER BY id",
                                        {project_id})) {
      const std::string type = r.get_text("planning_type");
      // planning_type values other than professional and labor, including 'unassigned', get the
      // unplanned label.
      csv.line({r["item_code"], r["item_name"], r["unit"], r["quantity"], r["upstream_total_tax_included"],
                type == "professional" ? "专业分包" : type == "labor" ? "劳务分包" : "未规划"});
    }
    csv.empty_line();
    csv.line({"分包规划方案"});
    csv.line({"方案名称", "类型", "税率", "备注"});
    for (const auto& r : conn.fetch_all("SELECT scheme_name, scheme_type, tax_rate, remark FROM planning_schemes "
                                        "WHERE project_id = ? AND is_deleted = 0 ORDER BY id",
                                        {project_id})) {
      csv.line({r["scheme_name"], type_label(r.get_text("scheme_type")), r["tax_rate"], r["remark"]});
    }
    csv.empty_line();
    csv.line({"项目材料合同规划"});
    csv.line({"材料名称", "规格", "单位", "计划数量", "含税单价", "规划金额", "税率", "备注"});
    for (const auto& r : conn.fetch_all(
             "SELECT material_name, specification, unit, planned_quantity, tax_included_unit_price, "
             "tax_included_total_price, tax_rate, remark FROM planning_material_items WHERE project_id = ? "
             "AND is_deleted = 0 ORDER BY id",
             {project_id})) {
      csv.line({r["material_name"], r["specification"], r["unit"], r["planned_quantity"], r["tax_included_unit_price"],
                r["tax_included_total_price"], r["tax_rate"], r["remark"]});
    }
    csv.empty_line();
    csv.line({"项目机械储备"});
    csv.line({"机械名称", "含税金额", "税率", "备注"});
    for (const auto& r : conn.fetch_all("SELECT name, tax_included_amount, tax_rate, remark FROM "
                                        "planning_mechanical_items WHERE project_id = ? AND is_deleted = 0 ORDER BY id",
                                        {project_id})) {
      csv.line({r["name"], r["tax_included_amount"], r["tax_rate"], r["remark"]});
    }
    return csv.take();
  });
}

Json import_plan_items(const identity::CurrentUser& user, int64_t project_id, const std::vector<PlainLine>& items,
                       bool replace) {
  return write_plan(user, project_id, [&](db::Connection& conn) {
    // Every input check runs before anything is deleted. A refused import therefore never reaches
    // the replace step.
    if (items.empty()) throw ApiError(400, "工程量清单不能为空");
    for (const auto& i : items) {
      if (i.quantity < 0 || i.upstream_unit_price_tax_included < 0) throw ApiError(400, "工程量和对上含税单价不能小于0");
    }
    // Without replace, any live source line already in the project stops the import with 409, so a
    // second import cannot quietly add to the first.
    if (!replace &&
        conn.fetch_one("SELECT 1 FROM planning_source_items WHERE project_id = ? AND is_deleted = 0 LIMIT 1", {project_id})) {
      throw ApiError(409, "当前项目已有工程量清单，请明确选择替换");
    }
    if (replace) {
      // Replace deletes all of the project's rows in these five tables, including rows flagged as
      // deleted. All schemes, assignments, materials and mechanical items go along with the old
      // lines.
      for (const char* table : {"planning_material_items", "planning_mechanical_items", "planning_scheme_items",
                                "planning_schemes", "planning_source_items"}) {
        conn.execute(std::string("DELETE FROM ") + table + " WHERE project_id = ?", {project_id});
      }
    }
    // Code, name and unit are stored trimmed. The upstream total is the quantity times the unit
    // price (2.5 × 12 = 30) passed through rf2, and every new line starts unassigned.
    for (const auto& i : items) {
      conn.execute(
          "INSERT INTO planning_source_items (project_id, item_code, item_name, unit, quantity, "
          "upstream_unit_price_tax_included, upstream_total_tax_included, planning_type) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, 'unassigned')",
          {project_id, trim_unicode(i.item_code), trim_unicode(i.item_name), trim_unicode(i.unit), i.quantity,
           i.upstream_unit_price_tax_included, calc::rf2(i.quantity * i.upstream_unit_price_tax_included)});
    }
    return summary(conn, project_id);
  });
}

std::vector<PlainLine> preview_item_workbook(const identity::CurrentUser& user, int64_t project_id,
                                             const std::string& content_base64) {
  // Only readability is checked and nothing is written. A ValidationError from parsing the
  // workbook becomes a 400 carrying the same message.
  check_readable(user, project_id);
  try {
    return preview_planning_xlsx(content_base64);
  } catch (const ValidationError& e) {
    throw ApiError(400, e.what());
  }
}

Json create_item_scheme(const identity::CurrentUser& user, int64_t project_id, const ItemSchemeInput& in) {
  return write_plan(user, project_id, [&](db::Connection& conn) {
    if (in.scheme_type != "labor" && in.scheme_type != "professional") throw ApiError(400, "规划类型只能是专业分包或劳务");
    // Writing the rate test as a negated range also refuses NaN, since both comparisons are false
    // for it. The name is stored trimmed; the remark is stored as given.
    if (trim_unicode(in.scheme_name).empty() || !(in.tax_rate >= 0 && in.tax_rate <= 1)) {
      throw ApiError(400, "规划方案参数不合法");
    }
    const int64_t id = conn.execute(
        "INSERT INTO planning_schemes (project_id, scheme_name, scheme_type, tax_rate, remark) VALUES (?, ?, ?, ?, ?)",
        {project_id, trim_unicode(in.scheme_name), in.scheme_type, in.tax_rate, in.remark});
    return Json{{"id", id}, {"project_id", project_id}, {"scheme_type", in.scheme_type}};
  });
}

Json assign_scheme_items(const identity::CurrentUser& user, int64_t project_id, int64_t scheme_id,
                         const std::vector<SchemeItemInput>& items) {
  return write_plan(user, project_id, [&](db::Connection& conn) {
    if (items.empty()) throw ApiError(400, "请选择工程量清单项");
    auto scheme = conn.fetch_one("SELECT scheme_type FROM planning_schemes WHERE id = ? AND project_id = ? AND "
                                 "is_deleted = 0",
                                 {scheme_id, project_id});
    // The scheme must be live and belong to this project.
    if (!scheme) throw ApiError(404, "规划方案不存在");
    const std::string type = scheme->get_text("scheme_type");
    // Items are checked and written one by one. A refusal part-way through comes after earlier
    // items were written, and it relies on write_plan's single transaction to undo them.
    for (const auto& item : items) {
      auto line = conn.fetch_one("SELECT quantity, planning_type FROM planning_source_items WHERE id = ? AND "
                                 "project_id = ? AND is_deleted = 0",
                                 {item.source_item_id, project_id});
      if (!line) throw ApiError(404, "工程量清单项不存在");
      const std::string current = line->get_text("planning_type");
      // A line may join a scheme only if it is unassigned or already planned under the same type.
      // A labor line can move to another labor scheme, but it cannot become professional until it
      // is cleared.
      if (current != "unassigned" && current != type) throw ApiError(409, "清单项已被其他规划类型占用");
      if (item.planned_unit_price_tax_included < 0) throw ApiError(400, "规划单价不能小于0");
      // Any earlier link of the line, under any scheme, is removed first, so each line keeps at
      // most one scheme item. The planned amount is quantity times planned price, for example 4 ×
      // 25 = 100, passed through rf2.
      conn.execute("DELETE FROM planning_scheme_items WHERE source_item_id = ?", {item.source_item_id});
      conn.execute("INSERT INTO planning_scheme_items (project_id, scheme_id, source_item_id, "
                   "planned_unit_price_tax_included, planned_amount_tax_included) VALUES (?, ?, ?, ?, ?)",
                   {project_id, scheme_id, item.source_item_id, item.planned_unit_price_tax_included,
                    calc::rf2(line->get_double("quantity") * item.planned_unit_price_tax_included)});
      // planning_scheme_id is set to the new scheme, which also covers a move between two schemes
      // of the same type.
      conn.execute("UPDATE planning_source_items SET planning_type = ?, planning_scheme_id = ?, "
                   "updated_at = CURRENT_TIMESTAMP WHERE id = ?",
                   {type, scheme_id, item.source_item_id});
    }
    return summary(conn, project_id);
  });
}

// Refuses with 404 unless the line is live in this project. Clearing a line that is already
// unassigned succeeds and changes nothing but updated_at.
Json clear_item_assignment(const identity::CurrentUser& user, int64_t project_id, int64_t source_item_id) {
  return write_plan(user, project_id, [&](db::Connection& conn) {
    if (!conn.fetch_one("SELECT 1 FROM planning_source_items WHERE id = ? AND project_id = ? AND is_deleted = 0",
                        {source_item_id, project_id})) {
      throw ApiError(404, "工程量清单项不存在");
    }
    conn.execute("DELETE FROM planning_scheme_items WHERE source_item_id = ?", {source_item_id});
    conn.execute("UPDATE planning_source_items SET planning_type = 'unassigned', planning_scheme_id = NULL, "
                 "updated_at = CURRENT_TIMESTAMP WHERE id = ?",
                 {source_item_id});
    return summary(conn, project_id);
  });
}

Json list_mechanicals(const identity::CurrentUser& user, int64_t project_id) {
  return read_plan(user, project_id, [&](db::Connection& conn) {
    Json out = Json::array();
    for (const auto& r : conn.fetch_all("SELECT * FROM planning_mechanical_items WHERE project_id = ? AND "
                                        "is_deleted = 0 ORDER BY id",
                                        {project_id})) {
      out.push_back(r.to_json());
    }
    return out;
  });
}

Json create_mechanical(const identity::CurrentUser& user, int64_t project_id, const MechanicalInput& in) {
  return write_plan(user, project_id, [&](db::Connection& conn) {
    // Requires a non-blank trimmed name, an amount of zero or more, and a tax rate between 0 and
    // 1. The name is stored trimmed.
    if (trim_unicode(in.name).empty() || in.tax_included_amount < 0 || in.tax_rate < 0 || in.tax_rate > 1) {
      throw ApiError(400, "机械规划参数不合法");
    }
    const int64_t id = conn.execute(
        "INSERT INTO planning_mechanical_items (project_id, name, tax_included_amount, tax_rate, remark) "
        "VALUES (?, ?, ?, ?, ?)",
        {project_id, trim_unicode(in.name), in.tax_included_amount, in.tax_rate, in.remark});
    return Json{{"id", id}, {"tax_included_amount", in.tax_included_amount}};
  });
}

}  // namespace app::services::planning
