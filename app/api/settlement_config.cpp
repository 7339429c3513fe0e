/*
 * Registers the settlement-mode list and a project's settlement configuration routes: read, save
 * and preview. Save and preview share config_fields, which declares the project path id and makes
 * every body field optional. The analysis service handles parsing and checks. Reading and
 * previewing need PROJECT VIEW, and saving needs PROJECT UPDATE.
 */
#include "app/api/context.h"
#include "app/api/routes.h"
#include "app/services/analysis/settlement_config.h"

namespace app::api {

using namespace http;

namespace {

// The configuration payload: every field optional; texts and numbers (rates
// as percentages or fractions, numbers also as decimal texts).
std::vector<Field> config_fields() {
  // The path id leads the list, so one vector serves both the save and the preview path.
  std::vector<Field> fields = {Field::path("project_id", FieldType::Integer).required()};
  for (const char* name : {"settlement_main_mode", "management_fee_calc_method", "income_tax_handling",
                           "management_fee_tax_link_mode", "vat_tax_method", "tax_inclusion_scope"})
    fields.push_back(Field::body(name, FieldType::String).max_length(100));
  // These thirteen values are typed Any, leaving the number-or-text choice to the service.
  for (const char* name : {"management_fee_rate", "fixed_management_fee_amount", "management_fee_cap_amount",
                           "vat_rate", "vat_levy_rate", "prepaid_vat_rate", "surcharge_tax_rate",
                           "prepaid_income_tax_rate", "income_tax_measure_rate", "target_vat_burden_rate",
                           "target_total_tax_rate", "company_retention_amount", "project_ticket_tax_amount"})
    fields.push_back(Field::body(name, FieldType::Any));
  fields.push_back(Field::body("mode_params", FieldType::Object));
  // Each rule must be a JSON object; its keys are not declared here.
  fields.push_back(Field::body("tax_bearing_rules", FieldType::Array).items(Field::of(FieldType::Object)));
  fields.push_back(Field::body("retroactive_receipt_deduction_confirmation", FieldType::Boolean));
  return fields;
}

}  // namespace

void register_settlement_config_routes(Router& r) {
  r.get("/api/settlement-modes", permission("PROJECT", "VIEW"),
        [](Request&) { return Response::json(services::analysis::settlement_mode_options()); });
  r.get(
      "/api/projects/{project_id}/settlement-config", permission("PROJECT", "VIEW"),
      [](Request& req) {
        return Response::json(services::analysis::settlement_config(current_user(req), req.arg_int("project_id")));
      },
      {Field::path("project_id", FieldType::Integer).required()});
  // Only the save route sets json_body; the preview route below does not.
  r.put(
      "/api/projects/{project_id}/settlement-config", permission("PROJECT", "UPDATE"),
      [](Request& req) {
        return Response::json(
            services::analysis::save_settlement_config(current_user(req), req.arg_int("project_id"), req.json));
      },
      config_fields())
      .json_body = true;
  r.post(
      "/api/projects/{project_id}/settlement-preview", permission("PROJECT", "VIEW"),
      [](Request& req) {
        return Response::json(
            services::analysis::preview_settlement_config(current_user(req), req.arg_int("project_id"),
                                                          req.body.empty() ? Json() : req.json));
      },
      config_fields());
}

}  // namespace app::api
