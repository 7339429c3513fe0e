/*
 * Turns labor-assigned bill lines into stored material recommendations and keeps the project's
 * material plan rows. A scan reads the lines through the block, assignment and scheme tables, runs
 * the catalogue recognition and replaces the project's recommendation rows. Classifying one as
 * "main" links it to a material plan row, found by name, specification and unit or inserted with a
 * computed quantity. Each operation runs through read_plan or write_plan, so every write happens
 * in one transaction after the project check and a thrown ApiError undoes it.
 */
#include "app/services/planning/materials.h"

#include <cstdio>

#include "app/core/errors.h"
#include "app/core/strings.h"
#include "app/services/calc/money.h"
#include "app/services/planning/material_recognition.h"
#include "app/services/planning/plan_access.h"

namespace app::services::planning {

namespace {

// Shared by the listing and by classify_recommendation, so recommendation_json and
// main_material_row always see the same columns, including planning_unit, both quantities and
// material_id.
constexpr const char* kRecommendationColumns =
    "id, project_id, recognition_key, material_code, material_name, material_category, specification, unit, "
    "planning_unit, quantity_mode, reference_quantity, suggested_quantity, quantity_requires_confirmation, "
    "quantity_reason, source_item_count, source_amount, sources_json, classification, material_id, updated_at";

// The number as printf's general conversion writes it ("%g").
std::string general(double v) {
  // "%g" keeps six significant digits and drops trailing zeros: 2.5 prints as "2.5", 1234567 as
  // "1.23457e+06".
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

Json recommendation_json(const db::Row& r) {
  Json o = r.to_json();
  // Rows stored without a planning unit report their source unit in its place.
  if (r.get_text("planning_unit").empty()) o["planning_unit"] = r["unit"].to_json();
  auto sources = parse_json(r.get_text("sources_json"));
  // A sources_json that fails to parse or is not an array shows as an empty list instead of
  // failing the listing; the raw text column is then dropped.
  o["sources"] = sources.ok() && sources.value.is_array() ? sources.value : Json::array();
  o.erase("sources_json");
  return o;
}

Json recommendations(db::Connection& conn, int64_t project_id) {
  Json out = Json::array();
  // Largest source amount first; code, specification and id make the order stable among equal
  // amounts.
  for (const auto& r : conn.fetch_all(std::string("SELECT ") + kRecommendationColumns +
                                          " FROM v4_planning_material_recommendations WHERE project_id = ? "
                                          "ORDER BY source_amount DESC, material_code, specification, id",
                                      {project_id})) {
    out.push_back(recommendation_json(r));
  }
  return out;
}

std::vector<SourceLine> labor_lines(db::Connection& conn, int64_t project_id) {
  std::vector<SourceLine> lines;
  // Only lines of blocks assigned to a 'labor' scheme are read; because the join runs through the
  // assignments, a line appears once per such assignment of its block.
  for (const auto& r : conn.fetch_all(
           "SELECT i.id, i.item_code, i.item_name, i.unit, i.quantity, i.upstream_total, i.hierarchy_path, "
           "b.block_name, s.scheme_name FROM v4_planning_source_items i "
           "JOIN v4_planning_block_items bi ON bi.source_item_id = i.id JOIN v4_planning_blocks b ON b.id = bi.block_id "
           "JOIN v4_planning_block_assignments a ON a.block_id = b.id JOIN v4_planning_schemes s ON s.id = a.scheme_id "
           "WHERE i.project_id = ? AND s.scheme_type = 'labor' ORDER BY i.sort_order, i.id",
           {project_id})) {
    lines.push_back({r.get_int("id"), r.get_text("item_code"), r.get_text("item_name"), r.get_text("unit"),
                     r.get_double("quantity"), r.get_double("upstream_total"), r.get_text("hierarchy_path"),
                     r.get_text("block_name"), r.get_text("scheme_name")});
  }
  return lines;
}

// Keeps NULL apart from 0, so a missing reference quantity is not taken as a measured zero.
std::optional<double> optional_number(const db::Row& r, const char* column) {
  return r.is_null(column) ? std::nullopt : std::optional<double>(r.get_double(column));
}

std::string trimmed(const std::optional<std::string>& text) { return text ? trim_unicode(*text) : ""; }

struct PlannedQuantity {
  double quantity;
  std::string remark;
};

// The quantity of a new main material and the remark that explains it.
PlannedQuantity planned_quantity(const db::Row& rec, const ClassifyInput& in, const std::string& planning_unit) {
  // The reference quantity is the preferred conversion base; the suggested quantity is used only
  // when no reference exists.
  const auto reference = optional_number(rec, "reference_quantity");
  const auto source_quantity = reference ? reference : optional_number(rec, "suggested_quantity");
  const std::string rec_unit = rec.get_text("unit");
  const std::string source_unit = rec_unit.empty() ? "来源单位" : rec_unit;
  std::string mode = to_lower(trimmed(in.conversion_mode));
  // With no mode given, a recommendation with a reference quantity is taken over directly and one
  // without needs a hand-entered number.
  if (mode.empty()) mode = reference ? "direct" : "manual";
  if (mode != "direct" && mode != "manual" && mode != "coefficient") throw ApiError(400, "数量处理方式无效");
  double quantity = 0;
  std::string detail;
  if (mode == "coefficient") {
    if (!source_quantity) throw ApiError(400, "当前材料没有可作为换算基础的来源工程量");
    if (!in.consumption_coefficient || *in.consumption_coefficient < 0) throw ApiError(400, "请填写不小于0的单位耗用量");
    const std::string consumption_unit = trimmed(in.consumption_unit);
    if (consumption_unit.empty()) throw ApiError(400, "请填写单位耗用量对应的目标单位");
    try {
      // Example: a base of 100 m2 and 0.5 kg per m2 hands 50 kg to convert_material_quantity,
      // which converts it to the planning unit or throws a ValidationError, re-raised here as a
      // 400 with the same message.
      quantity = convert_material_quantity(*source_quantity * *in.consumption_coefficient, consumption_unit, planning_unit);
    } catch (const ValidationError& e) {
      throw ApiError(400, e.what());
    }
    detail = "按来源工程量 " + general(*source_quantity) + source_unit + " × " + general(*in.consumption_coefficient) +
             consumption_unit + "/" + source_unit + " 换算为 " + general(quantity) + planning_unit + "。";
  } else if (mode == "direct") {
    // An explicit quantity wins with no unit check; only the fallback to the reference quantity
    // needs source and planning units to normalize to the same text.
    if (in.planned_quantity) {
      quantity = *in.planned_quantity;
    } else {
      if (!reference) throw ApiError(400, "请填写材料最终规划数量，不能默认为0");
      quantity = *reference;
      if (normalize_material_unit(rec_unit) != normalize_material_unit(planning_unit)) {
        throw ApiError(400, "来源单位与规划单位不同，请改用单位耗用量或手工填写最终数量");
      }
    }
    detail = "来源工程量直接计入规划数量：" + general(quantity) + planning_unit + "。";
  } else {
    if (!in.planned_quantity) throw ApiError(400, "请填写材料最终规划数量，不能默认为0");
    quantity = *in.planned_quantity;
    detail = "人工填写最终规划数量：" + general(quantity) + planning_unit + "。";
  }
  // The coefficient branch can still yield a negative result from a negative base, so the sign is
  // checked after every mode.
  if (quantity < 0) throw ApiError(400, "材料数量不能小于0");
  std::string remark = "由材料库识别生成。" + detail;
  if (const std::string note = trimmed(in.conversion_note); !note.empty()) remark += " 备注：" + note;
  // The remark always starts with the recognition note; a trimmed conversion note is appended only
  // when not blank.
  return {calc::round_float(quantity, 6), remark};
}

// The material row a "main" decision links: an existing row with the same
// name, specification and unit, else a new one.
int64_t main_material_row(db::Connection& conn, int64_t project_id, const db::Row& rec, const ClassifyInput& in) {
  // Unit precedence: the request's unit, then the recommendation's planning unit, then its source
  // unit.
  std::string planning_unit = trimmed(in.planned_unit);
  if (planning_unit.empty()) planning_unit = rec.get_text("planning_unit");
  if (planning_unit.empty()) planning_unit = rec.get_text("unit");
  const std::string name = rec.get_text("material_name"), spec = rec.get_text("specification");
  // The unit compared is the one a new row would be stored with, so that a
  // row made with an overriding unit is found again after a rescan.
  auto existing = conn.fetch_one(
      "SELECT id FROM v4_planning_material_items WHERE project_id = ? AND material_name = ? "
      "AND COALESCE(specification, '') = ? AND COALESCE(unit, '') = ? ORDER BY id LIMIT 1",
      {project_id, name, spec, planning_unit});
  // A matching row is reused as it stands: no quantity is computed and the request's quantity
  // fields are ignored. The match runs before the empty-unit check, so a row stored with an empty
  // unit is found when no unit is known.
  if (existing) return existing->get_int("id");
  if (planning_unit.empty()) throw ApiError(400, "请填写材料规划单位");
  const PlannedQuantity q = planned_quantity(rec, in, planning_unit);
  // Prices and tax rate start at zero, hence the remark asking for them; the returned value is
  // used as the new row's id.
  return conn.execute(
      "INSERT INTO v4_planning_material_items (project_id, material_name, specification, unit, planned_quantity, "
      "tax_included_unit_price, tax_included_total_price, tax_rate, remark) VALUES (?, ?, ?, ?, ?, 0, 0, 0, ?)",
      {project_id, name, spec, planning_unit, q.quantity, q.remark + " 请补充含税单价和税率。"});
}

// Name non-blank after trimming, quantity and price non-negative, tax rate a fraction from 0 to 1
// inclusive.
void check_material(const MaterialInput& in) {
  if (trim_unicode(in.material_name).empty() || in.planned_quantity < 0 || in.tax_included_unit_price < 0 ||
      in.tax_rate < 0 || in.tax_rate > 1) {
    throw ApiError(400, "材料规划参数不合法");
  }
}

Json saved_material(int64_t id, const MaterialInput& in) {
  // The total is recomputed with the same rf2 rounding the write used, so the response matches the
  // stored column.
  return {{"id", id}, {"tax_included_total_price", calc::rf2(in.planned_quantity * in.tax_included_unit_price)}};
}

}  // namespace

Json list_material_recommendations(const identity::CurrentUser& user, int64_t project_id) {
  return read_plan(user, project_id, [&](db::Connection& conn) {
    return Json{{"recommendations", recommendations(conn, project_id)}};
  });
}

Json scan_material_recommendations(const identity::CurrentUser& user, int64_t project_id) {
  return write_plan(user, project_id, [&](db::Connection& conn) {
    const std::vector<SourceLine> lines = labor_lines(conn, project_id);
    // An incomplete catalogue file throws here, before the delete, so the old recommendations
    // survive.
    const auto candidates = scan_labor_materials(lines);
    // Earlier recommendations go with their classification and material_id, while the material
    // rows they linked stay; main_material_row finds such a row again by name, specification and
    // unit.
    conn.execute("DELETE FROM v4_planning_material_recommendations WHERE project_id = ?", {project_id});
    for (const auto& c : candidates) {
      conn.execute(
          "INSERT INTO v4_planning_material_recommendations (project_id, recognition_key, material_code, material_name, "
          "material_category, specification, unit, planning_unit, quantity_mode, reference_quantity, suggested_quantity, "
          "quantity_requires_confirmation, quantity_reason, source_item_count, source_amount, sources_json) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          {project_id, c.recognition_key, c.material_code, c.material_name, c.material_category, c.specification,
           c.unit, c.planning_unit, c.quantity_mode, c.reference_quantity, c.suggested_quantity,
           c.quantity_requires_confirmation, c.quantity_reason, c.source_item_count, c.source_amount,
           c.sources.dump()});
    }
    return Json{{"labor_source_item_count", lines.size()}, {"recommendations", recommendations(conn, project_id)}};
  });
}

Json classify_recommendation(const identity::CurrentUser& user, int64_t project_id, int64_t recommendation_id,
                             const ClassifyInput& input) {
  return write_plan(user, project_id, [&](db::Connection& conn) {
    const std::string c = trim(input.classification);
    if (c != "main" && c != "auxiliary" && c != "non_material") {
      throw ApiError(400, "材料分类只能为主要材料、辅助材料或非材料");
    }
    if (input.planned_quantity && *input.planned_quantity < 0) throw ApiError(400, "材料数量不能小于0");
    // The project filter keeps another project's recommendation out; a rescan gives new ids, so an
    // old id misses and gets the 404.
    auto rec = conn.fetch_one(std::string("SELECT ") + kRecommendationColumns +
                                  " FROM v4_planning_material_recommendations WHERE id = ? AND project_id = ?",
                              {recommendation_id, project_id});
    if (!rec) throw ApiError(404, "材料识别结果不存在，请重新扫描");
    // A link counts only while the material row still exists in this project; after
    // delete_material_item the stored id is stale and treated as no link.
    const bool live_link =
        !rec->is_null("material_id") &&
        conn.fetch_one("SELECT 1 FROM v4_planning_material_items WHERE id = ? AND project_id = ?",
                       {rec->get_int("material_id"), project_id});
    if (live_link && c != "main") {
      throw ApiError(409, "该候选已生成主要材料规划，请先删除对应材料规划后再调整分类");
    }
    std::optional<int64_t> material_id;
    // A live link is kept, so repeating "main" never makes a second row; the other classes store
    // NULL, which also clears a stale link.
    if (c == "main") material_id = live_link ? rec->get_int("material_id") : main_material_row(conn, project_id, *rec, input);
    // Updating by id alone is enough because the fetch above already proved the row belongs to
    // this project.
    conn.execute("UPDATE v4_planning_material_recommendations SET classification = ?, material_id = ?, "
                 "updated_at = CURRENT_TIMESTAMP WHERE id = ?",
                 {c, material_id, recommendation_id});
    return Json{{"classification", c}, {"material_id", material_id ? Json(*material_id) : Json(nullptr)}};
  });
}

Json list_material_items(const identity::CurrentUser& user, int64_t project_id) {
  return read_plan(user, project_id, [&](db::Connection& conn) {
    Json out = Json::array();
    for (const auto& r : conn.fetch_all(
             "SELECT id, project_id, material_name, specification, unit, planned_quantity, tax_included_unit_price, "
             "tax_included_total_price, tax_rate, remark, created_at, updated_at FROM v4_planning_material_items "
             "WHERE project_id = ? ORDER BY id",
             {project_id})) {
      out.push_back(r.to_json());
    }
    return out;
  });
}

Json create_material_item(const identity::CurrentUser& user, int64_t project_id, const MaterialInput& in) {
  return write_plan(user, project_id, [&](db::Connection& conn) {
    check_material(in);
    const int64_t id = conn.execute(
        "INSERT INTO v4_planning_material_items (project_id, material_name, specification, unit, planned_quantity, "
        "tax_included_unit_price, tax_included_total_price, tax_rate, remark) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {project_id, trim_unicode(in.material_name), in.specification, in.unit, in.planned_quantity,
         in.tax_included_unit_price, calc::rf2(in.planned_quantity * in.tax_included_unit_price), in.tax_rate, in.remark});
    return saved_material(id, in);
  });
}

