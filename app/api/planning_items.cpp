/*
 * Registers the item-level planning routes for a project: summary and item schemes, CSV export,
 * plain item import from JSON or an xlsx preview, scheme item assignment, material and mechanical
 * entries, and a ticket tax preview. Handlers turn the JSON body into service input structs
 * through BodyReader, applying defaults for missing values, and call the planning or analysis
 * services with the current user. The helpers pair each field list with the reader that consumes
 * it, so a key added to one side has to be added to the other.
 */
#include "app/api/context.h"
#include "app/api/routes.h"
#include "app/core/strings.h"
#include "app/http/body_reader.h"
#include "app/services/analysis/ticket_tax.h"
#include "app/services/planning/items.h"
#include "app/services/planning/materials.h"
#include "app/services/planning/workbook_reader.h"

namespace app::api {

using namespace http;
namespace planning = services::planning;

namespace {

// 32 << 20 = 33,554,432 bytes (32 MiB) for the item import body, the same size as the block
// routes' row limit.
constexpr size_t ITEMS_BODY_LIMIT = size_t(32) << 20;
// Same formula as the block routes: the base64 cap plus 64 KiB for the JSON around it.
constexpr size_t XLSX_BODY_LIMIT = planning::MAX_XLSX_BASE64_CHARS + (size_t(64) << 10);

Access business(const char* action) { return permission("BUSINESS", action); }
Field project_path() { return Field::path("project_id", FieldType::Integer).required(); }
Field id_path(const char* name) { return Field::path(name, FieldType::Integer).required(); }
// Optional string capped at 2000 characters unless a smaller max is given; callers chain
// required() where a key is mandatory.
Field text(const char* name, size_t max = 2000) { return Field::body(name, FieldType::String).max_length(max); }
Field number(const char* name) { return Field::body(name, FieldType::Number); }
int64_t project_of(const Request& req) { return req.arg_int("project_id"); }

// Shared by material create and update; the update route appends material_id to a copy.
std::vector<Field> material_fields() {
  return {project_path(),           text("material_name", 200).required(), text("specification", 200), text("unit", 40),
          number("planned_quantity"), number("tax_included_unit_price"),   number("tax_rate"),           text("remark")};
}

// Positional initialisation in MaterialInput's member order; the three numbers default to 0, while
// specification, unit and remark are passed as text() returns them.
planning::MaterialInput material_input(const Request& req) {
  BodyReader b(req.json);
  return {b.text_or("material_name", ""),     b.text("specification"),        b.text("unit"),
          b.number_or("planned_quantity", 0), b.number_or("tax_included_unit_price", 0), b.number_or("tax_rate", 0),
          b.text("remark")};
}

// An empty list serialises to [] rather than null, because out starts as a JSON array.
Json plain_lines_json(const std::vector<planning::PlainLine>& lines) {
  Json out = Json::array();
  for (const auto& l : lines) {
    out.push_back({{"item_code", l.item_code},
                   {"item_name", l.item_name},
                   {"unit", l.unit},
                   {"quantity", l.quantity},
                   {"upstream_unit_price_tax_included", l.upstream_unit_price_tax_included}});
  }
  return out;
}

services::calc::TicketTaxInput ticket_tax_input(const Json& body) {
  BodyReader b(body);
  services::calc::TicketTaxInput in;
  // Five values are read with number() and so keep BodyReader's no-default result
  // (receipt_tax_rate, prepaid_vat_rate, surcharge_tax_rate, prepaid_income_tax_rate,
  // stamp_tax_amount); every other number falls back to 0.
  in.receipt_amount = b.number_or("receipt_amount", 0);
  in.receipt_tax_rate = b.number("receipt_tax_rate");
  in.prepaid_vat_rate = b.number("prepaid_vat_rate");
  in.surcharge_tax_rate = b.number("surcharge_tax_rate");
  in.prepaid_income_tax_rate = b.number("prepaid_income_tax_rate");
  in.stamp_tax_amount = b.number("stamp_tax_amount");
  in.target_vat_burden_rate = b.number_or("target_vat_burden_rate", 0);
  in.target_total_tax_rate = b.number_or("target_total_tax_rate", 0);
  in.other_tax_amount = b.number_or("other_tax_amount", 0);
  in.income_tax_adjustment = b.number_or("income_tax_adjustment", 0);
  in.available_funds = b.number_or("available_funds", 0);
  in.upstream_stamp_tax_rate = b.number_or("upstream_stamp_tax_rate", 0);
  in.income_tax_rate = b.number_or("income_tax_rate", 0);
  // Lines are optional: with no input_lines the loop runs zero times and in.input_lines stays
  // empty.
  for (const auto& line : body.value("input_lines", Json::array())) {
    BodyReader l(line);
    services::calc::TicketTaxLine t;
    t.invoice_amount = l.number_or("invoice_amount", 0);
    t.tax_rate = l.number_or("tax_rate", 0);
    // Assigned only when the key is present, so an absent is_deductible leaves TicketTaxLine's own
    // default in place.
    if (l.has("is_deductible")) t.is_deductible = l.boolean("is_deductible");
    t.simple_vat_deductible_subcontract = l.boolean("simple_vat_deductible_subcontract");
    // A missing category falls back to a fixed default label.
    t.category = l.text_or("category", "其他");
    t.stamp_tax_rate = l.number_or("stamp_tax_rate", 0);
    in.input_lines.push_back(std::move(t));
  }
  return in;
}

// Mirrors ticket_tax_input key for key: receipt_amount is the only required top-level number, and
// within each line only invoice_amount and tax_rate are required.
std::vector<Field> ticket_tax_fields() {
  std::vector<Field> fields = {project_path(), number("receipt_amount").required()};
  for (const char* name : {"receipt_tax_rate", "prepaid_vat_rate", "surcharge_tax_rate", "prepaid_income_tax_rate",
                           "stamp_tax_amount", "target_vat_burden_rate", "target_total_tax_rate", "other_tax_amount",
                           "income_tax_adjustment", "available_funds", "upstream_stamp_tax_rate", "income_tax_rate"})
    fields.push_back(number(name));
  fields.push_back(Field::body("input_lines", FieldType::Array)
                       .items(Field::of(FieldType::Object)
                                  .with_fields({number("invoice_amount").required(), number("tax_rate").required(),
                                                Field::body("is_deductible", FieldType::Boolean),
                                                Field::body("simple_vat_deductible_subcontract", FieldType::Boolean),
                                                text("category", 200), number("stamp_tax_rate")})));
  return fields;
}

}  // namespace

void register_planning_item_routes(Router& r) {
  r.get(
      "/api/planning/{project_id}/summary", business("VIEW"),
      [](Request& req) { return Response::json(planning::planning_summary(current_user(req), project_of(req))); },
      {project_path()});
  r.get(
      "/api/planning/{project_id}/schemes", business("VIEW"),
      [](Request& req) { return Response::json(planning::list_item_schemes(current_user(req), project_of(req))); },
      {project_path()});
  r.get(
      "/api/planning/{project_id}/export.csv", business("EXPORT"),
      [](Request& req) {
        const int64_t id = project_of(req);
        // Unlike the v4 export, the download is built by hand from raw bytes plus an unquoted
        // Content-Disposition header, e.g. planning-42.csv for project 42.
        Response res = Response::bytes(planning::planning_items_csv(current_user(req), id), "text/csv; charset=utf-8");
        res.set_header("Content-Disposition", "attachment; filename=planning-" + std::to_string(id) + ".csv");
        return res;
      },
      {project_path()});
  r.post(
       "/api/planning/{project_id}/items/import", business("CREATE"),
       [](Request& req) {
         std::vector<planning::PlainLine> items;
         for (const auto& i : req.json.value("items", Json::array())) {
           BodyReader b(i);
           // Missing keys become empty strings and zero numbers, even though the field list marks
           // item_name, quantity and the upstream price as required.
           items.push_back({b.text_or("item_code", ""), b.text_or("item_name", ""), b.text_or("unit", ""),
                            b.number_or("quantity", 0), b.number_or("upstream_unit_price_tax_included", 0)});
         }
         return Response::json(planning::import_plan_items(current_user(req), project_of(req), items,
                                                           BodyReader(req.json).boolean("replace")));
       },
       {project_path(),
        Field::body("items", FieldType::Array)
            .required()
            .items(Field::of(FieldType::Object)
                       .with_fields({text("item_code", 200), text("item_name", 2000).required(), text("unit", 100),
                                     number("quantity").required(), number("upstream_unit_price_tax_included").required()})),
        Field::body("replace", FieldType::Boolean)})
      .body_limit = ITEMS_BODY_LIMIT;
  r.post(
       "/api/planning/{project_id}/items/xlsx-preview", business("CREATE"),
       [](Request& req) {
         const std::string content = BodyReader(req.json).text_or("content_base64", "");
         // The parsed lines come back under items with the same five keys that items/import
         // accepts.
         return Response::json(
             {{"items", plain_lines_json(planning::preview_item_workbook(current_user(req), project_of(req), content))}});
       },
       {project_path(),
        Field::body("content_base64", FieldType::String).required().max_length(planning::MAX_XLSX_BASE64_CHARS)})
      .body_limit = XLSX_BODY_LIMIT;
  r.post(
      "/api/planning/{project_id}/schemes", business("CREATE"),
      [](Request& req) {
        BodyReader b(req.json);
        // Same scheme body as the block schemes route, with only scheme_type trimmed.
        return Response::json(planning::create_item_scheme(
            current_user(req), project_of(req),
            {b.text_or("scheme_name", ""), trim(b.text_or("scheme_type", "")), b.number_or("tax_rate", 0), b.text("remark")}));
      },
      {project_path(), text("scheme_name", 200).required(), text("scheme_type", 40).required(), number("tax_rate"),
       text("remark")});
  r.post(
      "/api/planning/{project_id}/schemes/{scheme_id}/items", business("UPDATE"),
      [](Request& req) {
        std::vector<planning::SchemeItemInput> items;
        for (const auto& i : req.json.value("items", Json::array())) {
          BodyReader b(i);
          // A missing source_item_id becomes 0 and a missing price becomes 0; the items keep their
          // order.
          items.push_back({b.integer("source_item_id").value_or(0), b.number_or("planned_unit_price_tax_included", 0)});
        }
        return Response::json(
            planning::assign_scheme_items(current_user(req), project_of(req), req.arg_int("scheme_id"), items));
      },
      {project_path(), id_path("scheme_id"),
       Field::body("items", FieldType::Array)
           .required()
           .items(Field::of(FieldType::Object)
                      .with_fields({Field::body("source_item_id", FieldType::Integer).required(),
                                    number("planned_unit_price_tax_included").required()}))});
  r.del(
      "/api/planning/{project_id}/items/{source_item_id}/assignment", business("DELETE"),
      [](Request& req) {
        // Clearing an assignment answers with the service result as JSON, whereas material delete
        // answers 204 with no body.
        return Response::json(
            planning::clear_item_assignment(current_user(req), project_of(req), req.arg_int("source_item_id")));
      },
      {project_path(), id_path("source_item_id")});
  r.get(
      "/api/planning/{project_id}/materials", business("VIEW"),
      [](Request& req) { return Response::json(planning::list_material_items(current_user(req), project_of(req))); },
      {project_path()});
  r.post(
      "/api/planning/{project_id}/materials", business("CREATE"),
      [](Request& req) {
        return Response::json(planning::create_material_item(current_user(req), project_of(req), material_input(req)));
      },
      material_fields());
  // A copy of the material fields plus the material_id path field.
  auto update_fields = material_fields();
  update_fields.push_back(id_path("material_id"));
  r.put(
      "/api/planning/{project_id}/materials/{material_id}", business("UPDATE"),
      [](Request& req) {
        return Response::json(planning::update_material_item(current_user(req), project_of(req),
                                                             req.arg_int("material_id"), material_input(req)));
      },
      update_fields);
  r.del(
      "/api/planning/{project_id}/materials/{material_id}", business("DELETE"),
      [](Request& req) {
        planning::delete_material_item(current_user(req), project_of(req), req.arg_int("material_id"));
        return Response::bytes("", "application/json", 204);
      },
      {project_path(), id_path("material_id")});
  r.get(
      "/api/planning/{project_id}/mechanicals", business("VIEW"),
      [](Request& req) { return Response::json(planning::list_mechanicals(current_user(req), project_of(req))); },
      {project_path()});
  r.post(
      "/api/planning/{project_id}/mechanicals", business("CREATE"),
      [](Request& req) {
        BodyReader b(req.json);
        // The braced list is matched positionally to the service's input: name, tax-included
        // amount, tax rate, remark.
        return Response::json(planning::create_mechanical(
            current_user(req), project_of(req),
            {b.text_or("name", ""), b.number_or("tax_included_amount", 0), b.number_or("tax_rate", 0), b.text("remark")}));
      },
      {project_path(), text("name", 200).required(), number("tax_included_amount").required(), number("tax_rate"),
       text("remark")});
  r.post(
      "/api/planning/{project_id}/ticket-tax/preview", business("CREATE"),
      [](Request& req) {
        // Computed by the analysis service rather than the planning one, from the struct built by
        // ticket_tax_input.
        return Response::json(
            services::analysis::preview_ticket_tax(current_user(req), project_of(req), ticket_tax_input(req.json)));
      },
      ticket_tax_fields());
}

}  // namespace app::api
