#pragma once
// Recognising main materials in bill lines against the material catalogue:
// text and unit normalization, the longest-alias match with exclusion words,
// specifications, grouping by material, specification and unit, and the
// quantity proposal with its reason. Pure apart from reading the catalogue
// file once (material_catalogue()).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/json.h"

namespace app::services::planning {

inline constexpr const char* MATERIAL_CATALOGUE_FILE = "v4_material_catalog_v1.json";
inline constexpr size_t MATERIAL_CATALOGUE_SIZE = 120;
inline constexpr const char* CATALOGUE_INCOMPLETE_MESSAGE = "主要材料标准库文件不完整";

// A bill line handed to recognition.
struct SourceLine {
  int64_t source_item_id = 0;
  std::string item_code;
  std::string item_name;
  std::string unit;
  double quantity = 0;
  double upstream_total = 0;
  std::string hierarchy_path;
  std::string block_name;
  std::string scheme_name;
};

struct MaterialCandidate {
  std::string recognition_key;
  std::string material_code;
  std::string material_name;
  std::string material_category;
  std::string specification;
  std::string unit;
  std::string planning_unit;
  std::string quantity_mode;
  std::optional<double> reference_quantity;
  std::optional<double> suggested_quantity;
  bool quantity_requires_confirmation = true;
  std::string quantity_reason;
  int64_t source_item_count = 0;
  double source_amount = 0;
  Json sources = Json::array();  // one object per line, with its matched alias
};

class MaterialCatalogue;

// The catalogue read from `data` (throws std::runtime_error with
// CATALOGUE_INCOMPLETE_MESSAGE when it is not a complete catalogue).
std::shared_ptr<const MaterialCatalogue> parse_material_catalogue(const Json& data);
// The program's catalogue, read on first use and kept; a failed read is
// tried again on the next use. Thread-safe.
std::shared_ptr<const MaterialCatalogue> material_catalogue();

std::vector<MaterialCandidate> scan_labor_materials(const std::vector<SourceLine>& lines);
std::vector<MaterialCandidate> scan_labor_materials(const MaterialCatalogue& catalogue,
                                                    const std::vector<SourceLine>& lines);

// NFKC, case folding, "×" as "x", blanks and the listed punctuation removed.
std::string normalize_match_text(std::string_view text);
// NFKC, case folding, spaces removed, then the unit alias table.
std::string normalize_material_unit(std::string_view unit);
// Throws ValidationError "{from}与{to}不属于可自动换算的同量纲单位".
double convert_material_quantity(double quantity, const std::string& from_unit, const std::string& to_unit);

}  // namespace app::services::planning
