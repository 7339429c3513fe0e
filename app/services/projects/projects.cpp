#include "app/services/projects/projects.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <regex>
#include <set>

#include "app/core/errors.h"
#include "app/core/numbers.h"
#include "app/core/strings.h"
#include "app/services/calc/money.h"
#include "app/services/calc/tax_rules.h"
#include "app/services/audit/audit.h"
#include "app/services/projects/guards.h"
#include "app/services/numbering/numbering.h"
#include "app/services/reference/reference.h"

namespace app::services::projects {

namespace {

using calc::money_to_float;
using calc::normalize_rate;
using calc::rf6;

constexpr const char* kComprehensive = "综合税费计提模式";
constexpr const char* kInstalments = "分期扣完";
constexpr const char* kFeeBase = "对上合同暂定金额";
constexpr const char* kRangeSuffix = "应为0到100之间的数字";

// ---- body access (absent and null read alike) ----

const Json* field(const Json& body, const char* key) {
  if (!body.is_object()) return nullptr;
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return nullptr;
  return &*it;
}

std::optional<std::string> text(const Json& body, const char* key) {
  const Json* v = field(body, key);
  if (!v) return std::nullopt;
  if (v->is_string()) return v->get<std::string>();
  return v->dump();
}

std::string text_or(const Json& body, const char* key, const std::string& def) {
  auto v = text(body, key);
  return v ? *v : def;
}

std::optional<double> parse_number(const Json& v) {
  auto n = body_number(v);
  if (n && !within_amount_range(*n)) return std::nullopt;
  return n;
}

std::optional<double> number(const Json& body, const char* key) {
  const Json* v = field(body, key);
  if (!v) return std::nullopt;
  auto n = body_number(*v);
  if (!n) throw ValidationError(std::string(key) + "必须是数字");
  if (!within_amount_range(*n)) throw ValidationError(std::string(key) + "超出允许范围");
  return n;
}

double number_or(const Json& body, const char* key, double def) { return number(body, key).value_or(def); }

std::optional<int64_t> integer(const Json& body, const char* key) {
  const Json* v = field(body, key);
  if (!v) return std::nullopt;
  if (v->is_number_integer()) return v->get<int64_t>();
  auto n = parse_number(*v);
  if (!n) return std::nullopt;
  return static_cast<int64_t>(*n);
}

bool boolean(const Json& body, const char* key) {
  const Json* v = field(body, key);
  if (!v) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) return v->get<double>() != 0;
  if (v->is_string()) {
    std::string s = to_lower(trim(v->get<std::string>()));
    return s == "true" || s == "1" || s == "yes" || s == "是";
  }
  return false;
}

bool in_0_100(double v) { return v >= 0 && v <= 100; }

void check_rate(const std::optional<double>& v, const std::string& message) {
  if (v && !in_0_100(*v)) throw ValidationError(message);
}

// ---- vocabulary ----

const std::vector<std::string> kLocationTypes = {"市区", "县城或镇", "其他地区", "自定义"};

std::optional<double> fixed_city_tax_rate(const std::string& type) {
  if (type == "市区") return 0.07;
  if (type == "县城或镇") return 0.05;
  if (type == "其他地区") return 0.01;
  return std::nullopt;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

std::string or_default(const std::optional<std::string>& v, const std::string& def) {
  if (!v) return def;
  std::string t = trim_unicode(*v);
  return t.empty() ? def : t;
}

// ---- normalised write of a project ----

struct Units {
  int64_t owner = 0, settlement = 0, invoice = 0, payer = 0;
};

struct Candidate {
  std::vector<std::pair<std::string, db::Value>> columns;  // fixed column names
  std::string project_no;                                  // "" -> generate / keep
  std::string project_name;
  std::string fee_method;
  std::optional<std::string> fee_trigger;
  std::vector<FeePlan> plans;  // written when the method is instalments
  bool keep_current_plans = false;
  Json mode_params;  // stored object
  std::optional<Json> tax_bearing_rules;
  bool carries_plans = false;
  bool carries_mode_params = false;

  void set(const std::string& col, db::Value v) {
    for (auto& c : columns)
      if (c.first == col) {
        c.second = std::move(v);
        return;
      }
    columns.emplace_back(col, std::move(v));
  }
  const db::Value* get(const std::string& col) const {
    for (const auto& c : columns)
      if (c.first == col) return &c.second;
    return nullptr;
  }
};

std::vector<FeePlan> normalise_plans(const Json* plans) {
  std::vector<FeePlan> out;
  if (!plans || !plans->is_array()) return out;
  int64_t n = 0;
  for (const Json& p : *plans) {
    ++n;
    if (!p.is_object()) continue;
    FeePlan plan;
    auto seq = integer(p, "trigger_value");
    plan.trigger_value = seq ? *seq : n;
    std::string type = text_or(p, "deduct_type", "");
    plan.deduct_type = (type == "金额" || type == "固定金额") ? "金额" : "比例";
    auto value = parse_number(p.value("deduct_value", Json()));
    plan.deduct_value = rf6(value.value_or(0));
    if (plan.trigger_value <= 0 || plan.deduct_value < 0) continue;
    out.push_back(plan);
  }
  return out;
}

double sum_values(const std::vector<FeePlan>& plans) {
  // Summed as exact decimals so that 33.33 + 33.33 + 33.34 is exactly 100.
  calc::Decimal total;
  for (const auto& p : plans) total = total + calc::round_rate(p.deduct_value);
  return money_to_float(total);
}

void validate_plans(const std::vector<FeePlan>& plans, double expected_fee) {
  std::set<std::string> types;
  for (const auto& p : plans) types.insert(p.deduct_type);
  if (types.size() > 1) throw ValidationError("管理费扣留计划只能选择一种扣留方式");
  if (plans.empty()) return;
  if (plans.front().deduct_type == "比例") {
    if (sum_values(plans) != 100.0) throw ValidationError("管理费扣留计划比例合计必须等于100%");
  } else if (expected_fee > 0 && sum_values(plans) != money_to_float(expected_fee)) {
    throw ValidationError("管理费扣留计划金额合计必须等于应收管理费总额");
  }
}

void validate_early_trigger(const std::optional<std::string>& trigger) {
  if (!trigger || !starts_with(*trigger, "累计回款达到")) return;
  static const std::regex kPattern("^累计回款达到([0-9]+(\\.[0-9]+)?)%扣完$");
  std::smatch m;
  std::string t = trim_unicode(*trigger);
  if (!std::regex_match(t, m, kPattern)) throw ValidationError("管理费提前扣清设置格式无效");
  double x = std::stod(m[1].str());
  if (!(x > 0 && x <= 100)) throw ValidationError("管理费提前扣清比例必须大于0且不超过100%");
}

// Every `rate` of the parameter objects with a fixed meaning, as a fraction.
void normalise_mode_rates(Json& params) {
  auto fix = [](Json& obj) {
    if (obj.is_object() && obj.contains("rate") && !obj["rate"].is_null()) obj["rate"] = normalize_rate(obj["rate"]);
  };
  if (params.contains("tax_package")) fix(params["tax_package"]);
  if (params.contains("fixed_plus_rate")) fix(params["fixed_plus_rate"]);
  if (params.contains("stage_rate") && params["stage_rate"].is_object()) {
    Json& stages = params["stage_rate"]["stages"];
    if (stages.is_array())
      for (Json& s : stages) fix(s);
  }
}

void validate_package(const std::string& mode, const Json* mode_params) {
  if (mode != kComprehensive) return;
  const Json* pkg = mode_params ? field(*mode_params, "tax_package") : nullptr;
  if (!pkg || !pkg->is_object()) throw ValidationError("综合包干模式下必须配置约定综合包干税率");
  if (text_or(*pkg, "method", "by_receipt") != "by_receipt")
    throw ValidationError("综合包干模式只支持按回款金额乘约定综合包干税率");
  if (text_or(*pkg, "difference_handling", "analysis_only") != "analysis_only")
    throw ValidationError("综合计提差额处理方式当前只能为 analysis_only");
  auto rate = pkg->contains("rate") ? parse_number((*pkg)["rate"]) : std::nullopt;
  if (!rate || !(*rate > 0)) throw ValidationError("综合包干模式下，约定综合包干税率必须大于0");
}

// Checks the owner and default units: live and of the person's company.
void validate_units(const Units& u, const CurrentUser& user) {
  std::set<int64_t> ids = {u.owner, u.settlement, u.invoice, u.payer};
  std::string marks;
  db::Params params;
  for (int64_t id : ids) {
    marks += marks.empty() ? "?" : ", ?";
    params.push_back(id);
  }
  auto rows = db::fetch_all(
      "SELECT id, customer_company_id FROM units WHERE is_deleted = 0 AND id IN (" + marks + ")", params);
  if (rows.size() != ids.size()) throw ValidationError("项目对上单位不存在");
  auto tenant = reference::tenant_of(user);
  if (tenant)
    for (const auto& r : rows)
      if (r.is_null("customer_company_id") || r.get_int("customer_company_id") != *tenant)
        throw ValidationError("项目对上单位不存在");
}

void ensure_number_free(db::Connection& conn, const std::string& no, int64_t exclude_id) {
  if (conn.fetch_one("SELECT 1 FROM projects WHERE project_no = ? AND is_deleted = 0 AND id <> ? LIMIT 1",
                     {no, exclude_id}))
    throw ValidationError("项目编号已存在");
}

// Validation steps in their fixed order, then the normalised column values.
// `current` is the stored row on update (null on create).
Candidate build_candidate(const CurrentUser& user, const Json& body, const Units& units, const db::Row* current,
                          int64_t project_id, const std::vector<FeePlan>& current_plans) {
  Candidate c;
  // 1-2
  c.project_name = trim_unicode(text_or(body, "project_name", ""));
  if (c.project_name.empty()) throw ValidationError("项目名称不能为空");
  std::string status = or_default(text(body, "project_status"), "在建");
  if (status == CLOSED_STATUS) throw ValidationError("项目收口必须通过“项目收口”页面完成");
  // 3-10
  double contract_amount = number_or(body, "contract_amount", 0);
  if (contract_amount < 0) throw ValidationError("合同暂定金额不能小于0");
  double fee_rate = number_or(body, "management_fee_rate", 0.04);
  if (!in_0_100(fee_rate)) throw ValidationError("公司管理费率应为0到100之间的数字");
  double guarantee_rate = number_or(body, "guarantee_rate", 0);
  if (!in_0_100(guarantee_rate)) throw ValidationError("综合风险保证金比例应为0到100之间的数字");
  double guarantee_amount = number_or(body, "guarantee_amount", 0);
  if (guarantee_amount < 0) throw ValidationError("综合风险保证金不能小于0");
  double surcharge = number_or(body, "surcharge_tax_rate", 0.12);
  if (!in_0_100(surcharge)) throw ValidationError("附加税费率应为0到100之间的数字");
  auto project_city = number(body, "project_city_tax_rate");
  auto institution_city = number(body, "institution_city_tax_rate");
  auto education = number(body, "education_surcharge_rate");
  auto local_education = number(body, "local_education_surcharge_rate");
  auto reduction = number(body, "surcharge_reduction_rate");
  check_rate(project_city, std::string("项目所在地城建税率") + kRangeSuffix);
  check_rate(institution_city, std::string("机构所在地城建税率") + kRangeSuffix);
  check_rate(education, std::string("教育费附加率") + kRangeSuffix);
  check_rate(local_education, std::string("地方教育附加率") + kRangeSuffix);
  check_rate(reduction, std::string("附加税费减征比例") + kRangeSuffix);
  auto project_location = text(body, "project_location_type");
  auto institution_location = text(body, "institution_location_type");
  std::string project_loc = project_location ? trim_unicode(*project_location) : "";
  std::string institution_loc = institution_location ? trim_unicode(*institution_location) : "";
  if (!project_loc.empty() && !contains(kLocationTypes, project_loc)) throw ValidationError("项目所在地类型无效");
  if (!institution_loc.empty() && !contains(kLocationTypes, institution_loc))
    throw ValidationError("机构所在地类型无效");
  double vat_rate = number_or(body, "vat_rate", 0.09);
  double levy_rate = number_or(body, "vat_levy_rate", 0.03);
  double prepaid_vat = number_or(body, "prepaid_vat_rate", 0.02);
  double prepaid_income = number_or(body, "prepaid_income_tax_rate", 0.002);
  double income_measure = number_or(body, "income_tax_measure_rate", 0.25);
  auto target_vat = number(body, "target_vat_burden_rate");
  auto target_total = number(body, "target_total_tax_rate");
  check_rate(vat_rate, "一般计税税率应为0到100之间的数字");
  check_rate(levy_rate, "简易计税征收率应为0到100之间的数字");
  check_rate(prepaid_vat, "预缴增值税率应为0到100之间的数字");
  check_rate(prepaid_income, "预缴企业所得税率应为0到100之间的数字");
  check_rate(income_measure, "企业所得税测算税率应为0到100之间的数字");
  check_rate(target_vat, "增值税税负率目标应为0到100之间的数字");
  check_rate(target_total, "项目综合税费率目标应为0到100之间的数字");
  auto retention = number(body, "company_retention_amount");
  auto ticket_tax = number(body, "project_ticket_tax_amount");
  if (retention && *retention < 0) throw ValidationError("公司固定留存金额不能小于0");
  if (ticket_tax && *ticket_tax < 0) throw ValidationError("项目票税金额目标不能小于0");
  // 11-12
  auto scope = text(body, "tax_inclusion_scope");
  if (scope && *scope != "tax_rules") throw ValidationError("税费计入范围已统一按税费承担规则处理");
  std::string main_mode = text_or(body, "settlement_main_mode", "普通项目计提模式");
  if (main_mode != "普通项目计提模式" && main_mode != kComprehensive)
    throw ValidationError("经营结算主模式只能选择确认版范围内的选项");
  std::string calc_method = text_or(body, "management_fee_calc_method", "固定比例");
  if (calc_method != "固定比例" && calc_method != "固定金额")
    throw ValidationError("公司管理费计算方式只能选择当前已启用的选项");
  std::string income_handling = text_or(body, "income_tax_handling", "统一纳入税费承担规则");
  if (income_handling != "统一纳入税费承担规则") throw ValidationError("企业所得税处理方式只能选择当前已启用的选项");
  auto link_mode = text(body, "management_fee_tax_link_mode");
  if (link_mode && *link_mode != "项目承担" && *link_mode != "公司承担")
    throw ValidationError("公司管理费对应税费承担方式只能选择项目承担或公司承担");
  std::string vat_method = text_or(body, "vat_tax_method", "一般计税");
  if (vat_method != "一般计税" && vat_method != "简易计税")
    throw ValidationError("增值税计税方式只能选择一般计税或简易计税");
  // 13
  const Json* mode_params = field(body, "mode_params");
  validate_package(main_mode, mode_params);
  // 14
  double fixed_fee = number_or(body, "fixed_management_fee_amount", 0);
  double fee_cap = number_or(body, "management_fee_cap_amount", 0);
  if (calc_method == "固定比例" && !(fee_rate > 0)) throw ValidationError("固定比例模式下，公司管理费率必须大于0");
  if (calc_method == "固定金额" && !(fixed_fee > 0)) throw ValidationError("固定金额模式下，固定管理费金额必须大于0");
  // 15
  c.fee_method = text_or(body, "management_fee_method", "按回款比例扣留");
  c.fee_trigger = text(body, "management_fee_trigger");
  const Json* plans = field(body, "management_fee_deduction_plans");
  c.carries_plans = plans != nullptr;
  if (c.fee_method == kInstalments) {
    c.plans = normalise_plans(plans);
    if (c.plans.empty() && current && !c.carries_plans && !current_plans.empty() &&
        current->get_text("management_fee_method") == c.fee_method &&
        current->get_optional_text("management_fee_trigger") == c.fee_trigger) {
      c.plans = current_plans;  // keep the stored (possibly custom) plans
      c.keep_current_plans = true;
    }
    if (c.plans.empty()) c.plans = default_fee_plans(c.fee_trigger.value_or("前1期扣完"));
    double expected = calc_method == "固定金额" ? money_to_float(fixed_fee)
                                                 : money_to_float(contract_amount * normalize_rate(Json(fee_rate)));
    validate_plans(c.plans, expected);
  } else {
    validate_early_trigger(c.fee_trigger);
  }
  // 16-17
  validate_units(units, user);
  c.project_no = trim_unicode(text_or(body, "project_no", ""));
  if (!c.project_no.empty()) {
    auto conn = db::get_connection();
    ensure_number_free(conn, c.project_no, project_id);
  }

  // ---- normalised values ----
  auto norm = [](double v) { return normalize_rate(Json(v)); };
  auto norm_opt = [&](const std::optional<double>& v) -> std::optional<double> {
    if (!v) return std::nullopt;
    return norm(*v);
  };
  auto keep_or = [&](const char* col, const std::optional<double>& given, bool is_rate) -> db::Value {
    if (given) return is_rate ? norm(*given) : money_to_float(*given);
    if (current) return current->get_double(col);
    return 0.0;
  };
  auto month = [](const std::optional<std::string>& v) -> db::Value {
    if (!v) return nullptr;
    std::string s = *v;
    return s.size() > 7 ? s.substr(0, 7) : s;
  };
  std::string bearing = trim_unicode(text_or(body, "income_tax_bearing", "项目承担"));
  if (bearing.empty() || bearing == "资源方承担") bearing = "项目承担";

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
  c.set("project_status", status);
  c.set("contract_amount", money_to_float(contract_amount));
  c.set("management_fee_rate", norm(fee_rate));
  c.set("management_fee_base", kFeeBase);
  c.set("management_fee_method", c.fee_method);
  c.set("management_fee_trigger", c.fee_trigger);
  c.set("management_fee_calc_method", calc_method);
  c.set("fixed_management_fee_amount", money_to_float(fixed_fee));
  c.set("management_fee_cap_amount", money_to_float(fee_cap));
  if (link_mode)
    c.set("management_fee_tax_link_mode", *link_mode);
  else
    c.set("management_fee_tax_link_mode",
          current ? calc::normalize_management_fee_tax_link_mode(current->get_optional_text("management_fee_tax_link_mode"))
                  : std::string("公司承担"));
  c.set("final_settlement_adjustment", text_or(body, "final_settlement_adjustment", "是"));
  c.set("guarantee_mode", text_or(body, "guarantee_mode", "固定金额"));
  c.set("guarantee_rate", calc::rate_to_float(guarantee_rate > 1 ? guarantee_rate / 100 : guarantee_rate));
  c.set("guarantee_amount", money_to_float(guarantee_amount));
  c.set("income_tax_bearing", bearing);
  c.set("income_tax_handling", income_handling);
  c.set("offset_benefit_owner", text_or(body, "offset_benefit_owner", "暂不分配"));
  c.set("settlement_main_mode", main_mode);
  c.set("tax_inclusion_scope",
        scope ? *scope : (current ? current->get_text("tax_inclusion_scope", "tax_rules") : std::string("tax_rules")));
  c.set("vat_tax_method", vat_method);
  c.set("vat_rate", norm(vat_rate));
  c.set("vat_levy_rate", norm(levy_rate));
  c.set("prepaid_vat_rate", norm(prepaid_vat));
  c.set("prepaid_income_tax_rate", norm(prepaid_income));
  c.set("income_tax_measure_rate", norm(income_measure));
  c.set("target_vat_burden_rate", keep_or("target_vat_burden_rate", target_vat, true));
  c.set("target_total_tax_rate", keep_or("target_total_tax_rate", target_total, true));
  c.set("company_retention_amount", keep_or("company_retention_amount", retention, false));
  c.set("project_ticket_tax_amount", keep_or("project_ticket_tax_amount", ticket_tax, false));
  c.set("remark", text(body, "remark"));

  // Mode parameters: the fee and tax fields, then the client's keys.
  double surcharge_norm = norm(surcharge);
  Json params = Json::object();
  params["calc_method"] = calc_method;
  params["rate"] = norm(fee_rate);
  params["fixed_amount"] = money_to_float(fixed_fee);
  params["cap_amount"] = money_to_float(fee_cap);
  params["base"] = kFeeBase;
  params["vat_rate"] = norm(vat_rate);
  params["vat_levy_rate"] = norm(levy_rate);
  params["prepaid_vat_rate"] = norm(prepaid_vat);
  params["surcharge_tax_rate"] = surcharge_norm;
  params["prepaid_income_tax_rate"] = norm(prepaid_income);
  params["income_tax_measure_rate"] = norm(income_measure);
  c.carries_mode_params = mode_params != nullptr;
  if (mode_params && mode_params->is_object()) {
    Json client = *mode_params;
    normalise_mode_rates(client);
    for (auto it = client.begin(); it != client.end(); ++it) params[it.key()] = it.value();
  }
  c.mode_params = params;
  c.set("mode_params_json", params.dump());

  // Surcharge location fields; derived rates are rounded to 6 decimals.
  double edu = education ? norm(*education) : 0.03;
  double local = local_education ? norm(*local_education) : 0.02;
  std::string inst_type = institution_loc.empty() ? "自定义" : institution_loc;
  double inst_rate;
  if (auto f = fixed_city_tax_rate(inst_type))
    inst_rate = *f;
  else if (institution_city)
    inst_rate = norm(*institution_city);
  else
    inst_rate = std::max(rf6(surcharge_norm - edu - local), 0.0);
  std::string proj_type = project_loc.empty() ? inst_type : project_loc;
  double proj_rate;
  if (auto f = fixed_city_tax_rate(proj_type))
    proj_rate = *f;
  else if (project_city)
    proj_rate = norm(*project_city);
  else
    proj_rate = inst_rate;
  std::string expiry = trim_unicode(text_or(body, "surcharge_reduction_expiry", ""));
  c.set("institution_location_type", inst_type);
  c.set("institution_city_tax_rate", inst_rate);
  c.set("project_location_type", proj_type);
  c.set("project_city_tax_rate", proj_rate);
  c.set("education_surcharge_rate", edu);
  c.set("local_education_surcharge_rate", local);
  c.set("surcharge_reduction_rate", norm_opt(reduction).value_or(0.0));
  c.set("surcharge_reduction_expiry", expiry.empty() ? db::Value() : db::Value(expiry));
  c.set("surcharge_tax_rate", rf6(inst_rate + edu + local));
  c.set("is_cross_region", boolean(body, "is_cross_region") ? 1 : 0);
  c.set("surcharge_location_configured", 1);

  if (const Json* rules = field(body, "tax_bearing_rules")) c.tax_bearing_rules = *rules;
  return c;
}

Units resolve_units(const CurrentUser& user, const Json& body) {
  Units u;
  if (auto id = integer(body, "owner_unit_id")) {
    u.owner = *id;
  } else {
    std::string name = trim_unicode(text_or(body, "owner_unit_name", ""));
    if (name.empty()) throw ValidationError("业主单位不能为空");
    u.owner = reference::resolve_unit_by_name(user, name);
  }
  auto party = [&](const char* id_key, const char* name_key) -> int64_t {
    if (auto id = integer(body, id_key)) return *id;
    std::string name = trim_unicode(text_or(body, name_key, ""));
    if (!name.empty()) return reference::resolve_unit_by_name(user, name);
    return u.owner;
  };
  u.settlement = party("default_settlement_unit_id", "default_settlement_unit_name");
  u.invoice = party("default_invoice_unit_id", "default_invoice_unit_name");
  u.payer = party("default_payer_unit_id", "default_payer_unit_name");
  return u;
}

std::vector<FeePlan> read_plans(db::Connection& conn, int64_t project_id) {
  std::vector<FeePlan> out;
  for (const auto& r : conn.fetch_all(
           "SELECT trigger_value, deduct_type, deduct_value FROM management_fee_deduction_plans "
           "WHERE project_id = ? AND is_deleted = 0 AND is_active = 1 ORDER BY trigger_value, plan_order, id",
           {project_id}))
    out.push_back({r.get_int("trigger_value"), r.get_text("deduct_type"), r.get_double("deduct_value")});
  return out;
}

void write_plans(db::Connection& conn, int64_t project_id, const Candidate& c) {
  if (c.keep_current_plans) return;
  conn.execute(
      "UPDATE management_fee_deduction_plans SET is_deleted = 1, updated_at = CURRENT_TIMESTAMP "
      "WHERE project_id = ? AND is_deleted = 0",
      {project_id});
  if (c.fee_method != kInstalments) return;
  std::string trigger = c.fee_trigger && !c.fee_trigger->empty()
                            ? *c.fee_trigger
                            : "前" + std::to_string(c.plans.size()) + "期扣完";
  for (const auto& p : c.plans)
    conn.execute(
        "INSERT INTO management_fee_deduction_plans (project_id, plan_order, plan_name, deduct_type, deduct_value, "
        "trigger_type, trigger_value, is_active, status, remark) VALUES (?, ?, ?, ?, ?, '按回款序号', ?, 1, '有效', ?)",
        {project_id, p.trigger_value, "第" + std::to_string(p.trigger_value) + "期管理费扣留", p.deduct_type,
         p.deduct_value, p.trigger_value, trigger + "自动生成"});
}

void insert_default_archive_rows(db::Connection& conn, int64_t project_id) {
  for (const char* doc : {"中标文件", "合同文件", "结算文件", "验收文件"})
    conn.execute("INSERT INTO archive_records (project_id, document_name, archive_status, is_original) "
                 "VALUES (?, ?, '未交回', '否')",
                 {project_id, doc});
  for (const char* type : {"行政处罚", "甲方约谈", "公司仲裁", "公司诉讼", "农民工账户冻结"})
    conn.execute("INSERT INTO project_exceptions (project_id, exception_type, is_occurred, is_handled, "
                 "company_penalty_amount, proposed_penalty_amount) VALUES (?, ?, '否', '否', 0, 0)",
                 {project_id, type});
}

void grant_creator(db::Connection& conn, const CurrentUser& user, int64_t project_id) {
  if (!user.assigned_scope() || !user.customer_company_id) return;
  conn.execute(
      "INSERT OR IGNORE INTO project_user_access (customer_company_id, project_id, user_id, member_id, project_role, "
      "status, remark) VALUES (?, ?, ?, ?, 'entry', 'active', '项目创建人自动分配')",
      {*user.customer_company_id, project_id, user.legacy_user_id, user.member_id ? user.member_id : user.user_id});
}

// Package rate of a mode object, rounded to 6 decimals (none when absent or
// not a number).
std::optional<double> package_rate(const Json& params) {
  Json v = calc::package_rate_value(params);
  auto n = parse_number(v);
  if (!n) return std::nullopt;
  return rf6(*n);
}

bool has_live_upstream_receipt(db::Connection& conn, int64_t project_id) {
  return conn.fetch_one("SELECT 1 FROM upstream_receipts WHERE project_id = ? AND is_deleted = 0 LIMIT 1",
                        {project_id})
      .has_value();
}

// Whether a change of the comprehensive-package rate or mode needs the user's
// second confirmation. The candidate rate is normalised like the stored one,
// so re-sending "6" for a stored 0.06 is no change.
bool package_change_needs_confirmation(db::Connection& conn, const db::Row& current, const Json& body) {
  std::string cur_mode = current.get_text("settlement_main_mode");
  auto cur_rate = package_rate(calc::parse_mode_params(current.get_optional_text("mode_params_json")));
  std::string cand_mode = text(body, "settlement_main_mode").value_or(cur_mode);
  std::optional<double> cand_rate;
  if (const Json* mp = field(body, "mode_params"); mp && mp->is_object()) {
    Json copy = *mp;
    normalise_mode_rates(copy);
    cand_rate = package_rate(copy);
  }
  if (cand_mode == cur_mode && cand_rate == cur_rate) return false;
  if (cur_mode != kComprehensive && cand_mode != kComprehensive) return false;
  return has_live_upstream_receipt(conn, current.get_int("id"));
}

bool rules_changed(const db::Row& current, const Candidate& c) {
  if (c.tax_bearing_rules || c.carries_plans) return true;
  if (c.carries_mode_params) {
    nlohmann::json before = nlohmann::json::parse(
        calc::parse_mode_params(current.get_optional_text("mode_params_json")).dump());
    nlohmann::json after = nlohmann::json::parse(c.mode_params.dump());
    if (before != after) return true;
  }
  static const char* kTexts[] = {"settlement_main_mode", "management_fee_calc_method", "income_tax_handling",
                                 "management_fee_tax_link_mode", "vat_tax_method", "management_fee_method",
                                 "management_fee_trigger", "final_settlement_adjustment", "guarantee_mode",
                                 "offset_benefit_owner", "tax_inclusion_scope"};
  static const char* kNumbers[] = {"management_fee_rate", "vat_rate", "vat_levy_rate", "prepaid_vat_rate",
                                   "surcharge_tax_rate", "prepaid_income_tax_rate", "income_tax_measure_rate",
                                   "fixed_management_fee_amount", "management_fee_cap_amount", "guarantee_rate",
                                   "guarantee_amount"};
  for (const char* col : kTexts)
    if (current.get_text(col) != c.get(col)->as_text()) return true;
  for (const char* col : kNumbers)
    if (rf6(current.get_double(col)) != rf6(c.get(col)->as_double())) return true;
  return false;
}

void write_tax_bearing_rules(db::Connection& conn, int64_t project_id, const std::optional<Json>& given) {
  if (given)
    replace_project_tax_bearing_rules(conn, project_id, *given);
  else
    ensure_default_tax_bearing_rules(conn, project_id);
}

void mark_rules_needs_update(db::Connection& conn, int64_t project_id) {
  conn.execute(
      "UPDATE projects SET rule_confirm_status = 'needs_update', updated_at = CURRENT_TIMESTAMP "
      "WHERE id = ? AND rule_confirm_status = 'confirmed'",
      {project_id});
}

// ---- reading ----

std::string rule_status(const std::string& stored) {
  if (stored == "confirmed" || stored == "needs_update") return stored;
  return "pending";
}

std::string rule_status_label(const std::string& status) {
  if (status == "confirmed") return "规则已确认";
  if (status == "needs_update") return "规则需调整";
  return "规则待确认";
}

std::string archive_alias(const std::string& status) {
  std::string s = trim_unicode(status);
  if (s == "已交") return "已交回";
  if (s.empty() || s == "待补" || s == "未交") return "未交回";
  if (s == "无此资料") return "不适用";
  return s;
}

const std::vector<std::string> kFixedDocuments = {"中标文件", "合同文件", "结算文件", "验收文件"};

struct ArchiveRow {
  std::string document_name;
  std::string status;
};

std::string archive_summary(const std::vector<ArchiveRow>& rows, const std::string& stored_summary) {
  int pending = 0;
  for (const auto& doc : kFixedDocuments) {
    const ArchiveRow* found = nullptr;
    for (const auto& r : rows) {
      std::string name = r.document_name == "中标通知书" ? "中标文件" : r.document_name;
      if (name == doc) {
        found = &r;
        break;
      }
    }
    std::string status = found ? archive_alias(found->status) : (stored_summary == "资料齐全" ? "已交回" : "未交回");
    if (status == "未交回") ++pending;
  }
  return pending == 0 ? "资料齐全" : "资料待补" + std::to_string(pending) + "项";
}

Json rules_json(const std::vector<calc::TaxBearingRuleRow>& rows) {
  Json out = Json::array();
  for (const auto& r : calc::project_tax_bearing_rules(rows)) out.push_back(calc::to_json(r));
  return out;
}

Json plans_json(const std::vector<FeePlan>& plans) {
  Json out = Json::array();
  for (const auto& p : plans)
    out.push_back(Json{{"trigger_value", p.trigger_value}, {"deduct_type", p.deduct_type}, {"deduct_value", p.deduct_value}});
  return out;
}

// Rows of a child table for a set of projects, grouped by project id.
struct Related {
  std::map<int64_t, std::vector<calc::TaxBearingRuleRow>> rules;
  std::map<int64_t, std::vector<FeePlan>> plans;
  std::map<int64_t, std::vector<ArchiveRow>> archives;
  std::map<int64_t, double> upstream_contracts;
};

// `scope` selects the project ids ("SELECT ... FROM projects p WHERE ...").
Related load_related(db::Connection& conn, const std::string& scope, const db::Params& params) {
  Related rel;
  conn.for_each("SELECT id, project_id, tax_category, bearing_method, remark FROM tax_bearing_rules "
                "WHERE is_deleted = 0 AND project_id IN (" + scope + ") ORDER BY id",
                params, [&](const db::Row& r) {
                  rel.rules[r.get_int("project_id")].push_back(
                      {r.get_int("id"), r.get_optional_text("tax_category"), r.get_optional_text("bearing_method"),
                       r.get_optional_text("remark")});
                });
  conn.for_each("SELECT project_id, trigger_value, deduct_type, deduct_value FROM management_fee_deduction_plans "
                "WHERE is_deleted = 0 AND is_active = 1 AND project_id IN (" + scope +
                    ") ORDER BY project_id, trigger_value, plan_order, id",
                params, [&](const db::Row& r) {
                  rel.plans[r.get_int("project_id")].push_back(
                      {r.get_int("trigger_value"), r.get_text("deduct_type"), r.get_double("deduct_value")});
                });
  conn.for_each("SELECT project_id, document_name, archive_status FROM archive_records "
                "WHERE is_deleted = 0 AND project_id IN (" + scope + ") ORDER BY id",
                params, [&](const db::Row& r) {
                  rel.archives[r.get_int("project_id")].push_back(
                      {r.get_text("document_name"), r.get_text("archive_status")});
                });
  // Sum in id order; each contract amount is already rounded when stored.
  conn.for_each("SELECT project_id, amount_tax_included FROM contracts WHERE is_deleted = 0 "
                "AND direction IN ('对上', 'upstream') AND project_id IN (" + scope + ") ORDER BY id",
                params, [&](const db::Row& r) {
                  rel.upstream_contracts[r.get_int("project_id")] += r.get_double("amount_tax_included");
                });
  return rel;
}

const char* kProjectSelect =
    "SELECT p.*, ou.unit_name AS owner_unit_name_, su.unit_name AS settlement_unit_name_, "
    "iu.unit_name AS invoice_unit_name_, pu.unit_name AS payer_unit_name_ FROM projects p "
    "LEFT JOIN units ou ON ou.id = p.owner_unit_id LEFT JOIN units su ON su.id = p.default_settlement_unit_id "
    "LEFT JOIN units iu ON iu.id = p.default_invoice_unit_id LEFT JOIN units pu ON pu.id = p.default_payer_unit_id ";

// The project object shared by the list and the single read.
Json project_json(const db::Row& r, const Related& rel, bool single) {
  static const std::set<std::string> kListHidden = {
      "mode_params_json", "tax_rule_params_json", "surcharge_location_configured", "rule_confirm_snapshot_json",
      "closed_at", "closed_by_user_id", "closed_by_name", "closure_snapshot_json", "last_reopened_at",
      "last_reopened_by_user_id", "last_reopened_by_name", "last_reopen_remark", "is_deleted", "updated_at"};
  int64_t id = r.get_int("id");
  Json j = Json::object();
  for (size_t i = 0; i < r.size(); ++i) {
    const std::string& col = r.columns()[i];
    if (ends_with(col, "_")) continue;  // joined names
    if (!single && kListHidden.count(col)) continue;
    j[col] = r[i].to_json();
  }
  // Parties with their read-time fallbacks.
  int64_t owner = r.get_int("owner_unit_id");
  std::string owner_name = r.get_text("owner_unit_name_");
  j["owner_unit_name"] = owner_name;
  int64_t settlement = r.is_null("default_settlement_unit_id") ? owner : r.get_int("default_settlement_unit_id");
  std::string settlement_name =
      r.is_null("default_settlement_unit_id") ? owner_name : r.get_text("settlement_unit_name_");
  int64_t invoice = r.is_null("default_invoice_unit_id") ? settlement : r.get_int("default_invoice_unit_id");
  std::string invoice_name = r.is_null("default_invoice_unit_id") ? settlement_name : r.get_text("invoice_unit_name_");
  int64_t payer = r.is_null("default_payer_unit_id") ? invoice : r.get_int("default_payer_unit_id");
  std::string payer_name = r.is_null("default_payer_unit_id") ? invoice_name : r.get_text("payer_unit_name_");
  j["default_settlement_unit_id"] = settlement;
  j["default_settlement_unit_name"] = settlement_name;
  j["default_invoice_unit_id"] = invoice;
  j["default_invoice_unit_name"] = invoice_name;
  j["default_payer_unit_id"] = payer;
  j["default_payer_unit_name"] = payer_name;
  if (!single) {
    std::string manager = r.get_text("manager_name");
    j["manager_name"] = manager.empty() ? r["project_manager_name"].to_json() : Json(manager);
    for (const char* col : {"contract_mode", "project_type"})
      if (trim_unicode(r.get_text(col)).empty()) j[col] = "未设置";
    double signed_sum = 0;
    if (auto it = rel.upstream_contracts.find(id); it != rel.upstream_contracts.end())
      signed_sum = money_to_float(it->second);
    j["signed_contract_amount"] = signed_sum != 0 ? signed_sum : r.get_double("contract_amount");
  }
  std::string bearing = r.get_text("income_tax_bearing");
  j["income_tax_bearing"] = (bearing.empty() || bearing == "资源方承担") ? std::string("项目承担") : bearing;
  j["management_fee_tax_link_mode"] =
      calc::normalize_management_fee_tax_link_mode(r.get_optional_text("management_fee_tax_link_mode"));
  j["is_cross_region"] = r.get_int("is_cross_region") != 0;
  for (const char* col : {"project_location_type", "institution_location_type"})
    if (trim_unicode(r.get_text(col)).empty()) j[col] = "自定义";
  j["mode_params"] = calc::parse_mode_params(r.get_optional_text("mode_params_json"));
  auto rules_it = rel.rules.find(id);
  j["tax_bearing_rules"] = rules_json(rules_it == rel.rules.end() ? std::vector<calc::TaxBearingRuleRow>{} : rules_it->second);
  auto plans_it = rel.plans.find(id);
  j["management_fee_deduction_plans"] = plans_json(plans_it == rel.plans.end() ? std::vector<FeePlan>{} : plans_it->second);
  auto arch_it = rel.archives.find(id);
  j["archive_status"] =
      archive_summary(arch_it == rel.archives.end() ? std::vector<ArchiveRow>{} : arch_it->second, r.get_text("archive_status"));
  std::string status = rule_status(r.get_text("rule_confirm_status"));
  j["rule_confirm_status"] = status;
  j["rule_confirm_status_label"] = rule_status_label(status);
  for (const char* col : {"rule_confirmed_by", "rule_confirmed_by_user_id", "rule_confirmed_at", "rule_confirm_note",
                          "rule_confirm_method"})
    j[col] = r[col].to_json();
  j["is_rule_confirmed"] = status == "confirmed";
  j["balance_basis_label"] = status == "confirmed" ? "正式经营口径" : "当前为试算口径";
  if (single) {
    // Display fill of the surcharge fields.
    double edu = r.is_null("education_surcharge_rate") ? 0.03 : r.get_double("education_surcharge_rate");
    double local = r.is_null("local_education_surcharge_rate") ? 0.02 : r.get_double("local_education_surcharge_rate");
    double total = r.is_null("surcharge_tax_rate") ? 0.12 : r.get_double("surcharge_tax_rate");
    double inst = r.is_null("institution_city_tax_rate") ? std::max(rf6(total - edu - local), 0.0)
                                                         : r.get_double("institution_city_tax_rate");
    j["education_surcharge_rate"] = edu;
    j["local_education_surcharge_rate"] = local;
    j["institution_city_tax_rate"] = inst;
    j["project_city_tax_rate"] = r.is_null("project_city_tax_rate") ? inst : r.get_double("project_city_tax_rate");
    j["surcharge_reduction_rate"] = r.is_null("surcharge_reduction_rate") ? 0.0 : r.get_double("surcharge_reduction_rate");
  }
  return j;
}

std::string insert_sql(const Candidate& c, std::vector<db::Value>& params) {
  std::string cols, marks;
  for (const auto& [col, v] : c.columns) {
    cols += (cols.empty() ? "" : ", ") + col;
    marks += marks.empty() ? "?" : ", ?";
    params.push_back(v);
  }
  return "INSERT INTO projects (" + cols + ") VALUES (" + marks + ")";
}

std::string update_sql(const Candidate& c, std::vector<db::Value>& params) {
  std::string sets;
  for (const auto& [col, v] : c.columns) {
    sets += (sets.empty() ? "" : ", ") + col + " = ?";
    params.push_back(v);
  }
  return "UPDATE projects SET " + sets + ", updated_at = CURRENT_TIMESTAMP WHERE id = ?";
}

// The formal record tables, in the order that names the lock.
const char* const kFormalTables[] = {"contracts", "upstream_settlements", "downstream_settlements",
                                     "upstream_invoices", "downstream_invoices", "upstream_receipts",
                                     "downstream_payments", "tax_records", "management_fee_records",
                                     "guarantee_records", "project_partner_transactions", "project_deductions",
                                     "project_positive_adjustments"};

}  // namespace

std::vector<FeePlan> default_fee_plans(const std::string& trigger) {
  std::string digits;
  for (char ch : trigger)
    if (ch >= '0' && ch <= '9') digits += ch;
  long long n = 1;
  if (!digits.empty()) n = digits.size() > 3 ? 12 : std::stoll(digits);
  n = std::clamp(n, 1LL, 12LL);
  std::vector<double> shares;
  if (n == 1) shares = {100};
  else if (n == 2) shares = {50, 50};
  else if (n == 3) shares = {30, 30, 40};
  else {
    double share = rf6(100.0 / static_cast<double>(n));
    double sum = 0;
    for (long long i = 0; i < n - 1; ++i) {
      shares.push_back(share);
      sum += share;
    }
    shares.push_back(rf6(100.0 - sum));
  }
  std::vector<FeePlan> out;
  for (size_t i = 0; i < shares.size(); ++i) out.push_back({static_cast<int64_t>(i + 1), "比例", shares[i]});
  return out;
}

TaxMethodLock get_tax_method_lock_state(db::Connection& conn, int64_t project_id) {
  std::set<std::string> existing;
  conn.for_each("SELECT name FROM sqlite_master WHERE type = 'table'", {},
                [&](const db::Row& r) { existing.insert(r[0].as_text()); });
  std::string sql;
  db::Params params;
  int order = 0;
  for (const char* table : kFormalTables) {
    ++order;
    if (!existing.count(table)) continue;
    if (!sql.empty()) sql += " UNION ALL ";
    sql += "SELECT " + std::to_string(order) + " AS o, '" + table + "' AS t WHERE EXISTS (SELECT 1 FROM " + table +
           " WHERE project_id = ? AND is_deleted = 0)";
    params.push_back(project_id);
  }
  if (sql.empty()) return {};
  auto row = conn.fetch_one("SELECT t FROM (" + sql + ") ORDER BY o LIMIT 1", params);
  if (!row) return {};
  return {true, row->get_text("t")};
}

void ensure_tax_method_change_allowed(db::Connection& conn, int64_t project_id, const std::string& old_method,
                                      const std::string& new_method) {
  if (old_method == new_method) return;
  if (get_tax_method_lock_state(conn, project_id).locked)
    throw ValidationError("项目已有正式业务记录，增值税计税方式已锁定");
}

void ensure_default_tax_bearing_rules(db::Connection& conn, int64_t project_id) {
  for (std::string_view category : calc::TAX_CATEGORIES) {
    calc::TaxBearingRule def = calc::default_tax_bearing_rule(category);
    conn.execute(
        "INSERT OR IGNORE INTO tax_bearing_rules (project_id, tax_category, bearing_method, "
        "included_in_project_balance, remark) VALUES (?, ?, ?, ?, '')",
        {project_id, std::string(category), def.bearing_method, def.included_in_project_balance});
  }
}

void replace_project_tax_bearing_rules(db::Connection& conn, int64_t project_id, const Json& rules) {
  std::array<calc::TaxBearingRule, 5> stored = calc::rules_from_replacement(rules);
  ensure_default_tax_bearing_rules(conn, project_id);
  for (const auto& rule : stored)
    conn.execute(
        "UPDATE tax_bearing_rules SET bearing_method = ?, included_in_project_balance = ?, remark = ?, "
        "is_deleted = 0, updated_at = CURRENT_TIMESTAMP WHERE project_id = ? AND tax_category = ?",
        {rule.bearing_method, rule.included_in_project_balance, rule.remark, project_id, rule.tax_category});
}

CreatedProject create_project(const CurrentUser& user, const Json& body) {
  Units units = resolve_units(user, body);
  Candidate c = build_candidate(user, body, units, nullptr, 0, {});
  auto tenant = reference::tenant_of(user);
  CreatedProject created = db::unit_of_work(
      [&](db::Connection& conn) {
        std::string no = c.project_no;
        if (no.empty())
          no = numbering::next_year_code(conn, "projects", "project_no", "P", 3);
        else
          ensure_number_free(conn, no, 0);
        c.set("customer_company_id", tenant);
        c.set("project_no", no);
        c.set("archive_status", "资料待补4项");
        db::Params params;
        int64_t id = conn.execute(insert_sql(c, params), params);
        grant_creator(conn, user, id);
        insert_default_archive_rows(conn, id);
        write_tax_bearing_rules(conn, id, c.tax_bearing_rules);
        write_plans(conn, id, c);
        return CreatedProject{id, no};
      },
      /*immediate=*/true);
  audit::audit_change(user, "PROJECT", "CREATE", "新增项目：" + c.project_name, "Project", created.id,
               Json{{"project_name", c.project_name}, {"project_no", created.project_no}});
  return created;
}

void update_project(const CurrentUser& user, int64_t project_id, const Json& body, const DerivedRows& derived) {
  ensure_project_open(project_id, user, "UPDATE");
  Units units = resolve_units(user, body);
  std::vector<FeePlan> current_plans;
  std::optional<db::Row> current;
  {
    auto conn = db::get_connection();
    current = conn.fetch_one("SELECT * FROM projects WHERE id = ? AND is_deleted = 0", {project_id});
    if (!current) throw ApiError(404, "项目不存在");
    current_plans = read_plans(conn, project_id);
  }
  Candidate c = build_candidate(user, body, units, &*current, project_id, current_plans);
  {
    auto conn = db::get_connection();
    if (!boolean(body, "retroactive_receipt_deduction_confirmation") &&
        package_change_needs_confirmation(conn, *current, body))
      throw ValidationError("约定综合包干税率修改将按 A1 追溯重算全部历史有效回款，请完成二次确认后再保存");
  }
  db::unit_of_work(
      [&](db::Connection& conn) {
        auto now = conn.fetch_one("SELECT * FROM projects WHERE id = ? AND is_deleted = 0", {project_id});
        if (!now) throw ApiError(404, "项目不存在");
        ensure_tax_method_change_allowed(conn, project_id, now->get_text("vat_tax_method"),
                                         c.get("vat_tax_method")->as_text());
        if (c.project_no.empty())
          c.set("project_no", (*now)["project_no"]);
        else {
          ensure_number_free(conn, c.project_no, project_id);
          c.set("project_no", c.project_no);
        }
        db::Params params;
        std::string sql = update_sql(c, params);
        params.push_back(project_id);
        conn.execute(sql, params);
        write_tax_bearing_rules(conn, project_id, c.tax_bearing_rules);
        write_plans(conn, project_id, c);
        if (rules_changed(*now, c)) mark_rules_needs_update(conn, project_id);
        if (derived) derived(conn, project_id);
      },
      /*immediate=*/true);
  audit::audit_change(user, "PROJECT", "UPDATE", "修改项目ID：" + std::to_string(project_id), "Project", project_id);
}

Json list_projects(const CurrentUser& user) {
  auto clause = identity::project_access_clause("p", &user);
  std::string scope = "SELECT p.id FROM projects p WHERE p.is_deleted = 0 AND (" + clause.sql + ")";
  auto conn = db::get_connection();
  Related rel = load_related(conn, scope, clause.params);
  Json out = Json::array();
  conn.for_each(std::string(kProjectSelect) + "WHERE p.is_deleted = 0 AND (" + clause.sql + ") ORDER BY p.id",
                clause.params, [&](const db::Row& r) { out.push_back(project_json(r, rel, false)); });
  return out;
}

Json project_detail(db::Connection& conn, int64_t project_id) {
  auto row = conn.fetch_one(std::string(kProjectSelect) + "WHERE p.id = ? AND p.is_deleted = 0", {project_id});
  if (!row) throw ApiError(404, "项目不存在");
  Related rel = load_related(conn, "SELECT ?", {project_id});
  Json j = project_json(*row, rel, true);
  j["tax_method_locked"] = get_tax_method_lock_state(conn, project_id).locked;
  return j;
}

Json read_project(const CurrentUser& user, int64_t project_id) {
  ensure_project_exists(project_id, user, "VIEW");
  auto conn = db::get_connection();
  return project_detail(conn, project_id);
}

void move_project_to_recycle_bin(const CurrentUser& user, int64_t project_id) {
  db::Row head = ensure_project_open(project_id, user, "DELETE");
  db::unit_of_work([&](db::Connection& conn) {
    conn.execute("UPDATE projects SET is_deleted = 1, updated_at = CURRENT_TIMESTAMP WHERE id = ?", {project_id});
  });
  audit::audit_change(user, "PROJECT", "DELETE", "项目移入回收站：" + head.get_text("project_name"), "Project", project_id,
               Json{{"project_no", head["project_no"].to_json()}, {"project_name", head.get_text("project_name")}});
}

}  // namespace app::services::projects
