#pragma once
// The block planner of a project's bill of quantities: importing the bill
// with its heading tree, cutting it into blocks at the planning depth,
// manual blocks, subcontracting schemes and block assignments, the
// mechanical-cost reserve, and the read views (overview, block list, source
// rows, heading tree, ticket-tax references, CSV export).
//
// Every operation checks the project first (reads: visible; writes: visible
// and not closed) and runs in one transaction, so a refusal leaves the plan
// as it was. Refusals throw ApiError with the status and message the person
// sees.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/core/json.h"
#include "app/services/identity/current_user.h"
#include "app/services/planning/bill_rows.h"

namespace app::services::planning {

using identity::CurrentUser;

struct SchemeInput {
  std::string scheme_name;
  std::string scheme_type;  // "labor" or "professional"
  double tax_rate = 0;
  std::optional<std::string> remark;
};

struct AssignmentInput {
  std::vector<std::string> block_keys;
  int64_t scheme_id = 0;
  std::string pricing_mode = "upstream";  // or "ratio"
  std::optional<double> pricing_ratio;
};

// Reads.
Json block_overview(const CurrentUser& user, int64_t project_id);
Json list_blocks(const CurrentUser& user, int64_t project_id);
Json list_block_schemes(const CurrentUser& user, int64_t project_id);
Json list_source_rows(const CurrentUser& user, int64_t project_id);
Json source_tree(const CurrentUser& user, int64_t project_id);
double mechanical_reserve(const CurrentUser& user, int64_t project_id);
Json ticket_tax_candidates(const CurrentUser& user, int64_t project_id);
// The CSV file of the plan (byte-order mark, CR LF).
std::string planning_v4_csv(const CurrentUser& user, int64_t project_id);

// Import and depth. Each answers the overview record.
Json import_bill_rows(const CurrentUser& user, int64_t project_id, const std::vector<BillRow>& rows, bool replace);
BillPreview preview_bill_workbook(const CurrentUser& user, int64_t project_id, const std::string& content_base64);
BillPreview recheck_bill_rows(const CurrentUser& user, int64_t project_id, std::vector<BillRow> rows);
Json confirm_bill_rows(const CurrentUser& user, int64_t project_id, const std::vector<BillRow>& rows,
                       const std::string& preview_token, bool replace);
Json set_planning_depth(const CurrentUser& user, int64_t project_id, std::optional<int64_t> depth);

// Blocks and schemes.
std::string create_manual_block(const CurrentUser& user, int64_t project_id, const std::string& block_name,
                                const std::vector<int64_t>& source_item_ids);
int64_t create_block_scheme(const CurrentUser& user, int64_t project_id, const SchemeInput& input);
int64_t update_block_scheme(const CurrentUser& user, int64_t project_id, int64_t scheme_id, const SchemeInput& input);
void delete_block_scheme(const CurrentUser& user, int64_t project_id, int64_t scheme_id);
Json assign_blocks(const CurrentUser& user, int64_t project_id, const AssignmentInput& input);
void release_block(const CurrentUser& user, int64_t project_id, const std::string& block_key);
double set_mechanical_reserve(const CurrentUser& user, int64_t project_id, double amount);

}  // namespace app::services::planning
