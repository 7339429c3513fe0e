/*
 * Registers the payment simulation, the final settlement calculation, and save, read, update and
 * delete of simulation schemes per project and page. Both calculations take their whole input from
 * the JSON body and get their field lists from payment_fields and final_settlement_fields. These
 * two lists share the tax inputs and payment lines through add_common_fields. The analysis service
 * does the arithmetic. Scheme routes share one path keyed by project_id and page_code.
 */
#include "app/api/context.h"
#include "app/api/routes.h"
#include "app/services/analysis/simulation.h"

namespace app::api {

using namespace http;

namespace {

// Optional number body field; flag below is the optional boolean counterpart.
Field amount(const char* name) { return Field::body(name, FieldType::Number); }
Field flag(const char* name) { return Field::body(name, FieldType::Boolean); }

// The tax inputs both simulations pass through, and the payment lines.
void add_common_fields(std::vector<Field>& fields) {
  // These thirteen tax inputs are all optional numbers, so the service sees any that are absent as
  // missing.
  for (const char* name : {"simulated_receipt_tax_rate", "simulated_prepaid_vat_rate", "simulated_surcharge_tax_rate",
                           "simulated_project_surcharge_tax_rate", "simulated_institution_surcharge_tax_rate",
                           "simulated_prepaid_income_tax_rate", "simulated_input_transfer_tax",
                           "simulated_stamp_tax_amount", "simulated_other_tax_amount",
                           "simulated_income_tax_adjustment", "simulated_management_fee_deduct", "simulated_tax_deduct",
                           "simulated_other_deduct"})
    fields.push_back(amount(name));
  fields.push_back(flag("auto_calculate_tax"));
  // Up to 1000 payment lines, each a JSON object whose keys are not declared here.
  fields.push_back(Field::body("downstream_payment_lines", FieldType::Array).max_length(1000).items(Field::of(FieldType::Object)));
  // Chosen in the body; 0 or absent is refused by the service with its message.
  fields.push_back(Field::body("project_id", FieldType::Integer));
}

// payment_amount is the only required input. With the 16 common fields the list holds 24; e.g.
// {"payment_amount": 1000, "project_id": 3} satisfies it.
std::vector<Field> payment_fields() {
  std::vector<Field> fields = {amount("payment_amount").required()};
  for (const char* name : {"simulated_receipt_amount", "simulated_receipt", "simulated_deductions",
                           "simulated_risk_deposit_deduct", "simulated_additional_available_funds"})
    fields.push_back(amount(name));
  for (const char* name : {"receipt_in_pool", "independent_measure"}) fields.push_back(flag(name));
  add_common_fields(fields);
  return fields;
}

// Both the tail receipt and the final payment are required; with the common fields the list holds
// 23.
std::vector<Field> final_settlement_fields() {
  std::vector<Field> fields = {amount("tail_receipt_amount").required(), amount("final_payment_amount").required()};
  for (const char* name : {"simulated_guarantee_release_amount", "simulated_guarantee_withhold_amount",
                           "simulated_penalty_deduct"})
    fields.push_back(amount(name));
  fields.push_back(flag("tail_receipt_in_pool"));
  // Declared as text of at most 20 characters, not as a flag.
  fields.push_back(Field::body("guarantee_refundable_override", FieldType::String).max_length(20));
  add_common_fields(fields);
  return fields;
}

std::vector<Field> scheme_path() {
  return {Field::path("project_id", FieldType::Integer).required(), Field::path("page_code", FieldType::String).required()};
}

// Create and update take the path pair plus two required objects; read and delete use scheme_path
// alone.
std::vector<Field> scheme_fields() {
  std::vector<Field> fields = scheme_path();
  fields.push_back(Field::body("input_state", FieldType::Object).required());
  fields.push_back(Field::body("result_snapshot", FieldType::Object).required());
  return fields;
}

}  // namespace

void register_simulation_routes(Router& r) {
  namespace analysis = services::analysis;
  // json_body is set on the returned route for both calculations.
  r.post(
       "/api/payment-simulation", permission("SIMULATION", "CREATE"),
       [](Request& req) { return Response::json(analysis::payment_simulation(current_user(req), req.json)); },
       payment_fields())
      .json_body = true;
  r.post(
       "/api/final-settlement", permission("SIMULATION", "CREATE"),
       [](Request& req) { return Response::json(analysis::final_settlement(current_user(req), req.json)); },
       final_settlement_fields())
      .json_body = true;
  // One template serves all four scheme routes, so a scheme is addressed only by project and page
  // code.
  const std::string scheme = "/api/projects/{project_id}/simulation-schemes/{page_code}";
  r.get(
      scheme, permission("SIMULATION", "VIEW"),
      [](Request& req) {
        return Response::json(
            analysis::read_simulation_scheme(current_user(req), req.arg_int("project_id"), req.arg_text("page_code")));
      },
      scheme_path());
  r.post(
      scheme, permission("SIMULATION", "CREATE"),
      [](Request& req) {
        // Create answers status 201, while update answers with the default status.
        return Response::json(analysis::create_simulation_scheme(current_user(req), req.arg_int("project_id"),
                                                                 req.arg_text("page_code"), req.json),
                              201);
      },
      scheme_fields());
  r.put(
      scheme, permission("SIMULATION", "UPDATE"),
      [](Request& req) {
        return Response::json(analysis::update_simulation_scheme(current_user(req), req.arg_int("project_id"),
                                                                 req.arg_text("page_code"), req.json));
      },
      scheme_fields());
  // Deleting a scheme asks for SIMULATION UPDATE, not a DELETE permission.
  r.del(
      scheme, permission("SIMULATION", "UPDATE"),
      [](Request& req) {
        return Response::json(
            analysis::delete_simulation_scheme(current_user(req), req.arg_int("project_id"), req.arg_text("page_code")));
      },
      scheme_path());
}

}  // namespace app::api
