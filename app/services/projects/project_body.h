#pragma once
// Reading the JSON body of the project routes: the frame's one body reader
// (http/body_reader.h, whose header states the rules) with the projects'
// messages, "<key>必须是数字" and "<key>超出允许范围", for a given value that is
// not a number or out of bounds.
#include <cstdint>
#include <optional>
#include <string>

#include "app/core/json.h"

namespace app::services::projects {

// The value under `key`, none when absent or null (or the body is not an
// object).
const Json* field(const Json& body, const char* key);
std::optional<std::string> text(const Json& body, const char* key);
std::string text_or(const Json& body, const char* key, const std::string& def);
// A number within the amount bound, none otherwise (never throws).
std::optional<double> parse_number(const Json& v);
// A number within the amount bound; throws ValidationError when given and not
// one.
std::optional<double> number(const Json& body, const char* key);
double number_or(const Json& body, const char* key, double def);
// Whole numbers and plain integer texts; none otherwise.
std::optional<int64_t> integer(const Json& body, const char* key);
// true/false, numbers (not 0), and the words "true", "1", "yes", "是".
bool boolean(const Json& body, const char* key);

}  // namespace app::services::projects
