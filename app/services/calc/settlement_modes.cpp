/*
 * Holds the fixed option tables for the settlement main mode, the management fee method, the
 * income tax handling and the VAT method, and the rules that read and check a project's settlement
 * configuration record. Each table row carries a code, the stored value, a label, an enabled flag
 * and a stage. merge_settlement_config overlays a payload on the current record and rebuilds the
 * mirrored entries of `mode_params`, validate_settlement_config checks the merged record against
 * the enabled rows and the amount and rate rules, and settlement_config_columns flattens it into
 * stored column values. Warnings, the enabled stage and the summary are derived from the same
 * record.
 */
#include "app/services/calc/settlement_modes.h"

#include <algorithm>

#include "app/core/errors.h"
#include "app/services/calc/burden_risk.h"
#include "app/services/calc/money.h"
#include "app/services/calc/tax_rules.h"

namespace app::services::calc {

// Each table is a function-local static, built on the first call and returned by reference
// afterwards. Configuration fields hold the second column (value), so every lookup in this file
// matches on value, never on code.
const std::vector<ModeOption>& settlement_main_mode_options() {
  // Rows with enabled=false can still be shown, but they fail check_enabled and raise warnings.
  // The last column feeds enabled_stage.
  static const std::vector<ModeOption> kOptions = {
      {"normal_accrual", "普通项目计提模式", "普通项目计提模式", true, 1},
      {"comprehensive_tax_accrual", "综合税费计提模式", "综合包干模式", true, 2},
      {"legacy_pure_management_fee", "纯承包管理费模式", "纯承包管理费模式（历史）", false, 1},
      {"legacy_income_tax_included", "含企业所得税承包模式", "含企业所得税承包模式（历史）", false, 1},
      {"legacy_tax_package", "全税费包干承包模式", "全税费包干承包模式（历史）", false, 2},
      {"tax_burden_control", "税负目标管控模式", "税负目标管控模式", false, 3}};
  return kOptions;
}

const std::vector<ModeOption>& management_fee_calc_method_options() {
  static const std::vector<ModeOption> kOptions = {
      {"fixed_rate", "固定比例", "固定比例", true, 1},
      {"fixed_amount", "固定金额", "固定金额", true, 1},
      {"legacy_fixed_rate", "固定比例费率", "固定比例费率（历史）", false, 1},
      {"legacy_fixed_amount", "固定公司管理费金额", "固定公司管理费金额（历史）", false, 1},
      {"receipt_capped", "按回款比例封顶", "按回款比例封顶（历史）", false, 1},
      {"stage_rate", "分阶段/按回款节点", "分阶段/按回款节点（历史）", false, 2},
      {"fixed_plus_rate", "固定+比例组合", "固定+比例组合（历史）", false, 2}};
  return kOptions;
}

const std::vector<ModeOption>& income_tax_handling_options() {
  static const std::vector<ModeOption> kOptions = {
      {"unified_tax_bearing_rule", "统一纳入税费承担规则", "统一纳入税费承担规则", true, 1},
      {"project_deduct", "项目扣减", "项目扣减（历史）", false, 1},
      {"not_separately_deduct", "项目不另扣", "项目不另扣（历史）", false, 1},
      {"included_in_tax_package", "税费包干内含", "税费包干内含（历史）", false, 2}};
  return kOptions;
}

const std::vector<ModeOption>& vat_tax_method_options() {
  static const std::vector<ModeOption> kOptions = {{"general", "一般计税", "一般计税", true, 1},
                                                   {"simple", "简易计税", "简易计税", true, 1}};
  return kOptions;
}

namespace {

// One JSON object per row, with the keys in the order of the ModeOption fields, so the option
// screen receives every row, disabled ones included.
Json options_json(const std::vector<ModeOption>& options) {
  Json out = Json::array();
  for (const auto& o : options)
    out.push_back(Json{{"code", o.code}, {"value", o.value}, {"label", o.label}, {"enabled", o.enabled}, {"stage", o.stage}});
  return out;
}

// Only enabled rows match. For example, the value of the legacy_tax_package row is rejected even
// when spelled exactly, because that row is disabled.
bool is_enabled_value(const std::vector<ModeOption>& options, const std::string& value) {
  return std::any_of(options.begin(), options.end(), [&](const ModeOption& o) { return o.enabled && value == o.value; });
}

// A missing key or a non-text value (a number or null) reads as "", which matches no option value.
// A numeric mode therefore fails check_enabled instead of being converted.
std::string text_at(const Json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A missing key gives a null Json, so callers can chain lookups and numeric helpers without
// checking for the key first.
Json value_at(const Json& record, const char* key) {
  auto it = record.find(key);
  return it == record.end() ? Json() : *it;
}

// An explicit null counts as absent. This lets a payload send null for a field without clearing
// the stored value during the merge.
bool present(const Json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && !it->is_null();
}

// Drops every key that starts with '_', such as the `_parse_error` marker from
// parse_mode_params_checked, so the marker is never merged back or stored. An empty key is kept,
// and a non-object input yields {}.
Json without_private_keys(const Json& params) {
  Json out = Json::object();
  if (!params.is_object()) return out;
  for (const auto& [k, v] : params.items())
    if (k.empty() || k[0] != '_') out[k] = v;
  return out;
}

// The rate and amount entries of a nested parameter object.
void normalise_rate_key(Json& object, const char* key) {
  // Only keys that already exist are rewritten. A rate that normalize_rate rejects makes the whole
  // merge fail.
  if (object.contains(key)) object[key] = normalize_rate(object[key], "税率");
}
void normalise_amount_key(Json& object, const char* key) {
  if (object.contains(key)) object[key] = round_float(json_number(object[key]), 2);
}

// `tax_package` and `fixed_plus_rate` receive the same rate and fixed-amount treatment. Under
// `stage_rate`, each object in `stages` has its rate and its from/to bounds normalised, while
// non-object entries and non-object parents are left untouched.
void normalise_nested_params(Json& params) {
  if (auto it = params.find("tax_package"); it != params.end() && it->is_object()) {
    normalise_rate_key(*it, "rate");
    normalise_amount_key(*it, "fixed_amount");
  }
  if (auto it = params.find("fixed_plus_rate"); it != params.end() && it->is_object()) {
    normalise_rate_key(*it, "rate");
    normalise_amount_key(*it, "fixed_amount");
  }
  if (auto it = params.find("stage_rate"); it != params.end() && it->is_object()) {
    if (auto stages = it->find("stages"); stages != it->end() && stages->is_array())
      for (auto& stage : *stages) {
        if (!stage.is_object()) continue;
        normalise_rate_key(stage, "rate");
        normalise_amount_key(stage, "from_amount");
        normalise_amount_key(stage, "to_amount");
      }
  }
}

// Configuration rate fields that merge_settlement_config copies into `mode_params` on every merge,
// so the stored parameters follow the top-level fields.
constexpr const char* MIRRORED_RATES[] = {"vat_rate", "vat_levy_rate", "prepaid_vat_rate", "surcharge_tax_rate",
                                          "prepaid_income_tax_rate", "income_tax_measure_rate"};

// Throws with the caller's message when the field's text is not the value of an enabled row. A
// missing field also throws, because it reads as "".
void check_enabled(const std::vector<ModeOption>& options, const Json& config, const char* field, const char* message) {
  if (!is_enabled_value(options, text_at(config, field))) throw ValidationError(message);
}

// Runs only when the mode is the comprehensive one or `mode_params` has a `tax_package` key. A
// `tax_package` set to null still counts as present and then fails the object check.
void validate_tax_package(const Json& config) {
  const bool comprehensive = text_at(config, "settlement_main_mode") == COMPREHENSIVE_MODE;
  const Json params = value_at(config, "mode_params");
  const Json package = params.is_object() ? value_at(params, "tax_package") : Json();
  const bool has_package = params.is_object() && params.contains("tax_package");
  if (!comprehensive && !has_package) return;
  if (!package.is_object()) throw ValidationError("综合税费计提参数必须是对象");
  if (comprehensive && package.empty()) throw ValidationError("综合包干模式下必须配置约定综合包干税率");
  // An absent method defaults to by_receipt and an absent difference handling to analysis_only, so
  // an empty package passes outside the comprehensive mode. Inside that mode, an empty package is
  // refused one step earlier.
  const Json method = package.contains("method") ? package["method"] : Json("by_receipt");
  if (method != "by_receipt") throw ValidationError("综合包干模式只支持按回款金额乘约定综合包干税率");
  const Json handling = package.contains("difference_handling") ? package["difference_handling"] : Json("analysis_only");
  if (handling != "analysis_only") throw ValidationError("综合计提差额处理方式当前只能为 analysis_only");
  // The positive-rate rule applies only to the comprehensive mode. For example, `{"rate": 0}`
  // passes under any other mode.
  if (comprehensive && json_number(value_at(package, "rate")) <= 0)
    throw ValidationError("综合包干模式下，约定综合包干税率必须大于0");
}

}  // namespace

// Builds the payload of the options route. `field_rules` maps a chosen value, such as the
// fixed-rate fee method or a VAT method, to the configuration fields that choice relies on.
Json get_settlement_mode_options() {
  Json j = Json::object();
  j["settlement_main_modes"] = options_json(settlement_main_mode_options());
  j["management_fee_calc_methods"] = options_json(management_fee_calc_method_options());
  j["income_tax_handlings"] = options_json(income_tax_handling_options());
  j["vat_tax_methods"] = options_json(vat_tax_method_options());
  j["stage2_reserved_params"] = Json{{"tax_package_rate", "约定综合包干税率"}};
  j["field_rules"] = Json{{"固定比例", {"management_fee_rate"}},
                          {"固定金额", {"fixed_management_fee_amount"}},
                          {"一般计税", {"vat_rate", "prepaid_vat_rate", "surcharge_tax_rate"}},
                          {"简易计税", {"vat_levy_rate", "prepaid_vat_rate", "surcharge_tax_rate"}}};
  j["tax_inclusion_scopes"] = tax_inclusion_scopes();
  return j;
}

// The order of these two lists is the order in which merge copies fields and
// settlement_config_columns writes columns.
const std::vector<std::string>& settlement_config_text_fields() {
  static const std::vector<std::string> kFields = {"settlement_main_mode", "management_fee_calc_method",
                                                   "income_tax_handling",  "management_fee_tax_link_mode",
                                                   "vat_tax_method",       "tax_inclusion_scope"};
  return kFields;
}

const std::vector<std::string>& settlement_config_number_fields() {
  static const std::vector<std::string> kFields = {
      "management_fee_rate",      "fixed_management_fee_amount", "management_fee_cap_amount", "vat_rate",
      "vat_levy_rate",            "prepaid_vat_rate",            "surcharge_tax_rate",        "prepaid_income_tax_rate",
      "income_tax_measure_rate",  "target_vat_burden_rate",      "target_total_tax_rate",     "company_retention_amount",
      "project_ticket_tax_amount"};
  return kFields;
}

// Works by substring match. Of the thirteen number fields, the nine whose names contain "rate" are
// treated as rates. The four amounts, including company_retention_amount, contain no "rate" and
// are rounded to cents instead.
bool is_config_rate_field(const std::string& field) { return field.find("rate") != std::string::npos; }

// Never throws. A bad text becomes a one-key object whose message settlement_mode_warnings
// reports, and without_private_keys strips that key before any merge or store.
Json parse_mode_params_checked(const std::optional<std::string>& text) {
  if (!text || text->empty()) return Json::object();
  JsonParse parsed = parse_json(*text);
  if (!parsed.ok()) return Json{{"_parse_error", "mode_params_json 不是有效 JSON"}};
  if (!parsed.value.is_object()) return Json{{"_parse_error", "mode_params_json 必须是对象"}};
  return std::move(parsed.value);
}

// Steps: start from the current record; take its `mode_params` without private keys and overlay
// the payload's `mode_params` one top-level key at a time; then copy each non-null payload field.
// The mirrored keys are rebuilt from the merged fields afterwards, so they override the same keys
// given in the payload. For example, a payload `mode_params.rate` of 0.5 is replaced by the
// normalised `management_fee_rate`.
Json merge_settlement_config(const Json& current, const Json& payload) {
  Json config = current;
  Json params = without_private_keys(value_at(current, "mode_params"));
  if (const Json given = value_at(payload, "mode_params"); given.is_object())
    for (const auto& [k, v] : given.items()) params[k] = v;
  for (const auto* fields : {&settlement_config_text_fields(), &settlement_config_number_fields()})
    for (const auto& field : *fields)
      if (present(payload, field.c_str())) config[field] = payload[field];

  // Stripped a second time because the payload's own `mode_params` may carry underscore keys.
  params = without_private_keys(params);
  params["calc_method"] = value_at(config, "management_fee_calc_method");
  params["rate"] = normalize_rate(value_at(config, "management_fee_rate"), "税率");
  params["fixed_amount"] = round_float(json_number(value_at(config, "fixed_management_fee_amount")), 2);
  params["cap_amount"] = round_float(json_number(value_at(config, "management_fee_cap_amount")), 2);
  params["base"] = "对上合同暂定金额";
  for (const char* rate : MIRRORED_RATES) params[rate] = normalize_rate(value_at(config, rate), "税率");
  normalise_nested_params(params);
  config["mode_params"] = std::move(params);
  // The bearing rules are replaced as a whole when sent. They are never merged rule by rule.
  if (present(payload, "tax_bearing_rules")) config["tax_bearing_rules"] = payload["tax_bearing_rules"];
  return config;
}

// Rules are checked in a fixed order and the first failure throws, so a record with several faults
// reports only the earliest one: options, link mode, package, target rates, amounts, scope, then
// the method-specific minimums.
void validate_settlement_config(const Json& config) {
  check_enabled(settlement_main_mode_options(), config, "settlement_main_mode", "经营结算主模式只能选择当前已启用的选项");
  check_enabled(management_fee_calc_method_options(), config, "management_fee_calc_method",
                "公司管理费计算方式只能选择当前已启用的选项");
  check_enabled(income_tax_handling_options(), config, "income_tax_handling", "企业所得税处理方式只能选择当前已启用的选项");
  const std::string link = text_at(config, "management_fee_tax_link_mode");
  // The raw text is compared here. The normalised form is produced only by
  // settlement_config_columns.
  if (link != "项目承担" && link != "公司承担")
    throw ValidationError("公司管理费对应税费承担方式只能选择项目承担或公司承担");
  check_enabled(vat_tax_method_options(), config, "vat_tax_method", "增值税计税方式只能选择当前已启用的选项");
  validate_tax_package(config);
  validate_rate(value_at(config, "target_vat_burden_rate"), "增值税税负率目标");
  validate_rate(value_at(config, "target_total_tax_rate"), "项目综合税费率目标");
  static const std::pair<const char*, const char*> kAmounts[] = {
      {"fixed_management_fee_amount", "固定管理费金额"},
      {"management_fee_cap_amount", "管理费封顶金额"},
      {"company_retention_amount", "公司固定留存金额"},
      {"project_ticket_tax_amount", "项目票税金额目标"}};
  for (const auto& [field, name] : kAmounts)
    if (json_number(value_at(config, field)) < 0) throw ValidationError(std::string(name) + "不能小于0");
  const std::string scope = text_at(config, "tax_inclusion_scope");
  // An empty scope is accepted because settlement_config_columns fills in the rules scope.
  if (!scope.empty() && scope != TAX_INCLUSION_SCOPE_RULES) throw ValidationError("税费计入范围已统一按税费承担规则处理");
  const std::string method = text_at(config, "management_fee_calc_method");
  if (method == "固定比例" && normalize_rate(value_at(config, "management_fee_rate"), "税率") <= 0)
    throw ValidationError("固定比例模式下，公司管理费率必须大于0");
  if (method == "固定金额" && json_number(value_at(config, "fixed_management_fee_amount")) <= 0)
    throw ValidationError("固定金额模式下，固定管理费金额必须大于0");
}

// Rounding to six places keeps float noise from registering as a change in
// needs_retroactive_confirmation. A non-object package, an empty package, or a missing or null
// rate gives nullopt.
std::optional<double> configured_package_rate(const Json& mode_params) {
  if (!mode_params.is_object()) return std::nullopt;
  const Json package = value_at(mode_params, "tax_package");
  if (!package.is_object() || package.empty() || !present(package, "rate")) return std::nullopt;
  return round_float(json_number(package["rate"]), 6);
}

// For example, a comprehensive project with receipts whose rate moves from 0.05 to 0.06 returns
// true. The same change with neither side in the comprehensive mode returns false, and so does any
// change when there are no receipts. Going from an absent rate to 0.05 also counts as a change.
bool needs_retroactive_confirmation(const Json& before, const Json& after, bool has_receipts) {
  const std::string old_mode = text_at(before, "settlement_main_mode");
  const std::string new_mode = text_at(after, "settlement_main_mode");
  const bool changed = old_mode != new_mode || configured_package_rate(value_at(before, "mode_params")) !=
                                                   configured_package_rate(value_at(after, "mode_params"));
  const bool comprehensive = old_mode == COMPREHENSIVE_MODE || new_mode == COMPREHENSIVE_MODE;
  return changed && comprehensive && has_receipts;
}

// Text fields are copied as they are, null included, then the link mode is normalised and an empty
// scope is defaulted. Numbers go through normalize_rate or are rounded to cents, according to
// is_config_rate_field. `mode_params` is dumped after stripping private keys.
Json settlement_config_columns(const Json& config) {
  Json columns = Json::object();
  for (const auto& field : settlement_config_text_fields()) columns[field] = value_at(config, field.c_str());
  columns["management_fee_tax_link_mode"] =
      normalize_management_fee_tax_link_mode(text_at(config, "management_fee_tax_link_mode"));
  if (text_at(config, "tax_inclusion_scope").empty()) columns["tax_inclusion_scope"] = TAX_INCLUSION_SCOPE_RULES;
  for (const auto& field : settlement_config_number_fields()) {
    const Json v = value_at(config, field.c_str());
    columns[field] = is_config_rate_field(field) ? normalize_rate(v, "税率") : round_float(json_number(v), 2);
  }
  columns["mode_params_json"] = without_private_keys(value_at(config, "mode_params")).dump();
  return columns;
}

// Warnings come in a fixed order: parse error, disabled mode, disabled method, non-positive fixed
// amount, missing package, unconfirmed rules. Unlike validation, nothing here throws.
std::vector<std::string> settlement_mode_warnings(const Json& config, bool rules_confirmed) {
  std::vector<std::string> warnings;
  const Json params = value_at(config, "mode_params");
  if (params.is_object() && params.contains("_parse_error")) warnings.push_back(text_at(params, "_parse_error"));
  const std::string mode = text_at(config, "settlement_main_mode");
  const std::string method = text_at(config, "management_fee_calc_method");
  if (!is_enabled_value(settlement_main_mode_options(), mode))
    warnings.push_back("当前经营结算主模式尚未启用，不能作为正式扣减规则。");
  if (!is_enabled_value(management_fee_calc_method_options(), method))
    warnings.push_back("当前管理费计算方式尚未启用，不能作为正式扣减规则。");
  if (method == "固定金额" && json_number(value_at(config, "fixed_management_fee_amount")) <= 0)
    warnings.push_back("固定金额模式下，固定金额必须大于 0。");
  if (mode == COMPREHENSIVE_MODE) {
    Json package = params.is_object() ? value_at(params, "tax_package") : Json();
    if (!package.is_object()) package = Json::object();
    // Silent when `enabled` is exactly true, or when either the rate or the fixed amount is
    // positive.
    if (value_at(package, "enabled") != Json(true) && json_number(value_at(package, "rate")) <= 0 &&
        json_number(value_at(package, "fixed_amount")) <= 0)
      warnings.push_back("综合包干模式下，请配置约定综合包干税率。");
  }
  if (!rules_confirmed) warnings.push_back("项目经营规则未确认，当前余额和税费为试算口径。");
  return warnings;
}

// The highest stage among the rows matching the mode and the method, never below 1. For example,
// the tax burden control mode (stage 3) with the fixed-rate method (stage 1) gives 3, and unknown
// values leave the result at 1.
int enabled_stage(const Json& config) {
  int stage = 1;
  const std::string mode = text_at(config, "settlement_main_mode");
  const std::string method = text_at(config, "management_fee_calc_method");
  for (const auto& o : settlement_main_mode_options())
    if (mode == o.value) stage = std::max(stage, o.stage);
  for (const auto& o : management_fee_calc_method_options())
    if (method == o.value) stage = std::max(stage, o.stage);
  return stage;
}

// Ten configuration keys are copied first, then every rule confirmation key, which overwrites any
// earlier key with the same name. Only five keys of the project summary are kept. The warnings
// treat the rules as confirmed only when `is_rule_confirmed` is exactly true.
Json settlement_mode_summary(int64_t project_id, const Json& config, const SettlementModeFigures& figures) {
  Json j = Json::object();
  j["project_id"] = project_id;
  for (const char* key : {"settlement_main_mode", "management_fee_calc_method", "income_tax_handling",
                          "vat_tax_method", "target_vat_burden_rate", "target_total_tax_rate",
                          "company_retention_amount", "project_ticket_tax_amount", "tax_inclusion_scope",
                          "management_fee_tax_link_mode"})
    j[key] = value_at(config, key);
  for (const auto& [k, v] : figures.rule_confirmation.items()) j[k] = v;
  j["mode_params"] = value_at(config, "mode_params");
  j["tax_rule_params"] = figures.tax_rule_params;
  j["tax_bearing_rules"] = value_at(config, "tax_bearing_rules");
  j["management_fee"] = figures.management_fee;
  j["tax_summary"] = figures.tax_summary;
  j["tax_package"] = figures.tax_package;
  Json summary = Json::object();
  for (const char* key :
       {"available_balance", "management_fee", "management_fee_due", "tax_to_deduct", "project_tax_measure_total"})
    summary[key] = value_at(figures.project_summary, key);
  j["project_summary"] = std::move(summary);
  j["warnings"] = settlement_mode_warnings(config, value_at(figures.rule_confirmation, "is_rule_confirmed") == Json(true));
  j["enabled_stage"] = enabled_stage(config);
  return j;
}

}  // namespace app::services::calc
