/*
 * Registers the HTTP routes for block planning of a project: reading overviews, blocks, schemes
 * and source rows, importing bill rows either as JSON rows or through an xlsx preview, recheck and
 * confirm sequence, creating manual blocks, managing block schemes and block assignments, and the
 * mechanical reserve, material recommendations and exports. Each route pairs a BUSINESS permission
 * action with a handler and a field list. Handlers read path arguments and the JSON body, then
 * hand off to the planning services together with the current user. The helpers in the anonymous
 * namespace keep repeated field declarations and body parsing in one place, so the create and
 * update scheme routes share one body shape.
 */
#include "app/api/context.h"
#include "app/api/routes.h"
#include "app/core/strings.h"
#include "app/http/body_reader.h"
#include "app/services/exports/workbook_exports.h"
#include "app/services/planning/blocks.h"
#include "app/services/planning/import_template.h"
#include "app/services/planning/materials.h"
#include "app/services/planning/workbook_reader.h"

namespace app::api {

using namespace http;
namespace planning = services::planning;

namespace {

// Bills of tens of thousands of lines travel as rows of JSON.
constexpr size_t ROWS_BODY_LIMIT = size_t(32) << 20;
// Sized from the largest base64 workbook the planning service accepts, plus 64 KiB (65,536 bytes)
// for the JSON around it and any other body keys, so the body cap sits just above the
// content_base64 cap.
constexpr size_t XLSX_BODY_LIMIT = planning::MAX_XLSX_BASE64_CHARS + (size_t(64) << 10);

// Every route in this file is gated on the BUSINESS module; only the action varies (VIEW, CREATE,
// UPDATE, DELETE, EXPORT).
Access business(const char* action) { return permission("BUSINESS", action); }
Field project_path() { return Field::path("project_id", FieldType::Integer).required(); }
Field scheme_path() { return Field::path("scheme_id", FieldType::Integer).required(); }
// Reads the path argument declared by project_path, so every handler that calls this must list
// project_path among its fields.
int64_t project_of(const Request& req) { return req.arg_int("project_id"); }

// Shared by the JSON import, recheck and confirm routes, so rows_of sees one row shape on all
// three: row_no is the only required key, the text keys are length-capped and the numbers stay
// optional.
Field import_rows_field() {
  return Field::body("rows", FieldType::Array)
      .required()
      .items(Field::of(FieldType::Object)
                 .with_fields({Field::body("row_no", FieldType::Integer).required(),
                               Field::body("row_type", FieldType::String).max_length(20),
                               Field::body("item_code", FieldType::String).max_length(200),
                               Field::body("item_name", FieldType::String).max_length(2000),
                               Field::body("unit", FieldType::String).max_length(100),
                               Field::body("quantity", FieldType::Number),
                               Field::body("upstream_unit_price_tax_included", FieldType::Number),
                               Field::body("heading_level", FieldType::Integer)}));
}

// Field list for creating a block scheme; the update route copies it and appends scheme_path, so
// both accept the same body.
std::vector<Field> scheme_fields() {
  return {project_path(), Field::body("scheme_name", FieldType::String).required().max_length(200),
          Field::body("scheme_type", FieldType::String).required().max_length(40),
          Field::body("tax_rate", FieldType::Number), Field::body("remark", FieldType::String).max_length(2000)};
}

// Builds the SchemeInput positionally, so the values must follow the struct's member order. Only
// scheme_type is trimmed; a missing tax_rate becomes 0, and remark is passed as text() returns it.
planning::SchemeInput scheme_input(const Request& req) {
  BodyReader b(req.json);
  return {b.text_or("scheme_name", ""), trim(b.text_or("scheme_type", "")), b.number_or("tax_rate", 0),
          b.text("remark")};
}

std::vector<planning::BillRow> rows_of(const Request& req) {
  // A missing rows key becomes an empty array before conversion, so bill_rows_from_json always
  // gets an array value.
  return planning::bill_rows_from_json(req.json.value("rows", Json::array()));
}

// Status 204 with an empty body, used by the scheme delete and block release routes.
Response no_content() { return Response::bytes("", "application/json", 204); }

// "{block_key}/assignment": keys of manual blocks may hold "/", so the key is
// everything before the last segment.
std::optional<std::string> assignment_key(const std::string& rest) {
  const std::string suffix = "/assignment";
  // The size test also rejects a bare "/assignment", so an empty key never comes back. Example:
  // rest "a/b/assignment" passes and yields "a/b"; rest "/assignment" or "x" yields nullopt.
  if (rest.size() <= suffix.size() || !ends_with(rest, suffix)) return std::nullopt;
  return rest.substr(0, rest.size() - suffix.size());
}

}  // namespace

void register_planning_block_routes(Router& r) {
  // The only route here without a project id: the workbook template is built on each request and
  // sent as a download.
  r.get("/api/planning/v4-import-template.xlsx", business("VIEW"), [](Request&) {
    return Response::attachment(planning::build_planning_xlsx(), "planning_v4_import_template.xlsx",
                                services::exports::XLSX_MEDIA_TYPE);
  });
  r.get(
      "/api/planning/{project_id}/block-overview", business("VIEW"),
      [](Request& req) { return Response::json(planning::block_overview(current_user(req), project_of(req))); },
      {project_path()});
  r.get(
      "/api/planning/{project_id}/blocks", business("VIEW"),
      [](Request& req) { return Response::json(planning::list_blocks(current_user(req), project_of(req))); },
      {project_path()});
  r.get(
      "/api/planning/{project_id}/block-schemes", business("VIEW"),
      [](Request& req) { return Response::json(planning::list_block_schemes(current_user(req), project_of(req))); },
      {project_path()});
  r.get(
      "/api/planning/{project_id}/source-rows", business("VIEW"),
      [](Request& req) { return Response::json(planning::list_source_rows(current_user(req), project_of(req))); },
      {project_path()});
  r.get(
      "/api/planning/{project_id}/source-tree", business("VIEW"),
      [](Request& req) { return Response::json(planning::source_tree(current_user(req), project_of(req))); },
      {project_path()});
  r.put(
      "/api/planning/{project_id}/planning-depth", business("UPDATE"),
      [](Request& req) {
        // planning_depth goes to the service exactly as BodyReader::integer returns it, with no
        // default applied.
        return Response::json(
            planning::set_planning_depth(current_user(req), project_of(req), BodyReader(req.json).integer("planning_depth")));
      },
      {project_path(), Field::body("planning_depth", FieldType::Integer).required()});
  r.post(
       "/api/planning/{project_id}/blocks/import", business("CREATE"),
       [](Request& req) {
         // Direct import of JSON bill rows; replace is read as a boolean and passed through, so
         // its effect is decided by import_bill_rows.
         return Response::json(planning::import_bill_rows(current_user(req), project_of(req), rows_of(req),
                                                          BodyReader(req.json).boolean("replace")));
       },
       {project_path(), import_rows_field(), Field::body("replace", FieldType::Boolean)})
      .body_limit = ROWS_BODY_LIMIT;
  r.post(
       "/api/planning/{project_id}/blocks/xlsx-preview", business("CREATE"),
       [](Request& req) {
         // The workbook arrives as base64 text in the JSON body, falling back to an empty string,
         // and the parsed preview is serialised by bill_preview_json.
         const std::string content = BodyReader(req.json).text_or("content_base64", "");
         return Response::json(
             planning::bill_preview_json(planning::preview_bill_workbook(current_user(req), project_of(req), content)));
       },
       {project_path(),
        Field::body("content_base64", FieldType::String).required().max_length(planning::MAX_XLSX_BASE64_CHARS)})
      .body_limit = XLSX_BODY_LIMIT;
  r.post(
       "/api/planning/{project_id}/blocks/xlsx-recheck", business("CREATE"),
       [](Request& req) {
         // Rechecks rows the client sends back, using the same row shape as import, and answers in
         // the same preview JSON as xlsx-preview.
         return Response::json(
             planning::bill_preview_json(planning::recheck_bill_rows(current_user(req), project_of(req), rows_of(req))));
       },
       {project_path(), import_rows_field()})
      .body_limit = ROWS_BODY_LIMIT;
  r.post(
       "/api/planning/{project_id}/blocks/xlsx-confirm", business("CREATE"),
       [](Request& req) {
         // preview_token falls back to an empty string; the token, rows and replace flag all go to
         // confirm_bill_rows unchanged.
         BodyReader b(req.json);
         return Response::json(planning::confirm_bill_rows(current_user(req), project_of(req), rows_of(req),
                                                           b.text_or("preview_token", ""), b.boolean("replace")));
       },
       {project_path(), import_rows_field(), Field::body("preview_token", FieldType::String).required().max_length(128),
        Field::body("replace", FieldType::Boolean)})
      .body_limit = ROWS_BODY_LIMIT;
  r.post(
      "/api/planning/{project_id}/manual-blocks", business("CREATE"),
      [](Request& req) {
        std::vector<int64_t> ids;
        // Each id is wrapped in a one-key object so BodyReader's integer conversion applies to it;
        // elements that give no integer are skipped, so ids can end up shorter than
        // source_item_ids.
        for (const auto& id : req.json.value("source_item_ids", Json::array())) {
          if (auto n = BodyReader(Json{{"id", id}}).integer("id")) ids.push_back(*n);
        }
        const std::string key = planning::create_manual_block(current_user(req), project_of(req),
                                                              BodyReader(req.json).text_or("block_name", ""), ids);
        // The key produced by create_manual_block is the only thing returned, under block_key.
        return Response::json({{"block_key", key}});
      },
      {project_path(), Field::body("block_name", FieldType::String).required().max_length(200),
       Field::body("source_item_ids", FieldType::Array).required().items(Field::of(FieldType::Integer))});
  r.post(
      "/api/planning/{project_id}/block-schemes", business("CREATE"),
      [](Request& req) {
        return Response::json(
            {{"id", planning::create_block_scheme(current_user(req), project_of(req), scheme_input(req))}});
      },
      scheme_fields());
  // A copy of the create fields plus scheme_path; project_path is already part of scheme_fields.
  auto update_fields = scheme_fields();
  update_fields.push_back(scheme_path());
  r.put(
      "/api/planning/{project_id}/block-schemes/{scheme_id}", business("UPDATE"),
      [](Request& req) {
        // The response carries the id that update_block_scheme returns.
        return Response::json({{"id", planning::update_block_scheme(current_user(req), project_of(req),
                                                                    req.arg_int("scheme_id"), scheme_input(req))}});
      },
      update_fields);
  r.del(
      "/api/planning/{project_id}/block-schemes/{scheme_id}", business("DELETE"),
      [](Request& req) {
        planning::delete_block_scheme(current_user(req), project_of(req), req.arg_int("scheme_id"));
        return no_content();
      },
      {project_path(), scheme_path()});
  r.post(
      "/api/planning/{project_id}/blocks/assign-batch", business("UPDATE"),
      [](Request& req) {
        BodyReader b(req.json);
        planning::AssignmentInput in;
        // Keys are wrapped the same way as the manual-block ids, but text_or always yields a
        // string, so every element adds exactly one entry and the key order is kept.
        for (const auto& k : req.json.value("block_keys", Json::array())) {
          in.block_keys.push_back(BodyReader(Json{{"key", k}}).text_or("key", ""));
        }
        // A missing scheme_id becomes 0 and a missing pricing_mode becomes "upstream" after
        // trimming; pricing_ratio is passed as number() returns it, with no default.
        in.scheme_id = b.integer("scheme_id").value_or(0);
        in.pricing_mode = trim(b.text_or("pricing_mode", "upstream"));
        in.pricing_ratio = b.number("pricing_ratio");
        return Response::json(planning::assign_blocks(current_user(req), project_of(req), in));
      },
      {project_path(),
       Field::body("block_keys", FieldType::Array).required().items(Field::of(FieldType::String).max_length(400)),
       Field::body("scheme_id", FieldType::Integer).required(), Field::body("pricing_mode", FieldType::String).max_length(20),
       Field::body("pricing_ratio", FieldType::Number)});
  r.del(
      "/api/planning/{project_id}/blocks/{rest:path}", business("DELETE"),
      [](Request& req) {
        // The {rest:path} segment captures slashes, so a block key containing "/" reaches
        // assignment_key whole; only paths ending in "/assignment" release a block, and any other
        // path answers 404 with a JSON detail.
        auto key = assignment_key(req.arg("rest").get<std::string>());
        if (!key) return Response::json({{"detail", "Not Found"}}, 404);
        planning::release_block(current_user(req), project_of(req), *key);
        return no_content();
      },
      {project_path(), Field::path("rest", FieldType::String).required()});
  r.get(
      "/api/planning/{project_id}/mechanical-reserve", business("VIEW"),
      [](Request& req) {
        // Both reserve routes answer in the same single-key {amount} shape.
        return Response::json({{"amount", planning::mechanical_reserve(current_user(req), project_of(req))}});
      },
      {project_path()});
  r.put(
      "/api/planning/{project_id}/mechanical-reserve", business("UPDATE"),
      [](Request& req) {
        // A missing amount falls back to 0, and the reply carries the amount the service returns
        // rather than echoing the body.
        const double amount = BodyReader(req.json).number_or("amount", 0);
        return Response::json({{"amount", planning::set_mechanical_reserve(current_user(req), project_of(req), amount)}});
      },
      {project_path(), Field::body("amount", FieldType::Number).required()});
  r.get(
      "/api/planning/{project_id}/material-recommendations", business("VIEW"),
      [](Request& req) {
        return Response::json(planning::list_material_recommendations(current_user(req), project_of(req)));
      },
      {project_path()});
  r.post(
      "/api/planning/{project_id}/material-recommendations/scan", business("CREATE"),
      [](Request& req) {
        return Response::json(planning::scan_material_recommendations(current_user(req), project_of(req)));
      },
      {project_path()});
  r.post(
      "/api/planning/{project_id}/material-recommendations/{recommendation_id}/classify", business("UPDATE"),
      [](Request& req) {
        BodyReader b(req.json);
        // Aggregate initialisation: the seven values must stay in ClassifyInput's member order.
        // Only classification has a fallback (empty string); the other six are passed as read,
        // present or not.
        planning::ClassifyInput in{b.text_or("classification", ""), b.number("planned_quantity"),  b.text("planned_unit"),
                                   b.text("conversion_mode"),        b.number("consumption_coefficient"),
                                   b.text("consumption_unit"),       b.text("conversion_note")};
        return Response::json(planning::classify_recommendation(current_user(req), project_of(req),
                                                                req.arg_int("recommendation_id"), in));
      },
      {project_path(), Field::path("recommendation_id", FieldType::Integer).required(),
       Field::body("classification", FieldType::String).required().max_length(40),
       Field::body("planned_quantity", FieldType::Number), Field::body("planned_unit", FieldType::String).max_length(40),
       Field::body("conversion_mode", FieldType::String).max_length(40),
       Field::body("consumption_coefficient", FieldType::Number),
       Field::body("consumption_unit", FieldType::String).max_length(40),
       Field::body("conversion_note", FieldType::String).max_length(500)});
  r.get(
      "/api/planning/{project_id}/ticket-tax/candidates", business("VIEW"),
      [](Request& req) { return Response::json(planning::ticket_tax_candidates(current_user(req), project_of(req))); },
      {project_path()});
  r.get(
      "/api/planning/{project_id}/v4-export.csv", business("EXPORT"),
      [](Request& req) {
        const int64_t id = project_of(req);
        // The filename embeds the project id: project 42 downloads as planning_v4_42.csv.
        return Response::attachment(planning::planning_v4_csv(current_user(req), id),
                                    "planning_v4_" + std::to_string(id) + ".csv", "text/csv; charset=utf-8");
      },
      {project_path()});
}

}  // namespace app::api
