/*
 * Registers the project routes: list, create, read, update and move to the recycle bin, plus
 * per-section rule editing and the confirmation of rule sections and business rules. Create and
 * update declare one shared body shape, and their handlers pass the raw JSON body on to the
 * project services. Update, section save and section confirm also hand those services
 * receipt_deductions, a callback taking a connection and a project id, through which receipt
 * deductions are resynchronised by the records service.
 */
#include "app/api/context.h"
#include "app/api/routes.h"
#include "app/http/body_reader.h"
#include "app/services/projects/projects.h"
#include "app/services/projects/rule_sections.h"
#include "app/services/records/receipt_deductions.h"

namespace app::api {

using namespace http;
namespace projects = services::projects;

namespace {

// The project body: one shape for create and update.
std::vector<Field> project_fields() {
  std::vector<Field> f;
  // project_name is the only required key and the only one with a length cap; every other key in
  // this list is optional.
  f.push_back(Field::body("project_name", FieldType::String).required().max_length(100));
  // Dates, modes and methods are all declared as plain strings, with no format or length check
  // here.
  for (const char* name :
       {"project_no", "owner_unit_name", "default_settlement_unit_name", "default_invoice_unit_name",
        "default_payer_unit_name", "manager_name", "project_manager_name", "undertaking_source", "contract_mode",
        "project_type", "contract_start_date", "planned_completion_date", "project_status", "management_fee_base",
        "management_fee_method", "management_fee_trigger", "management_fee_calc_method",
        "management_fee_tax_link_mode", "final_settlement_adjustment", "guarantee_mode", "income_tax_bearing",
        "income_tax_handling", "offset_benefit_owner", "settlement_main_mode", "tax_inclusion_scope",
        "vat_tax_method", "project_location_type", "institution_location_type", "surcharge_reduction_expiry",
        "remark"})
    f.push_back(Field::body(name, FieldType::String));
  // The unit ids are optional integers declared alongside the optional *_name strings above.
  for (const char* name : {"owner_unit_id", "default_settlement_unit_id", "default_invoice_unit_id",
                           "default_payer_unit_id"})
    f.push_back(Field::body(name, FieldType::Integer));
  for (const char* name :
       {"contract_amount", "management_fee_rate", "fixed_management_fee_amount", "management_fee_cap_amount",
        "guarantee_rate", "guarantee_amount", "vat_rate", "vat_levy_rate", "prepaid_vat_rate", "surcharge_tax_rate",
        "prepaid_income_tax_rate", "income_tax_measure_rate", "project_city_tax_rate", "institution_city_tax_rate",
        "education_surcharge_rate", "local_education_surcharge_rate", "surcharge_reduction_rate",
        "target_vat_burden_rate", "target_total_tax_rate", "company_retention_amount", "project_ticket_tax_amount"})
    f.push_back(Field::body(name, FieldType::Number));
  f.push_back(Field::body("is_cross_region", FieldType::Boolean));
  f.push_back(Field::body("retroactive_receipt_deduction_confirmation", FieldType::Boolean));
  // mode_params and the two arrays are declared by container type only; their inner shape is left
  // to the service.
  f.push_back(Field::body("mode_params", FieldType::Object));
  f.push_back(Field::body("management_fee_deduction_plans", FieldType::Array));
  f.push_back(Field::body("tax_bearing_rules", FieldType::Array));
  return f;
}

// Takes the list by value and appends the project_id path field, so callers can pass a temporary
// or an empty list ({}) for routes with no body.
std::vector<Field> with_project_id(std::vector<Field> f) {
  f.push_back(Field::path("project_id", FieldType::Integer).required());
  return f;
}

std::vector<Field> with_section(std::vector<Field> f) {
  // Adds the section_code path field (at most 32 characters) before project_id.
  f.push_back(Field::path("section_code", FieldType::String).required().max_length(32));
  return with_project_id(std::move(f));
}

// The fee and guarantee rules may have changed: the receipts' deductions
// follow, in the project's own transaction.
void receipt_deductions(app::db::Connection& conn, int64_t project_id) {
  // Matches the callback signature the project services take and only forwards to the records
  // service.
  services::records::sync_project_receipt_deductions(conn, project_id);
}

}  // namespace

void register_project_routes(Router& r) {
  r.get("/api/projects", permission("PROJECT", "VIEW"),
        [](Request& req) { return Response::json(projects::list_projects(current_user(req))); });
  r.post(
      "/api/projects", permission("PROJECT", "CREATE"),
      [](Request& req) {
        // Create passes no receipt_deductions callback, unlike update; the whole body goes to
        // submit_project.
        return Response::json(projects::submit_project(current_user(req), req.json));
      },
      project_fields());
  r.get(
      "/api/projects/{project_id}", permission("PROJECT", "VIEW"),
      [](Request& req) {
        return Response::json(projects::read_project(current_user(req), req.arg_int("project_id")));
      },
      with_project_id({}));
  r.put(
      "/api/projects/{project_id}", permission("PROJECT", "UPDATE"),
      [](Request& req) {
        int64_t id = req.arg_int("project_id");
        projects::update_project(current_user(req), id, req.json, receipt_deductions);
        // The update answers with the id from the path and a fixed success message.
        Json out{{"id", id}, {"message", "项目修改成功"}};
        return Response::json(out);
      },
      with_project_id(project_fields()));
  r.get(
      "/api/projects/{project_id}/rule-sections", permission("PROJECT", "VIEW"),
      [](Request& req) {
        return Response::json(projects::list_rule_sections(current_user(req), req.arg_int("project_id")));
      },
      with_project_id({}));
  r.put(
      "/api/projects/{project_id}/rule-sections/{section_code}", permission("PROJECT", "UPDATE"),
      [](Request& req) {
        // values is declared as Any, so any JSON type passes this field list and its shape per
        // section is left to save_rule_section.
        return Response::json(projects::save_rule_section(current_user(req), req.arg_int("project_id"),
                                                          req.arg_text("section_code"), req.json, receipt_deductions));
      },
      with_section({Field::body("values", FieldType::Any).required(),
                    Field::body("retroactive_receipt_deduction_confirmation", FieldType::Boolean)}));
  // Confirming is decided by the company's confirmer roles in the service:
  // the module matrix of a company grants no APPROVE action on projects.
  r.post(
      "/api/projects/{project_id}/rule-sections/{section_code}/confirm", permission("PROJECT", "VIEW"),
      [](Request& req) {
        return Response::json(projects::confirm_rule_section(current_user(req), req.arg_int("project_id"),
                                                             req.arg_text("section_code"), req.json,
                                                             receipt_deductions));
      },
      with_section({Field::body("note", FieldType::String).max_length(500),
                    Field::body("retroactive_receipt_deduction_confirmation", FieldType::Boolean)}))
      .json_body = true;
  // Like the section confirm, this route sets json_body; a missing note falls back to an empty
  // string.
  r.post(
      "/api/projects/{project_id}/business-rules/confirm", permission("PROJECT", "VIEW"),
      [](Request& req) {
        return Response::json(projects::confirm_business_rules(current_user(req), req.arg_int("project_id"),
                                                               http::BodyReader(req.json).text_or("note", "")));
      },
      with_project_id({Field::body("note", FieldType::String).max_length(500)}))
      .json_body = true;
  r.del(
      "/api/projects/{project_id}", permission("PROJECT", "DELETE"),
      [](Request& req) {
        int64_t id = req.arg_int("project_id");
        // Deleting here moves the project into the recycle bin; restore and permanent removal are
        // registered with the recycle-bin routes.
        projects::move_project_to_recycle_bin(current_user(req), id);
        return Response::json(Json{{"id", id}, {"message", "项目已移入回收站"}});
      },
      with_project_id({}));
}

}  // namespace app::api
