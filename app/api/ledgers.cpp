/*
 * Registers the ledger routes. Create bodies are declared per ledger type when the routes are
 * registered, built from that ledger's field list, so the router validates each one. The generic
 * update cannot be declared that way because its type is a path parameter. It therefore validates
 * inside the handler, through a probe Route carrying that ledger's fields. Fixed paths must be
 * registered before the {ledger_type} patterns that would otherwise match them.
 */
#include "app/api/context.h"
#include "app/api/list_params.h"
#include "app/api/routes.h"
#include "app/core/errors.h"
#include "app/services/records/ledger_fields.h"
#include "app/services/records/ledgers.h"

namespace app::api {

using namespace http;
namespace records = services::records;

namespace {

// Maps a ledger field type to a validation type. The trailing return covers any value outside the
// listed enumerators.
FieldType field_type(records::LedgerFieldType t) {
  switch (t) {
    case records::LedgerFieldType::Text: return FieldType::String;
    case records::LedgerFieldType::Number: return FieldType::Number;
    case records::LedgerFieldType::Integer: return FieldType::Integer;
    case records::LedgerFieldType::Date: return FieldType::Date;
    case records::LedgerFieldType::Any: return FieldType::Any;
  }
  return FieldType::Any;
}

// The body of each ledger, declared from the ledger's field list; the service
// reads only these fields.
std::vector<Field> ledger_body(const std::string& type) {
  // An empty field list is treated as an unknown ledger type (404). During registration, a type
  // without fields would make register_ledger_routes throw.
  const auto fields = records::ledger_fields(type);
  if (fields.empty()) throw ApiError(404, "台账类型不存在");
  std::vector<Field> out;
  for (const records::LedgerField& f : fields) {
    Field field = Field::body(f.key, field_type(f.type));
    if (f.required) field = std::move(field).required();
    // only_options limits the value to the ledger's listed options.
    if (f.only_options) field = std::move(field).one_of(std::vector<std::string>(f.options.begin(), f.options.end()));
    out.push_back(std::move(field));
  }
  return out;
}

// The generic update takes any JSON object and reads it with the body of its
// ledger; a body that does not fit answers 400 with the validation text.
Json body_for_generic_update(const std::string& type, const Request& req) {
  // Unknown types are rejected before any schema is built.
  if (!records::is_generic_ledger_type(type)) throw ApiError(404, "台账类型不存在");
  // A throwaway route carrying this ledger's fields validates a copy of the body and headers, so
  // the check works as if the route had declared them. The validated body is then read back from
  // the probe's json.
  Route probe;
  probe.fields = ledger_body(type);
  probe.json_body = true;
  Request r;
  r.body = req.body;
  r.headers = req.headers;
  const Json errors = validate_request(probe, r);
  // Only the first error is reported. Its loc parts are joined by dots, and non-string parts are
  // dumped: loc ["body","items",2] becomes "body.items.2".
  if (!errors.empty()) {
    std::string where;
    for (const auto& part : errors[0].value("loc", Json::array()))
      where += (where.empty() ? "" : ".") + (part.is_string() ? part.get<std::string>() : part.dump());
    throw ValidationError("台账数据格式不正确：" + where + " " + errors[0].value("msg", std::string()));
  }
  return r.json;
}

Field record_id() { return Field::path("record_id", FieldType::Integer).required(); }

}  // namespace

void register_ledger_routes(Router& r) {
  // Before the {ledger_type} path, which would otherwise take it.
  r.get(
      "/api/ledgers/execution-overview", permission("LEDGER", "VIEW"),
      [](Request& req) {
        return Response::json(records::ledger_execution_overview(current_user(req), req.arg_int("project_id")));
      },
      {Field::query("project_id", FieldType::Integer).required()});
  // The fields of every ledger's body, from which the front end builds its
  // entry forms.
  r.get("/api/ledgers/fields", permission("LEDGER", "VIEW"),
        [](Request&) { return Response::json(records::ledger_field_lists()); });
  // project_id is required, and include_approvals counts only when it is exactly true. Paging,
  // filtering and sorting apply only when a list argument is sent, using the list shape of that
  // ledger type.
  r.get(
      "/api/ledgers/{ledger_type}", permission("LEDGER", "VIEW"),
      [](Request& req) {
        const std::string type = req.arg_text("ledger_type");
        Json rows = records::list_ledger(current_user(req), type, req.arg_int("project_id"),
                                         req.arg("include_approvals") == true);
        return list_response(req, std::move(rows), records::ledger_list_shape(type));
      },
      with_list_fields({Field::path("ledger_type", FieldType::String).required(),
                        Field::query("project_id", FieldType::Integer).required(),
                        Field::query("include_approvals", FieldType::Boolean).with_default(false)},
                       {}));
  // One create route per ledger type, each with its own declared body. type is captured by value,
  // so each handler keeps its own string after the loop.
  for (const std::string& type : records::ledger_types()) {
    r.post(
        "/api/ledgers/" + type, permission("LEDGER", "CREATE"),
        [type](Request& req) { return Response::json(records::create_ledger_record(current_user(req), type, req.json)); },
        ledger_body(type));
  }
  r.put(
      "/api/ledgers/v2/partner-transactions/{record_id}", permission("LEDGER", "UPDATE"),
      [](Request& req) {
        return Response::json(
            records::update_partner_transaction_v2(current_user(req), req.arg_int("record_id"), req.json));
      },
      [] {
        auto f = ledger_body("partner-transactions-v2");
        f.push_back(record_id());
        return f;
      }());
  // Built by hand with no body fields, so the router admits any JSON object.
  // body_for_generic_update then checks that object against the ledger named in the path.
  Route update;
  update.method = "PUT";
  update.pattern = "/api/ledgers/{ledger_type}/{record_id}";
  update.access = permission("LEDGER", "UPDATE");
  update.json_body = true;
  update.fields = {Field::path("ledger_type", FieldType::String).required(), record_id()};
  update.handler = [](Request& req) {
    const std::string type = req.arg_text("ledger_type");
    Json body = body_for_generic_update(type, req);
    return Response::json(records::update_ledger_record(current_user(req), type, req.arg_int("record_id"), body));
  };
  r.add(std::move(update));
  r.del(
      "/api/ledgers/{ledger_type}/{record_id}", permission("LEDGER", "DELETE"),
      [](Request& req) {
        return Response::json(
            records::delete_ledger_record(current_user(req), req.arg_text("ledger_type"), req.arg_int("record_id")));
      },
      {Field::path("ledger_type", FieldType::String).required(), record_id()});
}

}  // namespace app::api
