/*
 * Registers /api/settings for contract types, project classifications and project defaults, all
 * open to any signed-in user. Handlers pass the raw JSON body and any setting_id straight to the
 * company settings service and answer its JSON. The Field lists only declare and bound the
 * accepted inputs. Updates reuse the create list plus the path id through plus.
 */
#include "app/api/context.h"
#include "app/api/routes.h"
#include "app/services/settings/company_settings.h"

namespace app::api {

using namespace http;
namespace settings = services::settings;

namespace {

// Optional string body field with a length cap; e.g. text("direction", 16) allows at most 16
// characters, and required() is chained where needed.
Field text(const char* name, size_t max) { return Field::body(name, FieldType::String).max_length(max); }
Field setting_id() { return Field::path("setting_id", FieldType::Integer).required(); }

// Rates are read by the service, which answers the field's own message for
// a value that is not a number.
std::vector<Field> contract_type_fields() {
  return {text("direction", 16).required(), text("contract_type", 100).required(),
          text("stamp_tax_item", 100).required(), Field::body("stamp_tax_rate", FieldType::Any),
          Field::body("enabled", FieldType::Boolean)};
}
// group and option name are required, while enabled and sort_order may be left out on create and
// update alike.
std::vector<Field> classification_fields() {
  return {text("setting_group", 32).required(), text("option_name", 200).required(),
          Field::body("enabled", FieldType::Boolean), Field::body("sort_order", FieldType::Integer)};
}
// All four defaults are optional strings, so a save may carry any subset of them.
std::vector<Field> defaults_fields() {
  return {text("vat_tax_method", 16), text("vat_taxpayer_type", 16), text("institution_location_type", 16),
          text("surcharge_reduction_expiry", 32)};
}
// Appends the extra fields in order to a by-value copy; e.g. contract_type_fields() with
// setting_id() gives six fields.
template <class... F>
std::vector<Field> plus(std::vector<Field> f, F... more) {
  (f.push_back(std::move(more)), ...);
  return f;
}

}  // namespace

void register_settings_routes(Router& r) {
  r.get("/api/settings/contract-types", signed_in(),
        [](Request& req) { return Response::json(settings::list_contract_types(current_user(req))); });
  r.post(
      "/api/settings/contract-types", signed_in(),
      [](Request& req) { return Response::json(settings::create_contract_type(current_user(req), req.json)); },
      contract_type_fields());
  r.put(
      "/api/settings/contract-types/{setting_id}", signed_in(),
      [](Request& req) {
        return Response::json(settings::update_contract_type(current_user(req), req.arg_int("setting_id"), req.json));
      },
      plus(contract_type_fields(), setting_id()));
  // Contract types can be deleted here; classifications get only list, create and update routes.
  r.del(
      "/api/settings/contract-types/{setting_id}", signed_in(),
      [](Request& req) {
        return Response::json(settings::delete_contract_type(current_user(req), req.arg_int("setting_id")));
      },
      {setting_id()});

  r.get("/api/settings/project-classifications", signed_in(),
        [](Request& req) { return Response::json(settings::list_project_classifications(current_user(req))); });
  r.post(
      "/api/settings/project-classifications", signed_in(),
      [](Request& req) {
        return Response::json(settings::create_project_classification(current_user(req), req.json));
      },
      classification_fields());
  r.put(
      "/api/settings/project-classifications/{setting_id}", signed_in(),
      [](Request& req) {
        return Response::json(
            settings::update_project_classification(current_user(req), req.arg_int("setting_id"), req.json));
      },
      plus(classification_fields(), setting_id()));

  r.get("/api/settings/project-defaults", signed_in(),
        [](Request& req) { return Response::json(settings::get_project_defaults(current_user(req))); });
  // put returns the registered route, and its json_body flag is set on that returned object after
  // registration.
  r.put(
      "/api/settings/project-defaults", signed_in(),
      [](Request& req) { return Response::json(settings::save_project_defaults(current_user(req), req.json)); },
      defaults_fields())
      .json_body = true;
}

}  // namespace app::api
