#pragma once
// Steps of the block planner on an open connection (the caller holds the
// transaction): the plan row, cutting blocks at the depth, block totals, and
// the overview record.
#include <cstdint>

#include "app/core/json.h"
#include "app/db/database.h"

namespace app::services::planning {

inline constexpr int DEFAULT_PLANNING_DEPTH = 2;

// The project's depth (2 without a plan row).
int planning_depth(db::Connection& conn, int64_t project_id);
// Creates the plan row (depth 2, reserve 0) when the project has none.
void ensure_plan_row(db::Connection& conn, int64_t project_id);
// Refuses (409) while any block is assigned; otherwise replaces every block
// of the project by the automatic blocks of the current depth.
void cut_automatic_blocks(db::Connection& conn, int64_t project_id);
// Each block's total and sort order from its lines; blocks left without a
// line are deleted.
void recompute_blocks(db::Connection& conn, int64_t project_id);
Json overview_record(db::Connection& conn, int64_t project_id);

}  // namespace app::services::planning
