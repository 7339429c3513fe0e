/*
 * Registers /api/settlements for upstream and downstream settlement records. It adds a summary per
 * direction, then lists, creates and updates, plus one delete route that takes the direction from
 * the path. A loop registers the list, create and update routes for both directions. Each handler
 * captures its direction string, so it tells the records service which side it serves. Lists and
 * summaries take a required project_id query.
 */
#include "app/api/context.h"
#include "app/api/list_params.h"
#include "app/api/routes.h"
#include "app/services/records/settlements.h"

namespace app::api {

using namespace http;
namespace records = services::records;

namespace {

Field text(const char* name) { return Field::body(name, FieldType::String); }

// Upstream adds owner_unit_name, and downstream adds downstream_unit_name and
// downstream_contract_id. with_id appends the required record_id path parameter for updates; e.g.
// settlement_fields(false, true) gives 13 + 2 + 1 = 16 fields.
std::vector<Field> settlement_fields(bool upstream, bool with_id) {
  std::vector<Field> f{Field::body("project_id", FieldType::Integer).required(),
                       text("business_category"),
                       text("contract_source"),
                       text("settlement_period"),
                       text("settlement_node"),
                       Field::body("settlement_date", FieldType::Date).required(),
                       Field::body("settlement_amount", FieldType::Number).required(),
                       text("confirmation_status"),
                       text("evidence_note"),
                       text("external_doc_no"),
                       text("attachment_ref"),
                       text("source_note"),
                       text("remark")};
  if (upstream) {
    f.push_back(text("owner_unit_name"));
  } else {
    f.push_back(text("downstream_unit_name"));
    f.push_back(Field::body("downstream_contract_id", FieldType::Integer));
  }
  if (with_id) f.push_back(Field::path("record_id", FieldType::Integer).required());
  return f;
}

Field project_query() { return Field::query("project_id", FieldType::Integer).required(); }

}  // namespace

void register_settlement_routes(Router& r) {
  r.get(
      "/api/settlements/upstream/summary", permission("SETTLEMENT", "VIEW"),
      [](Request& req) {
        return Response::json(records::upstream_settlement_summary(current_user(req), req.arg_int("project_id")));
      },
      {project_query()});
  r.get(
      "/api/settlements/downstream/summary", permission("SETTLEMENT", "VIEW"),
      [](Request& req) {
        return Response::json(records::downstream_settlement_summary(current_user(req), req.arg_int("project_id")));
      },
      {project_query()});
  for (const char* dir : {"upstream", "downstream"}) {
    // d is a std::string copied into each lambda by value, so every handler keeps its own
    // direction after the loop moves on.
    const std::string d = dir;
    const bool up = d == "upstream";
    r.get(
        "/api/settlements/" + d, permission("SETTLEMENT", "VIEW"),
        [d, up](Request& req) {
          // The list shape also depends on direction, chosen through settlement_list_shape(up).
          return list_response(req, records::list_settlements(current_user(req), d, req.arg_int("project_id")),
                               records::settlement_list_shape(up));
        },
        with_list_fields({project_query()}, {false, !up, {}}));
    r.post(
        "/api/settlements/" + d, permission("SETTLEMENT", "CREATE"),
        [d](Request& req) { return Response::json(records::create_settlement(current_user(req), d, req.json)); },
        settlement_fields(up, false));
    r.put(
        "/api/settlements/" + d + "/{record_id}", permission("SETTLEMENT", "UPDATE"),
        [d](Request& req) {
          return Response::json(records::update_settlement(current_user(req), d, req.arg_int("record_id"), req.json));
        },
        settlement_fields(up, true));
  }
  // One delete route covers both directions. The path text goes to the service as given, and the
  // field list only requires it to be a string.
  r.del(
      "/api/settlements/{direction}/{record_id}", permission("SETTLEMENT", "DELETE"),
      [](Request& req) {
        return Response::json(
            records::delete_settlement(current_user(req), req.arg_text("direction"), req.arg_int("record_id")));
      },
      {Field::path("direction", FieldType::String).required(),
       Field::path("record_id", FieldType::Integer).required()});
}

}  // namespace app::api
