/*
 * Builds the planning blocks that group a project's source lines, and sums the plan's amounts.
 * cut_automatic_blocks cuts the heading tree at the project's planning depth: each line joins its
 * nearest heading at or above that depth, or one ungrouped block, and a block's total is the
 * rounded sum of its lines. recompute_blocks refreshes totals and order after lines move and drops
 * empty blocks; overview_record reads the totals that assignments and material rows produce.
 */
#include "app/services/planning/plan_store.h"

#include <map>

#include "app/core/errors.h"
#include "app/services/calc/money.h"

namespace app::services::planning {

namespace {

struct Heading {
  int64_t parent = 0;  // 0: a root heading
  int64_t level = 1;
  std::string name;
  std::string path;
};

std::map<int64_t, Heading> load_headings(db::Connection& conn, int64_t project_id) {
  std::map<int64_t, Heading> out;
  for (const auto& r : conn.fetch_all("SELECT id, parent_heading_id, heading_level, heading_name, hierarchy_path "
                                      "FROM v4_planning_source_headings WHERE project_id = ?",
                                      {project_id})) {
    out[r.get_int("id")] = {r.get_int("parent_heading_id"), r.get_int("heading_level"), r.get_text("heading_name"),
                            r.get_text("hierarchy_path")};
  }
  return out;
}

// The deepest heading on the chain from `heading_id` up to the root whose
// level is at most `depth`; 0 when none is.
int64_t block_heading(const std::map<int64_t, Heading>& headings, int64_t heading_id, int depth) {
  // Example: at depth 2, a line under level-3 heading 30 whose parent is level-2 heading 20 gets
  // 20. An id of 0 or one missing from the map yields 0, and the guard stops a parent cycle after
  // 100000 steps, also yielding 0.
  for (int64_t id = heading_id, guard = 0; id != 0 && guard < 100000; ++guard) {
    auto it = headings.find(id);
    if (it == headings.end()) return 0;
    if (it->second.level <= depth) return id;
    id = it->second.parent;
  }
  return 0;
}

double sum(db::Connection& conn, const std::string& sql, int64_t project_id) {
  // Every query passed here is an aggregate without GROUP BY, which always returns one row, so the
  // result is dereferenced unchecked.
  return conn.fetch_one(sql, {project_id})->get_double("total");
}

}  // namespace

int planning_depth(db::Connection& conn, int64_t project_id) {
  auto row = conn.fetch_one("SELECT planning_depth FROM v4_planning_projects WHERE project_id = ?", {project_id});
  return row ? static_cast<int>(row->get_int("planning_depth", DEFAULT_PLANNING_DEPTH)) : DEFAULT_PLANNING_DEPTH;
}

void ensure_plan_row(db::Connection& conn, int64_t project_id) {
  // Insert-if-absent, so repeated calls leave one row per project, starting at depth 2 with no
  // mechanical reserve.
  conn.execute(
      "INSERT INTO v4_planning_projects (project_id, planning_depth, mechanical_reserve_amount) "
      "SELECT ?, 2, 0 WHERE NOT EXISTS (SELECT 1 FROM v4_planning_projects WHERE project_id = ?)",
      {project_id, project_id});
}

void cut_automatic_blocks(db::Connection& conn, int64_t project_id) {
  // Recutting deletes the blocks that assignments refer to, so it is refused with 409 while any
  // assignment exists.
  if (conn.fetch_one("SELECT 1 FROM v4_planning_block_assignments WHERE project_id = ? LIMIT 1", {project_id})) {
    throw ApiError(409, "已有清单块分配，请先释放全部规划块后再调整策划深度");
  }
  conn.execute("DELETE FROM v4_planning_block_items WHERE project_id = ?", {project_id});
  conn.execute("DELETE FROM v4_planning_blocks WHERE project_id = ?", {project_id});
  const int depth = planning_depth(conn, project_id);
  const auto headings = load_headings(conn, project_id);
  struct Block {
    int64_t id;
    double total;
  };
  std::map<std::string, Block> blocks;
  // Lines with no heading at or above the depth share this key, which carries the project id so it
  // differs between projects.
  const std::string ungrouped_key = "ungrouped:" + std::to_string(project_id);
  const auto lines = conn.fetch_all(
      "SELECT id, heading_id, upstream_total, sort_order FROM v4_planning_source_items WHERE project_id = ? "
      "ORDER BY sort_order, id",
      {project_id});
  // Lines come in sort order, so a block is created at its first line and takes that line's
  // sort_order, the smallest of its lines.
  for (const auto& line : lines) {
    const int64_t heading = block_heading(headings, line.get_int("heading_id"), depth);
    const std::string key = heading ? "heading:" + std::to_string(heading) : ungrouped_key;
    auto it = blocks.find(key);
    if (it == blocks.end()) {
      const Heading* h = heading ? &headings.at(heading) : nullptr;
      // Heading blocks are kind "auto" with the heading's name and path; the ungrouped block has
      // no source heading, the fixed name "未分组区域" and kind "unassigned".
      const int64_t id = conn.execute(
          "INSERT INTO v4_planning_blocks (project_id, source_heading_id, block_key, block_name, hierarchy_path, "
          "block_kind, sort_order, upstream_total) VALUES (?, ?, ?, ?, ?, ?, ?, 0)",
          {project_id, heading ? db::Value(heading) : db::Value(), key, h ? h->name : "未分组区域",
           h ? h->path : "未分组区域", h ? "auto" : "unassigned", line.get_int("sort_order")});
      it = blocks.emplace(key, Block{id, 0}).first;
    }
    conn.execute("INSERT INTO v4_planning_block_items (project_id, block_id, source_item_id, sort_order) "
                 "VALUES (?, ?, ?, ?)",
                 {project_id, it->second.id, line.get_int("id"), line.get_int("sort_order")});
    // Totals accumulate unrounded and are rounded once by rf2 after the loop, so per-line rounding
    // does not add up.
    it->second.total += line.get_double("upstream_total");
  }
  for (const auto& [key, block] : blocks) {
    conn.execute("UPDATE v4_planning_blocks SET upstream_total = ? WHERE id = ?",
                 {calc::rf2(block.total), block.id});
  }
}

void recompute_blocks(db::Connection& conn, int64_t project_id) {
  // The inner join skips blocks without items; the total comes from a subquery over the block's
  // source lines, the order from its smallest item sort_order.
  for (const auto& r : conn.fetch_all(
           "SELECT b.id, MIN(bi.sort_order) AS first_order, "
           "(SELECT COALESCE(SUM(i.upstream_total), 0) FROM v4_planning_block_items x "
           " JOIN v4_planning_source_items i ON i.id = x.source_item_id WHERE x.block_id = b.id) AS total "
           "FROM v4_planning_blocks b JOIN v4_planning_block_items bi ON bi.block_id = b.id "
           "WHERE b.project_id = ? GROUP BY b.id",
           {project_id})) {
    conn.execute("UPDATE v4_planning_blocks SET upstream_total = ?, sort_order = ? WHERE id = ?",
                 {calc::rf2(r.get_double("total")), r.get_int("first_order"), r.get_int("id")});
  }
  // Blocks left without items were skipped by the loop above and are deleted here.
  conn.execute(
      "DELETE FROM v4_planning_blocks WHERE project_id = ? AND NOT EXISTS "
      "(SELECT 1 FROM v4_planning_block_items bi WHERE bi.block_id = v4_planning_blocks.id)",
      {project_id});
}

Json overview_record(db::Connection& conn, int64_t project_id) {
  auto scheme_sum = [&](const char* type) {
    return conn
        .fetch_one("SELECT COALESCE(SUM(a.planned_amount), 0) AS total FROM v4_planning_block_assignments a "
                   "JOIN v4_planning_schemes s ON s.id = a.scheme_id WHERE a.project_id = ? AND s.scheme_type = ?",
                   {project_id, type})
        ->get_double("total");
  };
  auto reserve = conn.fetch_one("SELECT mechanical_reserve_amount FROM v4_planning_projects WHERE project_id = ?",
                                {project_id});
  Json o = Json::object();
  o["project_id"] = project_id;
  // The source amount counts every source line, whereas the unassigned amount counts only totals
  // of blocks with no assignment.
  o["source_amount"] = calc::rf2(
      sum(conn, "SELECT COALESCE(SUM(upstream_total), 0) AS total FROM v4_planning_source_items WHERE project_id = ?",
          project_id));
  o["professional_amount"] = calc::rf2(scheme_sum("professional"));
  o["labor_amount"] = calc::rf2(scheme_sum("labor"));
  o["unassigned_amount"] = calc::rf2(
      sum(conn,
          "SELECT COALESCE(SUM(b.upstream_total), 0) AS total FROM v4_planning_blocks b WHERE b.project_id = ? "
          "AND NOT EXISTS (SELECT 1 FROM v4_planning_block_assignments a WHERE a.block_id = b.id)",
          project_id));
  o["material_amount"] = calc::rf2(sum(conn,
                                       "SELECT COALESCE(SUM(tax_included_total_price), 0) AS total "
                                       "FROM v4_planning_material_items WHERE project_id = ?",
                                       project_id));
  // A project without a plan row reports a zero reserve.
  o["mechanical_reserve_amount"] = calc::rf2(reserve ? reserve->get_double("mechanical_reserve_amount") : 0.0);
  return o;
}

}  // namespace app::services::planning
