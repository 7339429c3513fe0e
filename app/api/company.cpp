/*
 * Registers the company-wide routes: branding and logo, member accounts and their project access,
 * the administrator handover, the approval and data-confirmation settings, and the approval
 * request queue. The router guards every route here only with signed_in(). Most handlers then
 * narrow access themselves through company_user, company_admin or the require_* calls, which throw
 * before any service is reached. Bodies are declared as Field lists so the router validates them
 * first. Handlers read values through BodyReader or req.json and pass the current user and those
 * values to the members, confirmation or approvals services, returning the service's JSON
 * unchanged.
 */
#include "app/api/context.h"
#include "app/api/routes.h"
#include "app/http/body_reader.h"
#include "app/services/approvals/approvals.h"
#include "app/services/confirmation/people.h"
#include "app/services/confirmation/requests.h"
#include "app/services/confirmation/roles.h"
#include "app/services/confirmation/settings.h"
#include "app/services/members/company.h"

namespace app::api {

using namespace http;
namespace confirmation = services::confirmation;
namespace members = services::members;

namespace {

// Field builders reused by several routes; they are functions rather than shared constants, so
// each route receives its own Field.
Field request_id() { return Field::path("request_id", FieldType::Integer).required(); }
Field comment() { return Field::body("comment", FieldType::String).max_length(500); }
Field approval_enabled() { return Field::body("approval_enabled", FieldType::Boolean); }
// Every member of an items entry is optional and only length-limited, and assigned_user_id accepts
// any JSON type, so null, a number or a string all pass validation and the service decides what is
// acceptable.
Field items() {
  return Field::body("items", FieldType::Array)
      .items(Field::of(FieldType::Object).with_fields({Field::body("module_code", FieldType::String).max_length(64),
                                                       Field::body("confirm_mode", FieldType::String).max_length(32),
                                                       Field::body("assigned_user_id", FieldType::Any),
                                                       Field::body("remark", FieldType::String).max_length(500)}));
}

Field user_id() { return Field::path("user_id", FieldType::Integer).required(); }
Field text_field(const char* name, size_t max = 100) { return Field::body(name, FieldType::String).max_length(max); }

// Logos up to 1 MiB with room to spare, so that a larger one gets the
// logo's own size message.
constexpr size_t LOGO_BODY_LIMIT = size_t(2) << 20;

// Throws unless the signed-in user is the company administrator. The returned reference points
// into the request's stored user, so it stays valid only while req does.
const services::identity::CurrentUser& company_admin(Request& req) {
  const auto& user = current_user(req);
  confirmation::require_company_admin(user);
  return user;
}

// Same as company_admin, but any user of a company passes.
const services::identity::CurrentUser& company_user(Request& req) {
  const auto& user = current_user(req);
  confirmation::require_company_user(user);
  return user;
}

// The body's items array, or an empty array when the body has none. Routes that declare items as
// optional rely on this so the service always receives an array.
Json items_of(const Request& req) {
  const Json* list = BodyReader(req.json).find("items");
  return list ? *list : Json::array();
}

}  // namespace

void register_company_member_routes(Router& r) {
  r.get("/api/company/branding", signed_in(),
        [](Request& req) { return Response::json(members::company_branding(company_user(req))); });
  r.put(
      "/api/company/branding", signed_in(),
      [](Request& req) {
        // The default "" is normally never used, because company_name is declared required and
        // validation rejects a body without it.
        return Response::json(
            members::rename_company(company_admin(req), BodyReader(req.json).text_or("company_name", "")));
      },
      {text_field("company_name").required()});
  // no-store keeps an old logo from being served from cache after a replace or delete. nosniff
  // stops the browser from treating the bytes as any type other than the stored mime_type.
  r.get("/api/company/branding/logo", signed_in(), [](Request& req) {
    auto logo = members::company_logo(company_user(req));
    Response res = Response::bytes(std::move(logo.bytes), logo.mime_type);
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    return res;
  });
  // The raw body and its Content-Type go to the service unparsed, so the service judges type and
  // size. This route alone raises its body limit to LOGO_BODY_LIMIT.
  r.put("/api/company/branding/logo", signed_in(), [](Request& req) {
     const auto& user = company_admin(req);
     return Response::json(members::upload_company_logo(user, req.header("Content-Type").value_or(""), req.body));
   }).body_limit = LOGO_BODY_LIMIT;
  r.del("/api/company/branding/logo", signed_in(),
        [](Request& req) { return Response::json(members::remove_company_logo(company_admin(req))); });
  r.get("/api/company/my-permissions", signed_in(),
        [](Request& req) { return Response::json(members::my_permissions(company_user(req))); });

  // Optional member fields with their length caps. Order matters: create_fields replaces entries 0
  // and 1 by position, so moving name or phone would make other fields required.
  std::vector<Field> member_fields{text_field("name", 50), text_field("phone", 32), text_field("management_role", 32),
                                   text_field("business_role", 32), text_field("data_scope", 32),
                                   text_field("role", 32), text_field("status", 32), text_field("remark", 500)};
  r.get("/api/company/users", signed_in(),
        [](Request& req) { return Response::json(members::list_company_users(company_admin(req))); });
  // Creation copies the shared list and swaps in required versions of name (index 0) and phone
  // (index 1).
  std::vector<Field> create_fields = member_fields;
  create_fields[0] = text_field("name", 50).required();
  create_fields[1] = text_field("phone", 32).required();
  r.post(
      "/api/company/users", signed_in(),
      [](Request& req) { return Response::json(members::create_company_user(company_admin(req), req.json)); },
      create_fields);
  // Updating keeps every member field optional and adds the path user_id.
  std::vector<Field> update_fields = member_fields;
  update_fields.push_back(user_id());
  r.put(
      "/api/company/users/{user_id}", signed_in(),
      [](Request& req) {
        // Bound to a local first so the administrator check is sequenced before arg_int runs.
        // Within a single call, the order in which arguments are evaluated is unspecified.
        const auto& user = company_admin(req);
        return Response::json(members::update_company_user(user, req.arg_int("user_id"), req.json));
      },
      update_fields);
  r.del(
      "/api/company/users/{user_id}", signed_in(),
      [](Request& req) {
        const auto& user = company_admin(req);
        return Response::json(members::remove_company_user(user, req.arg_int("user_id")));
      },
      {user_id()});
  r.get(
      "/api/company/users/{user_id}/project-access", signed_in(),
      [](Request& req) {
        const auto& user = company_admin(req);
        return Response::json(members::project_access(user, req.arg_int("user_id")));
      },
      {user_id()});
  // Here items is required, and each entry must carry an integer project_id. items_of still falls
  // back to an empty array if the list is absent.
  r.put(
      "/api/company/users/{user_id}/project-access", signed_in(),
      [](Request& req) {
        const auto& user = company_admin(req);
        return Response::json(members::set_project_access(user, req.arg_int("user_id"), items_of(req)));
      },
      {user_id(), Field::body("items", FieldType::Array)
                      .required()
                      .items(Field::of(FieldType::Object).with_fields(
                          {Field::body("project_id", FieldType::Integer).required(),
                           Field::body("project_role", FieldType::String).max_length(32)}))});
  r.get("/api/company/admin-transfer/candidates", signed_in(),
        [](Request& req) { return Response::json(members::admin_transfer_candidates(company_admin(req))); });
  // First handover step, given only the target account id. The final transfer below must also send
  // target_account_id, current_password, request_id and code, and its whole body goes to the
  // service.
  r.post(
      "/api/company/admin-transfer/code", signed_in(),
      [](Request& req) {
        const auto& user = company_admin(req);
        return Response::json(
            members::admin_transfer_code(user, BodyReader(req.json).text_or("target_account_id", "")));
      },
      {text_field("target_account_id", 128).required()});
  r.post(
      "/api/company/admin-transfer", signed_in(),
      [](Request& req) { return Response::json(members::transfer_admin(company_admin(req), req.json)); },
      {text_field("target_account_id", 128).required(), text_field("current_password", 128).required(),
       text_field("request_id", 128).required(), text_field("code", 16).required()});
}

// Member routes are registered first, then the settings and approval queue routes that follow.
void register_company_routes(Router& r) {
  register_company_member_routes(r);
  // Settings reads take the company from the signed-in user, not from the request, so a user only
  // reaches their own company's settings.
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
  // Saves the approval switch and the per-module items in one service call; both body fields are
  // optional.
  r.put(
      "/api/company/confirmation-settings", signed_in(),
      [](Request& req) {
        const auto& user = current_user(req);
        confirmation::require_company_admin(user);
        return Response::json(confirmation::save_confirmation_settings(
            user, BodyReader(req.json).boolean("approval_enabled"), items_of(req)));
      },
      {approval_enabled(), items()});

  // status defaults to "pending" when the query omits it. No role check happens here; the service
  // receives the user and decides.
  r.get(
      "/api/company/approval-requests", signed_in(),
      [](Request& req) {
        return Response::json(confirmation::list_company_approval_requests(current_user(req), req.arg_text("status")));
      },
      {Field::query("status", FieldType::String).max_length(32).with_default("pending")});
  r.get("/api/company/approval-requests/mine", signed_in(), [](Request& req) {
    return Response::json(confirmation::list_my_approval_requests(current_user(req)));
  });
  // Approving goes through the approvals service, while reject and withdraw go through
  // confirmation. An omitted comment reaches the service as an empty string, and a sent one is
  // capped at 500 characters.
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
