#pragma once
// The tax burden risk board of one project on the request's database: the
// project's figures and its stored targets (calc::calculate_tax_burden_risk).
// No access check: callers run the project guard first.
#include <cstdint>

#include "app/core/json.h"
#include "app/services/taxes/tax_service.h"

namespace app::services::taxes {

// From figures the caller has computed once.
Json tax_burden_risk_of(const ProjectFigures& f);

}  // namespace app::services::taxes
