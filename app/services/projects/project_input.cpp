/*
 * Checks a project route's JSON body in a fixed order and turns it into a Candidate holding the
 * normalised column values. build_candidate runs the numbered check groups, and the first failure
 * throws ValidationError. The results gather in a Checked struct, and three setters then write the
 * columns through Candidate::set. resolve_units must run first, because its Units are an input to
 * the checks. Rates given as percentages or fractions pass through normalize_rate before they are
 * stored. package_change_needs_confirmation compares the body's settlement mode and package rate
 * with the stored row, normalised the same way.
 */
#include "app/services/projects/project_input.h"

#include <algorithm>
#include <regex>
#include <set>

#include "app/core/errors.h"
#include "app/core/strings.h"
#include "app/services/calc/money.h"
#include "app/services/calc/tax_rules.h"
#include "app/services/projects/guards.h"
#include "app/services/projects/project_body.h"
#include "app/services/projects/project_store.h"
#include "app/services/reference/reference.h"

namespace app::services::projects {

namespace {

using calc::money_to_float;
using calc::normalize_rate;
using calc::rf6;

// The settlement main mode that validate_package requires a tax package for, and whose entry or
// exit can call for confirmation.
constexpr const char* kComprehensive = "综合税费计提模式";
// Written both to the management_fee_base column and to the mode parameters' base key.
constexpr const char* kFeeBase = "对上合同暂定金额";
// Appended to each field label in check_surcharge_location to build its range message.
constexpr const char* kRangeSuffix = "应为0到100之间的数字";

// Inclusive at both ends, so a fraction such as 0.04 and a percentage such as 4 both pass, while
// 150 fails.
bool in_0_100(double v) { return v >= 0 && v <= 100; }

// An absent value passes. check_tax_rates_and_targets also passes plain doubles, which always
// count as given and so are always checked.
void check_rate(const std::optional<double>& v, const std::string& message) {
  if (v && !in_0_100(*v)) throw ValidationError(message);
}

// ---- vocabulary ----

const std::vector<std::string> kLocationTypes = {"市区", "县城或镇", "其他地区", "自定义"};

// Only the first three location types have a fixed rate. "自定义" and any other text give none, so
// city_tax_rate falls through to the given rate.
std::optional<double> fixed_city_tax_rate(const std::string& type) {
  if (type == "市区") return 0.07;
  if (type == "县城或镇") return 0.05;
  if (type == "其他地区") return 0.01;
  return std::nullopt;
}

// The fixed rate of the location type, else the given rate, else `fallback`.
double city_tax_rate(const std::string& type, const std::optional<double>& given, double fallback) {
  // A fixed type overrides a given rate: type 市区 with a given rate of 5 still yields 0.07.
  if (auto fixed = fixed_city_tax_rate(type)) return *fixed;
  if (given) return normalize_rate(Json(*given));
  return fallback;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// The text is trimmed, so a whitespace-only value falls back to `def` just as an absent one does.
std::string or_default(const std::optional<std::string>& v, const std::string& def) {
  if (!v) return def;
  std::string t = trim_unicode(*v);
  return t.empty() ? def : t;
}

// Wraps the double in Json because normalize_rate takes a Json value.
double norm(double v) { return normalize_rate(Json(v)); }

// ---- management-fee plans ----

std::vector<FeePlan> normalise_plans(const Json* plans) {
  std::vector<FeePlan> out;
  // A missing or non-array value gives no plans, which check_fee_plans treats as "none given".
  if (!plans || !plans->is_array()) return out;
  // n counts every array element, skipped ones included. A plan without trigger_value therefore
  // takes its 1-based position: in [{}, "x", {}] the third element gets 3.
  int64_t n = 0;
  for (const Json& p : *plans) {
    ++n;
    if (!p.is_object()) continue;
    FeePlan plan;
    auto seq = integer(p, "trigger_value");
    plan.trigger_value = seq ? *seq : n;
    std::string type = text_or(p, "deduct_type", "");
    // Any other word, including an absent one, becomes 比例.
    plan.deduct_type = (type == "金额" || type == "固定金额") ? "金额" : "比例";
    // parse_number does not throw, so a non-numeric or out-of-bound value becomes 0 instead of an
    // error.
    auto value = parse_number(p.value("deduct_value", Json()));
    plan.deduct_value = rf6(value.value_or(0));
    // Plans with a sequence of 0 or less, or a negative value, are dropped silently. A value of 0
    // is kept.
    if (plan.trigger_value <= 0 || plan.deduct_value < 0) continue;
    out.push_back(plan);
  }
  return out;
}

double sum_values(const std::vector<FeePlan>& plans) {
  // Summed as exact decimals so that 33.33 + 33.33 + 33.34 is exactly 100.
  calc::Decimal total;
  for (const auto& p : plans) total = total + calc::round_rate(p.deduct_value);
  // The result is converted back to a double so that it can be compared exactly with 100.0 or with
  // the expected fee.
  return money_to_float(total);
}

void validate_plans(const std::vector<FeePlan>& plans, double expected_fee) {
  std::set<std::string> types;
  for (const auto& p : plans) types.insert(p.deduct_type);
  // Mixed types are refused before the empty check. An empty list passes.
  if (types.size() > 1) throw ValidationError("管理费扣留计划只能选择一种扣留方式");
  if (plans.empty()) return;
  if (plans.front().deduct_type == "比例") {
    // Percentage plans must total exactly 100: 30+30+40 passes, while 50+49.99 fails.
    if (sum_values(plans) != 100.0) throw ValidationError("管理费扣留计划比例合计必须等于100%");
  } else if (expected_fee > 0 && sum_values(plans) != money_to_float(expected_fee)) {
    throw ValidationError("管理费扣留计划金额合计必须等于应收管理费总额");
  }
}

void validate_early_trigger(const std::optional<std::string>& trigger) {
  // Only triggers with this prefix are checked. Other texts, and an absent trigger, pass
  // unchanged.
  if (!trigger || !starts_with(*trigger, "累计回款达到")) return;
  static const std::regex kPattern("^累计回款达到([0-9]+(\\.[0-9]+)?)%扣完$");
  std::smatch m;
  std::string t = trim_unicode(*trigger);
  if (!std::regex_match(t, m, kPattern)) throw ValidationError("管理费提前扣清设置格式无效");
  // For example, "累计回款达到80%扣完" gives 80 and passes. 0 and 120 fail. One decimal part such as 12.5
  // is accepted by the pattern.
  double x = std::stod(m[1].str());
  if (!(x > 0 && x <= 100)) throw ValidationError("管理费提前扣清比例必须大于0且不超过100%");
}

// ---- settlement-mode parameters ----

// Every `rate` of the parameter objects with a fixed meaning, as a fraction.
void normalise_mode_rates(Json& params) {
  // Only objects whose rate is present and not null are touched. Other keys of the parameters are
  // left exactly as the client sent them.
  auto fix = [](Json& obj) {
    if (obj.is_object() && obj.contains("rate") && !obj["rate"].is_null()) obj["rate"] = normalize_rate(obj["rate"]);
  };
  if (params.contains("tax_package")) fix(params["tax_package"]);
  if (params.contains("fixed_plus_rate")) fix(params["fixed_plus_rate"]);
  // Each element of stage_rate.stages gets its rate normalised. A non-array stages value is left
  // unchanged.
  if (params.contains("stage_rate") && params["stage_rate"].is_object()) {
    Json& stages = params["stage_rate"]["stages"];
    if (stages.is_array())
      for (Json& s : stages) fix(s);
  }
}

void validate_package(const std::string& mode, const Json* mode_params) {
  // Only the comprehensive mode needs a package. The other mode skips every check below.
  if (mode != kComprehensive) return;
  const Json* pkg = mode_params ? field(*mode_params, "tax_package") : nullptr;
  if (!pkg || !pkg->is_object()) throw ValidationError("综合包干模式下必须配置约定综合包干税率");
  // An absent method or difference_handling defaults to the only accepted value, so an empty
  // package object fails only on its rate.
  if (text_or(*pkg, "method", "by_receipt") != "by_receipt")
    throw ValidationError("综合包干模式只支持按回款金额乘约定综合包干税率");
  if (text_or(*pkg, "difference_handling", "analysis_only") != "analysis_only")
    throw ValidationError("综合计提差额处理方式当前只能为 analysis_only");
  // The rate is not normalised here: any positive number passes, whether written as 6 or as 0.06.
  auto rate = pkg->contains("rate") ? parse_number((*pkg)["rate"]) : std::nullopt;
  if (!rate || !(*rate > 0)) throw ValidationError("综合包干模式下，约定综合包干税率必须大于0");
}

// Package rate of a mode object, rounded to 6 decimals (none when absent or
// not a number).
std::optional<double> package_rate(const Json& params) {
  // package_rate_value picks the value out of the mode object. Rounding to 6 decimals makes the
  // stored and candidate rates compare equal in package_change_needs_confirmation.
  Json v = calc::package_rate_value(params);
  auto n = parse_number(v);
  if (!n) return std::nullopt;
  return rf6(*n);
}

// Checks the owner and default units: live and of the person's company.
void validate_units(const Units& u, const CurrentUser& user) {
  std::set<int64_t> ids;
  for (int64_t id : {u.owner, u.settlement, u.invoice, u.payer})
    if (id != Units::TO_BE_CREATED) ids.insert(id);
  if (ids.empty()) return;
  std::string marks;
  db::Params params;
  for (int64_t id : ids) {
    // One placeholder per id. The ids are bound as parameters, not spliced into the SQL.
    marks += marks.empty() ? "?" : ", ?";
    params.push_back(id);
  }
  auto rows = db::fetch_all(
      "SELECT id, customer_company_id FROM units WHERE is_deleted = 0 AND id IN (" + marks + ")", params);
  // The row count must match the distinct id count, so any unknown or deleted id fails with this
  // message.
  if (rows.size() != ids.size()) throw ValidationError("项目对上单位不存在");
  auto tenant = reference::tenant_of(user);
  // The company check runs only when tenant_of gives a tenant. A unit with no company then fails
  // as well.
  if (tenant)
    for (const auto& r : rows)
      if (r.is_null("customer_company_id") || r.get_int("customer_company_id") != *tenant)
        throw ValidationError("项目对上单位不存在");
}

// ---- the checks, one function per group, in their fixed order ----

// Steps 1-2.
struct NameAndStatus {
  std::string name;
  std::string status;
};

NameAndStatus check_name_and_status(const Json& body) {
  NameAndStatus out;
  // The name is trimmed, so a whitespace-only name is refused as empty.
  out.name = trim_unicode(text_or(body, "project_name", ""));
  if (out.name.empty()) throw ValidationError("项目名称不能为空");
  // Blank or absent status defaults to 在建. The closed status is refused here, and the message
  // points to the dedicated close page.
  out.status = or_default(text(body, "project_status"), "在建");
  if (out.status == CLOSED_STATUS) throw ValidationError("项目收口必须通过“项目收口”页面完成");
  return out;
}

// Steps 3-10: amounts and rates as given (percentages or fractions).
struct Figures {
  double contract_amount = 0, fee_rate = 0, guarantee_rate = 0, guarantee_amount = 0, surcharge = 0;
  // These stay none when not given, so set_surcharge_location can apply its defaults and derived
  // rates.
  std::optional<double> project_city, institution_city, education, local_education, reduction;
  std::string project_location, institution_location;  // trimmed, "" when not given
  double vat_rate = 0, levy_rate = 0, prepaid_vat = 0, prepaid_income = 0, income_measure = 0;
  std::optional<double> target_vat, target_total, retention, ticket_tax;
};

void check_amounts_and_fee_rates(const Json& body, Figures& f) {
  // Defaults apply when a field is absent: a fee rate of 0.04 and a surcharge of 0.12. Amounts are
  // only checked for being at least 0.
  f.contract_amount = number_or(body, "contract_amount", 0);
  if (f.contract_amount < 0) throw ValidationError("合同暂定金额不能小于0");
  f.fee_rate = number_or(body, "management_fee_rate", 0.04);
  if (!in_0_100(f.fee_rate)) throw ValidationError("公司管理费率应为0到100之间的数字");
  f.guarantee_rate = number_or(body, "guarantee_rate", 0);
  if (!in_0_100(f.guarantee_rate)) throw ValidationError("综合风险保证金比例应为0到100之间的数字");
  f.guarantee_amount = number_or(body, "guarantee_amount", 0);
  if (f.guarantee_amount < 0) throw ValidationError("综合风险保证金不能小于0");
  f.surcharge = number_or(body, "surcharge_tax_rate", 0.12);
  if (!in_0_100(f.surcharge)) throw ValidationError("附加税费率应为0到100之间的数字");
}

void check_surcharge_location(const Json& body, Figures& f) {
  f.project_city = number(body, "project_city_tax_rate");
  f.institution_city = number(body, "institution_city_tax_rate");
  f.education = number(body, "education_surcharge_rate");
  f.local_education = number(body, "local_education_surcharge_rate");
  f.reduction = number(body, "surcharge_reduction_rate");
  // Each optional rate is range-checked only when it is given.
  check_rate(f.project_city, std::string("项目所在地城建税率") + kRangeSuffix);
  check_rate(f.institution_city, std::string("机构所在地城建税率") + kRangeSuffix);
  check_rate(f.education, std::string("教育费附加率") + kRangeSuffix);
  check_rate(f.local_education, std::string("地方教育附加率") + kRangeSuffix);
  check_rate(f.reduction, std::string("附加税费减征比例") + kRangeSuffix);
  auto project_location = text(body, "project_location_type");
  auto institution_location = text(body, "institution_location_type");
  f.project_location = project_location ? trim_unicode(*project_location) : "";
  f.institution_location = institution_location ? trim_unicode(*institution_location) : "";
  // A blank location type is allowed and stays "". Any non-empty text must be one of the four
  // kLocationTypes words.
  if (!f.project_location.empty() && !contains(kLocationTypes, f.project_location))
    throw ValidationError("项目所在地类型无效");
  if (!f.institution_location.empty() && !contains(kLocationTypes, f.institution_location))
    throw ValidationError("机构所在地类型无效");
}

void check_tax_rates_and_targets(const Json& body, Figures& f) {
  // The five rates take defaults when absent. The targets and the two amounts stay optional, so an
  // update can keep their stored values.
  f.vat_rate = number_or(body, "vat_rate", 0.09);
  f.levy_rate = number_or(body, "vat_levy_rate", 0.03);
  f.prepaid_vat = number_or(body, "prepaid_vat_rate", 0.02);
  f.prepaid_income = number_or(body, "prepaid_income_tax_rate", 0.002);
  f.income_measure = number_or(body, "income_tax_measure_rate", 0.25);
  f.target_vat = number(body, "target_vat_burden_rate");
  f.target_total = number(body, "target_total_tax_rate");
  check_rate(f.vat_rate, "一般计税税率应为0到100之间的数字");
  check_rate(f.levy_rate, "简易计税征收率应为0到100之间的数字");
  check_rate(f.prepaid_vat, "预缴增值税率应为0到100之间的数字");
  check_rate(f.prepaid_income, "预缴企业所得税率应为0到100之间的数字");
  check_rate(f.income_measure, "企业所得税测算税率应为0到100之间的数字");
  check_rate(f.target_vat, "增值税税负率目标应为0到100之间的数字");
  check_rate(f.target_total, "项目综合税费率目标应为0到100之间的数字");
  f.retention = number(body, "company_retention_amount");
  f.ticket_tax = number(body, "project_ticket_tax_amount");
  // Amounts have only a lower bound, unlike the rates.
  if (f.retention && *f.retention < 0) throw ValidationError("公司固定留存金额不能小于0");
  if (f.ticket_tax && *f.ticket_tax < 0) throw ValidationError("项目票税金额目标不能小于0");
}

// The three groups run in this order, so with several faults the first group's error is the one
// reported.
Figures check_figures(const Json& body) {
  Figures f;
  check_amounts_and_fee_rates(body, f);
  check_surcharge_location(body, f);
  check_tax_rates_and_targets(body, f);
  return f;
}

// Steps 11-12: the choices among enabled options.
struct Choices {
  std::optional<std::string> scope;  // tax_inclusion_scope
  std::string main_mode;
  std::string calc_method;
  std::string income_handling;
  std::optional<std::string> link_mode;
  std::string vat_method;
};

Choices check_choices(const Json& body) {
  Choices c;
  c.scope = text(body, "tax_inclusion_scope");
  // Only an absent scope or "tax_rules" passes. An absent scope lets an update keep the stored
  // value.
  if (c.scope && *c.scope != "tax_rules") throw ValidationError("税费计入范围已统一按税费承担规则处理");
  c.main_mode = text_or(body, "settlement_main_mode", "普通项目计提模式");
  if (c.main_mode != "普通项目计提模式" && c.main_mode != kComprehensive)
    throw ValidationError("经营结算主模式只能选择确认版范围内的选项");
  c.calc_method = text_or(body, "management_fee_calc_method", "固定比例");
  if (c.calc_method != "固定比例" && c.calc_method != "固定金额")
    throw ValidationError("公司管理费计算方式只能选择当前已启用的选项");
  c.income_handling = text_or(body, "income_tax_handling", "统一纳入税费承担规则");
  if (c.income_handling != "统一纳入税费承担规则") throw ValidationError("企业所得税处理方式只能选择当前已启用的选项");
  // Left optional so set_setting_columns can keep the stored link mode on update.
  c.link_mode = text(body, "management_fee_tax_link_mode");
  if (c.link_mode && *c.link_mode != "项目承担" && *c.link_mode != "公司承担")
    throw ValidationError("公司管理费对应税费承担方式只能选择项目承担或公司承担");
  c.vat_method = text_or(body, "vat_tax_method", "一般计税");
  if (c.vat_method != "一般计税" && c.vat_method != "简易计税")
    throw ValidationError("增值税计税方式只能选择一般计税或简易计税");
  return c;
}

// Step 14: the fee amounts, the one of the calculation method above 0.
struct FeeAmounts {
  double fixed_fee = 0;
  double fee_cap = 0;
};

FeeAmounts check_fee_amounts(const Json& body, const std::string& calc_method, double fee_rate) {
  FeeAmounts a;
  // Both amounts are read under either method, but only the chosen method's figure must be above
  // 0.
  a.fixed_fee = number_or(body, "fixed_management_fee_amount", 0);
  a.fee_cap = number_or(body, "management_fee_cap_amount", 0);
  // For example, 固定比例 with a fee rate of 0 fails even when fixed_fee is 1000. An absent rate
  // defaults to 0.04 and passes.
  if (calc_method == "固定比例" && !(fee_rate > 0)) throw ValidationError("固定比例模式下，公司管理费率必须大于0");
  if (calc_method == "固定金额" && !(a.fixed_fee > 0)) throw ValidationError("固定金额模式下，固定管理费金额必须大于0");
  return a;
}

// Step 15: the withholding method, its trigger and the instalment plans
// (the stored ones kept when the body carries none and the method and
// trigger are unchanged, else defaults from the trigger when none remain).
void check_fee_plans(const Json& body, const Figures& f, const Choices& ch, const FeeAmounts& amounts,
                     const db::Row* current, const std::vector<FeePlan>& current_plans, Candidate& c) {
  c.fee_method = text_or(body, "management_fee_method", "按回款比例扣留");
  c.fee_trigger = text(body, "management_fee_trigger");
  const Json* plans = field(body, "management_fee_deduction_plans");
  // field gives none only for absent or null, so an explicit empty array still counts as carried
  // plans.
  c.carries_plans = plans != nullptr;
  // Under any other method, no plans are built. write_plans then only soft-deletes the stored
  // ones.
  if (c.fee_method != kInstalments) {
    validate_early_trigger(c.fee_trigger);
    return;
  }
  c.plans = normalise_plans(plans);
  // Stored plans are reused only on update when the body lacks the plans key, stored plans exist,
  // and both method and trigger equal the stored ones. Sending an empty array therefore replaces
  // custom plans with defaults.
  if (c.plans.empty() && current && !c.carries_plans && !current_plans.empty() &&
      current->get_text("management_fee_method") == c.fee_method &&
      current->get_optional_text("management_fee_trigger") == c.fee_trigger) {
    c.plans = current_plans;  // keep the stored (possibly custom) plans
    c.keep_current_plans = true;
  }
  // With no trigger, the default "前1期扣完" gives one plan of 100%.
  if (c.plans.empty()) c.plans = default_fee_plans(c.fee_trigger.value_or("前1期扣完"));
  // The expected fee is the fixed amount, or the contract amount times the normalised rate. For
  // example, 1,000,000 at 0.04 gives 40000, which amount plans must total.
  double expected = ch.calc_method == "固定金额" ? money_to_float(amounts.fixed_fee)
                                                 : money_to_float(f.contract_amount * norm(f.fee_rate));
  validate_plans(c.plans, expected);
}

// Steps 16-17: the units, and a given project number not taken by another
// live project.
void check_units_and_number(const CurrentUser& user, const Json& body, const Units& units, int64_t project_id,
                            Candidate& c) {
  validate_units(units, user);
  c.project_no = trim_unicode(text_or(body, "project_no", ""));
  // An empty number is not checked. On create, project_id is 0.
  if (!c.project_no.empty()) {
    auto conn = db::get_connection();
    ensure_number_free(conn, c.project_no, project_id);
  }
}

// ---- the normalised values ----

// What the checks gave, for the column values.
struct Checked {
  NameAndStatus head;
  Figures figures;
  Choices choices;
  FeeAmounts fee;
};

// The parties, classification, fee, guarantee, tax and target columns. On
// update the fee tax link mode, the inclusion scope, the two targets and the
// two amounts keep their stored values when not given.
void set_setting_columns(const Json& body, const Units& units, const db::Row* current, const Checked& in,
                         Candidate& c) {
  const Figures& f = in.figures;
  const Choices& ch = in.choices;
  // A given value is normalised as a rate or an amount. Otherwise an update keeps the stored
  // column, and a create writes 0.
  auto keep_or = [&](const char* col, const std::optional<double>& given, bool is_rate) -> db::Value {
    if (given) return is_rate ? norm(*given) : money_to_float(*given);
    if (current) return current->get_double(col);
    return 0.0;
  };
  // Cuts a longer text to its first seven characters. Not given becomes a null column value.
  auto month = [](const std::optional<std::string>& v) -> db::Value {
    if (!v) return nullptr;
    std::string s = *v;
    return s.size() > 7 ? s.substr(0, 7) : s;
  };
  std::string bearing = trim_unicode(text_or(body, "income_tax_bearing", "项目承担"));
  // A blank bearing, or 资源方承担, is stored as 项目承担.
  if (bearing.empty() || bearing == "资源方承担") bearing = "项目承担";

  // Columns are appended in call order, and that order becomes the column order of the INSERT or
  // UPDATE.
  c.set("project_name", c.project_name);
  c.set("owner_unit_id", units.owner);
  c.set("default_settlement_unit_id", units.settlement);
  c.set("default_invoice_unit_id", units.invoice);
  c.set("default_payer_unit_id", units.payer);
  c.set("manager_name", text(body, "manager_name"));
  c.set("project_manager_name", text(body, "project_manager_name"));
  c.set("undertaking_source", text_or(body, "undertaking_source", "建设单位直签"));
  c.set("contract_mode", or_default(text(body, "contract_mode"), "未设置"));
  c.set("project_type", or_default(text(body, "project_type"), "未设置"));
  c.set("contract_start_date", month(text(body, "contract_start_date")));
  c.set("planned_completion_date", month(text(body, "planned_completion_date")));
  c.set("project_status", in.head.status);
  c.set("contract_amount", money_to_float(f.contract_amount));
  c.set("management_fee_rate", norm(f.fee_rate));
  c.set("management_fee_base", kFeeBase);
  // c.fee_method and c.fee_trigger are filled by check_fee_plans, which must therefore run before
  // this function.
  c.set("management_fee_method", c.fee_method);
  c.set("management_fee_trigger", c.fee_trigger);
  c.set("management_fee_calc_method", ch.calc_method);
  c.set("fixed_management_fee_amount", money_to_float(in.fee.fixed_fee));
  c.set("management_fee_cap_amount", money_to_float(in.fee.fee_cap));
  // A given link mode wins. On update the stored value passes through calc's normaliser. On create
  // the default is 公司承担.
  if (ch.link_mode)
    c.set("management_fee_tax_link_mode", *ch.link_mode);
  else
    c.set("management_fee_tax_link_mode",
          current ? calc::normalize_management_fee_tax_link_mode(current->get_optional_text("management_fee_tax_link_mode"))
                  : std::string("公司承担"));
  c.set("final_settlement_adjustment", text_or(body, "final_settlement_adjustment", "是"));
  c.set("guarantee_mode", text_or(body, "guarantee_mode", "固定金额"));
  // Values above 1 are read as percentages: 5 becomes 0.05, while 0.05 stays as it is.
  c.set("guarantee_rate", calc::rate_to_float(f.guarantee_rate > 1 ? f.guarantee_rate / 100 : f.guarantee_rate));
  c.set("guarantee_amount", money_to_float(f.guarantee_amount));
  c.set("income_tax_bearing", bearing);
  c.set("income_tax_handling", ch.income_handling);
  c.set("offset_benefit_owner", text_or(body, "offset_benefit_owner", "暂不分配"));
  c.set("settlement_main_mode", ch.main_mode);
  // Only "tax_rules" can reach this point from the body. Otherwise the stored scope is kept,
  // falling back to tax_rules.
  c.set("tax_inclusion_scope", ch.scope ? *ch.scope
                                        : (current ? current->get_text("tax_inclusion_scope", "tax_rules")
                                                   : std::string("tax_rules")));
  c.set("vat_tax_method", ch.vat_method);
  c.set("vat_rate", norm(f.vat_rate));
  c.set("vat_levy_rate", norm(f.levy_rate));
  c.set("prepaid_vat_rate", norm(f.prepaid_vat));
  c.set("prepaid_income_tax_rate", norm(f.prepaid_income));
  c.set("income_tax_measure_rate", norm(f.income_measure));
  c.set("target_vat_burden_rate", keep_or("target_vat_burden_rate", f.target_vat, true));
  c.set("target_total_tax_rate", keep_or("target_total_tax_rate", f.target_total, true));
  c.set("company_retention_amount", keep_or("company_retention_amount", f.retention, false));
  c.set("project_ticket_tax_amount", keep_or("project_ticket_tax_amount", f.ticket_tax, false));
  c.set("remark", text(body, "remark"));
}

// Mode parameters: the fee and tax fields, then the client's keys.
void set_mode_params(const Json* mode_params, const Checked& in, Candidate& c) {
  const Figures& f = in.figures;
  // Server-derived fee and tax fields go in first.
  Json params = Json::object();
  params["calc_method"] = in.choices.calc_method;
  params["rate"] = norm(f.fee_rate);
  params["fixed_amount"] = money_to_float(in.fee.fixed_fee);
  params["cap_amount"] = money_to_float(in.fee.fee_cap);
  params["base"] = kFeeBase;
  params["vat_rate"] = norm(f.vat_rate);
  params["vat_levy_rate"] = norm(f.levy_rate);
  params["prepaid_vat_rate"] = norm(f.prepaid_vat);
  params["surcharge_tax_rate"] = norm(f.surcharge);
  params["prepaid_income_tax_rate"] = norm(f.prepaid_income);
  params["income_tax_measure_rate"] = norm(f.income_measure);
  // This is true for any non-null value, including a non-object that contributes no keys.
  c.carries_mode_params = mode_params != nullptr;
  if (mode_params && mode_params->is_object()) {
    Json client = *mode_params;
    normalise_mode_rates(client);
    // Client keys overwrite the server fields of the same name: a client "rate" replaces the fee
    // rate written above.
    for (auto it = client.begin(); it != client.end(); ++it) params[it.key()] = it.value();
  }
  c.mode_params = params;
  c.set("mode_params_json", params.dump());
}

// Surcharge location fields; derived rates are rounded to 6 decimals.
void set_surcharge_location(const Json& body, const Checked& in, Candidate& c) {
  const Figures& f = in.figures;
  double surcharge_norm = norm(f.surcharge);
  // Without given values, education is 0.03 and local education is 0.02.
  double edu = f.education ? norm(*f.education) : 0.03;
  double local = f.local_education ? norm(*f.local_education) : 0.02;
  std::string inst_type = f.institution_location.empty() ? "自定义" : f.institution_location;
  // With no institution type, 自定义 applies, and the fallback is the surcharge minus both education
  // rates, floored at 0. For example, 0.12 − 0.03 − 0.02 gives 0.07.
  double inst_rate = city_tax_rate(inst_type, f.institution_city, std::max(rf6(surcharge_norm - edu - local), 0.0));
  // A blank project type copies the institution type, and its rate falls back to the institution
  // rate.
  std::string proj_type = f.project_location.empty() ? inst_type : f.project_location;
  double proj_rate = city_tax_rate(proj_type, f.project_city, inst_rate);
  std::string expiry = trim_unicode(text_or(body, "surcharge_reduction_expiry", ""));
  c.set("institution_location_type", inst_type);
  c.set("institution_city_tax_rate", inst_rate);
  c.set("project_location_type", proj_type);
  c.set("project_city_tax_rate", proj_rate);
  c.set("education_surcharge_rate", edu);
  c.set("local_education_surcharge_rate", local);
  c.set("surcharge_reduction_rate", f.reduction ? norm(*f.reduction) : 0.0);
  c.set("surcharge_reduction_expiry", expiry.empty() ? db::Value() : db::Value(expiry));
  // The stored surcharge is recomputed from the institution rate and the two education rates, not
  // taken from the body. For example, type 县城或镇 gives 0.05+0.03+0.02 = 0.10.
  c.set("surcharge_tax_rate", rf6(inst_rate + edu + local));
  c.set("is_cross_region", boolean(body, "is_cross_region") ? 1 : 0);
  c.set("surcharge_location_configured", 1);
}

}  // namespace

// A linear search. Re-setting a column replaces its value in place and keeps its first position. A
// new column is appended.
void Candidate::set(const std::string& col, db::Value v) {
  for (auto& c : columns)
    if (c.first == col) {
      c.second = std::move(v);
      return;
    }
  columns.emplace_back(col, std::move(v));
}

// Null for a column never set. rules_changed dereferences this for the columns it lists, all of
// which build_candidate sets.
const db::Value* Candidate::get(const std::string& col) const {
  for (const auto& c : columns)
    if (c.first == col) return &c.second;
  return nullptr;
}

std::vector<FeePlan> default_fee_plans(const std::string& trigger) {
  std::string digits;
  // Every ASCII digit anywhere in the text counts. "前3期扣完" gives 3, and a trigger such as
  // "累计回款达到80%扣完" gives 80, which is clamped to 12.
  for (char ch : trigger)
    if (ch >= '0' && ch <= '9') digits += ch;
  long long n = 1;
  // More than three digits maps straight to 12, which keeps stoll well within range. No digits
  // gives 1, and 0 is clamped to 1.
  if (!digits.empty()) n = digits.size() > 3 ? 12 : std::stoll(digits);
  n = std::clamp(n, 1LL, 12LL);
  std::vector<double> shares;
  if (n == 1) shares = {100};
  else if (n == 2) shares = {50, 50};
  else if (n == 3) shares = {30, 30, 40};
  else {
    // Equal shares rounded to 6 decimals, with the last share taking the remainder. For n = 7, six
    // shares of 14.285714 leave 14.285716, so the total is 100.
    double share = rf6(100.0 / static_cast<double>(n));
    double sum = 0;
    for (long long i = 0; i < n - 1; ++i) {
      shares.push_back(share);
      sum += share;
    }
    shares.push_back(rf6(100.0 - sum));
  }
  std::vector<FeePlan> out;
  // Sequences run from 1 to n, all of type 比例.
  for (size_t i = 0; i < shares.size(); ++i) out.push_back({static_cast<int64_t>(i + 1), "比例", shares[i]});
  return out;
}

namespace {

// A named unit as it stands, without creating or reviving it: its id when a
// live unit has the name, else TO_BE_CREATED.
int64_t existing_unit(const CurrentUser& user, const std::string& name) {
  auto conn = db::get_connection();
  auto match = reference::find_unit_by_name(conn, reference::tenant_of(user), name);
  // A matching but deleted unit counts as absent and reads TO_BE_CREATED.
  return match && !match->deleted ? match->id : Units::TO_BE_CREATED;
}

}  // namespace

Units resolve_units(const CurrentUser& user, const Json& body, UnitNames names) {
  auto by_name = [&](const std::string& name) {
    // Create may write a unit at once through reference::resolve_unit_by_name. LookUp only reads.
    return names == UnitNames::Create ? reference::resolve_unit_by_name(user, name) : existing_unit(user, name);
  };
  Units u;
  // integer also accepts plain integer texts, so "12" works as an id.
  if (auto id = integer(body, "owner_unit_id")) {
    u.owner = *id;
  } else {
    std::string name = trim_unicode(text_or(body, "owner_unit_name", ""));
    if (name.empty()) throw ValidationError("业主单位不能为空");
    u.owner = by_name(name);
  }
  // The owner is resolved first because each default party falls back to it, even when it is
  // TO_BE_CREATED.
  auto party = [&](const char* id_key, const char* name_key) -> int64_t {
    if (auto id = integer(body, id_key)) return *id;
    std::string name = trim_unicode(text_or(body, name_key, ""));
    if (!name.empty()) return by_name(name);
    return u.owner;
  };
  u.settlement = party("default_settlement_unit_id", "default_settlement_unit_name");
  u.invoice = party("default_invoice_unit_id", "default_invoice_unit_name");
  u.payer = party("default_payer_unit_id", "default_payer_unit_name");
  return u;
}

Candidate build_candidate(const CurrentUser& user, const Json& body, const Units& units, const db::Row* current,
                          int64_t project_id, const std::vector<FeePlan>& current_plans) {
  Candidate c;
  Checked in;
  // The checks run in their numbered order. The setters below run only after every check has
  // passed.
  in.head = check_name_and_status(body);                                          // 1-2
  c.project_name = in.head.name;
  in.figures = check_figures(body);                                               // 3-10
  in.choices = check_choices(body);                                               // 11-12
  const Json* mode_params = field(body, "mode_params");
  validate_package(in.choices.main_mode, mode_params);                            // 13
  in.fee = check_fee_amounts(body, in.choices.calc_method, in.figures.fee_rate);  // 14
  check_fee_plans(body, in.figures, in.choices, in.fee, current, current_plans, c);  // 15
  // The unit and number checks query the database, so they run last and a malformed body fails
  // before any query.
  check_units_and_number(user, body, units, project_id, c);                      // 16-17

  set_setting_columns(body, units, current, in, c);
  set_mode_params(mode_params, in, c);
  set_surcharge_location(body, in, c);
  // The rules are copied as given, without checks here. write_tax_bearing_rules consumes them.
  if (const Json* rules = field(body, "tax_bearing_rules")) c.tax_bearing_rules = *rules;
  return c;
}

bool package_change_needs_confirmation(db::Connection& conn, const db::Row& current, const Json& body) {
  std::string cur_mode = current.get_text("settlement_main_mode");
  auto cur_rate = package_rate(calc::parse_mode_params(current.get_optional_text("mode_params_json")));
  // With no mode in the body, the stored mode applies.
  std::string cand_mode = text(body, "settlement_main_mode").value_or(cur_mode);
  std::optional<double> cand_rate;
  // Without a mode_params object the candidate rate stays none, which differs from any stored
  // rate.
  if (const Json* mp = field(body, "mode_params"); mp && mp->is_object()) {
    Json copy = *mp;
    // Normalised first, so that sending 6 matches a stored 0.06.
    normalise_mode_rates(copy);
    cand_rate = package_rate(copy);
  }
  if (cand_mode == cur_mode && cand_rate == cur_rate) return false;
  // Rate changes between non-comprehensive modes never need confirmation.
  if (cur_mode != kComprehensive && cand_mode != kComprehensive) return false;
  // The database is queried only when the comprehensive mode is involved on either side.
  return has_live_upstream_receipt(conn, current.get_int("id"));
}

}  // namespace app::services::projects
