#pragma once
// The import template workbook of the bill of quantities: one sheet
// "工程量清单" with the fixed header row, optionally filled with lines.
#include <string>
#include <vector>

#include "app/services/planning/bill_rows.h"

namespace app::services::planning {

std::string build_planning_xlsx(const std::vector<PlainLine>& rows = {});

}  // namespace app::services::planning
