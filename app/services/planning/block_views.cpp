/*
 * Read-only views of a project's bill planning, each built inside read_plan from one connection:
 * the block list with its lines, the schemes with their totals, the flat source rows, the heading
 * tree, the mechanical reserve, the tax candidates and a CSV export. Two shared queries feed
 * several views: kBlocksSql gives blocks with any assignment and scheme joined in, and kLinesSql
 * gives source lines with the block that holds them. Views that need lines grouped by block or
 * heading build an in-memory map from one query and attach it to rows from a second query, so no
 * view issues a query per row.
 */
#include <map>

#include "app/services/calc/money.h"
#include "app/services/exports/csv.h"
#include "app/services/planning/blocks.h"
#include "app/services/planning/plan_access.h"
#include "app/services/planning/plan_store.h"

namespace app::services::planning {

namespace {

// Blocks with their assignment fields, in block order.
constexpr const char* kBlocksSql =
    "SELECT b.id, b.project_id, b.source_heading_id, b.block_key, b.block_name, b.hierarchy_path, b.block_kind, "
    "b.sort_order, b.upstream_total, a.id AS assignment_id, a.planned_amount, a.pricing_mode, a.pricing_ratio, "
    "a.scheme_id, s.scheme_name, s.scheme_type "
    "FROM v4_planning_blocks b LEFT JOIN v4_planning_block_assignments a ON a.block_id = b.id "
    "LEFT JOIN v4_planning_schemes s ON s.id = a.scheme_id WHERE b.project_id = ? ORDER BY b.sort_order, b.id";

// Source lines in their stored order; the LEFT JOIN leaves block_id NULL for a line that no block
// holds, and list_blocks and the CSV export both rely on that NULL to tell unplaced lines apart.
constexpr const char* kLinesSql =
    "SELECT i.id, i.item_code, i.item_name, i.unit, i.quantity, i.upstream_unit_price, i.upstream_total, "
    "i.heading_id, i.hierarchy_path, i.source_row_no, i.sort_order, bi.block_id "
    "FROM v4_planning_source_items i LEFT JOIN v4_planning_block_items bi ON bi.source_item_id = i.id "
    "WHERE i.project_id = ? ORDER BY i.sort_order, i.id";

// Shared line shape of list_blocks and list_source_rows; the latter removes "id" afterwards and
// adds its own row fields.
Json line_json(const db::Row& r) {
  return {{"id", r.get_int("id")},
          {"item_code", r.get_text("item_code")},
          {"item_name", r.get_text("item_name")},
          {"unit", r.get_text("unit")},
          {"quantity", r.get_double("quantity")},
          {"upstream_unit_price", r.get_double("upstream_unit_price")},
          {"upstream_total", r.get_double("upstream_total")}};
}

// Reads the first column of the first row as a double and dereferences the fetch result without a
// check, so it fits only aggregate queries such as COALESCE(MAX(...), 0) that always return
// exactly one row, even when no plan row exists.
double scalar(db::Connection& conn, const std::string& sql, const db::Params& params) {
  return conn.fetch_one(sql, params)->operator[](0).as_double();
}

}  // namespace

// The overview is whatever overview_record returns for the project; this function only runs it
// through read_plan.
Json block_overview(const CurrentUser& user, int64_t project_id) {
  return read_plan(user, project_id, [&](db::Connection& conn) { return overview_record(conn, project_id); });
}

// Two passes: lines are first grouped by block id, then each block row from kBlocksSql gets its
// lines, so the work stays at two queries however many blocks there are.
Json list_blocks(const CurrentUser& user, int64_t project_id) {
  return read_plan(user, project_id, [&](db::Connection& conn) {
    std::map<int64_t, Json> items;
    for (const auto& l : conn.fetch_all(kLinesSql, {project_id})) {
      // Lines no block holds are left out of every block's items.
      if (l.is_null("block_id")) continue;
      auto& list = items[l.get_int("block_id")];
      // A std::map entry created by operator[] starts as a null Json, so it is made an array
      // before the first push.
      if (list.is_null()) list = Json::array();
      list.push_back(line_json(l));
    }
    Json out = Json::array();
    for (const auto& b : conn.fetch_all(kBlocksSql, {project_id})) {
      Json o = b.to_json();
      // A block holding no lines still gets an empty items array and an item_count of 0.
      Json lines = items.count(b.get_int("id")) ? items[b.get_int("id")] : Json::array();
      o["item_count"] = lines.size();
      // The upstream amount is the block's stored upstream_total, not a sum recomputed from the
      // lines listed here.
      o["upstream_amount_tax_included"] = b.get_double("upstream_total");
      // Copies the joined planned_amount as it is; the LEFT JOIN in kBlocksSql leaves it NULL for
      // a block with no assignment.
      o["planned_amount_tax_included"] = b["planned_amount"].to_json();
      o["items"] = std::move(lines);
      out.push_back(std::move(o));
    }
    return out;
  });
}

Json list_block_schemes(const CurrentUser& user, int64_t project_id) {
  return read_plan(user, project_id, [&](db::Connection& conn) {
    Json out = Json::array();
    // Scalar subqueries count and sum each scheme's assignments without a GROUP BY; a scheme with
    // no assignments gets a block_count of 0 and, through COALESCE, a planned_amount of 0.
    for (const auto& s : conn.fetch_all(
             "SELECT s.id, s.project_id, s.scheme_name, s.scheme_type, s.tax_rate, s.remark, s.created_at, "
             "s.updated_at, (SELECT COUNT(*) FROM v4_planning_block_assignments a WHERE a.scheme_id = s.id) "
             "AS block_count, (SELECT COALESCE(SUM(a.planned_amount), 0) FROM v4_planning_block_assignments a "
             "WHERE a.scheme_id = s.id) AS planned_amount FROM v4_planning_schemes s WHERE s.project_id = ? "
             "ORDER BY s.id",
             {project_id})) {
      Json o = s.to_json();
      o["planned_amount"] = calc::rf2(s.get_double("planned_amount"));
      out.push_back(std::move(o));
    }
    return out;
  });
}

Json list_source_rows(const CurrentUser& user, int64_t project_id) {
  return read_plan(user, project_id, [&](db::Connection& conn) {
    // Headings and lines come from separate tables, so both are collected with their sort order
    // and merged afterwards into one list in bill order.
    std::vector<std::pair<int64_t, Json>> rows;  // (sort order, row); headings first on equal order
    for (const auto& h : conn.fetch_all("SELECT id, heading_level, heading_code, heading_name, hierarchy_path, "
                                        "source_row_no, sort_order FROM v4_planning_source_headings "
                                        "WHERE project_id = ? ORDER BY sort_order, id",
                                        {project_id})) {
      rows.push_back({h.get_int("sort_order"),
                      {{"row_no", h.get_int("source_row_no")},
                       {"row_type", "heading"},
                       {"item_code", h.get_text("heading_code")},
                       {"item_name", h.get_text("heading_name")},
                       {"heading_level", h.get_int("heading_level")},
                       {"hierarchy_path", h.get_text("hierarchy_path")},
                       {"sort_order", h.get_int("sort_order")}}});
    }
    for (const auto& l : conn.fetch_all(kLinesSql, {project_id})) {
      Json o = line_json(l);
      o.erase("id");
      // A line with no recorded source row number falls back to its sort order, so every row still
      // carries a row_no.
      o["row_no"] = l.is_null("source_row_no") ? l.get_int("sort_order") : l.get_int("source_row_no");
      o["row_type"] = "item";
      o["heading_id"] = l["heading_id"].to_json();
      o["hierarchy_path"] = l["hierarchy_path"].to_json();
      o["sort_order"] = l.get_int("sort_order");
      rows.push_back({l.get_int("sort_order"), std::move(o)});
    }
    // Sorts by sort order; when a heading and a line share an order, the heading goes first, and
    // stable_sort keeps each table's own query order for all other ties.
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
      if (a.first != b.first) return a.first < b.first;
      return a.second["row_type"] == "heading" && b.second["row_type"] != "heading";
    });
    Json out = Json::array();
    for (auto& [order, row] : rows) out.push_back(std::move(row));
    return out;
  });
}

