#pragma once
// Reading a project's tax-bearing rules, on the caller's connection.
//
// The writes (the five defaults when a project is created, a replacement
// from the project form) are projects::ensure_default_tax_bearing_rules and
// projects::replace_project_tax_bearing_rules; the rules themselves (defaults,
// normalisation, category of a tax type) are pure, in calc/tax_rules.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "app/db/database.h"
#include "app/services/calc/tax_rules.h"

namespace app::services::taxes {

// The five rules in category order: the stored live rows, normalised, fill
// their category; a category without a row takes its default.
std::array<calc::TaxBearingRule, 5> get_project_tax_bearing_rules(db::Connection& conn, int64_t project_id);
// The rule of `category` when it is one of the five, else of the category
// of `tax_type` (unknown types: "其他税费").
calc::TaxBearingRule get_tax_bearing_rule(db::Connection& conn, int64_t project_id, const std::string& tax_type,
                                          const std::optional<std::string>& category = std::nullopt);

}  // namespace app::services::taxes
