#pragma once
// The vocabulary of the tax engine: tax categories, tax-bearing rules,
// stamp-tax defaults, prepayment rules, the management-fee tax link mode,
// mode parameters and the one comprehensive-package rate resolver.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/core/json.h"
#include "app/services/calc/project_rows.h"

namespace app::services::calc {

// ---- categories and bearers
inline constexpr std::array<std::string_view, 5> TAX_CATEGORIES = {"增值税", "附加税", "企业所得税", "印花税",
                                                                   "其他税费"};
inline constexpr std::string_view PROJECT_BEARING = "项目承担";
inline constexpr std::string_view COMPANY_BEARING = "公司承担";
inline constexpr std::string_view LEGACY_RESOURCE_BEARING = "资源方承担";

// ASCII white space trimmed from both ends (a view into `s`, or a copy).
std::string_view trim_view(std::string_view s);
std::string trim_copy(std::string_view s);
bool is_tax_category(std::string_view category);
// The category of a tax type; unknown types are "其他税费".
std::string tax_category_for_type(std::string_view tax_type);
// "公司承担" stays; "资源方承担", empty and anything else read "项目承担".
std::string normalize_bearing_method(const OptText& bearing);
// "是" for "项目承担", "否" for "公司承担".
std::string included_for_bearing(std::string_view bearing);

struct TaxBearingRule {
  std::string tax_category;
  std::string bearing_method;
  std::string included_in_project_balance;
  std::string remark;
};
// The default rule of a category (企业所得税 company-borne, the rest project-borne).
TaxBearingRule default_tax_bearing_rule(std::string_view category);
// The five rules in category order: stored rows (normalised) fill their
// category, missing ones take the defaults, other categories are ignored.
std::array<TaxBearingRule, 5> project_tax_bearing_rules(const std::vector<TaxBearingRuleRow>& rows);
const TaxBearingRule& rule_for_category(const std::array<TaxBearingRule, 5>& rules, std::string_view category);
// Validates a replacement list and gives the five rules to store: a later
// entry replaces an earlier one; a category the list lacks becomes
// "项目承担". Throws ValidationError with the rule messages.
std::array<TaxBearingRule, 5> rules_from_replacement(const Json& rules);
Json to_json(const TaxBearingRule& rule);

// ---- contract stamp tax
struct StampSetting {
  std::string stamp_tax_item;
  std::optional<double> rate;  // none: "待核定"
};
// "upstream" and "对上" read "对上"; everything else "对下".
std::string normalize_contract_direction(const OptText& direction);
// The built-in settings of the contract types, in their order.
struct DefaultStampSetting {
  std::string_view direction;
  std::string_view contract_type;
  std::string_view stamp_tax_item;
  std::optional<double> rate;  // none: "待核定"
};
const std::vector<DefaultStampSetting>& default_contract_stamp_settings();
// The built-in setting of a (normalised direction, contract type), with the
// substring fallbacks; nullopt when none applies.
std::optional<StampSetting> default_stamp_setting(std::string_view direction, std::string_view contract_type);
// The rate of a project without company.
double legacy_stamp_rate(std::string_view business_category);
// The category as used for the setting look-up: trimmed, "未分类" when empty.
std::string stamp_category(const OptText& business_category);

// ---- management-fee tax link mode
std::string normalize_management_fee_tax_link_mode(const OptText& mode);

// ---- prepayments
inline constexpr std::string_view ACTUAL_PREPAYMENT = "actual_prepayment";
inline constexpr std::string_view COMPANY_DIRECT = "公司直接缴纳";
inline constexpr std::string_view COMPANY_STAFF = "公司人员代缴";
inline constexpr std::string_view PROJECT_STAFF = "项目人员代缴";
inline constexpr std::string_view NOT_APPLICABLE = "不适用";
inline constexpr std::string_view NOT_REIMBURSED = "未报销";
inline constexpr std::string_view REIMBURSED = "已报销";
inline constexpr std::array<std::string_view, 8> PREPAYMENT_TAX_TYPES = {
    "预缴增值税",       "预缴所得税",       "异地预缴增值税",   "异地预缴附加税",
    "异地已缴附加税费", "异地预缴附加税费", "预缴增值税附加税", "异地预缴企业所得税"};

std::string normalize_prepayment_bearing(const OptText& bearing);
bool is_project_bearing_prepayment(const OptText& bearing);
struct PrepaymentFields {
  OptText payment_method;
  OptText reimbursement_status;
};
PrepaymentFields normalize_prepayment_fields(const OptText& payment_method, const OptText& reimbursement_status,
                                             bool allow_pending = false);
// A payload with source_record_type "actual_prepayment" gets both fields
// normalised strictly; any other payload is returned unchanged.
Json normalize_actual_prepayment_payload(const Json& payload);
bool prepayment_affects_balance(const OptText& payment_method, const OptText& reimbursement_status);
bool prepayment_fields_need_review(const OptText& payment_method, const OptText& reimbursement_status);
bool is_prepayment_tax_type(const OptText& tax_type);
// "所得税" -> 企业所得税, else "附加" -> 附加税, else "增值税" -> 增值税.
std::optional<std::string> prepayment_tax_category(const OptText& tax_type);

// ---- tax-record predicates
bool is_project_bearing_record(const TaxRecordRow& r);
bool is_project_measure_record(const TaxRecordRow& r);
bool is_project_balance_record(const TaxRecordRow& r);
bool is_actual_prepayment_record(const TaxRecordRow& r);

// ---- mode parameters and the comprehensive package
inline constexpr std::string_view COMPREHENSIVE_MODE = "综合税费计提模式";
inline constexpr std::string_view LEGACY_PACKAGE_MODE = "全税费包干承包模式";
inline constexpr std::string_view PACKAGE_RATE_FIELD = "约定综合包干税率";
bool is_package_mode(const OptText& settlement_main_mode);
// The stored parameters as an object; unreadable text or a non-object gives {}.
Json parse_mode_params(const OptText& mode_params_json);
// The stored package rate entry: `tax_package.rate`, else the older
// top-level `comprehensive_accrual_rate`; null when neither is present.
// Every reader of the package rate (receipt accrual, tax summary, balance)
// goes through this one function.
Json package_rate_value(const Json& params);
// The package method: `tax_package.method`, "by_receipt" when absent.
Json package_method_value(const Json& params);

// A JSON number or number text as a double; null, "" and other values give 0.
double json_number(const Json& v);

}  // namespace app::services::calc
