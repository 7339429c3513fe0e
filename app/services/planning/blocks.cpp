/*
 * Changes a project's bill planning: importing bill rows (directly, or after a preview whose token
 * must still match), setting the planning depth, splitting manual blocks out of automatic ones,
 * managing subcontract schemes, assigning and releasing blocks, and setting the mechanical
 * reserve. Every change runs inside write_plan on one connection. An import checks the rows,
 * optionally empties the plan tables, stores headings and lines in bill order, makes sure the plan
 * row exists, recuts the automatic blocks and returns the overview. Most refusals are ApiErrors:
 * 400 for bad input, 404 for unknown ids or keys, 409 for conflicts with stored state.
 */
#include "app/services/planning/blocks.h"

#include <algorithm>
#include <set>

#include "app/core/errors.h"
#include "app/core/strings.h"
#include "app/services/calc/money.h"
#include "app/services/planning/plan_access.h"
#include "app/services/planning/plan_store.h"

namespace app::services::planning {

namespace {

// Trims and lower-cases, so " Item " and "ITEM" both count as "item".
std::string normalized_type(const std::string& row_type) { return to_lower(trim_unicode(row_type)); }

// Step 2 of an import: lines first, then headings.
void check_import_rows(const std::vector<BillRow>& rows) {
  // All lines are checked before any heading, so a bad line reports its message even when a
  // heading is also bad.
  size_t lines = 0;
  for (const auto& r : rows) {
    if (normalized_type(r.row_type) != "item") continue;
    ++lines;
    if (trim_unicode(r.item_name).empty() || r.quantity < 0 || r.upstream_unit_price_tax_included < 0) {
      throw ApiError(400, "清单项目名称、工程量或对上含税单价不合法");
    }
  }
  // A bill with headings but no priced line is refused with the same message as a bad line.
  if (lines == 0) throw ApiError(400, "清单项目名称、工程量或对上含税单价不合法");
  for (const auto& r : rows) {
    if (normalized_type(r.row_type) != "heading") continue;
    // A heading with no level counts as level 0 and is refused.
    if (trim_unicode(r.item_name).empty() || r.heading_level.value_or(0) < 1) {
      throw ApiError(400, "标题名称不能为空，标题层级必须大于0");
    }
  }
}

void delete_plan_contents(db::Connection& conn, int64_t project_id) {
  // Tables holding references (assignments to blocks and schemes, block items to blocks and lines)
  // are emptied before the rows they point at. The plan row in v4_planning_projects and the
  // material items are not touched, so depth, reserve and materials survive a replacing import.
  for (const char* table : {"v4_planning_material_recommendations", "v4_planning_block_assignments",
                            "v4_planning_block_items", "v4_planning_blocks", "v4_planning_schemes",
                            "v4_planning_source_items", "v4_planning_source_headings"}) {
    conn.execute(std::string("DELETE FROM ") + table + " WHERE project_id = ?", {project_id});
  }
}

// An entry of the stack of headings still open while rows are stored; path is the " / "-joined
// names from the root down to this heading.
struct OpenHeading {
  int64_t id;
  int64_t level;
  std::string name;
  std::string path;
};

// Step 5: every row in order takes the next sort order; headings open and
// close by level, lines hang under the last open heading.
void store_rows(db::Connection& conn, int64_t project_id, const std::vector<BillRow>& rows) {
  // The stack of open headings, shallowest first; its top is the parent of the next heading and
  // the heading of the next line.
  std::vector<OpenHeading> open;
  int64_t sort_order = 0;
  for (const auto& r : rows) {
    // The order advances before the type check, so a row of any other type is not stored but still
    // takes up a sort order.
    ++sort_order;
    const std::string type = normalized_type(r.row_type);
    if (type == "heading") {
      // Closes every open heading at the same or a deeper level. For headings A(1), B(2), C(3)
      // followed by D(2), C and B are closed, D's parent is A and its path is "A / D".
      const int64_t level = r.heading_level.value_or(1);
      while (!open.empty() && open.back().level >= level) open.pop_back();
      const std::string name = trim_unicode(r.item_name);
      std::vector<std::string> names;
      for (const auto& h : open) names.push_back(h.name);
      names.push_back(name);
      const std::string path = join(names, " / ");
      const int64_t id = conn.execute(
          "INSERT INTO v4_planning_source_headings (project_id, parent_heading_id, heading_level, heading_code, "
          "heading_name, hierarchy_path, source_row_no, sort_order) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
          {project_id, open.empty() ? db::Value() : db::Value(open.back().id), level, trim_unicode(r.item_code), name,
           path, r.row_no, sort_order});
      open.push_back({id, level, name, path});
    } else if (type == "item") {
      // A line before the first heading is stored with a NULL heading and a NULL path.
      const OpenHeading* h = open.empty() ? nullptr : &open.back();
      conn.execute(
          "INSERT INTO v4_planning_source_items (project_id, heading_id, hierarchy_path, item_code, item_name, unit, "
          "quantity, upstream_unit_price, upstream_total, source_row_no, sort_order) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          {project_id, h ? db::Value(h->id) : db::Value(), h ? db::Value(h->path) : db::Value(),
           trim_unicode(r.item_code), trim_unicode(r.item_name), trim_unicode(r.unit), r.quantity,
           r.upstream_unit_price_tax_included, calc::rf2(r.quantity * r.upstream_unit_price_tax_included), r.row_no,
           sort_order});
    }
  }
}

Json import_rows(db::Connection& conn, int64_t project_id, const std::vector<BillRow>& rows, bool replace) {
  check_import_rows(rows);
  // Only stored lines block a non-replacing import with 409; headings alone do not.
  if (!replace && conn.fetch_one("SELECT 1 FROM v4_planning_source_items WHERE project_id = ? LIMIT 1", {project_id})) {
    throw ApiError(409, "当前项目已有清单，请确认替换后再导入");
  }
  if (replace) delete_plan_contents(conn, project_id);
  store_rows(conn, project_id, rows);
  // The plan row is ensured before the automatic blocks are cut, and the cut runs on the rows just
  // stored.
  ensure_plan_row(conn, project_id);
  cut_automatic_blocks(conn, project_id);
  return overview_record(conn, project_id);
}

void check_scheme(const SchemeInput& s) {
  if ((s.scheme_type != "labor" && s.scheme_type != "professional") || trim_unicode(s.scheme_name).empty() ||
      !(s.tax_rate >= 0 && s.tax_rate <= 1)) {
    throw ApiError(400, "方案参数不合法");
  }
}

bool scheme_exists(db::Connection& conn, int64_t project_id, int64_t scheme_id) {
  // Scoped to the project, so a scheme id that belongs to another project counts as missing and
  // gives 404.
  return conn.fetch_one("SELECT 1 FROM v4_planning_schemes WHERE id = ? AND project_id = ?", {scheme_id, project_id})
      .has_value();
}

}  // namespace

