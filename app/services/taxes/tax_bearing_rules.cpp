/*
 * Reads a project's live tax-bearing rows in id order and hands them to
 * calc::project_tax_bearing_rules, which yields the five category rules. get_tax_bearing_rule
 * picks one rule from that set and reloads every row on each call.
 */
#include "app/services/taxes/tax_bearing_rules.h"

namespace app::services::taxes {

std::array<calc::TaxBearingRule, 5> get_project_tax_bearing_rules(db::Connection& conn, int64_t project_id) {
  std::vector<calc::TaxBearingRuleRow> rows;
  conn.for_each(
      "SELECT id, tax_category, bearing_method, remark FROM tax_bearing_rules "
      "WHERE project_id = ? AND is_deleted = 0 ORDER BY id",
      {project_id}, [&](const db::Row& r) {
        rows.push_back({r.get_int("id"), r.get_optional_text("tax_category"), r.get_optional_text("bearing_method"),
                        r.get_optional_text("remark")});
      });
  return calc::project_tax_bearing_rules(rows);
}

calc::TaxBearingRule get_tax_bearing_rule(db::Connection& conn, int64_t project_id, const std::string& tax_type,
                                          const std::optional<std::string>& category) {
  // A category outside the five is ignored in favour of the tax type's own category.
  const std::string c =
      category && calc::is_tax_category(*category) ? *category : calc::tax_category_for_type(tax_type);
  const auto rules = get_project_tax_bearing_rules(conn, project_id);
  return calc::rule_for_category(rules, c);
}

}  // namespace app::services::taxes
