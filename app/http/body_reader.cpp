/*
 * Reads typed fields out of a JSON request body held by reference; every typed reader starts from
 * find, so an absent key, a null value and a body that is not an object all read as not given.
 */
#include "app/http/body_reader.h"

#include <cmath>

#include "app/core/errors.h"
#include "app/core/numbers.h"
#include "app/core/strings.h"

namespace app::http {

const Json* BodyReader::find(const char* key) const {
  if (!body_.is_object()) return nullptr;
  auto it = body_.find(key);
  if (it == body_.end() || it->is_null()) return nullptr;
  return &*it;
}

bool BodyReader::has(const char* key) const { return find(key) != nullptr; }

Json BodyReader::raw(const char* key) const {
  const Json* v = find(key);
  return v ? *v : Json();
}

std::optional<std::string> BodyReader::text(const char* key) const {
  const Json* v = find(key);
  if (!v) return std::nullopt;
  if (v->is_string()) return v->get<std::string>();
  // Non-string values come back as their JSON text: 12 gives "12", true gives "true".
  return v->dump();
}

std::string BodyReader::text_or(const char* key, const std::string& fallback) const {
  auto v = text(key);
  return v ? *v : fallback;
}

std::string BodyReader::trimmed(const char* key) const { return trim_unicode(text_or(key, "")); }

std::optional<std::string> BodyReader::text_or_other(const char* key, const char* fallback_key) const {
  auto v = text(key);
  if (v && !v->empty()) return v;
  auto f = text(fallback_key);
  if (f && !f->empty()) return f;
  // Example: key "" with fallback "x" gives "x"; both "" gives the key's ""; key absent with
  // fallback "" gives nullopt.
  return v;
}

std::optional<int64_t> BodyReader::integer(const char* key) const {
  const Json* v = find(key);
  if (!v) return std::nullopt;
  // Unsigned integers above INT64_MAX skip this branch; a number with no fraction inside the
  // amount range is truncated to an integer, so 3.0 gives 3 while 1.5 gives nullopt.
  if (v->is_number_integer() && !(v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX)))
    return v->get<int64_t>();
  if (v->is_string()) return parse_integer_text(trim(v->get_ref<const std::string&>()));
  if (auto d = body_number(*v); d && std::floor(*d) == *d && within_amount_range(*d)) return static_cast<int64_t>(*d);
  return std::nullopt;
}

std::optional<double> BodyReader::number(const char* key, const NumberMessages& messages) const {
  const Json* v = find(key);
  if (!v) return std::nullopt;
  auto d = body_number(*v);
  // Unlike integer, an unreadable or out-of-range value throws here rather than reading as not
  // given.
  if (!d) throw ValidationError(messages.invalid);
  if (!within_amount_range(*d)) throw ValidationError(messages.out_of_range);
  return d;
}

double BodyReader::number_or(const char* key, double fallback, const NumberMessages& messages) const {
  auto v = number(key, messages);
  return v ? *v : fallback;
}

bool BodyReader::boolean(const char* key) const {
  const Json* v = find(key);
  if (!v) return false;
  if (v->is_boolean()) return v->get<bool>();
  // Any non-zero number is true, so 0.0 is false while 2 or -1 is true.
  if (v->is_number()) return v->get<double>() != 0;
  if (v->is_string()) {
    const std::string s = to_lower(trim(v->get_ref<const std::string&>()));
    return s == "true" || s == "1" || s == "yes" || s == "是";
  }
  return false;
}

bool is_blank(const std::optional<std::string>& text) { return !text || trim_unicode(*text).empty(); }

}  // namespace app::http
