#pragma once
// Support messages: visitors and signed-in people leave messages in threads.
// A thread is known to its author by an unguessable public token that the
// author's page keeps; signed-in people may also reach their own company's
// threads by id. Every message written here has the sender type "user"; the
// listings give every message of a thread, whatever its sender.
#include <cstdint>
#include <optional>
#include <string>

#include "app/core/json.h"
#include "app/services/identity/current_user.h"

namespace app::services::support {

inline constexpr const char* MESSAGE_SENT = "留言已发送";
inline constexpr const char* EMPTY_CONTENT = "留言内容不能为空";
inline constexpr const char* THREAD_NOT_FOUND = "对话不存在";
inline constexpr const char* TOKEN_REQUIRED = "对话凭证已升级，请重新提交留言";
inline constexpr const char* NOT_YOUR_THREAD = "无权访问该留言对话";
inline constexpr const char* VISITOR_NAME = "访客";

// A message left through the open route, as sent (lengths are the route's).
struct NewMessage {
  std::string name;
  std::string phone;
  std::string content;
  int64_t thread_id = 0;
  std::string thread_token;
};

// Adds the message to the token's thread, or opens a thread for it (in the
// signed-in person's name when `author` is given). Answers `success`,
// `thread_token` and `message`.
Json leave_message(const NewMessage& message, const identity::CurrentUser* author);

// The thread of a public token with its messages (404 for a blank or unknown
// token).
Json thread_by_token(const std::string& token);

// A thread by id for its owner: a platform administrator, or a person of the
// thread's company who, when the thread has a user, is that user.
Json thread_by_id(const identity::CurrentUser& user, int64_t thread_id);
Json reply(const identity::CurrentUser& user, int64_t thread_id, const std::string& content);

}  // namespace app::services::support
