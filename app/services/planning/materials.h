#pragma once
// Main materials of the plan: recognising them in labor-assigned lines (the
// recommendations), classifying a recommendation (a "main" decision makes or
// finds a material plan row), and the material plan rows themselves.
#include <cstdint>
#include <optional>
#include <string>

#include "app/core/json.h"
#include "app/services/identity/current_user.h"

namespace app::services::planning {

struct ClassifyInput {
  std::string classification;  // "main", "auxiliary" or "non_material"
  std::optional<double> planned_quantity;
  std::optional<std::string> planned_unit;
  std::optional<std::string> conversion_mode;  // "direct", "manual" or "coefficient"
  std::optional<double> consumption_coefficient;
  std::optional<std::string> consumption_unit;
  std::optional<std::string> conversion_note;
};

struct MaterialInput {
  std::string material_name;
  std::optional<std::string> specification;
  std::optional<std::string> unit;
  double planned_quantity = 0;
  double tax_included_unit_price = 0;
  double tax_rate = 0;
  std::optional<std::string> remark;
};

Json list_material_recommendations(const identity::CurrentUser& user, int64_t project_id);
// Replaces every recommendation of the project by a new scan of its
// labor-assigned lines: `labor_source_item_count` and `recommendations`.
Json scan_material_recommendations(const identity::CurrentUser& user, int64_t project_id);
// `classification` and `material_id`.
Json classify_recommendation(const identity::CurrentUser& user, int64_t project_id, int64_t recommendation_id,
                             const ClassifyInput& input);

Json list_material_items(const identity::CurrentUser& user, int64_t project_id);
// `id` and `tax_included_total_price`.
Json create_material_item(const identity::CurrentUser& user, int64_t project_id, const MaterialInput& input);
Json update_material_item(const identity::CurrentUser& user, int64_t project_id, int64_t material_id,
                          const MaterialInput& input);
void delete_material_item(const identity::CurrentUser& user, int64_t project_id, int64_t material_id);

}  // namespace app::services::planning