Json import_bill_rows(const CurrentUser& user, int64_t project_id, const std::vector<BillRow>& rows, bool replace) {
  return write_plan(user, project_id, [&](db::Connection& conn) { return import_rows(conn, project_id, rows, replace); });
}

BillPreview preview_bill_workbook(const CurrentUser& user, int64_t project_id, const std::string& content_base64) {
  // Only reading rights are needed for a preview; a workbook refusal keeps its message and becomes
  // a 400.
  check_readable(user, project_id);
  try {
    return preview_v4_planning_xlsx(content_base64);
  } catch (const ValidationError& e) {
    throw ApiError(400, e.what());
  }
}

BillPreview recheck_bill_rows(const CurrentUser& user, int64_t project_id, std::vector<BillRow> rows) {
  // Needs writing rights even though nothing is stored; the rows are only validated again.
  check_writable(user, project_id);
  return validate_v4_planning_rows(std::move(rows));
}

Json confirm_bill_rows(const CurrentUser& user, int64_t project_id, const std::vector<BillRow>& rows,
                       const std::string& preview_token, bool replace) {
  return write_plan(user, project_id, [&](db::Connection& conn) {
    // The token is recomputed from the rows sent now, so any change to them since the preview
    // gives 400 before anything is checked or written.
    if (planning_preview_token(rows) != preview_token) {
      throw ApiError(400, "Excel预检结果已变化，请重新预检后再确认导入");
    }
    // The token only tells that the rows are those previewed; whether they
    // may be imported is checked again here.
    const BillPreview checked = validate_v4_planning_rows(rows);
    if (!checked.errors.empty()) throw ApiError(400, "Excel预检仍有错误，请修正后再确认导入");
    // Imports the rows as returned by validation, which carry its hierarchy paths, rather than the
    // rows as sent.
    return import_rows(conn, project_id, checked.rows, replace);
  });
}

