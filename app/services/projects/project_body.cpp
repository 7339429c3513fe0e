/*
 * Readers of request body fields for the project services, each passing through to
 * http::BodyReader; the number readers add error messages named after the field key.
 */
#include "app/services/projects/project_body.h"

#include "app/core/numbers.h"
#include "app/http/body_reader.h"

namespace app::services::projects {

namespace {

// For the key "合同金额" the messages read "合同金额必须是数字" and "合同金额超出允许范围".
http::NumberMessages messages_for(const char* key) {
  return {std::string(key) + "必须是数字", std::string(key) + "超出允许范围"};
}

}  // namespace

const Json* field(const Json& body, const char* key) { return http::BodyReader(body).find(key); }

std::optional<std::string> text(const Json& body, const char* key) { return http::BodyReader(body).text(key); }

std::string text_or(const Json& body, const char* key, const std::string& def) {
  return http::BodyReader(body).text_or(key, def);
}

// Works on a bare value rather than a body key: a number outside the amount range becomes nullopt,
// just like a non-number, instead of being reported.
std::optional<double> parse_number(const Json& v) {
  auto n = body_number(v);
  if (n && !within_amount_range(*n)) return std::nullopt;
  return n;
}

std::optional<double> number(const Json& body, const char* key) {
  return http::BodyReader(body).number(key, messages_for(key));
}

// def replaces any nullopt that number() answers for the key.
double number_or(const Json& body, const char* key, double def) { return number(body, key).value_or(def); }

std::optional<int64_t> integer(const Json& body, const char* key) { return http::BodyReader(body).integer(key); }

bool boolean(const Json& body, const char* key) { return http::BodyReader(body).boolean(key); }

}  // namespace app::services::projects
