#pragma once
// The item planner: each bill line assigned to a labor or professional
// scheme at a planned unit price, the older material rows and the
// mechanical items, with its summary and CSV export. Every operation checks
// the project first and runs in one transaction; refusals throw ApiError.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/core/json.h"
#include "app/services/identity/current_user.h"
#include "app/services/planning/bill_rows.h"

namespace app::services::planning {

struct ItemSchemeInput {
  std::string scheme_name;
  std::string scheme_type;
  double tax_rate = 0;
  std::optional<std::string> remark;
};

struct SchemeItemInput {
  int64_t source_item_id = 0;
  double planned_unit_price_tax_included = 0;
};

struct MechanicalInput {
  std::string name;
  double tax_included_amount = 0;
  double tax_rate = 0;
  std::optional<std::string> remark;
};

Json planning_summary(const identity::CurrentUser& user, int64_t project_id);
Json list_item_schemes(const identity::CurrentUser& user, int64_t project_id);
std::string planning_items_csv(const identity::CurrentUser& user, int64_t project_id);
Json import_plan_items(const identity::CurrentUser& user, int64_t project_id, const std::vector<PlainLine>& items,
                       bool replace);
std::vector<PlainLine> preview_item_workbook(const identity::CurrentUser& user, int64_t project_id,
                                             const std::string& content_base64);
// `id`, `project_id`, `scheme_type`.
Json create_item_scheme(const identity::CurrentUser& user, int64_t project_id, const ItemSchemeInput& input);
Json assign_scheme_items(const identity::CurrentUser& user, int64_t project_id, int64_t scheme_id,
                         const std::vector<SchemeItemInput>& items);
Json clear_item_assignment(const identity::CurrentUser& user, int64_t project_id, int64_t source_item_id);
Json list_mechanicals(const identity::CurrentUser& user, int64_t project_id);
// `id`, `tax_included_amount`.
Json create_mechanical(const identity::CurrentUser& user, int64_t project_id, const MechanicalInput& input);

}  // namespace app::services::planning