// Builds the heading forest: every heading becomes a node, the nodes are linked to their parents,
// each line's count and amount are added to its heading and every ancestor, and the automatic
// blocks cut at each heading are attached for display.
Json source_tree(const CurrentUser& user, int64_t project_id) {
  return read_plan(user, project_id, [&](db::Connection& conn) {
    struct Node {
      db::Row row;
      int64_t parent;
      std::vector<int64_t> children;
      int64_t item_count = 0;
      double amount = 0;
    };
    std::map<int64_t, Node> nodes;
    std::vector<int64_t> order, roots;
    for (const auto& h : conn.fetch_all("SELECT id, parent_heading_id, heading_level, heading_code, heading_name, "
                                        "hierarchy_path FROM v4_planning_source_headings WHERE project_id = ? "
                                        "ORDER BY sort_order, id",
                                        {project_id})) {
      // Each node keeps its whole row for the JSON later, and the order vector keeps the heading
      // query order so children and roots are listed in bill order.
      nodes.emplace(h.get_int("id"), Node{h, h.get_int("parent_heading_id"), {}});
      order.push_back(h.get_int("id"));
    }
    for (int64_t id : order) {
      // A heading whose parent id is not among this project's headings becomes a root.
      auto parent = nodes.find(nodes.at(id).parent);
      (parent == nodes.end() ? roots : parent->second.children).push_back(id);
    }
    for (const auto& l : conn.fetch_all(
             "SELECT heading_id, upstream_total FROM v4_planning_source_items WHERE project_id = ?", {project_id})) {
      // Walks from the line's heading up through every ancestor, so a heading's totals include all
      // lines beneath it; a line worth 100 under a level-3 heading adds 1 and 100 to that heading,
      // to its level-2 parent and to the level-1 root. A line whose heading_id matches no node is
      // counted nowhere.
      for (auto it = nodes.find(l.get_int("heading_id")); it != nodes.end(); it = nodes.find(it->second.parent)) {
        ++it->second.item_count;
        it->second.amount += l.get_double("upstream_total");
      }
    }
    // Only automatic blocks tied to a source heading are mapped; emplace keeps the first block met
    // in block order if several share one heading.
    std::map<int64_t, db::Row> cut;  // heading id -> its automatic block with the assignment
    for (const auto& b : conn.fetch_all(kBlocksSql, {project_id})) {
      if (b.get_text("block_kind") == "auto" && !b.is_null("source_heading_id")) cut.emplace(b.get_int("source_heading_id"), b);
    }
    // Held in a std::function so the lambda can call itself for each child; the recursion depth
    // equals the depth of the heading tree.
    std::function<Json(int64_t)> node_json = [&](int64_t id) {
      const Node& n = nodes.at(id);
      auto block = cut.find(id);
      Json children = Json::array();
      for (int64_t c : n.children) children.push_back(node_json(c));
      return Json{{"id", id},
                  {"node_type", "heading"},
                  {"level", n.row.get_int("heading_level")},
                  {"code", n.row.get_text("heading_code")},
                  {"name", n.row.get_text("heading_name")},
                  {"hierarchy_path", n.row.get_text("hierarchy_path")},
                  {"item_count", n.item_count},
                  {"upstream_amount", calc::rf2(n.amount)},
                  {"block_key", block == cut.end() ? "" : block->second.get_text("block_key")},
                  {"scheme_name", block == cut.end() ? "" : block->second.get_text("scheme_name")},
                  {"scheme_type", block == cut.end() ? "" : block->second.get_text("scheme_type")},
                  {"children", children}};
    };
    Json root_nodes = Json::array();
    for (int64_t id : roots) root_nodes.push_back(node_json(id));
    // COALESCE makes the maximum 0 for a project with no headings.
    auto max_level = conn.fetch_one("SELECT COALESCE(MAX(heading_level), 0) AS m FROM v4_planning_source_headings "
                                    "WHERE project_id = ?",
                                    {project_id});
    return Json{{"project_id", project_id},
                {"planning_depth", planning_depth(conn, project_id)},
                {"max_heading_level", max_level->get_int("m")},
                {"nodes", root_nodes}};
  });
}

