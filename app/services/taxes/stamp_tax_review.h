#pragma once
// The stamp-tax review: the project's system stamp-tax lines with their
// contracts and correction history, and the user's correction of one line.
#include <cstdint>

#include "app/core/json.h"
#include "app/services/identity/current_user.h"

namespace app::services::taxes {

Json stamp_tax_review(const identity::CurrentUser& user, int64_t project_id);
// Body: stamp_tax_item, tax_base_amount, tax_calc_rate (fraction), adjustment_reason, remark.
Json correct_stamp_tax(const identity::CurrentUser& user, int64_t project_id, int64_t tax_record_id, const Json& body);

}  // namespace app::services::taxes
