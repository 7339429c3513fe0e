/*
 * Holds the string-level rules of the tax engine. Tax types are sorted into categories, bearer
 * texts are normalised into per-category bearing rules, and stamp-tax settings are resolved from a
 * table with substring fallbacks. Prepayment payment method and reimbursement status are validated
 * or relaxed. Stored tax records are classified by predicates that read a null or empty text as a
 * fixed default. The mode-parameter helpers read the package rate and method from stored JSON,
 * preferring the nested tax_package object. Every function is stateless apart from the static
 * tables.
 */
#include "app/services/calc/tax_rules.h"

#include <cstdlib>

#include "app/core/errors.h"

namespace app::services::calc {

namespace {

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// This is a linear scan with exact comparison, so callers must trim first if padded input is
// possible.
template <size_t N>
bool one_of(std::string_view v, const std::array<std::string_view, N>& set) {
  for (auto s : set)
    if (v == s) return true;
  return false;
}

std::string_view text_or_empty(const OptText& t) { return t ? std::string_view(*t) : std::string_view(); }

}  // namespace

std::string_view trim_view(std::string_view s) {
  // Only ASCII white space is removed; full-width spaces and other Unicode spaces stay.
  auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
  return s;
}

std::string trim_copy(std::string_view s) { return std::string(trim_view(s)); }

bool is_tax_category(std::string_view category) { return one_of(category, TAX_CATEGORIES); }

// Types are matched exactly and untrimmed, and the first list that contains the type wins. For
// example, "补缴增值税附加税" is only in the surtax list, so it yields "附加税".
std::string tax_category_for_type(std::string_view t) {
  static constexpr std::array<std::string_view, 7> vat = {"预缴增值税", "异地预缴增值税", "补缴增值税",
                                                          "简易计税应纳增值税", "销项税额", "进项税额", "进项转出"};
  static constexpr std::array<std::string_view, 4> surtax = {"预缴增值税附加税", "异地预缴附加税", "补缴附加税",
                                                             "补缴增值税附加税"};
  static constexpr std::array<std::string_view, 7> income = {"预缴所得税",   "预缴企业所得税",
                                                             "异地预缴企业所得税", "项目企业所得税内部测算",
                                                             "补缴所得税",   "补缴企业所得税", "所得税调整"};
  static constexpr std::array<std::string_view, 4> stamp = {"印花税", "项目合同印花税", "对上合同印花税",
                                                            "对下合同印花税"};
  if (one_of(t, vat)) return "增值税";
  if (one_of(t, surtax)) return "附加税";
  if (one_of(t, income)) return "企业所得税";
  if (one_of(t, stamp)) return "印花税";
  return "其他税费";
}

// Only the trimmed company text is kept as company-borne. Null, empty, the legacy bearer and any
// unknown text all become project-borne.
std::string normalize_bearing_method(const OptText& bearing) {
  return trim_copy(text_or_empty(bearing)) == COMPANY_BEARING ? std::string(COMPANY_BEARING)
                                                               : std::string(PROJECT_BEARING);
}

// Any bearer other than the company one, including unnormalised text, counts as included in the
// project balance.
std::string included_for_bearing(std::string_view bearing) { return bearing == COMPANY_BEARING ? "否" : "是"; }

TaxBearingRule default_tax_bearing_rule(std::string_view category) {
  std::string bearer(category == "企业所得税" ? COMPANY_BEARING : PROJECT_BEARING);
  return {std::string(category), bearer, included_for_bearing(bearer), ""};
}

std::array<TaxBearingRule, 5> project_tax_bearing_rules(const std::vector<TaxBearingRuleRow>& rows) {
  std::array<TaxBearingRule, 5> rules;
  // The rules start from the per-category defaults, so a category without a stored row keeps its
  // default.
  for (size_t i = 0; i < TAX_CATEGORIES.size(); ++i) rules[i] = default_tax_bearing_rule(TAX_CATEGORIES[i]);
  for (const auto& row : rows) {
    const std::string category(text_or_empty(row.tax_category));
    // Categories are compared untrimmed. A row whose category is not one of the five is ignored,
    // and a later row for the same category overwrites an earlier one.
    for (size_t i = 0; i < TAX_CATEGORIES.size(); ++i) {
      if (category != TAX_CATEGORIES[i]) continue;
      std::string bearer = normalize_bearing_method(row.bearing_method);
      rules[i] = {category, bearer, included_for_bearing(bearer), std::string(text_or_empty(row.remark))};
    }
  }
  return rules;
}

const TaxBearingRule& rule_for_category(const std::array<TaxBearingRule, 5>& rules, std::string_view category) {
  for (const auto& r : rules)
    if (r.tax_category == category) return r;
  // When nothing matches, the last slot is returned. In arrays built by the functions here, that
  // slot holds "其他税费".
  return rules[4];
}

std::array<TaxBearingRule, 5> rules_from_replacement(const Json& list) {
  std::array<TaxBearingRule, 5> rules;
  for (size_t i = 0; i < TAX_CATEGORIES.size(); ++i) {
    // Unlike default_tax_bearing_rule, the replacement starts every category as project-borne,
    // including 企业所得税.
    std::string bearer(PROJECT_BEARING);
    rules[i] = {std::string(TAX_CATEGORIES[i]), bearer, included_for_bearing(bearer), ""};
  }
  // A non-array list throws before any entry is read, so nothing partial is returned.
  if (!list.is_array()) throw ValidationError("税费承担规则格式无效");
  for (const auto& entry : list) {
    if (!entry.is_object()) throw ValidationError("税费承担规则格式无效");
    // A missing key reads as null and then as "", which fails the category or bearer check.
    const Json& cat = entry.contains("tax_category") ? entry["tax_category"] : Json();
    std::string category = cat.is_string() ? trim_copy(cat.get<std::string>()) : "";
    if (!is_tax_category(category)) throw ValidationError("税费承担规则税费大类无效");
    const Json& bm = entry.contains("bearing_method") ? entry["bearing_method"] : Json();
    std::string bearer = bm.is_string() ? trim_copy(bm.get<std::string>()) : "";
    // The legacy bearer is accepted here and then stored as project-borne by the normalisation
    // below.
    if (bearer != PROJECT_BEARING && bearer != COMPANY_BEARING && bearer != LEGACY_RESOURCE_BEARING)
      throw ValidationError("税费承担规则承担方式无效");
    bearer = normalize_bearing_method(bearer);
    const Json& rm = entry.contains("remark") ? entry["remark"] : Json();
    // A remark that is not a string is stored as "".
    std::string remark = rm.is_string() ? rm.get<std::string>() : "";
    for (auto& r : rules)
      if (r.tax_category == category) r = {category, bearer, included_for_bearing(bearer), remark};
  }
  return rules;
}

Json to_json(const TaxBearingRule& rule) {
  Json j = Json::object();
  j["tax_category"] = rule.tax_category;
  j["bearing_method"] = rule.bearing_method;
  j["included_in_project_balance"] = rule.included_in_project_balance;
  j["remark"] = rule.remark;
  return j;
}

// ---- stamp tax

std::string normalize_contract_direction(const OptText& direction) {
  // After trimming, only "对上" and "upstream" count as upstream. Null, empty and any other text
  // read as downstream.
  std::string d = trim_copy(text_or_empty(direction));
  return (d == "对上" || d == "upstream") ? "对上" : "对下";
}

const std::vector<DefaultStampSetting>& default_contract_stamp_settings() {
  static const std::vector<DefaultStampSetting> table = {
      {"对上", "主合同", "建设工程合同", 0.0003},       {"对上", "补充协议", "建设工程合同", 0.0003},
      {"对下", "劳务分包合同", "建设工程合同", 0.0003}, {"对下", "专业分包合同", "建设工程合同", 0.0003},
      {"对下", "材料采购合同", "买卖合同", 0.0003},     {"对下", "机械租赁合同", "租赁合同", 0.001},
      {"对下", "设备采购合同", "买卖合同", 0.0003},     {"对下", "其他合同", "待核定", std::nullopt},
  };
  return table;
}

std::optional<StampSetting> default_stamp_setting(std::string_view direction, std::string_view type) {
  // An exact table match comes first. The substring fallbacks below ignore the direction and are
  // tried in a fixed order. For example, "设备租赁合同" is not in the table, but it contains "租赁", so it
  // gets ("租赁合同", 0.001).
  for (const auto& e : default_contract_stamp_settings())
    if (e.direction == direction && e.contract_type == type) return StampSetting{std::string(e.stamp_tax_item), e.rate};
  if (contains(type, "租赁")) return StampSetting{"租赁合同", 0.001};
  if (contains(type, "材料") || contains(type, "设备采购") || contains(type, "买卖"))
    return StampSetting{"买卖合同", 0.0003};
  if (contains(type, "主合同") || contains(type, "补充") || contains(type, "劳务") || contains(type, "专业") ||
      contains(type, "工程"))
    return StampSetting{"建设工程合同", 0.0003};
  // A type containing "其他" gets the pending item with no rate. A type matching none of the
  // patterns gives nullopt.
  if (contains(type, "其他")) return StampSetting{"待核定", std::nullopt};
  return std::nullopt;
}

double legacy_stamp_rate(std::string_view c) {
  // Only these three exact names get 0.001; every other category, including empty, gets 0.0003.
  return (c == "机械租赁" || c == "设备租赁" || c == "机械租赁合同") ? 0.001 : 0.0003;
}

std::string stamp_category(const OptText& business_category) {
  std::string c = trim_copy(text_or_empty(business_category));
  return c.empty() ? "未分类" : c;
}

// ---- link mode

std::string normalize_management_fee_tax_link_mode(const OptText& mode) {
  // This defaults the opposite way to normalize_bearing_method: only the trimmed project text
  // stays project-borne, and everything else reads company-borne.
  return trim_copy(text_or_empty(mode)) == PROJECT_BEARING ? std::string(PROJECT_BEARING)
                                                            : std::string(COMPANY_BEARING);
}

// ---- prepayments

std::string normalize_prepayment_bearing(const OptText& bearing) {
  // Unlike the other bearer readers, an empty or unknown bearer throws instead of falling back.
  std::string b = trim_copy(text_or_empty(bearing));
  if (b == LEGACY_RESOURCE_BEARING || b == PROJECT_BEARING) return std::string(PROJECT_BEARING);
  if (b == COMPANY_BEARING) return b;
  throw ValidationError("实际预缴税费承担方必须选择项目承担或公司承担");
}

bool is_project_bearing_prepayment(const OptText& bearing) {
  const std::string_view b = trim_view(text_or_empty(bearing));
  return b == PROJECT_BEARING || b == LEGACY_RESOURCE_BEARING;
}

namespace {
bool is_company_payment(std::string_view m) { return m == COMPANY_DIRECT || m == COMPANY_STAFF; }
}  // namespace

// The long labels with a parenthetical fix both fields, whatever the status says. For example,
// "项目人员代缴（公司报销）" gives project staff with "已报销".
PrepaymentFields normalize_prepayment_fields(const OptText& payment_method, const OptText& reimbursement_status,
                                             bool allow_pending) {
  const std::string method = trim_copy(text_or_empty(payment_method));
  const std::string status = trim_copy(text_or_empty(reimbursement_status));
  if (method == "公司直接缴纳（无需报销）") return {std::string(COMPANY_DIRECT), std::string(NOT_APPLICABLE)};
  if (method == "公司人员代缴（公司报销）") return {std::string(COMPANY_STAFF), std::string(NOT_APPLICABLE)};
  if (method == "项目人员代缴（公司报销）") return {std::string(PROJECT_STAFF), std::string(REIMBURSED)};
  if (is_company_payment(method)) {
    // For a company payment, an empty status is filled with "不适用". Any other status either becomes
    // pending (null) or throws.
    if (status.empty() || status == NOT_APPLICABLE) return {method, std::string(NOT_APPLICABLE)};
    if (allow_pending) return {method, std::nullopt};
    throw ValidationError("公司直接缴纳或公司人员代缴的报销状态必须为“不适用”");
  }
  if (method == PROJECT_STAFF) {
    if (status == NOT_REIMBURSED || status == REIMBURSED) return {method, status};
    if (status.empty() && allow_pending) return {method, std::nullopt};
    throw ValidationError("项目人员代缴必须选择“未报销”或“已报销”");
  }
  // With allow_pending, an unknown method is kept as its trimmed text and its status is left null.
  // Without it, the unknown method throws.
  if (allow_pending) return {method.empty() ? OptText() : OptText(method), std::nullopt};
  throw ValidationError("缴纳主体必须为公司直接缴纳、公司人员代缴或项目人员代缴");
}

Json normalize_actual_prepayment_payload(const Json& payload) {
  Json out = payload;
  // A non-object payload comes back as an unchanged copy.
  if (!payload.is_object()) return out;
  auto text_of = [&](const char* key) -> OptText {
    if (!payload.contains(key) || !payload[key].is_string()) return std::nullopt;
    return payload[key].get<std::string>();
  };
  if (trim_copy(text_of("source_record_type").value_or("")) != ACTUAL_PREPAYMENT) return out;
  // The strict mode (allow_pending false) makes any incomplete or unknown combination throw
  // ValidationError.
  PrepaymentFields f = normalize_prepayment_fields(text_of("payment_method"), text_of("reimbursement_status"), false);
  out["payment_method"] = f.payment_method ? Json(*f.payment_method) : Json();
  out["reimbursement_status"] = f.reimbursement_status ? Json(*f.reimbursement_status) : Json();
  return out;
}

bool prepayment_affects_balance(const OptText& payment_method, const OptText& reimbursement_status) {
  const std::string_view m = trim_view(text_or_empty(payment_method));
  const std::string_view s = trim_view(text_or_empty(reimbursement_status));
  // The balance is affected only by a company payment marked "不适用" or a project-staff payment
  // marked "已报销". A project-staff payment marked "未报销" does not count yet.
  return (is_company_payment(m) && s == NOT_APPLICABLE) || (m == PROJECT_STAFF && s == REIMBURSED);
}

bool prepayment_fields_need_review(const OptText& payment_method, const OptText& reimbursement_status) {
  const std::string_view m = trim_view(text_or_empty(payment_method));
  const std::string_view s = trim_view(text_or_empty(reimbursement_status));
  if (is_company_payment(m)) return s != NOT_APPLICABLE;
  if (m == PROJECT_STAFF) return s != NOT_REIMBURSED && s != REIMBURSED;
  // Any method other than the three known ones always needs review.
  return true;
}

bool is_prepayment_tax_type(const OptText& tax_type) {
  return one_of(trim_view(text_or_empty(tax_type)), PREPAYMENT_TAX_TYPES);
}

std::optional<std::string> prepayment_tax_category(const OptText& tax_type) {
  // The type is not trimmed, and the checks run in order. For example, "预缴增值税附加税" contains both
  // "附加" and "增值税"; it yields "附加税" because "附加" is tested first.
  const std::string_view t = text_or_empty(tax_type);
  if (contains(t, "所得税")) return "企业所得税";
  if (contains(t, "附加")) return "附加税";
  if (contains(t, "增值税")) return "增值税";
  return std::nullopt;
}

// ---- tax-record predicates (a null or empty text reads as its default)

namespace {
std::string_view or_default(const OptText& t, std::string_view def) {
  // An empty string is treated the same as a missing value.
  return (t && !t->empty()) ? std::string_view(*t) : def;
}
}  // namespace

bool is_project_bearing_record(const TaxRecordRow& r) {
  const std::string_view b = or_default(r.bearing_method, PROJECT_BEARING);
  return b == PROJECT_BEARING || b == LEGACY_RESOURCE_BEARING;
}

bool is_project_measure_record(const TaxRecordRow& r) {
  if (!is_project_bearing_record(r)) return false;
  // A deduction status containing "无需", a measure type of "测算" or a status outside the three
  // accepted ones excludes the record. A missing status counts as "deducted".
  if (contains(text_or_empty(r.deduction_status), "无需")) return false;
  if (or_default(r.tax_measure_type, "已扣") == "测算") return false;
  const std::string_view status = or_default(r.tax_record_status, "deducted");
  return status == "adjusted" || status == "deducted" || status == "confirmed";
}

bool is_project_balance_record(const TaxRecordRow& r) {
  // A record is left out of the balance only when it is explicitly marked "否"; a missing value
  // counts as "是".
  return is_project_measure_record(r) && or_default(r.included_in_project_balance, "是") != "否";
}

bool is_actual_prepayment_record(const TaxRecordRow& r) {
  // Here a missing status defaults to "auxiliary", so the record passes unless it is explicitly
  // "voided". The source type is compared untrimmed.
  return is_prepayment_tax_type(r.tax_type) && or_default(r.source_mode, "manual") == "manual" &&
         text_or_empty(r.source_record_type) == ACTUAL_PREPAYMENT &&
         or_default(r.tax_record_status, "auxiliary") != "voided";
}

// ---- mode parameters

bool is_package_mode(const OptText& mode) {
  const std::string_view m = text_or_empty(mode);
  // The match is exact and untrimmed, and a null mode is not a package mode.
  return m == COMPREHENSIVE_MODE || m == LEGACY_PACKAGE_MODE;
}

Json parse_mode_params(const OptText& text) {
  // Missing text gives {}, and so do text that fails to parse and a parsed value that is not an
  // object.
  if (!text) return Json::object();
  JsonParse parsed = parse_json(*text);
  return parsed.ok() && parsed.value.is_object() ? std::move(parsed.value) : Json::object();
}

namespace {
Json tax_package_object(const Json& params) {
  auto it = params.find("tax_package");
  return (it != params.end() && it->is_object()) ? *it : Json::object();
}
}  // namespace

Json package_rate_value(const Json& params) {
  Json pkg = tax_package_object(params);
  auto it = pkg.find("rate");
  // An explicit null rate inside tax_package falls through to the top-level key. That key is
  // returned even when its own value is null.
  if (it != pkg.end() && !it->is_null()) return *it;
  auto legacy = params.find("comprehensive_accrual_rate");
  if (legacy != params.end()) return *legacy;
  return Json();
}

Json package_method_value(const Json& params) {
  Json pkg = tax_package_object(params);
  auto it = pkg.find("method");
  // A method key that is present is returned as stored, even when it is null or not a string.
  return it == pkg.end() ? Json("by_receipt") : *it;
}

double json_number(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    const std::string s = trim_copy(v.get<std::string>());
    if (s.empty()) return 0.0;
    char* end = nullptr;
    double d = std::strtod(s.c_str(), &end);
    // The whole trimmed text must parse as a number, so "12abc" gives 0 and " 3.5 " gives 3.5.
    return (end && *end == '\0') ? d : 0.0;
  }
  return 0.0;
}

}  // namespace app::services::calc
