#include "app/api/access_guard.h"
#include "app/api/context.h"
#include "app/api/routes.h"
#include "app/core/config.h"
#include "app/services/identity/avatar.h"
#include "app/services/identity/sessions.h"
#include "app/services/identity/sign_in.h"

namespace app::api {

using namespace http;
namespace identity = services::identity;

namespace {

std::string text(const Request& req, const char* name) {
  const Json& b = req.json;
  if (!b.is_object() || !b.contains(name) || !b[name].is_string()) return "";
  return b[name].get<std::string>();
}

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

Field required_text(const char* name) {
  return Field::body(name, FieldType::String).required().max_length(max_length_of(name));
}
Field optional_text(const char* name) { return Field::body(name, FieldType::String).max_length(max_length_of(name)); }

// A picture of up to 1 MiB in Base64 with room to spare, so that a slightly
// larger one gets the avatar's own size message.
constexpr size_t AVATAR_BODY_LIMIT = size_t(4) << 20;

Json success() { return Json{{"success", true}}; }

}  // namespace

void register_auth_routes(Router& r) {
  r.post(
      "/api/auth/send-code", anonymous(),
      [](Request& req) { return Response::json(identity::send_code(text(req, "phone"), text(req, "purpose"))); },
      {required_text("phone"), optional_text("purpose")});

  r.post(
      "/api/auth/register", anonymous(),
      [](Request& req) {
        identity::Registration reg{text(req, "phone"), text(req, "password"),         text(req, "name"),
                                   text(req, "company_name"), text(req, "code"), text(req, "confirm_password"),
                                   text(req, "request_id")};
        return Response::json(identity::register_company(reg, client_of(req)));
      },
      {required_text("phone"), required_text("password"), required_text("name"), required_text("company_name"),
       required_text("code"), optional_text("confirm_password"), optional_text("request_id")});

  r.post(
      "/api/auth/reset-password", anonymous(),
      [](Request& req) {
        return Response::json(identity::reset_password(text(req, "phone"), text(req, "code"), text(req, "password"),
                                                       text(req, "confirm_password"), text(req, "request_id")));
      },
      {required_text("phone"), required_text("code"), required_text("password"), optional_text("confirm_password"),
       optional_text("request_id")});

  r.post(
      "/api/auth/change-account-password", anonymous(),
      [](Request& req) {
        return Response::json(identity::change_account_password(text(req, "phone"), text(req, "current_password"),
                                                                text(req, "new_password"),
                                                                text(req, "confirm_password")));
      },
      {required_text("phone"), required_text("current_password"), required_text("new_password"),
       required_text("confirm_password"), optional_text("identity_token")});

  r.post(
      "/api/auth/login", anonymous(),
      [](Request& req) {
        return Response::json(identity::login(text(req, "phone"), text(req, "password"), client_of(req)));
      },
      {required_text("phone"), required_text("password")});

  r.post(
      "/api/auth/sms-login", anonymous(),
      [](Request& req) {
        return Response::json(
            identity::sms_login(text(req, "phone"), text(req, "code"), text(req, "request_id"), client_of(req)));
      },
      {required_text("phone"), required_text("code"), required_text("request_id")});

  r.get("/api/auth/me", signed_in(), [](Request& req) { return Response::json(identity::me(current_user(req))); });

  r.get(
      "/api/auth/check", signed_in(),
      [](Request& req) {
        return Response::json(identity::check(current_user(req), req.arg_text("module"), req.arg_text("action")));
      },
      {Field::query("module", FieldType::String).required(), Field::query("action", FieldType::String).required()});

  r.post("/api/auth/heartbeat", signed_in(), [](Request& req) {
    identity::heartbeat(current_user(req).token_id);
    return Response::json(success());
  });

  r.post("/api/auth/logout", signed_in(), [](Request& req) {
    identity::sign_out(current_user(req));
    Response res = Response::json(success());
    res.set_header("Set-Cookie", std::string(SETTLEMENT_ADMIN_COOKIE_NAME) +
                                     "=\"\"; expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0; Path=/");
    return res;
  });

  r.post(
      "/api/auth/change-password", signed_in(),
      [](Request& req) {
        return Response::json(
            identity::change_password(current_user(req), text(req, "current_password"), text(req, "new_password")));
      },
      {required_text("current_password"), required_text("new_password")});

  r.get("/api/auth/avatar", signed_in(), [](Request& req) {
    auto image = identity::load_avatar(current_user(req));
    Response res = Response::bytes(std::move(image.bytes), image.mime_type);
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    return res;
  });

  r.put(
      "/api/auth/avatar", signed_in(),
      [](Request& req) {
        return Response::json(
            identity::update_avatar(current_user(req), text(req, "data_base64"), text(req, "mime_type")));
      },
      {required_text("data_base64"), required_text("mime_type")})
      .body_limit = AVATAR_BODY_LIMIT;

  r.del("/api/auth/avatar", signed_in(),
        [](Request& req) { return Response::json(identity::reset_avatar(current_user(req))); });
}

}  // namespace app::api
