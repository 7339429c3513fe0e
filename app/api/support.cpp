/*
 * Registers support messaging. Anyone may leave a message or read a thread by its token, while
 * reading or replying to a thread by id needs a signed-in user. The anonymous message route builds
 * a NewMessage from the body. It passes on whatever user attach_optional_user finds, so signed-in
 * and anonymous callers share one route.
 */
#include "app/api/access_guard.h"
#include "app/api/context.h"
#include "app/api/routes.h"
#include "app/services/support/support.h"

namespace app::api {

using namespace http;
namespace support = services::support;

void register_support_routes(Router& r) {
  // One Field reused by the message and reply routes, so both require content and cap it at 500
  // characters.
  const Field content = Field::body("content", FieldType::String).required().max_length(500);
  const Field thread_id = Field::path("thread_id", FieldType::Integer).required();
  r.post(
      "/api/support/messages", anonymous(),
      [](Request& req) {
        // A missing or non-string key gives an empty string instead of failing; e.g. an omitted
        // phone arrives as "".
        auto text = [&](const char* key) {
          auto it = req.json.find(key);
          return it != req.json.end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        auto id = req.json.find("thread_id");
        // A missing or non-integer thread_id becomes 0; e.g. {"thread_id": "5"} gives 0 because a
        // string is not an integer.
        support::NewMessage m{text("name"), text("phone"), text("content"),
                              id != req.json.end() && id->is_number_integer() ? id->get<int64_t>() : 0,
                              text("thread_token")};
        return Response::json(support::leave_message(m, attach_optional_user(req)));
      },
      {Field::body("name", FieldType::String).max_length(50), Field::body("phone", FieldType::String).max_length(30),
       content, Field::body("thread_id", FieldType::Integer),
       Field::body("thread_token", FieldType::String).max_length(128)});
  r.get(
      "/api/support/threads/by-token/{thread_token}/messages", anonymous(),
      [](Request& req) { return Response::json(support::thread_by_token(req.arg_text("thread_token"))); },
      {Field::path("thread_token", FieldType::String).required()});
  r.get(
      "/api/support/threads/{thread_id}/messages", signed_in(),
      [](Request& req) {
        return Response::json(support::thread_by_id(current_user(req), req.arg_int("thread_id")));
      },
      {thread_id});
  r.post(
      "/api/support/threads/{thread_id}/messages", signed_in(),
      [](Request& req) {
        // content is read directly because its declared field makes it required.
        return Response::json(
            support::reply(current_user(req), req.arg_int("thread_id"), req.json["content"].get<std::string>()));
      },
      {thread_id, content});
}

}  // namespace app::api
