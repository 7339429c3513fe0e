#pragma once
// JSON types of the system. Answers and stored documents keep key order,
// since key order is part of the interface.
//
// Text from outside (request bodies, tokens, stored documents) is read with
// parse_json, never Json::parse: it refuses nesting deeper than a limit
// before any deep value is built (copying, printing or comparing a deeply
// nested value recurses once per level and would exhaust a worker's stack),
// and numbers that do not fit a double (1e400). Thread-safe; never throws.
#include <string_view>

#include <nlohmann/json.hpp>

namespace app {
using Json = nlohmann::ordered_json;

// Deepest nesting of arrays and objects accepted from outside text.
inline constexpr int MAX_JSON_DEPTH = 64;

struct JsonParse {
  enum class Status { Ok, Invalid, TooDeep };
  Status status = Status::Invalid;
  Json value;  // the document when status is Ok, else null
  bool ok() const { return status == Status::Ok; }
};
JsonParse parse_json(std::string_view text, int max_depth = MAX_JSON_DEPTH);

// The compact text of `value`, byte for byte what
// value.dump(-1, ' ', false, error_handler_t::replace) gives (invalid UTF-8 in
// a string becomes U+FFFD), written in one pass with the common string (valid
// UTF-8, nothing to escape) copied whole. Every answer body goes through it.
std::string dump_compact(const Json& value);
void append_compact(std::string& out, const Json& value);

}  // namespace app