Json update_material_item(const identity::CurrentUser& user, int64_t project_id, int64_t material_id,
                          const MaterialInput& in) {
  return write_plan(user, project_id, [&](db::Connection& conn) {
    check_material(in);
    conn.execute("UPDATE v4_planning_material_items SET material_name = ?, specification = ?, unit = ?, "
                 "planned_quantity = ?, tax_included_unit_price = ?, tax_included_total_price = ?, tax_rate = ?, "
                 "remark = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ? AND project_id = ?",
                 {trim_unicode(in.material_name), in.specification, in.unit, in.planned_quantity,
                  in.tax_included_unit_price, calc::rf2(in.planned_quantity * in.tax_included_unit_price), in.tax_rate,
                  in.remark, material_id, project_id});
    // changes() is 0 when no row has this id within this project, so ids of other projects also
    // get 404.
    if (conn.changes() == 0) throw ApiError(404, "材料规划不存在");
    return saved_material(material_id, in);
  });
}

void delete_material_item(const identity::CurrentUser& user, int64_t project_id, int64_t material_id) {
  write_plan(user, project_id, [&](db::Connection& conn) {
    conn.execute("DELETE FROM v4_planning_material_items WHERE id = ? AND project_id = ?", {material_id, project_id});
    // Recommendations pointing at the deleted row keep their material_id, which
    // classify_recommendation then treats as no live link; the 0 is discarded.
    if (conn.changes() == 0) throw ApiError(404, "材料规划不存在");
    return 0;
  });
}

}  // namespace app::services::planning
