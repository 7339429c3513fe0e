#pragma once
// Settlement modes: the tables of allowed choices, the configuration record
// of a project (merge of a change, validation, warnings, stage), and the
// settlement-mode summary assembled from figures computed elsewhere. Pure.
//
// A configuration record is the JSON object of the configuration routes:
// the twenty stored fields, `mode_params` (parsed) in place of the text, the
// fee tax link mode normalised, and `tax_bearing_rules` (the five rules).
#include <optional>
#include <string>
#include <vector>

#include "app/core/json.h"

namespace app::services::calc {

struct ModeOption {
  const char* code;
  const char* value;
  const char* label;
  bool enabled;
  int stage;
};
const std::vector<ModeOption>& settlement_main_mode_options();
const std::vector<ModeOption>& management_fee_calc_method_options();
const std::vector<ModeOption>& income_tax_handling_options();
const std::vector<ModeOption>& vat_tax_method_options();

// GET /api/settlement-modes.
Json get_settlement_mode_options();

// The configuration fields in their stored order: texts, then numbers.
const std::vector<std::string>& settlement_config_text_fields();
const std::vector<std::string>& settlement_config_number_fields();
// The rate fields among the numbers (stored as fractions).
bool is_config_rate_field(const std::string& field);

// The stored parameters read for this screen: empty -> {}; invalid JSON or
// not an object -> {"_parse_error": message}.
Json parse_mode_params_checked(const std::optional<std::string>& text);

// Applies a configuration payload to the current configuration and rebuilds
// the mirrors of the mode parameters; rates failing normalisation throw.
Json merge_settlement_config(const Json& current, const Json& payload);
// Throws ValidationError with the first failing rule's message.
void validate_settlement_config(const Json& config);
// The agreed package rate (`tax_package.rate` rounded to 6), nullopt when
// absent or the package is empty.
std::optional<double> configured_package_rate(const Json& mode_params);
// A change of the mode or the package rate touching the comprehensive mode,
// on a project with receipts, needs the second confirmation.
bool needs_retroactive_confirmation(const Json& before, const Json& after, bool has_receipts);
inline constexpr const char* RETROACTIVE_CONFIRMATION_MESSAGE =
    "约定综合包干税率修改将按 A1 追溯重算全部历史有效回款，请完成二次确认后再保存";

// Column values to store for a validated configuration: rates as fractions,
// amounts rounded to 2, link mode and scope defaulted. Keys are the column
// names, `mode_params_json` the compact text.
Json settlement_config_columns(const Json& config);

std::vector<std::string> settlement_mode_warnings(const Json& config, bool rules_confirmed);
int enabled_stage(const Json& config);

// The summary figures of other calculations, each already computed.
struct SettlementModeFigures {
  Json rule_confirmation;  // the rule confirmation keys of the project record
  Json tax_rule_params;    // tax_rule_params_json parsed the same way
  Json management_fee;
  Json tax_summary;
  Json tax_package;
  Json project_summary;  // the full summary record; five keys are kept
};
Json settlement_mode_summary(int64_t project_id, const Json& config, const SettlementModeFigures& figures);

}  // namespace app::services::calc