// Returns 0 when the project has no plan row, because MAX over no rows is NULL and COALESCE turns
// that into 0.
double mechanical_reserve(const CurrentUser& user, int64_t project_id) {
  return read_plan(user, project_id, [&](db::Connection& conn) {
    return calc::rf2(scalar(conn,
                            "SELECT COALESCE(MAX(mechanical_reserve_amount), 0) FROM v4_planning_projects "
                            "WHERE project_id = ?",
                            {project_id}));
  });
}

Json ticket_tax_candidates(const CurrentUser& user, int64_t project_id) {
  return read_plan(user, project_id, [&](db::Connection& conn) {
    Json candidates = Json::array();
    // One candidate per scheme, with the scheme's assignments summed; the LEFT JOIN keeps schemes
    // with no assignments, and the next check drops them.
    for (const auto& s : conn.fetch_all(
             "SELECT s.id, s.scheme_name, s.scheme_type, s.tax_rate, COALESCE(SUM(a.planned_amount), 0) AS total "
             "FROM v4_planning_schemes s LEFT JOIN v4_planning_block_assignments a ON a.scheme_id = s.id "
             "WHERE s.project_id = ? GROUP BY s.id ORDER BY s.id",
             {project_id})) {
      // Skips schemes whose planned total is not above 0, so unused schemes never become
      // candidates.
      if (!(s.get_double("total") > 0)) continue;
      // Any scheme type other than "professional" is labelled as labour.
      const std::string category = s.get_text("scheme_type") == "professional" ? "专业分包" : "劳务";
      candidates.push_back({{"key", "scheme:" + std::to_string(s.get_int("id"))},
                            {"source_type", "subcontract_scheme"},
                            {"category", category},
                            {"source_label", category + "规划：" + s.get_text("scheme_name")},
                            {"invoice_amount", calc::rf2(s.get_double("total"))},
                            {"tax_rate", calc::rf6(s.get_double("tax_rate"))},
                            {"eligible_default", false}});
    }
    for (const auto& m : conn.fetch_all("SELECT id, material_name, specification, tax_included_total_price, tax_rate "
                                        "FROM v4_planning_material_items WHERE project_id = ? ORDER BY id",
                                        {project_id})) {
      if (!(m.get_double("tax_included_total_price") > 0)) continue;
      // The specification is put in full-width parentheses only when present; material "钢筋" with
      // specification "HRB400" gives the label "材料规划：钢筋（HRB400）".
      const std::string spec = m.get_text("specification");
      candidates.push_back({{"key", "material:" + std::to_string(m.get_int("id"))},
                            {"source_type", "material_plan"},
                            {"category", "材料"},
                            {"source_label", "材料规划：" + m.get_text("material_name") +
                                                 (spec.empty() ? "" : "（" + spec + "）")},
                            {"invoice_amount", calc::rf2(m.get_double("tax_included_total_price"))},
                            {"tax_rate", calc::rf6(m.get_double("tax_rate"))},
                            {"eligible_default", false}});
    }
    const double reserve = scalar(
        conn, "SELECT COALESCE(MAX(mechanical_reserve_amount), 0) FROM v4_planning_projects WHERE project_id = ?",
        {project_id});
    // The reserve becomes a candidate only when above 0, always with a tax rate of 0.0.
    if (reserve > 0) {
      candidates.push_back({{"key", "mechanical-reserve"},
                            {"source_type", "mechanical_reserve"},
                            {"source_label", "机械费用预留总额"},
                            {"category", "机械"},
                            {"invoice_amount", calc::rf2(reserve)},
                            {"tax_rate", 0.0},
                            {"eligible_default", false}});
    }
    // Every candidate is built with eligible_default false, and the notice goes back with the
    // list; nothing is written.
    return Json{{"project_id", project_id},
                {"write_scope", "planning_reference_only"},
                {"eligibility_notice",
                 "经营策划金额和税率仅供本次临时测算带入；是否可抵扣或可扣除须按实际合同、发票及税务条件逐笔确认。"},
                {"candidates", candidates}};
  });
}

