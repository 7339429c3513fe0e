#include "app/api/context.h"
#include "app/api/routes.h"
#include "app/http/body_reader.h"
#include "app/services/approvals/approvals.h"
#include "app/services/confirmation/people.h"
#include "app/services/confirmation/requests.h"
#include "app/services/confirmation/roles.h"
#include "app/services/confirmation/settings.h"

namespace app::api {

using namespace http;
namespace confirmation = services::confirmation;

namespace {

Field request_id() { return Field::path("request_id", FieldType::Integer).required(); }
Field comment() { return Field::body("comment", FieldType::String).max_length(500); }
Field approval_enabled() { return Field::body("approval_enabled", FieldType::Boolean); }
Field items() {
  return Field::body("items", FieldType::Array)
      .items(Field::of(FieldType::Object).with_fields({Field::body("module_code", FieldType::String).max_length(64),
                                                       Field::body("confirm_mode", FieldType::String).max_length(32),
                                                       Field::body("assigned_user_id", FieldType::Any),
                                                       Field::body("remark", FieldType::String).max_length(500)}));
}

Json items_of(const Request& req) {
  const Json* list = BodyReader(req.json).find("items");
  return list ? *list : Json::array();
}

}  // namespace

void register_company_routes(Router& r) {
  r.get("/api/company/approval-settings", signed_in(), [](Request& req) {
    const auto& user = current_user(req);
    confirmation::require_company_user(user);
    return Response::json(confirmation::get_company_approval_settings(user.company_id()));
  });
  r.put(
      "/api/company/approval-settings", signed_in(),
      [](Request& req) {
        const auto& user = current_user(req);
        confirmation::require_company_admin(user);
        return Response::json(
            confirmation::set_company_approval_enabled(user, BodyReader(req.json).boolean("approval_enabled")));
      },
      {approval_enabled()});
  r.get("/api/company/data-confirmation-settings", signed_in(), [](Request& req) {
    const auto& user = current_user(req);
    confirmation::require_company_user(user);
    return Response::json(confirmation::list_data_confirmation_settings(user.company_id()));
  });
  r.put(
      "/api/company/data-confirmation-settings", signed_in(),
      [](Request& req) {
        const auto& user = current_user(req);
        confirmation::require_company_admin(user);
        return Response::json(confirmation::save_data_confirmation_settings(user, items_of(req)));
      },
      {items()});
  r.get("/api/company/approval-confirmers", signed_in(), [](Request& req) {
    const auto& user = current_user(req);
    confirmation::require_company_user(user);
    return Response::json(confirmation::list_company_confirmers(user.company_id()));
  });
  r.put(
      "/api/company/confirmation-settings", signed_in(),
      [](Request& req) {
        const auto& user = current_user(req);
        confirmation::require_company_admin(user);
        return Response::json(confirmation::save_confirmation_settings(
            user, BodyReader(req.json).boolean("approval_enabled"), items_of(req)));
      },
      {approval_enabled(), items()});

  r.get(
      "/api/company/approval-requests", signed_in(),
      [](Request& req) {
        return Response::json(confirmation::list_company_approval_requests(current_user(req), req.arg_text("status")));
      },
      {Field::query("status", FieldType::String).max_length(32).with_default("pending")});
  r.get("/api/company/approval-requests/mine", signed_in(), [](Request& req) {
    return Response::json(confirmation::list_my_approval_requests(current_user(req)));
  });
  r.post(
      "/api/company/approval-requests/{request_id}/approve", signed_in(),
      [](Request& req) {
        return Response::json(services::approvals::approve(current_user(req), req.arg_int("request_id"),
                                                           BodyReader(req.json).text_or("comment", "")));
      },
      {request_id(), comment()});
  r.post(
      "/api/company/approval-requests/{request_id}/reject", signed_in(),
      [](Request& req) {
        return Response::json(confirmation::reject_request(current_user(req), req.arg_int("request_id"),
                                                           BodyReader(req.json).text_or("comment", "")));
      },
      {request_id(), comment()});
  r.post(
      "/api/company/approval-requests/{request_id}/withdraw", signed_in(),
      [](Request& req) {
        return Response::json(confirmation::withdraw_request(current_user(req), req.arg_int("request_id")));
      },
      {request_id()});
}

}  // namespace app::api