Json set_planning_depth(const CurrentUser& user, int64_t project_id, std::optional<int64_t> depth) {
  return write_plan(user, project_id, [&](db::Connection& conn) {
    // A missing depth and a depth outside 1 to 3 are refused alike.
    if (!depth || *depth < 1 || *depth > 3) throw ApiError(400, "策划深度只能为一级、二级或三级");
    const bool has_lines =
        conn.fetch_one("SELECT 1 FROM v4_planning_source_items WHERE project_id = ? LIMIT 1", {project_id}).has_value();
    const bool has_headings =
        conn.fetch_one("SELECT 1 FROM v4_planning_source_headings WHERE project_id = ? LIMIT 1", {project_id})
            .has_value();
    // Lines without any heading cannot be cut by depth, so the change is refused with 409; an
    // empty project passes.
    if (has_lines && !has_headings) throw ApiError(409, "当前清单没有标题树，重新导入Excel后才能调整策划深度");
    // The plan row is ensured first so the UPDATE has a row to change; the automatic blocks are
    // then recut to the new depth.
    ensure_plan_row(conn, project_id);
    conn.execute("UPDATE v4_planning_projects SET planning_depth = ?, updated_at = CURRENT_TIMESTAMP "
                 "WHERE project_id = ?",
                 {*depth, project_id});
    cut_automatic_blocks(conn, project_id);
    return overview_record(conn, project_id);
  });
}

