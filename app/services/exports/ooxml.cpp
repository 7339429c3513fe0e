/*
 * Converts column numbers to spreadsheet letters, turns ISO date and date-time text into
 * spreadsheet serial numbers, and wraps pugixml parsing and saving of package parts. date_serial
 * first reads the calendar date with day_number, then reads the clock with time_of_day when a 'T'
 * or space follows; both helpers rely on read_digits for fixed-width digit runs. child_named and
 * name_like match and build element names by local name, keeping the parent's namespace prefix.
 * parse_part, serialize_part and check_well_formed share one set of parse options, so a part loads
 * and saves the same way each time.
 */
#include "app/services/exports/ooxml.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace app::services::exports {

std::string column_letter(size_t n) {
  std::string s;
  while (n > 0) {
    // Subtracting 1 before each division makes the base bijective: n=26 gives r=25, 'Z', then n=0;
    // n=27 gives 'A', then n=1 gives 'A', so "AA". An n of 0 gives an empty string.
    const size_t r = (n - 1) % 26;
    s.insert(s.begin(), static_cast<char>('A' + r));
    n = (n - 1) / 26;
  }
  return s;
}

namespace {

bool read_digits(std::string_view s, size_t at, size_t count, int& out) {
  // Reads exactly `count` decimal digits from `at`. It fails when the text is too short or any
  // character is not a digit; on failure `out` may already hold partial digits.
  if (at + count > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Days since 1899-12-30 of a real calendar date "YYYY-MM-DD" at the start of `s`.
std::optional<int64_t> day_number(std::string_view s) {
  int y, m, d;
  if (s.size() < 10 || s[4] != '-' || s[7] != '-' || !read_digits(s, 0, 4, y) || !read_digits(s, 5, 2, m) ||
      !read_digits(s, 8, 2, d))
    return std::nullopt;
  using namespace std::chrono;
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}};
  // ok() rejects impossible dates such as 2023-02-30, and y < 1 rejects year 0000. With the
  // 1899-12-30 epoch, 1900-01-01 gives 2 and 2024-01-01 gives 45292.
  if (!ymd.ok() || y < 1) return std::nullopt;
  static const sys_days epoch = year{1899} / December / 30;
  return (sys_days{ymd} - epoch).count();
}

// The seconds of the day of an ISO time "HH:MM[:SS[.ffffff]]" followed by
// nothing, "Z" or an offset "+HH:MM"/"-HH:MM"; none when it does not read.
std::optional<double> time_of_day(std::string_view t) {
  int hh, mm, ss = 0;
  // Hours and minutes must be two digits each, separated by ':'. Range checks come later, after
  // the whole text has been read.
  if (!read_digits(t, 0, 2, hh) || t.size() < 5 || t[2] != ':' || !read_digits(t, 3, 2, mm)) return std::nullopt;
  size_t at = 5;
  double micro = 0;
  if (at < t.size() && t[at] == ':') {
    if (!read_digits(t, at + 1, 2, ss)) return std::nullopt;
    at += 3;
    if (at < t.size() && (t[at] == '.' || t[at] == ',')) {
      size_t start = ++at;
      double scale = 0.1;
      while (at < t.size() && t[at] >= '0' && t[at] <= '9') {
        // Only the first six fraction digits count; later digits are consumed but add nothing, so
        // ".1234567" gives 0.123456.
        if (at - start < 6) micro += (t[at] - '0') * scale;
        scale /= 10;
        ++at;
      }
      // A '.' or ',' with no digits after it makes the whole time unreadable.
      if (at == start) return std::nullopt;
      // Rounding to whole microseconds removes the floating-point noise left by summing scaled
      // digits.
      micro = std::round(micro * 1e6) / 1e6;
    }
  }
  // This rejects 24:00 and a seconds value of 60.
  if (hh > 23 || mm > 59 || ss > 59) return std::nullopt;
  std::string_view zone = t.substr(at);
  // The offset is checked for shape only. Its hours and minutes are neither range-checked nor
  // applied, so the clock time is kept as written.
  if (!zone.empty() && zone != "Z") {
    int oh, om;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !read_digits(zone, 1, 2, oh) || zone[3] != ':' ||
        !read_digits(zone, 4, 2, om))
      return std::nullopt;
  }
  // For example, "12:30:15.5" gives 45015.5 seconds.
  return hh * 3600.0 + mm * 60.0 + ss + micro;
}

}  // namespace

std::optional<double> date_serial(std::string_view text) {
  auto days = day_number(text);
  // A bare ten-character date gives whole days.
  if (days && text.size() == 10) return static_cast<double>(*days);
  // text[10] exists here, because day_number needs at least ten characters and exactly ten
  // returned above.
  if (days && (text[10] == 'T' || text[10] == ' ')) {
    if (auto secs = time_of_day(text.substr(11))) {
      const double serial = static_cast<double>(*days) + *secs / 86400.0;
      // For example, "2024-01-01T12:00" gives 45292 + 43200/86400 = 45292.5. Rounding to 10
      // decimals trims the noise of the division.
      return std::round(serial * 1e10) / 1e10;
    }
  }
  // When the time part does not read, or some other character follows the date, only the date
  // counts: "2024-01-01x" gives 45292.
  if (days) return static_cast<double>(*days);
  return std::nullopt;
}

std::string_view local_name(const char* name) {
  std::string_view n(name);
  auto colon = n.find(':');
  // Cuts at the first colon, so a name without a prefix comes back whole.
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// Only element nodes are considered, and they are matched by local name, so any prefix (or none)
// matches.
pugi::xml_node child_named(pugi::xml_node parent, std::string_view local) {
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && local_name(c.name()) == local) return c;
  return {};
}

std::string name_like(pugi::xml_node parent, std::string_view local) {
  std::string_view n(parent.name());
  auto colon = n.find(':');
  // A parent "x:sheetData" with "row" gives "x:row"; an unprefixed parent gives plain "row".
  return colon == std::string_view::npos ? std::string(local) : std::string(n.substr(0, colon + 1)) + std::string(local);
}

namespace {
// parse_declaration keeps the XML declaration node so it is saved back. parse_ws_pcdata_single
// keeps whitespace-only text when it is an element's only child.
constexpr unsigned kParseOptions = pugi::parse_default | pugi::parse_declaration | pugi::parse_ws_pcdata_single;
}

void parse_part(pugi::xml_document& doc, const std::string& data, const std::string& part_name) {
  auto result = doc.load_buffer(data.data(), data.size(), kParseOptions, pugi::encoding_utf8);
  if (!result) throw std::runtime_error("XML part " + part_name + " is not well-formed: " + result.description());
}

std::string serialize_part(const pugi::xml_document& doc) {
  std::ostringstream out;
  // Raw format with an empty indent adds no whitespace, so text content is stored exactly as
  // parsed.
  doc.save(out, "", pugi::format_raw, pugi::encoding_utf8);
  return out.str();
}

void check_well_formed(const std::string& data, const std::string& part_name) {
  // The document is thrown away; only the exception from parse_part matters.
  pugi::xml_document doc;
  parse_part(doc, data, part_name);
}

}  // namespace app::services::exports