std::string planning_v4_csv(const CurrentUser& user, int64_t project_id) {
  return read_plan(user, project_id, [&](db::Connection& conn) {
    using exports::CsvLine;
    exports::CsvWriter csv;
    csv.line({"清单策划V4导出"});
    csv.empty_line();
    csv.line({"工程量清单与分块"});
    csv.line({"编号", "项目名称", "单位", "工程量", "对上含税单价", "对上金额", "清单块", "规划方案", "方案类型", "计价方式",
              "计价比例", "规划金额"});
    std::map<int64_t, db::Row> blocks;
    for (const auto& b : conn.fetch_all(kBlocksSql, {project_id})) blocks.emplace(b.get_int("id"), b);
    // One CSV row per source line in bill order, with the block and scheme columns taken from the
    // block map built above.
    for (const auto& l : conn.fetch_all(kLinesSql, {project_id})) {
      CsvLine line = {l["item_code"], l["item_name"], l["unit"], l["quantity"], l["upstream_unit_price"],
                      l["upstream_total"]};
      auto b = l.is_null("block_id") ? blocks.end() : blocks.find(l.get_int("block_id"));
      if (b == blocks.end()) {
        // A line that no block holds gets six empty cells, so every row still lines up with the
        // twelve header columns.
        line.insert(line.end(), 6, db::Value());
      } else {
        const db::Row& r = b->second;
        line.insert(line.end(), {r["block_name"], r["scheme_name"], r["scheme_type"], r["pricing_mode"],
                                 r["pricing_ratio"], r["planned_amount"]});
      }
      csv.line(line);
    }
    csv.empty_line();
    csv.line({"分包方案"});
    csv.line({"方案名称", "类型", "税率", "备注", "规划块数", "规划金额"});
    // The CASE gives 0.0 for a scheme with no assignments, where SUM over the LEFT JOIN's NULLs
    // would give NULL.
    for (const auto& s : conn.fetch_all(
             "SELECT s.scheme_name, s.scheme_type, s.tax_rate, s.remark, COUNT(a.id) AS block_count, "
             "CASE WHEN COUNT(a.id) = 0 THEN 0.0 ELSE SUM(a.planned_amount) END AS planned_amount "
             "FROM v4_planning_schemes s LEFT JOIN v4_planning_block_assignments a ON a.scheme_id = s.id "
             "WHERE s.project_id = ? GROUP BY s.id ORDER BY s.id",
             {project_id})) {
      csv.line({s["scheme_name"], s["scheme_type"], s["tax_rate"], s["remark"], s["block_count"],
                calc::rf2(s.get_double("planned_amount"))});
    }
    csv.empty_line();
    csv.line({"材料规划"});
    csv.line({"材料名称", "规格", "单位", "计划数量", "含税单价", "规划金额", "税率", "备注"});
    for (const auto& m : conn.fetch_all(
             "SELECT material_name, specification, unit, planned_quantity, tax_included_unit_price, "
             "tax_included_total_price, tax_rate, remark FROM v4_planning_material_items WHERE project_id = ? "
             "ORDER BY id",
             {project_id})) {
      csv.line({m["material_name"], m["specification"], m["unit"], m["planned_quantity"],
                m["tax_included_unit_price"], m["tax_included_total_price"], m["tax_rate"], m["remark"]});
    }
    csv.empty_line();
    // The reserve is written as the raw queried value, without the calc::rf2 call the other views
    // use.
    csv.line({"机械费用预留总额",
              scalar(conn,
                     "SELECT COALESCE(MAX(mechanical_reserve_amount), 0.0) FROM v4_planning_projects "
                     "WHERE project_id = ?",
                     {project_id})});
    return csv.take();
  });
}

}  // namespace app::services::planning