std::string create_manual_block(const CurrentUser& user, int64_t project_id, const std::string& block_name,
                                const std::vector<int64_t>& source_item_ids) {
  return write_plan(user, project_id, [&](db::Connection& conn) {
    const std::string name = trim_unicode(block_name);
    if (name.empty() || source_item_ids.empty()) throw ApiError(400, "请填写手工块名称并选择清单项");
    // Duplicate ids count once.
    const std::set<int64_t> ids(source_item_ids.begin(), source_item_ids.end());
    std::vector<db::Row> lines;
    for (int64_t id : ids) {
      auto row = conn.fetch_one("SELECT block_id, sort_order FROM v4_planning_block_items "
                                "WHERE project_id = ? AND source_item_id = ?",
                                {project_id, id});
      // An id with no block item row in this project, including a line that no block holds, is
      // missing and leads to 404 below.
      if (row) lines.push_back(*row);
    }
    if (lines.size() < ids.size()) throw ApiError(404, "存在不存在的清单项");
    std::sort(lines.begin(), lines.end(),
              [](const db::Row& a, const db::Row& b) { return a.get_int("sort_order") < b.get_int("sort_order"); });
    const int64_t block_id = lines.front().get_int("block_id");
    const int64_t first = lines.front().get_int("sort_order");
    // The selection must be a gapless run of sort orders within one block: orders 4, 5, 6 give 6 −
    // 4 + 1 = 3, equal to the count of 3; orders 4 and 6 give 3 against a count of 2 and are
    // refused.
    bool one_run = lines.back().get_int("sort_order") - first + 1 == static_cast<int64_t>(lines.size());
    for (const auto& l : lines) one_run = one_run && l.get_int("block_id") == block_id;
    if (!one_run) throw ApiError(400, "手工块只能从同一未规划块中连续选择清单项");
    // Only an unassigned block may be split; the block the selected lines come from is checked.
    if (conn.fetch_one("SELECT 1 FROM v4_planning_block_assignments WHERE block_id = ?", {block_id})) {
      throw ApiError(409, "已规划的清单块不能再拆分");
    }
    // The key combines project, the first sort order and the trimmed name; project 7, order 12 and
    // name "土方" give "manual:7:12:土方", so the same name starting at the same line is a duplicate.
    const std::string key = "manual:" + std::to_string(project_id) + ":" + std::to_string(first) + ":" + name;
    if (conn.fetch_one("SELECT 1 FROM v4_planning_blocks WHERE project_id = ? AND block_key = ?", {project_id, key})) {
      throw ApiError(409, "手工块名称已存在");
    }
    // Inserted with an upstream total of 0 and the run's first sort order; the selected lines are
    // then moved to it and recompute_blocks runs last, after all moves.
    const int64_t manual_id = conn.execute(
        "INSERT INTO v4_planning_blocks (project_id, source_heading_id, block_key, block_name, hierarchy_path, "
        "block_kind, sort_order, upstream_total) VALUES (?, NULL, ?, ?, '', 'manual', ?, 0)",
        {project_id, key, name, first});
    for (int64_t id : ids) {
      conn.execute("UPDATE v4_planning_block_items SET block_id = ? WHERE project_id = ? AND source_item_id = ?",
                   {manual_id, project_id, id});
    }
    recompute_blocks(conn, project_id);
    return key;
  });
}

int64_t create_block_scheme(const CurrentUser& user, int64_t project_id, const SchemeInput& input) {
  return write_plan(user, project_id, [&](db::Connection& conn) {
    check_scheme(input);
    // Returns the id given back by execute for the new scheme row; the name is stored trimmed.
    return conn.execute(
        "INSERT INTO v4_planning_schemes (project_id, scheme_name, scheme_type, tax_rate, remark) VALUES (?, ?, ?, ?, ?)",
        {project_id, trim_unicode(input.scheme_name), input.scheme_type, input.tax_rate, input.remark});
  });
}

int64_t update_block_scheme(const CurrentUser& user, int64_t project_id, int64_t scheme_id, const SchemeInput& input) {
  return write_plan(user, project_id, [&](db::Connection& conn) {
    // Input is checked before existence, so bad input gives 400 even for an unknown scheme.
    check_scheme(input);
    if (!scheme_exists(conn, project_id, scheme_id)) throw ApiError(404, "分包方案不存在");
    conn.execute("UPDATE v4_planning_schemes SET scheme_name = ?, scheme_type = ?, tax_rate = ?, remark = ?, "
                 "updated_at = CURRENT_TIMESTAMP WHERE id = ?",
                 {trim_unicode(input.scheme_name), input.scheme_type, input.tax_rate, input.remark, scheme_id});
    return scheme_id;
  });
}

void delete_block_scheme(const CurrentUser& user, int64_t project_id, int64_t scheme_id) {
  write_plan(user, project_id, [&](db::Connection& conn) {
    if (!scheme_exists(conn, project_id, scheme_id)) throw ApiError(404, "分包方案不存在");
    // A scheme that still has assigned blocks cannot be deleted; releasing them first is required.
    if (conn.fetch_one("SELECT 1 FROM v4_planning_block_assignments WHERE scheme_id = ? LIMIT 1", {scheme_id})) {
      throw ApiError(409, "该方案已有清单块，请先释放后再删除");
    }
    conn.execute("DELETE FROM v4_planning_schemes WHERE id = ?", {scheme_id});
    return 0;
  });
}

