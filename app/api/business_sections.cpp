/*
 * Registers the per-project business section routes under /api/v4, where the section name in the
 * path chooses which kind of entry is listed, previewed or written. The list route answers the
 * section view through view_list_response, with its rows under "records". Preview, create and
 * update all take the same entry body from entry_fields, and delete takes only path fields.
 */
#include "app/api/context.h"
#include "app/api/list_params.h"
#include "app/api/routes.h"
#include "app/services/records/business_sections.h"

namespace app::api {

using namespace http;
namespace records = services::records;

namespace {

// project_id and section are always required; record_id is added only for the routes that address
// one record.
std::vector<Field> path_fields(bool with_record) {
  std::vector<Field> f{Field::path("project_id", FieldType::Integer).required(),
                       Field::path("section", FieldType::String).required()};
  if (with_record) f.push_back(Field::path("record_id", FieldType::Integer).required());
  return f;
}

// The entry body of every section; money fields are numbers, and the
// section answers its own messages for their values.
std::vector<Field> entry_fields(std::vector<Field> f) {
  // record_date is declared as plain text, not as a date, and amount as a number; both are
  // required.
  f.push_back(Field::body("record_date", FieldType::String).required());
  f.push_back(Field::body("amount", FieldType::Number).required());
  // The ids are integers and tax_rate and fee_amount are numbers; all the other entry keys are
  // optional strings.
  for (const char* key : {"unit_id", "downstream_contract_id"}) f.push_back(Field::body(key, FieldType::Integer));
  for (const char* key : {"tax_rate", "fee_amount"}) f.push_back(Field::body(key, FieldType::Number));
  for (const char* key : {"contract_type", "contract_content", "external_doc_no", "remark", "settlement_type",
                          "settlement_period", "settlement_basis", "is_deductible", "simple_vat_deductible_subcontract",
                          "receipt_method", "payment_method"})
    f.push_back(Field::body(key, FieldType::String));
  return f;
}

}  // namespace

void register_business_section_routes(Router& r) {
  const std::string base = "/api/v4/projects/{project_id}/business/{section}";
  r.get(
      base, permission("BUSINESS", "VIEW"),
      [](Request& req) {
        return view_list_response(
            req, records::business_section_view(current_user(req), req.arg_int("project_id"), req.arg_text("section")),
            "records", records::business_section_list_shape());
      },
      with_list_fields(path_fields(false), {true, true, {}}));
  // Preview is a POST but needs only VIEW permission.
  r.post(
      base + "/preview", permission("BUSINESS", "VIEW"),
      [](Request& req) {
        // An integer record_id from the query is passed on; a missing or non-integer one becomes
        // std::nullopt.
        const Json& id = req.arg("record_id");
        return Response::json(records::preview_business_section_entry(
            current_user(req), req.arg_int("project_id"), req.arg_text("section"),
            id.is_number_integer() ? std::optional<int64_t>(id.get<int64_t>()) : std::nullopt, req.json));
      },
      entry_fields([] {
        // Built in a lambda that runs at once, so that the query field joins the path fields
        // before entry_fields appends the body.
        auto f = path_fields(false);
        f.push_back(Field::query("record_id", FieldType::Integer));
        return f;
      }()));
  r.post(
      base, permission("BUSINESS", "CREATE"),
      [](Request& req) {
        return Response::json(records::create_business_section_record(current_user(req), req.arg_int("project_id"),
                                                                       req.arg_text("section"), req.json));
      },
      entry_fields(path_fields(false)));
  // Update adds record_id to the path fields, and the service gets the section along with the
  // record id.
  r.put(
      base + "/{record_id}", permission("BUSINESS", "UPDATE"),
      [](Request& req) {
        return Response::json(records::update_business_section_record(
            current_user(req), req.arg_int("project_id"), req.arg_text("section"), req.arg_int("record_id"), req.json));
      },
      entry_fields(path_fields(true)));
  // Delete declares only the path fields and reads no body.
  r.del(
      base + "/{record_id}", permission("BUSINESS", "DELETE"),
      [](Request& req) {
        return Response::json(records::delete_business_section_record(current_user(req), req.arg_int("project_id"),
                                                                       req.arg_text("section"),
                                                                       req.arg_int("record_id")));
      },
      path_fields(true));
}

}  // namespace app::api
