#pragma once
// Small text helpers (ASCII case, trimming, joining, UTF-8 length).
#include <string>
#include <string_view>
#include <vector>

namespace app {

std::string trim(std::string_view s);
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);
bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
std::vector<std::string> split(std::string_view s, char sep);
// Number of code points of UTF-8 text (invalid bytes count one each).
size_t utf8_length(std::string_view s);
// The first `max_chars` code points of UTF-8 text (never cuts a character).
std::string utf8_prefix(std::string_view s, size_t max_chars);
// Trims ASCII blanks and the Unicode blanks that people paste (U+3000, NBSP).
std::string trim_unicode(std::string_view s);

}  // namespace app