Json assign_blocks(const CurrentUser& user, int64_t project_id, const AssignmentInput& input) {
  return write_plan(user, project_id, [&](db::Connection& conn) {
    const bool ratio_mode = input.pricing_mode == "ratio";
    if (input.block_keys.empty() || (!ratio_mode && input.pricing_mode != "upstream")) {
      throw ApiError(400, "请选择清单块和计价方式");
    }
    // Ratio mode needs a non-negative ratio; the upstream mode ignores any ratio given.
    if (ratio_mode && (!input.pricing_ratio || *input.pricing_ratio < 0)) throw ApiError(400, "比例计价参数不合法");
    if (!scheme_exists(conn, project_id, input.scheme_id)) throw ApiError(404, "分包方案不存在");
    std::vector<std::string> keys;
    for (const auto& k : input.block_keys) {
      // Removes duplicate keys while keeping their first order.
      if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
    }
    std::vector<db::Row> blocks;
    for (const auto& k : keys) {
      auto b = conn.fetch_one("SELECT id, upstream_total FROM v4_planning_blocks WHERE project_id = ? AND block_key = ?",
                              {project_id, k});
      if (b) blocks.push_back(*b);
    }
    // Any key not found in this project refuses the whole request with 404.
    if (blocks.size() < keys.size()) throw ApiError(404, "存在不存在的清单块");
    // The factor scales each block's upstream total: 10000 at ratio 0.85 plans 8500; upstream mode
    // plans the full total and stores a NULL ratio.
    const double factor = ratio_mode ? *input.pricing_ratio : 1.0;
    for (const auto& b : blocks) {
      // Each block is checked just before its insert, so a block already assigned gives 409 and no
      // block gets a second assignment row.
      if (conn.fetch_one("SELECT 1 FROM v4_planning_block_assignments WHERE block_id = ?", {b.get_int("id")})) {
        throw ApiError(409, "已规划的清单块需先释放");
      }
      conn.execute("INSERT INTO v4_planning_block_assignments (project_id, block_id, scheme_id, pricing_mode, "
                   "pricing_ratio, planned_amount) VALUES (?, ?, ?, ?, ?, ?)",
                   {project_id, b.get_int("id"), input.scheme_id, input.pricing_mode,
                    ratio_mode ? db::Value(*input.pricing_ratio) : db::Value(),
                    calc::rf2(b.get_double("upstream_total") * factor)});
    }
    return overview_record(conn, project_id);
  });
}

void release_block(const CurrentUser& user, int64_t project_id, const std::string& block_key) {
  write_plan(user, project_id, [&](db::Connection& conn) {
    // The project is bound twice so only this project's assignment can be deleted.
    conn.execute("DELETE FROM v4_planning_block_assignments WHERE project_id = ? AND block_id IN "
                 "(SELECT id FROM v4_planning_blocks WHERE project_id = ? AND block_key = ?)",
                 {project_id, project_id, block_key});
    // No deleted row means either an unknown key or a block with no assignment; both give 404.
    if (conn.changes() == 0) throw ApiError(404, "该清单块尚未安排");
    return 0;
  });
}

double set_mechanical_reserve(const CurrentUser& user, int64_t project_id, double amount) {
  return write_plan(user, project_id, [&](db::Connection& conn) {
    if (amount < 0) throw ApiError(400, "机械费用预留总额不能小于0");
    // The plan row is ensured first so the UPDATE always has a row to change.
    ensure_plan_row(conn, project_id);
    conn.execute("UPDATE v4_planning_projects SET mechanical_reserve_amount = ?, updated_at = CURRENT_TIMESTAMP "
                 "WHERE project_id = ?",
                 {amount, project_id});
    // The stored amount is the value as sent; only the returned value goes through calc::rf2.
    return calc::rf2(amount);
  });
}

}  // namespace app::services::planning
