#include "app/services/projects/project_body.h"

#include "app/core/errors.h"
#include "app/core/numbers.h"
#include "app/core/strings.h"

namespace app::services::projects {

const Json* field(const Json& body, const char* key) {
  if (!body.is_object()) return nullptr;
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return nullptr;
  return &*it;
}

std::optional<std::string> text(const Json& body, const char* key) {
  const Json* v = field(body, key);
  if (!v) return std::nullopt;
  if (v->is_string()) return v->get<std::string>();
  return v->dump();
}

std::string text_or(const Json& body, const char* key, const std::string& def) {
  auto v = text(body, key);
  return v ? *v : def;
}

std::optional<double> parse_number(const Json& v) {
  auto n = body_number(v);
  if (n && !within_amount_range(*n)) return std::nullopt;
  return n;
}

std::optional<double> number(const Json& body, const char* key) {
  const Json* v = field(body, key);
  if (!v) return std::nullopt;
  auto n = body_number(*v);
  if (!n) throw ValidationError(std::string(key) + "必须是数字");
  if (!within_amount_range(*n)) throw ValidationError(std::string(key) + "超出允许范围");
  return n;
}

double number_or(const Json& body, const char* key, double def) { return number(body, key).value_or(def); }

std::optional<int64_t> integer(const Json& body, const char* key) {
  const Json* v = field(body, key);
  if (!v) return std::nullopt;
  if (v->is_number_integer()) return v->get<int64_t>();
  auto n = parse_number(*v);
  if (!n) return std::nullopt;
  return static_cast<int64_t>(*n);
}

bool boolean(const Json& body, const char* key) {
  const Json* v = field(body, key);
  if (!v) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) return v->get<double>() != 0;
  if (v->is_string()) {
    std::string s = to_lower(trim(v->get<std::string>()));
    return s == "true" || s == "1" || s == "yes" || s == "是";
  }
  return false;
}

}  // namespace app::services::projects
