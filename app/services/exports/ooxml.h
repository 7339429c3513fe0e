#pragma once
// Small pieces of SpreadsheetML shared by the template engine and the
// summary workbook: column letters, date serials, pugixml helpers.
#include <optional>
#include <string>
#include <string_view>

#include <pugixml.hpp>

namespace app::services::exports {

// 1 -> "A", 26 -> "Z", 27 -> "AA" (bijective base 26).
std::string column_letter(size_t n);

// The spreadsheet serial of a date text: an ISO 8601 date-time (a trailing
// "Z" or an offset is dropped, the clock time counts) gives days since
// 1899-12-30 plus the time of day, rounded to 10 decimals; failing that the
// first ten characters as a year-month-day date. None when neither reads.
std::optional<double> date_serial(std::string_view text);

// The local name of an element or attribute ("x:row" -> "row").
std::string_view local_name(const char* name);
// The first child with the local name, or an empty node.
pugi::xml_node child_named(pugi::xml_node parent, std::string_view local);
// The name for a new child of `parent` with the parent's namespace prefix.
std::string name_like(pugi::xml_node parent, std::string_view local);

// Parses a package part; throws std::runtime_error naming the part when it
// is not well-formed XML.
void parse_part(pugi::xml_document& doc, const std::string& data, const std::string& part_name);
// The part as it is stored: raw formatting, UTF-8, with its declaration.
std::string serialize_part(const pugi::xml_document& doc);
// Throws std::runtime_error when `data` is not well-formed XML.
void check_well_formed(const std::string& data, const std::string& part_name);

}  // namespace app::services::exports
