/*
 * Registers the business record routes under BUSINESS permissions: a filtered list per project,
 * plus create, update and delete. Update and delete address a record by its type and id in the
 * path. Create and update share one body description, record_fields, whose text limits follow the
 * entry forms; update adds the two path fields. The list route hands the service's rows to
 * list_response with the record list shape, and its query options are declared through
 * with_list_fields.
 */
#include "app/api/context.h"
#include "app/api/list_params.h"
#include "app/api/routes.h"
#include "app/services/records/business_records.h"

namespace app::api {

using namespace http;
namespace records = services::records;

namespace {

// Texts are bounded as the entry forms bound them, so that a value the page
// cannot show whole is refused at its field rather than stored.
Field text(const char* name, size_t max_length) { return Field::body(name, FieldType::String).max_length(max_length); }
// Length classes: codes and numbers 64, names 200, choice values 50, free notes 1000.
constexpr size_t CODE = 64, NAME = 200, CHOICE = 50, NOTE = 1000;
Field number(const char* name) { return Field::body(name, FieldType::Number); }
Field integer(const char* name) { return Field::body(name, FieldType::Integer); }

// with_path is true only for the update route. The body's record_type stays required there too, so
// update carries record_type in both the path and the body.
std::vector<Field> record_fields(bool with_path) {
  // Besides record_type and project_id, amount is the only required body field; every other value
  // is optional.
  std::vector<Field> f{text("record_type", CHOICE).required(),
                       integer("project_id").required(),
                       Field::body("record_date", FieldType::Date),
                       integer("unit_id"),
                       number("amount").required(),
                       number("tax_rate"),
                       text("invoice_type", CHOICE),
                       text("invoice_no", CODE),
                       text("contract_no", CODE),
                       integer("downstream_contract_id"),
                       text("contract_name", NAME),
                       text("contract_status", CHOICE),
                       number("final_settlement_amount"),
                       number("stamp_tax_rate"),
                       text("stamp_tax_rate_source", CHOICE),
                       text("direction", CHOICE),
                       text("business_category", CHOICE),
                       text("payment_category", CHOICE),
                       text("payment_purpose", NAME),
                       text("payment_method", CHOICE),
                       text("receipt_method", CHOICE),
                       number("fee_amount"),
                       text("transfer_account_name", NAME),
                       text("is_deductible", CHOICE),
                       text("simple_vat_deductible_subcontract", CHOICE),
                       text("external_doc_no", NAME),
                       text("source_note", NOTE),
                       text("voucher_no", CODE),
                       text("attachment_remark", NOTE),
                       text("remark", NOTE)};
  if (with_path) {
    f.push_back(Field::path("record_type", FieldType::String).required());
    f.push_back(Field::path("record_id", FieldType::Integer).required());
  }
  return f;
}

}  // namespace

void register_business_record_routes(Router& r) {
  r.get(
      "/api/business-records", permission("BUSINESS", "VIEW"),
      [](Request& req) {
        // project_id is required in the query. The filter table below lists the allowed values:
        // the five record types and the two direction values.
        return list_response(req, records::list_business_records(current_user(req), req.arg_int("project_id")),
                             records::business_record_list_shape());
      },
      with_list_fields({Field::query("project_id", FieldType::Integer).required()},
                       {true,
                        true,
                        {{"record_type",
                          {"contract", "upstream_invoice", "upstream_receipt", "downstream_invoice",
                           "downstream_payment"}},
                         {"direction", {"对上", "对下"}}}}));
  r.post(
      "/api/business-records", permission("BUSINESS", "CREATE"),
      [](Request& req) { return Response::json(records::create_business_record(current_user(req), req.json)); },
      record_fields(false));
  // The path's record type tells the service which kind of record the id refers to; it is passed
  // on as text.
  r.put(
      "/api/business-records/{record_type}/{record_id}", permission("BUSINESS", "UPDATE"),
      [](Request& req) {
        return Response::json(records::update_business_record(current_user(req), req.arg_text("record_type"),
                                                              req.arg_int("record_id"), req.json));
      },
      record_fields(true));
  // Delete declares only the two path fields and reads no body.
  r.del(
      "/api/business-records/{record_type}/{record_id}", permission("BUSINESS", "DELETE"),
      [](Request& req) {
        return Response::json(records::delete_business_record(current_user(req), req.arg_text("record_type"),
                                                              req.arg_int("record_id")));
      },
      {Field::path("record_type", FieldType::String).required(),
       Field::path("record_id", FieldType::Integer).required()});
}

}  // namespace app::api
