/*
 * Serves one company's settings: contract types with their stamp-tax item and rate, project
 * classification options, and project tax defaults. Request bodies are read through BodyReader
 * into small structs and checked, and rates cross the API as percentages but are stored as
 * fractions. Reads need a company user and writes a company admin. Each write runs in
 * db::unit_of_work and is audited under COMPANY_SETTING after it returns. Contract-type and option
 * writes answer with the affected id and the refreshed list. Every query is scoped by the caller's
 * company id, so another company's ids are not found.
 */
#include "app/services/settings/company_settings.h"

#include <array>

#include "app/core/errors.h"
#include "app/core/strings.h"
#include "app/http/body_reader.h"
#include "app/services/audit/audit.h"
#include "app/services/calc/money.h"
#include "app/services/calc/tax_rules.h"
#include "app/services/confirmation/roles.h"

namespace app::services::settings {

namespace {

using http::BodyReader;

constexpr const char* AUDIT_MODULE = "COMPANY_SETTING";

// ---- percentages

double to_fraction(double percent) { return calc::rf6(percent / 100.0); }
// Together with to_fraction, converts across the API boundary through calc::rf6: 9 percent is
// stored from 9/100, and a stored 0.09 is shown from 0.09 × 100.
double to_percent(double fraction) { return calc::rf6(fraction * 100.0); }
// A NULL rate stays JSON null instead of showing as 0.
Json percent_or_null(const db::Row& row, const char* column) {
  return row.is_null(column) ? Json(nullptr) : Json(to_percent(row.get_double(column)));
}

// A percentage between 0 and 100 as a fraction; nullopt when not given.
std::optional<double> read_percent(const BodyReader& in, const char* key, const std::string& label) {
  // One label builds both messages, one for a non-number and one for an out-of-range value.
  const http::NumberMessages messages{label + "必须是数字", label + "应为0到100之间的百分数"};
  const auto value = in.number(key, messages);
  if (!value) return std::nullopt;
  // Both ends are allowed: 0 and 100 pass, while -0.5 and 100.5 throw.
  if (*value < 0 || *value > 100) throw ValidationError(messages.out_of_range);
  return to_fraction(*value);
}

// An absent flag means enabled.
bool enabled_or_default(const BodyReader& in) { return in.has("enabled") ? in.boolean("enabled") : true; }

void require_admin(const CurrentUser& user) {
  // The admin check runs first, so its error is the one a non-admin sees.
  confirmation::require_company_admin(user);
  confirmation::require_company_user(user);
}

// ---- contract types

struct ContractType {
  std::string direction;
  std::string contract_type;
  std::string stamp_tax_item;
  // A fraction or empty; unlike direction, type and item it may be left out, and it is then stored
  // as NULL.
  std::optional<double> stamp_tax_rate;  // fraction
  bool enabled = true;
};

// Fields are checked in order, so the first bad one decides the error; direction must be exactly
// one of two values.
ContractType read_contract_type(const Json& body) {
  const BodyReader in(body);
  ContractType t;
  t.direction = in.trimmed("direction");
  if (t.direction != "对上" && t.direction != "对下") throw ValidationError("合同方向仅支持对上或对下");
  t.contract_type = in.trimmed("contract_type");
  if (t.contract_type.empty()) throw ValidationError("合同类型不能为空");
  t.stamp_tax_item = in.trimmed("stamp_tax_item");
  if (t.stamp_tax_item.empty()) throw ValidationError("印花税税目不能为空");
  t.stamp_tax_rate = read_percent(in, "stamp_tax_rate", "印花税税率");
  t.enabled = enabled_or_default(in);
  return t;
}

// Company rows and built-in defaults share this shape; is_system_reference tells them apart, and
// built-in entries carry a null id.
Json contract_type_item(Json id, std::string_view direction, std::string_view type, std::string_view item,
                        Json rate, bool enabled, bool system) {
  Json j = Json::object();
  j["id"] = std::move(id);
  j["direction"] = direction;
  j["contract_type"] = type;
  j["stamp_tax_item"] = item;
  j["stamp_tax_rate"] = std::move(rate);
  j["enabled"] = enabled;
  j["is_system_reference"] = system;
  return j;
}

Json company_item(const db::Row& row) {
  return contract_type_item(row.get_int("id"), row.get_text("direction"), row.get_text("contract_type"),
                            row.get_text("stamp_tax_item"), percent_or_null(row, "stamp_tax_rate"),
                            row.get_int("enabled", 1) != 0, false);
}

// Built-in defaults come first in their own order. A company row with the same direction and
// contract type takes a default's place, and a default without one shows as a system reference.
// The remaining company rows follow in query order: defaults A, B and rows B′, C give A (null id),
// B′, C.
Json contract_type_items(db::Connection& conn, int64_t company_id) {
  auto rows = conn.fetch_all(
      "SELECT * FROM company_contract_type_settings WHERE customer_company_id = ? ORDER BY direction DESC, id",
      {company_id});
  // Marks rows already placed beside a default, so the second loop does not list them twice.
  std::vector<bool> shown(rows.size(), false);
  Json items = Json::array();
  for (const auto& d : calc::default_contract_stamp_settings()) {
    size_t i = 0;
    while (i < rows.size() && !(rows[i].get_text("direction") == d.direction &&
                                rows[i].get_text("contract_type") == d.contract_type))
      ++i;
    // The first match in query order is used; any further match is appended in the second loop.
    if (i < rows.size()) {
      shown[i] = true;
      items.push_back(company_item(rows[i]));
    } else {
      // The default's rate is a fraction, converted like stored ones, or null when the default has
      // none.
      items.push_back(contract_type_item(nullptr, d.direction, d.contract_type, d.stamp_tax_item,
                                         d.rate ? Json(to_percent(*d.rate)) : Json(nullptr), true, true));
    }
  }
  for (size_t i = 0; i < rows.size(); ++i)
    if (!shown[i]) items.push_back(company_item(rows[i]));
  return items;
}

// except_id is the row being edited, so it does not clash with itself; create passes 0.
bool contract_type_taken(db::Connection& conn, int64_t company_id, const ContractType& t, int64_t except_id) {
  return conn
      .fetch_one("SELECT id FROM company_contract_type_settings WHERE customer_company_id = ? AND direction = ? "
                 "AND contract_type = ? AND id != ?",
                 {company_id, t.direction, t.contract_type, except_id})
      .has_value();
}

// Scoped by company, so another company's id gets the same 404 as an unknown id.
void require_company_contract_type(db::Connection& conn, int64_t company_id, int64_t id) {
  if (!conn.fetch_one("SELECT id FROM company_contract_type_settings WHERE id = ? AND customer_company_id = ?",
                      {id, company_id}))
    throw ApiError(404, "合同类型配置不存在");
}

std::string contract_type_label(const ContractType& t) { return t.direction + "/" + t.contract_type; }

Json id_and_items(int64_t id, Json items) {
  Json out = Json::object();
  out["id"] = id;
  out["items"] = std::move(items);
  return out;
}

// ---- classification options

constexpr const char* CONTRACT_MODE = "contract_mode";
constexpr const char* PROJECT_TYPE = "project_type";

struct BuiltInOption {
  const char* group;
  const char* name;
  int sort_order;
};
// Seeded into each company's option list; sort_order is the position within its group.
constexpr BuiltInOption BUILT_IN_OPTIONS[] = {
    {CONTRACT_MODE, "施工总承包", 1}, {CONTRACT_MODE, "EPC总承包", 2}, {CONTRACT_MODE, "专业承包", 3},
    {CONTRACT_MODE, "劳务承包", 4},   {CONTRACT_MODE, "其他", 5},       {PROJECT_TYPE, "建筑", 1},
    {PROJECT_TYPE, "市政", 2},        {PROJECT_TYPE, "绿化", 3},        {PROJECT_TYPE, "公路", 4},
    {PROJECT_TYPE, "水利", 5},        {PROJECT_TYPE, "地基基础", 6},
};

// INSERT OR IGNORE skips rows the table rejects as conflicts, so running this before each list,
// create and update adds only what is absent.
void seed_options(db::Connection& conn, int64_t company_id) {
  for (const auto& o : BUILT_IN_OPTIONS)
    conn.execute(
        "INSERT OR IGNORE INTO company_project_classification_settings (customer_company_id, setting_group, "
        "option_name, enabled, sort_order) VALUES (?, ?, ?, 1, ?)",
        {company_id, o.group, o.name, o.sort_order});
}

// Ordered by group, then sort_order, with id breaking ties.
Json option_items(db::Connection& conn, int64_t company_id) {
  Json items = Json::array();
  for (const auto& row : conn.fetch_all(
           "SELECT id, setting_group, option_name, enabled, sort_order FROM company_project_classification_settings "
           "WHERE customer_company_id = ? ORDER BY setting_group, sort_order, id",
           {company_id})) {
    Json j = Json::object();
    j["id"] = row.get_int("id");
    j["setting_group"] = row.get_text("setting_group");
    j["option_name"] = row.get_text("option_name");
    j["enabled"] = row.get_int("enabled", 1) != 0;
    j["sort_order"] = row.get_int("sort_order");
    items.push_back(j);
  }
  return items;
}

struct Option {
  std::string group;
  std::string name;
  bool enabled = true;
  int64_t sort_order = 0;
};

Option read_option(const Json& body) {
  const BodyReader in(body);
  Option o;
  o.group = in.trimmed("setting_group");
  if (o.group != CONTRACT_MODE && o.group != PROJECT_TYPE) throw ValidationError("项目分类仅支持承接模式或项目类型");
  o.name = in.trimmed("option_name");
  if (o.name.empty()) throw ValidationError("选项名称不能为空");
  // utf8_length counts characters rather than bytes, so the limit is 50 characters.
  if (utf8_length(o.name) > 50) throw ValidationError("选项名称不能超过50个字");
  o.enabled = enabled_or_default(in);
  // A missing sort_order becomes 0 and a negative one is raised to 0, so -3 is stored as 0.
  o.sort_order = std::max<int64_t>(0, in.integer("sort_order").value_or(0));
  return o;
}

// Names are unique per company and group, so the same name may appear once in each group.
bool option_taken(db::Connection& conn, int64_t company_id, const Option& o, int64_t except_id) {
  return conn
      .fetch_one("SELECT id FROM company_project_classification_settings WHERE customer_company_id = ? "
                 "AND setting_group = ? AND option_name = ? AND id != ?",
                 {company_id, o.group, o.name, except_id})
      .has_value();
}

// ---- project defaults

struct Defaults {
  // Built-in values as fractions: they answer for a company without a row, and read_defaults uses
  // them for any field a body leaves out.
  std::string vat_tax_method = "一般计税";
  std::string vat_taxpayer_type = "一般纳税人";
  double vat_rate = 0.09;
  double vat_levy_rate = 0.03;
  double prepaid_vat_rate = 0.02;
  double surcharge_tax_rate = 0.12;
  std::string institution_location_type = "市区";
  double institution_city_tax_rate = 0.07;
  double education_surcharge_rate = 0.03;
  double local_education_surcharge_rate = 0.02;
  double surcharge_reduction_rate = 0;
  std::optional<std::string> surcharge_reduction_expiry;
  double prepaid_income_tax_rate = 0.002;
  double income_tax_measure_rate = 0.25;
};

// Without a row the built-in values come back; otherwise each column is read with the built-in
// value as its fallback.
Defaults stored_defaults(db::Connection& conn, int64_t company_id) {
  Defaults d;
  auto row = conn.fetch_one("SELECT * FROM company_project_defaults WHERE customer_company_id = ?", {company_id});
  if (!row) return d;
  d.vat_tax_method = row->get_text("vat_tax_method", d.vat_tax_method);
  d.vat_taxpayer_type = row->get_text("vat_taxpayer_type", d.vat_taxpayer_type);
  d.vat_rate = row->get_double("vat_rate", d.vat_rate);
  d.vat_levy_rate = row->get_double("vat_levy_rate", d.vat_levy_rate);
  d.prepaid_vat_rate = row->get_double("prepaid_vat_rate", d.prepaid_vat_rate);
  d.surcharge_tax_rate = row->get_double("surcharge_tax_rate", d.surcharge_tax_rate);
  d.institution_location_type = row->get_text("institution_location_type", d.institution_location_type);
  d.institution_city_tax_rate = row->get_double("institution_city_tax_rate", d.institution_city_tax_rate);
  d.education_surcharge_rate = row->get_double("education_surcharge_rate", d.education_surcharge_rate);
  d.local_education_surcharge_rate =
      row->get_double("local_education_surcharge_rate", d.local_education_surcharge_rate);
  d.surcharge_reduction_rate = row->get_double("surcharge_reduction_rate", d.surcharge_reduction_rate);
  // Read without a fallback, so a NULL expiry stays unset.
  d.surcharge_reduction_expiry = row->get_optional_text("surcharge_reduction_expiry");
  d.prepaid_income_tax_rate = row->get_double("prepaid_income_tax_rate", d.prepaid_income_tax_rate);
  d.income_tax_measure_rate = row->get_double("income_tax_measure_rate", d.income_tax_measure_rate);
  return d;
}

Json defaults_answer(const Defaults& d) {
  Json j = Json::object();
  j["vat_tax_method"] = d.vat_tax_method;
  j["vat_taxpayer_type"] = d.vat_taxpayer_type;
  j["vat_rate"] = to_percent(d.vat_rate);
  j["vat_levy_rate"] = to_percent(d.vat_levy_rate);
  j["prepaid_vat_rate"] = to_percent(d.prepaid_vat_rate);
  j["surcharge_tax_rate"] = to_percent(d.surcharge_tax_rate);
  j["institution_location_type"] = d.institution_location_type;
  j["institution_city_tax_rate"] = to_percent(d.institution_city_tax_rate);
  j["education_surcharge_rate"] = to_percent(d.education_surcharge_rate);
  j["local_education_surcharge_rate"] = to_percent(d.local_education_surcharge_rate);
  j["surcharge_reduction_rate"] = to_percent(d.surcharge_reduction_rate);
  j["surcharge_reduction_expiry"] = d.surcharge_reduction_expiry ? Json(*d.surcharge_reduction_expiry) : Json(nullptr);
  j["prepaid_income_tax_rate"] = to_percent(d.prepaid_income_tax_rate);
  j["income_tax_measure_rate"] = to_percent(d.income_tax_measure_rate);
  return j;
}

// An absent key takes the fallback. A present value must equal an allowed string exactly after
// trimming, so an empty value throws.
std::string choice(const BodyReader& in, const char* key, const std::string& fallback,
                   std::initializer_list<const char*> allowed, const char* message) {
  const std::string v = in.has(key) ? in.trimmed(key) : fallback;
  for (const char* a : allowed)
    if (v == a) return v;
  throw ValidationError(message);
}

// The city-tax rate (percent) of a location; the given one for "自定义".
std::optional<double> fixed_city_tax_percent(const std::string& location) {
  // Each fixed location has its own percentage. Any other value gives nullopt, and after choice
  // that can only be the fourth allowed location; the body's rate is then used.
  if (location == "市区") return 7.0;
  if (location == "县城或镇") return 5.0;
  if (location == "其他地区") return 1.0;
  return std::nullopt;
}

Defaults read_defaults(const Json& body) {
  const BodyReader in(body);
  // built_in supplies the value for each absent field, and d is filled from the body.
  const Defaults built_in;
  Defaults d;
  d.vat_tax_method = choice(in, "vat_tax_method", built_in.vat_tax_method, {"简易计税", "一般计税"}, "增值税计税方式无效");
  d.vat_taxpayer_type =
      choice(in, "vat_taxpayer_type", built_in.vat_taxpayer_type, {"小规模纳税人", "一般纳税人"}, "增值税纳税人类型无效");
  d.institution_location_type = choice(in, "institution_location_type", built_in.institution_location_type,
                                       {"市区", "县城或镇", "其他地区", "自定义"}, "机构所在地类型无效");
  // An absent rate takes the built-in fraction; a present one must be a number from 0 to 100.
  auto percent = [&](const char* key, const char* label, double fallback) {
    return read_percent(in, key, label).value_or(fallback);
  };
  // For a fixed location the sent city rate is ignored. "县城或镇" always gives 5/100. With the other
  // two parts left at 0.03 and 0.02, surcharge_tax_rate comes from 0.05 + 0.03 + 0.02.
  if (auto fixed = fixed_city_tax_percent(d.institution_location_type))
    d.institution_city_tax_rate = to_fraction(*fixed);
  else
    d.institution_city_tax_rate = percent("institution_city_tax_rate", "机构所在地城建税率", built_in.institution_city_tax_rate);
  d.education_surcharge_rate = percent("education_surcharge_rate", "教育费附加率", built_in.education_surcharge_rate);
  d.local_education_surcharge_rate =
      percent("local_education_surcharge_rate", "地方教育附加率", built_in.local_education_surcharge_rate);
  d.vat_rate = percent("vat_rate", "一般计税税率", built_in.vat_rate);
  d.vat_levy_rate = percent("vat_levy_rate", "简易计税征收率", built_in.vat_levy_rate);
  d.prepaid_vat_rate = percent("prepaid_vat_rate", "异地预缴增值税率", built_in.prepaid_vat_rate);
  d.surcharge_reduction_rate = percent("surcharge_reduction_rate", "附加税费减征比例", built_in.surcharge_reduction_rate);
  d.prepaid_income_tax_rate = percent("prepaid_income_tax_rate", "异地预缴企业所得税率", built_in.prepaid_income_tax_rate);
  d.income_tax_measure_rate = percent("income_tax_measure_rate", "企业所得税测算税率", built_in.income_tax_measure_rate);
  // The total is always the sum of its parts; a sent total is ignored.
  d.surcharge_tax_rate =
      calc::rf6(d.institution_city_tax_rate + d.education_surcharge_rate + d.local_education_surcharge_rate);
  // An empty trimmed value leaves the expiry unset, so NULL is stored; the text is not checked as
  // a date.
  const std::string expiry = in.trimmed("surcharge_reduction_expiry");
  if (!expiry.empty()) d.surcharge_reduction_expiry = expiry;
  return d;
}

// One row per company: on a conflict over customer_company_id the insert becomes an update of
// every field plus updated_at.
int64_t write_defaults(db::Connection& conn, int64_t company_id, const Defaults& d) {
  conn.execute(
      "INSERT INTO company_project_defaults (customer_company_id, vat_tax_method, vat_taxpayer_type, vat_rate, "
      "vat_levy_rate, prepaid_vat_rate, surcharge_tax_rate, institution_location_type, institution_city_tax_rate, "
      "education_surcharge_rate, local_education_surcharge_rate, surcharge_reduction_rate, "
      "surcharge_reduction_expiry, prepaid_income_tax_rate, income_tax_measure_rate) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT (customer_company_id) DO UPDATE SET vat_tax_method = excluded.vat_tax_method, "
      "vat_taxpayer_type = excluded.vat_taxpayer_type, vat_rate = excluded.vat_rate, "
      "vat_levy_rate = excluded.vat_levy_rate, prepaid_vat_rate = excluded.prepaid_vat_rate, "
      "surcharge_tax_rate = excluded.surcharge_tax_rate, "
      "institution_location_type = excluded.institution_location_type, "
      "institution_city_tax_rate = excluded.institution_city_tax_rate, "
      "education_surcharge_rate = excluded.education_surcharge_rate, "
      "local_education_surcharge_rate = excluded.local_education_surcharge_rate, "
      "surcharge_reduction_rate = excluded.surcharge_reduction_rate, "
      "surcharge_reduction_expiry = excluded.surcharge_reduction_expiry, "
      "prepaid_income_tax_rate = excluded.prepaid_income_tax_rate, "
      "income_tax_measure_rate = excluded.income_tax_measure_rate, updated_at = CURRENT_TIMESTAMP",
      {company_id, d.vat_tax_method, d.vat_taxpayer_type, d.vat_rate, d.vat_levy_rate, d.prepaid_vat_rate,
       d.surcharge_tax_rate, d.institution_location_type, d.institution_city_tax_rate, d.education_surcharge_rate,
       d.local_education_surcharge_rate, d.surcharge_reduction_rate, d.surcharge_reduction_expiry,
       d.prepaid_income_tax_rate, d.income_tax_measure_rate});
  // Read back because the statement may have updated rather than inserted; the row exists because
  // it was just written.
  return conn.fetch_one("SELECT id FROM company_project_defaults WHERE customer_company_id = ?", {company_id})
      ->get_int("id");
}

}  // namespace

// ---- contract types

Json list_contract_types(const CurrentUser& user) {
  // A plain read on its own connection, outside any unit of work.
  confirmation::require_company_user(user);
  auto conn = db::get_connection();
  return Json{{"items", contract_type_items(conn, user.company_id())}};
}

Json create_contract_type(const CurrentUser& user, const Json& body) {
  require_admin(user);
  // The body is checked before the unit of work, so invalid input never opens a transaction.
  const ContractType t = read_contract_type(body);
  const int64_t company = user.company_id();
  Json out = db::unit_of_work([&](db::Connection& conn) {
    // Only company rows count as taken, so a type matching a built-in default is accepted and
    // replaces that default's entry in the list.
    if (contract_type_taken(conn, company, t, 0)) throw ValidationError("该合同类型已经存在，请直接修改");
    const int64_t id = conn.execute(
        "INSERT INTO company_contract_type_settings (customer_company_id, direction, contract_type, stamp_tax_item, "
        "stamp_tax_rate, enabled) VALUES (?, ?, ?, ?, ?, ?)",
        {company, t.direction, t.contract_type, t.stamp_tax_item, t.stamp_tax_rate, t.enabled});
    return id_and_items(id, contract_type_items(conn, company));
  });
  // Audited only after the unit of work returns, so a refused or failed change leaves no entry.
  audit::audit_change(user, AUDIT_MODULE, "CREATE", "新增合同类型配置：" + contract_type_label(t), "ContractTypeSetting",
                      out["id"].get<int64_t>());
  return out;
}

Json update_contract_type(const CurrentUser& user, int64_t setting_id, const Json& body) {
  require_admin(user);
  const int64_t company = user.company_id();
  Json out = db::unit_of_work([&](db::Connection& conn) {
    // The id is checked before the body, so an unknown id answers 404 even when the body is
    // invalid.
    require_company_contract_type(conn, company, setting_id);
    const ContractType t = read_contract_type(body);
    if (contract_type_taken(conn, company, t, setting_id)) throw ValidationError("该合同类型已经存在，请使用已有配置");
    conn.execute(
        "UPDATE company_contract_type_settings SET direction = ?, contract_type = ?, stamp_tax_item = ?, "
        "stamp_tax_rate = ?, enabled = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
        {t.direction, t.contract_type, t.stamp_tax_item, t.stamp_tax_rate, t.enabled, setting_id});
    return id_and_items(setting_id, contract_type_items(conn, company));
  });
  audit::audit_change(user, AUDIT_MODULE, "UPDATE", "修改合同类型配置ID：" + std::to_string(setting_id),
                      "ContractTypeSetting", setting_id);
  return out;
}

Json delete_contract_type(const CurrentUser& user, int64_t setting_id) {
  require_admin(user);
  const int64_t company = user.company_id();
  Json out = db::unit_of_work([&](db::Connection& conn) {
    require_company_contract_type(conn, company, setting_id);
    // Deleting a row that replaced a built-in default brings that default back into the answered
    // list.
    conn.execute("DELETE FROM company_contract_type_settings WHERE id = ?", {setting_id});
    return id_and_items(setting_id, contract_type_items(conn, company));
  });
  audit::audit_change(user, AUDIT_MODULE, "DELETE", "删除合同类型配置ID：" + std::to_string(setting_id),
                      "ContractTypeSetting", setting_id);
  return out;
}

// ---- classification options

Json list_project_classifications(const CurrentUser& user) {
  confirmation::require_company_user(user);
  // Runs in a unit of work because listing first seeds the built-in options.
  return db::unit_of_work([&](db::Connection& conn) {
    seed_options(conn, user.company_id());
    return Json{{"items", option_items(conn, user.company_id())}};
  });
}

Json create_project_classification(const CurrentUser& user, const Json& body) {
  require_admin(user);
  const Option o = read_option(body);
  const int64_t company = user.company_id();
  Json out = db::unit_of_work([&](db::Connection& conn) {
    // Seeding first means a name equal to a built-in option already counts as taken.
    seed_options(conn, company);
    if (option_taken(conn, company, o, 0)) throw ValidationError("该选项已存在，请直接修改");
    const int64_t id = conn.execute(
        "INSERT INTO company_project_classification_settings (customer_company_id, setting_group, option_name, "
        "enabled, sort_order) VALUES (?, ?, ?, ?, ?)",
        {company, o.group, o.name, o.enabled, o.sort_order});
    return id_and_items(id, option_items(conn, company));
  });
  audit::audit_change(user, AUDIT_MODULE, "CREATE", "新增项目分类选项：" + o.name, "ProjectClassificationSetting",
                      out["id"].get<int64_t>());
  return out;
}

Json update_project_classification(const CurrentUser& user, int64_t setting_id, const Json& body) {
  require_admin(user);
  const int64_t company = user.company_id();
  Json out = db::unit_of_work([&](db::Connection& conn) {
    seed_options(conn, company);
    if (!conn.fetch_one("SELECT id FROM company_project_classification_settings WHERE id = ? AND customer_company_id = ?",
                        {setting_id, company}))
      throw ApiError(404, "项目分类选项不存在");
    const Option o = read_option(body);
    if (option_taken(conn, company, o, setting_id)) throw ValidationError("该选项已存在，请使用其他名称");
    conn.execute(
        "UPDATE company_project_classification_settings SET setting_group = ?, option_name = ?, enabled = ?, "
        "sort_order = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
        {o.group, o.name, o.enabled, o.sort_order, setting_id});
    return id_and_items(setting_id, option_items(conn, company));
  });
  audit::audit_change(user, AUDIT_MODULE, "UPDATE", "修改项目分类选项ID：" + std::to_string(setting_id),
                      "ProjectClassificationSetting", setting_id);
  return out;
}

// ---- project defaults

Json get_project_defaults(const CurrentUser& user) {
  confirmation::require_company_user(user);
  auto conn = db::get_connection();
  // A company with no stored row is answered with the built-in defaults.
  return defaults_answer(stored_defaults(conn, user.company_id()));
}

Json save_project_defaults(const CurrentUser& user, const Json& body) {
  require_admin(user);
  // Fields not sent take built-in values, not the company's stored ones, so each save rewrites
  // every field.
  const Defaults d = read_defaults(body);
  const int64_t company = user.company_id();
  const int64_t id = db::unit_of_work([&](db::Connection& conn) { return write_defaults(conn, company, d); });
  audit::audit_change(user, AUDIT_MODULE, "UPDATE", "修改项目默认税务设置", "ProjectDefaults", id);
  // Answers the values just written, including the computed surcharge_tax_rate, without reading
  // them back.
  return defaults_answer(d);
}

}  // namespace app::services::settings
