/*
 * Registers the /api/auth routes: anonymous phone-based sign-up, sign-in and password flows,
 * identity-token routes for picking a company or data location, and signed-in routes for the
 * session, password and avatar. Each phone flow goes through network_identity to the account
 * service, except in the test environment, where identity handles it locally. The identity-token
 * routes always use network_identity. Body values are read through text(), which turns a missing
 * or non-string value into an empty string, so the Field limits declared per route carry the
 * validation. Client address and user agent come from request_credentials, the same source the
 * access guard reads.
 */
#include "app/api/access_guard.h"
#include "app/api/context.h"
#include "app/api/routes.h"
#include "app/core/config.h"
#include "app/core/errors.h"
#include "app/core/strings.h"
#include "app/services/identity/avatar.h"
#include "app/services/identity/sessions.h"
#include "app/services/identity/sign_in.h"
#include "app/services/network_identity/network_sign_in.h"

namespace app::api {

using namespace http;
namespace identity = services::identity;
namespace network = services::network_identity;

namespace {

// Answers "" when the body is not an object, lacks the key, or holds a non-string there, e.g.
// {"phone": 123} gives "" instead of failing.
std::string text(const Request& req, const char* name) {
  const Json& b = req.json;
  if (!b.is_object() || !b.contains(name) || !b[name].is_string()) return "";
  return b[name].get<std::string>();
}

// Only the address and the already shortened user agent are taken; the token is dropped.
identity::Client client_of(const Request& req) {
  auto c = request_credentials(req);
  return {c.ip, c.user_agent};
}

// Lengths of what anonymous callers may send: a phone number, a password, a
// person's or company's name, a six-digit code and its request id.
size_t max_length_of(std::string_view name) {
  if (name == "phone") return 32;
  if (name == "code" || name == "purpose") return 16;
  if (name == "request_id") return 32;
  if (name == "name") return 50;
  if (name == "company_name") return 100;
  if (name == "identity_token") return 4096;
  if (name == "data_base64") return MAX_TEXT_LENGTH * 1000;  // the avatar service answers its own size limit
  return 128;  // passwords, MIME types
}

// Both helpers take their length from max_length_of by field name, so changing a limit there
// changes every route that uses that name.
Field required_text(const char* name) {
  return Field::body(name, FieldType::String).required().max_length(max_length_of(name));
}
Field optional_text(const char* name) { return Field::body(name, FieldType::String).max_length(max_length_of(name)); }

// A picture of up to 1 MiB in Base64 with room to spare, so that a slightly
// larger one gets the avatar's own size message.
constexpr size_t AVATAR_BODY_LIMIT = size_t(4) << 20;

Json success() { return Json{{"success", true}}; }

// Outside the test environment the phone-based flows go to the account
// service.
bool relayed() { return !config().is_test; }

// The body's identity_token wins; the X-Identity-Token header is used only when the body gives
// none or an empty one.
std::string identity_token_of(const Request& req) {
  std::string t = text(req, "identity_token");
  if (t.empty()) t = req.header("X-Identity-Token").value_or("");
  return t;
}

// The company asked for: `workspace_id`, else `company_id` (text or number).
std::string company_of(const Request& req) {
  // For example, {"workspace_id": " ", "company_id": 7} answers "7", since a blank workspace_id
  // falls through; a company_id that is neither text nor an integer answers "".
  std::string id = text(req, "workspace_id");
  if (trim(id).empty() && req.json.is_object() && req.json.contains("company_id")) {
    const Json& c = req.json["company_id"];
    id = c.is_string() ? c.get<std::string>() : c.is_number_integer() ? std::to_string(c.get<int64_t>()) : "";
  }
  return id;
}

// 422 for a body key outside `allowed`, in the frame's error-list form.
void refuse_extra_fields(const Request& req, std::initializer_list<const char*> allowed) {
  // A body that is not an object has no keys to check and passes.
  if (!req.json.is_object()) return;
  Json errors = Json::array();
  // Collects every unknown key before throwing, so a single 422 lists them all.
  for (auto it = req.json.begin(); it != req.json.end(); ++it) {
    bool known = false;
    for (const char* a : allowed) known = known || it.key() == a;
    if (!known)
      errors.push_back(Json{{"type", "extra_forbidden"},
                            {"loc", Json::array({"body", it.key()})},
                            {"msg", "Extra inputs are not permitted"},
                            {"input", it.value()}});
  }
  // Throwing leaves the handler before the service is called.
  if (!errors.empty()) throw ApiError(422, Json{{"detail", errors}});
}

// workspace_id is limited to 128 characters; company_id is declared Any because company_of accepts
// text or an integer.
Field company_fields_workspace() { return Field::body("workspace_id", FieldType::String).max_length(128); }
Field company_fields_company() { return Field::body("company_id", FieldType::Any); }

}  // namespace

void register_auth_routes(Router& r) {
  r.post(
      "/api/auth/send-code", anonymous(),
      [](Request& req) {
        // purpose is optional and arrives as "" when absent.
        if (relayed()) return Response::json(network::relay_send_code(text(req, "phone"), text(req, "purpose")));
        return Response::json(identity::send_code(text(req, "phone"), text(req, "purpose")));
      },
      {required_text("phone"), optional_text("purpose")});

  r.post(
      "/api/auth/register", anonymous(),
      [](Request& req) {
        // Registration is built positionally, so these reads must keep the order of the
        // Registration members.
        identity::Registration reg{text(req, "phone"), text(req, "password"),         text(req, "name"),
                                   text(req, "company_name"), text(req, "code"), text(req, "confirm_password"),
                                   text(req, "request_id")};
        if (relayed()) return Response::json(network::relay_register(reg, client_of(req)));
        return Response::json(identity::register_company(reg, client_of(req)));
      },
      {required_text("phone"), required_text("password"), required_text("name"), required_text("company_name"),
       required_text("code"), optional_text("confirm_password"), optional_text("request_id")});

  r.post(
      "/api/auth/reset-password", anonymous(),
      [](Request& req) {
        if (relayed())
          return Response::json(network::relay_reset_password(text(req, "phone"), text(req, "code"),
                                                              text(req, "password"), text(req, "confirm_password"),
                                                              text(req, "request_id")));
        return Response::json(identity::reset_password(text(req, "phone"), text(req, "code"), text(req, "password"),
                                                       text(req, "confirm_password"), text(req, "request_id")));
      },
      {required_text("phone"), required_text("code"), required_text("password"), optional_text("confirm_password"),
       optional_text("request_id")});

  r.post(
      "/api/auth/change-account-password", anonymous(),
      [](Request& req) {
        // Only the relayed path passes identity_token; the local change_account_password takes the
        // four password fields alone.
        if (relayed())
          return Response::json(network::relay_change_account_password(
              text(req, "phone"), text(req, "current_password"), text(req, "new_password"),
              text(req, "confirm_password"), text(req, "identity_token")));
        return Response::json(identity::change_account_password(text(req, "phone"), text(req, "current_password"),
                                                                text(req, "new_password"),
                                                                text(req, "confirm_password")));
      },
      {required_text("phone"), required_text("current_password"), required_text("new_password"),
       required_text("confirm_password"), optional_text("identity_token")});

  r.post(
      "/api/auth/login", anonymous(),
      [](Request& req) {
        // Both paths pass the client address and user agent along with the phone and password.
        if (relayed()) return Response::json(network::relay_login(text(req, "phone"), text(req, "password"), client_of(req)));
        return Response::json(identity::login(text(req, "phone"), text(req, "password"), client_of(req)));
      },
      {required_text("phone"), required_text("password")});

  r.post(
      "/api/auth/sms-login", anonymous(),
      [](Request& req) {
        // Unlike register and reset-password, SMS sign-in requires request_id.
        if (relayed())
          return Response::json(network::relay_sms_login(text(req, "phone"), text(req, "code"),
                                                         text(req, "request_id"), client_of(req)));
        return Response::json(
            identity::sms_login(text(req, "phone"), text(req, "code"), text(req, "request_id"), client_of(req)));
      },
      {required_text("phone"), required_text("code"), required_text("request_id")});

  // select-company and switch-company share the same fields and the same token and company
  // lookups, and differ only in the service call.
  r.post(
      "/api/auth/select-company", anonymous(),
      [](Request& req) { return Response::json(network::select_company(identity_token_of(req), company_of(req))); },
      {optional_text("identity_token"), company_fields_workspace(), company_fields_company()});
  // No fields are declared, and the token is read the same way as on the POST routes: from the
  // body, else the header.
  r.get("/api/auth/identity-session", anonymous(),
        [](Request& req) { return Response::json(network::identity_session_answer(identity_token_of(req))); });
  r.post(
      "/api/auth/connect-data", anonymous(),
      [](Request& req) { return Response::json(network::connect_data(identity_token_of(req), client_of(req))); },
      {optional_text("identity_token")});
  r.post(
      "/api/auth/select-data-location", anonymous(),
      [](Request& req) {
        return Response::json(network::select_data_location(identity_token_of(req), text(req, "data_location")));
      },
      {optional_text("identity_token"), optional_text("data_location")});
  r.post(
      "/api/auth/switch-company", anonymous(),
      [](Request& req) { return Response::json(network::switch_company(identity_token_of(req), company_of(req))); },
      {optional_text("identity_token"), company_fields_workspace(), company_fields_company()});
  r.post(
      "/api/auth/identity-logout", anonymous(),
      [](Request& req) { return Response::json(network::identity_logout(identity_token_of(req))); },
      {optional_text("identity_token")});
  r.post(
      "/api/auth/submit-feedback", anonymous(),
      [](Request& req) {
        // Checked first, so a body with an unlisted key never reaches submit_feedback.
        refuse_extra_fields(req, {"identity_token", "contact_name", "contact_phone", "content"});
        return Response::json(network::submit_feedback(identity_token_of(req), text(req, "contact_name"),
                                                       text(req, "contact_phone"), text(req, "content")));
      },
      {optional_text("identity_token"), Field::body("contact_name", FieldType::String).max_length(50),
       Field::body("contact_phone", FieldType::String).max_length(30),
       Field::body("content", FieldType::String).required().min_length(1).max_length(500)});

  // The signed-in routes read the person that the access guard attached to the request.
  r.get("/api/auth/me", signed_in(), [](Request& req) { return Response::json(identity::me(current_user(req))); });

  r.get(
      "/api/auth/check", signed_in(),
      [](Request& req) {
        return Response::json(identity::check(current_user(req), req.arg_text("module"), req.arg_text("action")));
      },
      {Field::query("module", FieldType::String).required(), Field::query("action", FieldType::String).required()});

  r.post("/api/auth/heartbeat", signed_in(), [](Request& req) {
    // Only the token id is passed, so the heartbeat concerns the session of this one token.
    identity::heartbeat(current_user(req).token_id);
    return Response::json(success());
  });

  r.post("/api/auth/logout", signed_in(), [](Request& req) {
    identity::sign_out(current_user(req));
    Response res = Response::json(success());
    // Clears the browser cookie by overwriting it at the root path with an empty value that has
    // already expired.
    res.set_header("Set-Cookie", std::string(SETTLEMENT_ADMIN_COOKIE_NAME) +
                                     "=\"\"; expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0; Path=/");
    return res;
  });

  // Unlike change-account-password, this route takes no confirmation field and no phone; the
  // caller is the signed-in person.
  r.post(
      "/api/auth/change-password", signed_in(),
      [](Request& req) {
        return Response::json(
            identity::change_password(current_user(req), text(req, "current_password"), text(req, "new_password")));
      },
      {required_text("current_password"), required_text("new_password")});

  // load_avatar answers the bytes and their MIME type. no-store keeps the picture out of caches,
  // and nosniff makes the browser keep to that type.
  r.get("/api/auth/avatar", signed_in(), [](Request& req) {
    auto image = identity::load_avatar(current_user(req));
    Response res = Response::bytes(std::move(image.bytes), image.mime_type);
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    return res;
  });

  // The registered route's body limit is raised to AVATAR_BODY_LIMIT, 4 << 20 bytes (4 MiB), on
  // the route itself rather than in the field list.
  r.put(
      "/api/auth/avatar", signed_in(),
      [](Request& req) {
        return Response::json(
            identity::update_avatar(current_user(req), text(req, "data_base64"), text(req, "mime_type")));
      },
      {required_text("data_base64"), required_text("mime_type")})
      .body_limit = AVATAR_BODY_LIMIT;

  // Takes no body and answers the service's result rather than success().
  r.del("/api/auth/avatar", signed_in(),
        [](Request& req) { return Response::json(identity::reset_avatar(current_user(req))); });
}

}  // namespace app::api
