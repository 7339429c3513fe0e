#pragma once
// A project's business rules in six sections (parties, settlement mode,
// management fee, guarantee, tax defaults, tax bearing), each saved and
// confirmed on its own, with a draft and the effective values, and the
// project's overall rule status derived from them; plus the whole-project
// confirmation with its snapshot.
//
// With the company's approval switch off a saved section takes effect at
// once (the project update with every check of a project save); with it on,
// the section is kept as a draft until a confirmer other than the person who
// saved it (the company administrator excepted) confirms it. A refused save or
// confirmation changes nothing: the project update, the section row and the
// overall status commit in one transaction. Errors: ApiError 404
// ("项目不存在", "项目规则区块不存在"), 403, and ValidationError (400) with the
// messages of the checks. Thread-safe.
#include <cstdint>
#include <string>

#include "app/core/json.h"
#include "app/services/identity/current_user.h"
#include "app/services/projects/projects.h"

namespace app::services::projects {

// {project_id, confirmation_enabled, items}: the six sections in order.
Json list_rule_sections(const CurrentUser& user, int64_t project_id);
// Saves one section. `body` carries `values` (object) and the optional
// `retroactive_receipt_deduction_confirmation`; `derived` writes the rows
// that follow the project's rules (the receipt deductions), inside the
// update's transaction.
Json save_rule_section(const CurrentUser& user, int64_t project_id, const std::string& section_code,
                       const Json& body, const DerivedRows& derived);
// Confirms a section's draft (`note`, `retroactive_receipt_deduction_confirmation`).
Json confirm_rule_section(const CurrentUser& user, int64_t project_id, const std::string& section_code,
                          const Json& body, const DerivedRows& derived);
// Confirms the whole project's rules with a snapshot; answers the
// rule-confirmation fields of the project.
Json confirm_business_rules(const CurrentUser& user, int64_t project_id, const std::string& note);

}  // namespace app::services::projects
