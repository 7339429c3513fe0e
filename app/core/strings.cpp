/*
 * Byte-level text helpers: ASCII trimming and case mapping, prefix and suffix tests, joining and
 * splitting, plus UTF-8 counting and truncation that read only lead bytes; trim_unicode builds on
 * trim, starts_with and ends_with.
 */
#include "app/core/strings.h"

#include <cctype>

namespace app {

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

std::string to_lower(std::string_view s) {
  std::string r(s);
  for (auto& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

std::string to_upper(std::string_view s) {
  std::string r(s);
  for (auto& c : r) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return r;
}

// substr clamps to the size of s, so a prefix longer than s compares unequal instead of throwing.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view x) {
  return s.size() >= x.size() && s.substr(s.size() - x.size()) == x;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string r;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) r += sep;
    r += parts[i];
  }
  return r;
}

// Keeps empty fields: "a,,b" gives three parts, and an empty string gives one empty part, because
// reaching the end always emits the last field.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      out.emplace_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

size_t utf8_length(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The length comes from the lead byte alone, e.g. 0xE2 gives 3; stray continuation bytes,
    // invalid leads and a sequence cut short by the end of the text count one byte each.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    if (i + len > s.size()) len = 1;
    i += len;
    ++n;
  }
  return n;
}

std::string utf8_prefix(std::string_view s, size_t max_chars) {
  size_t i = 0;
  for (size_t n = 0; n < max_chars && i < s.size(); ++n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The same lead-byte rule as utf8_length, so the cut falls after a whole sequence.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    if (i + len > s.size()) len = 1;
    i += len;
  }
  return std::string(s.substr(0, i));
}

std::string trim_unicode(std::string_view s) {
  static const std::string_view blanks[] = {"\xE3\x80\x80", "\xC2\xA0"};
  std::string r = trim(s);
  bool changed = true;
  // Repeats until a pass strips nothing, so alternating runs of ASCII and listed blanks are all
  // removed.
  while (changed && !r.empty()) {
    changed = false;
    for (auto b : blanks) {
      if (starts_with(r, b)) { r = trim(std::string_view(r).substr(b.size())); changed = true; }
      if (ends_with(r, b)) { r = trim(std::string_view(r).substr(0, r.size() - b.size())); changed = true; }
    }
  }
  return r;
}

}  // namespace app
