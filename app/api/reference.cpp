/*
 * Registers the /api/reference routes for three lists: units, managers and payment accounts. Each
 * route is guarded by a REFERENCE permission. Every handler reads the current user, turns the JSON
 * body into the service's input type, calls the reference service and wraps the result. Unit and
 * manager creates answer the service's SaveResult through saved, and all other writes answer the
 * id with a fixed message through done. Update routes reuse the create field list and add the path
 * id through plus.
 */
#include "app/api/context.h"
#include "app/api/routes.h"
#include "app/services/reference/reference.h"

namespace app::api {

using namespace http;
namespace reference = services::reference;

namespace {

// Optional string body field; callers chain required() where the value must be present.
Field text(const char* name) { return Field::body(name, FieldType::String); }
// Required integer path parameter, read back in the handlers with arg_int under the same name.
Field id_path(const char* name) { return Field::path(name, FieldType::Integer).required(); }

std::vector<Field> unit_fields() {
  return {text("unit_name").required(), text("unit_type"), text("contact_name"), text("phone"), text("remark")};
}
std::vector<Field> manager_fields() {
  return {text("manager_name").required(), text("phone"), text("department"), text("remark")};
}
std::vector<Field> account_fields() {
  return {Field::body("unit_id", FieldType::Integer).required(), text("account_name").required(), text("bank_name"),
          text("account_no"), text("remark"), Field::body("is_default", FieldType::Integer)};
}
// Takes the vector by value and appends each extra field in argument order through a fold
// expression; e.g. plus(unit_fields(), id_path("unit_id")) gives six fields with the path id last.
template <class... F>
std::vector<Field> plus(std::vector<Field> f, F... more) {
  (f.push_back(std::move(more)), ...);
  return f;
}

// Passes the service's id, existing flag and message through unchanged, so the text here comes
// from the service, unlike done where each route fixes its own message.
Response saved(const reference::SaveResult& s) {
  Json out = Json::object();
  out["id"] = s.id;
  out["existing"] = s.existing;
  out["message"] = s.message;
  return Response::json(out);
}
Response done(int64_t id, const char* message) {
  Json out = Json::object();
  out["id"] = id;
  out["message"] = message;
  return Response::json(out);
}

}  // namespace

void register_reference_routes(Router& r) {
  r.get("/api/reference/units", permission("REFERENCE", "VIEW"),
        [](Request& req) { return Response::json(reference::list_units(current_user(req))); });
  r.post(
      "/api/reference/units", permission("REFERENCE", "CREATE"),
      [](Request& req) {
        return saved(reference::create_unit(current_user(req), reference::unit_input_from_json(req.json)));
      },
      unit_fields());
  r.put(
      "/api/reference/units/{unit_id}", permission("REFERENCE", "UPDATE"),
      [](Request& req) {
        // The id echoed in the response is the one from the path, since update_unit returns
        // nothing that is used here.
        int64_t id = req.arg_int("unit_id");
        reference::update_unit(current_user(req), id, reference::unit_input_from_json(req.json));
        return done(id, "单位修改成功");
      },
      plus(unit_fields(), id_path("unit_id")));
  r.del(
      "/api/reference/units/{unit_id}", permission("REFERENCE", "DELETE"),
      [](Request& req) {
        int64_t id = req.arg_int("unit_id");
        reference::delete_unit(current_user(req), id);
        return done(id, "单位删除成功");
      },
      {id_path("unit_id")});

  r.get("/api/reference/managers", permission("REFERENCE", "VIEW"),
        [](Request& req) { return Response::json(reference::list_managers(current_user(req))); });
  r.post(
      "/api/reference/managers", permission("REFERENCE", "CREATE"),
      [](Request& req) {
        return saved(reference::create_manager(current_user(req), reference::manager_input_from_json(req.json)));
      },
      manager_fields());
  r.put(
      "/api/reference/managers/{manager_id}", permission("REFERENCE", "UPDATE"),
      [](Request& req) {
        int64_t id = req.arg_int("manager_id");
        reference::update_manager(current_user(req), id, reference::manager_input_from_json(req.json));
        return done(id, "负责人修改成功");
      },
      plus(manager_fields(), id_path("manager_id")));
  r.del(
      "/api/reference/managers/{manager_id}", permission("REFERENCE", "DELETE"),
      [](Request& req) {
        int64_t id = req.arg_int("manager_id");
        reference::delete_manager(current_user(req), id);
        return done(id, "负责人删除成功");
      },
      {id_path("manager_id")});

  r.get("/api/reference/payment-accounts", permission("REFERENCE", "VIEW"),
        [](Request& req) { return Response::json(reference::list_payment_accounts(current_user(req))); });
  // Unlike units and managers, account creation returns a bare id, so the answer goes through done
  // and carries no existing flag.
  r.post(
      "/api/reference/payment-accounts", permission("REFERENCE", "CREATE"),
      [](Request& req) {
        int64_t id =
            reference::create_payment_account(current_user(req), reference::account_input_from_json(req.json));
        return done(id, "付款账户保存成功");
      },
      account_fields());
  r.put(
      "/api/reference/payment-accounts/{account_id}", permission("REFERENCE", "UPDATE"),
      [](Request& req) {
        int64_t id = req.arg_int("account_id");
        reference::update_payment_account(current_user(req), id, reference::account_input_from_json(req.json));
        return done(id, "付款账户修改成功");
      },
      plus(account_fields(), id_path("account_id")));
}

}  // namespace app::api
