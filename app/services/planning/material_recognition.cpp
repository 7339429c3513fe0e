/*
 * Recognizes catalogue materials inside bill line names and groups them into material candidates.
 * The catalogue JSON is read once and turned into normalized aliases, exclusion words and optional
 * ICU specification patterns; it is then kept behind a mutex and shared by pointer. For each line,
 * match_line normalizes the name and picks the single material with the longest matching alias.
 * specification_of extracts a specification text from the raw name. Lines are then grouped by
 * material code, specification and normalized unit, summed, given a quantity proposal and sorted
 * by amount. Unit normalization and mass conversion are also exposed for use by other callers.
 */
#include "app/services/planning/material_recognition.h"

#include <unicode/normalizer2.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <stdexcept>

#include "app/core/config.h"
#include "app/core/errors.h"
#include "app/core/paths.h"
#include "app/core/strings.h"
#include "app/services/calc/money.h"

namespace app::services::planning {

namespace {

// Every failure to read, parse or check the catalogue ends here as a runtime_error carrying
// CATALOGUE_INCOMPLETE_MESSAGE.
[[noreturn]] void incomplete() { throw std::runtime_error(CATALOGUE_INCOMPLETE_MESSAGE); }

// Applies NFKC normalization and then case folding. If the normalizer cannot be obtained or fails,
// the raw text is only case-folded, so matching still runs but without the width and compatibility
// folding.
icu::UnicodeString nfkc_folded(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  if (U_FAILURE(status)) return s.foldCase();
  icu::UnicodeString normalized = nfkc->normalize(s, status);
  return U_FAILURE(status) ? s.foldCase() : normalized.foldCase();
}

std::string utf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

bool removed_in_matching(UChar32 c) {
  static const std::u32string punctuation = U"-_/\\,，。;；:：()（）[]【】";
  return u_isUWhiteSpace(c) || punctuation.find(static_cast<char32_t>(c)) != std::u32string::npos;
}

// Keys are whitespace-free, case-folded NFKC forms. NFKC turns "m³" into "m3" and "㎡" into "m2",
// so those keys map both the typed and the symbol forms to one canonical unit.
const std::map<std::string, std::string>& unit_aliases() {
  static const std::map<std::string, std::string> table = {
      {"m3", "m³"}, {"立方米", "m³"}, {"立方", "m³"}, {"m2", "㎡"},  {"平方米", "㎡"}, {"hm2", "hm²"},
      {"公顷", "hm²"}, {"ha", "hm²"}, {"m", "m"},  {"米", "m"},  {"延米", "m"},   {"延长米", "m"},
      {"g", "g"},     {"克", "g"},   {"kg", "kg"}, {"千克", "kg"}, {"公斤", "kg"},  {"t", "t"},
      {"吨", "t"}};
  return table;
}

// Factor to kilograms. Only g, kg and t have one, so these are the only units that convert between
// each other.
std::optional<double> mass_factor(const std::string& canonical) {
  if (canonical == "g") return 0.001;
  if (canonical == "kg") return 1.0;
  if (canonical == "t") return 1000.0;
  return std::nullopt;
}

// Non-array values and non-string entries are skipped without error, which yields an empty list.
std::vector<std::string> word_list(const Json& j) {
  std::vector<std::string> out;
  if (!j.is_array()) return out;
  for (const auto& w : j) {
    if (w.is_string()) out.push_back(w.get<std::string>());
  }
  return out;
}

}  // namespace

struct CatalogueMaterial {
  std::string code;
  std::string name;
  std::string category;
  std::string default_unit;
  std::string quantity_mode;
  // The raw text is kept for reporting matched_alias. The standard name is always tried first, as
  // the first alias.
  std::vector<std::pair<std::string, std::string>> aliases;  // (catalogue text, normalized)
  std::vector<std::string> exclusions;                        // normalized, non-empty
  std::unique_ptr<icu::RegexPattern> pattern;
};

class MaterialCatalogue {
 public:
  std::vector<std::string> global_exclusions;  // normalized, non-empty
  std::vector<CatalogueMaterial> materials;
};

// Example: "PVC-U Pipe 20×2" folds to "pvc-u pipe 20×2". The hyphen and spaces are then dropped
// and × becomes x, giving "pvcupipe20x2". Both line names and catalogue words pass through this,
// so they compare on the same form.
std::string normalize_match_text(std::string_view text) {
  const icu::UnicodeString folded = nfkc_folded(text);
  icu::UnicodeString out;
  for (int32_t i = 0; i < folded.length();) {
    const UChar32 c = folded.char32At(i);
    i += U16_LENGTH(c);
    if (c == 0x00D7) {
      out.append(static_cast<UChar32>('x'));
    } else if (!removed_in_matching(c)) {
      out.append(c);
    }
  }
  return utf8(out);
}

// Unlike match text, only whitespace is removed here. Punctuation stays, and an unknown unit comes
// back in its normalized form instead of failing.
std::string normalize_material_unit(std::string_view unit) {
  icu::UnicodeString folded = nfkc_folded(unit);
  icu::UnicodeString compact;
  for (int32_t i = 0; i < folded.length();) {
    const UChar32 c = folded.char32At(i);
    i += U16_LENGTH(c);
    if (!u_isUWhiteSpace(c)) compact.append(c);
  }
  const std::string normalized = utf8(compact);
  auto it = unit_aliases().find(normalized);
  return it == unit_aliases().end() ? normalized : it->second;
}

// Matching canonical units return the quantity rounded to 6 places. Mass units convert through
// kilograms: 2500 kg to t is 2500 × 1 / 1000 = 2.5. Any other pair, such as m to ㎡, throws a
// ValidationError naming the units as given, with placeholder labels when a unit is empty.
double convert_material_quantity(double quantity, const std::string& from_unit, const std::string& to_unit) {
  const std::string from = normalize_material_unit(from_unit), to = normalize_material_unit(to_unit);
  if (from == to) return calc::round_float(quantity, 6);
  auto f = mass_factor(from), t = mass_factor(to);
  if (f && t) return calc::round_float(quantity * *f / *t, 6);
  throw ValidationError((from_unit.empty() ? std::string("来源单位") : from_unit) + "与" +
                        (to_unit.empty() ? std::string("目标单位") : to_unit) + "不属于可自动换算的同量纲单位");
}

std::shared_ptr<const MaterialCatalogue> parse_material_catalogue(const Json& data) {
  // The catalogue is refused as a whole unless the version is exactly "V1.0" and the material
  // count is exactly MATERIAL_CATALOGUE_SIZE.
  if (!data.is_object() || data.value("version", Json()).get<Json>() != "V1.0") incomplete();
  const Json materials = data.value("materials", Json());
  if (!materials.is_array() || materials.size() != MATERIAL_CATALOGUE_SIZE) incomplete();
  auto catalogue = std::make_shared<MaterialCatalogue>();
  for (const char* key : {"global_device_exclusions", "global_non_new_exclusions"}) {
    for (const auto& w : word_list(data.value(key, Json()))) {
      // Words that normalize to empty are dropped, because an empty word would be found in every
      // name by std::string::find.
      if (auto n = normalize_match_text(w); !n.empty()) catalogue->global_exclusions.push_back(n);
    }
  }
  for (const auto& m : materials) {
    if (!m.is_object() || !m.value("material_code", Json()).is_string() || !m.value("standard_name", Json()).is_string()) {
      incomplete();
    }
    CatalogueMaterial c;
    c.code = m["material_code"].get<std::string>();
    c.name = m["standard_name"].get<std::string>();
    // Optional text fields of another type become empty instead of refusing the catalogue. A
    // material without a string code or standard name, or with a pattern that will not compile,
    // refuses it entirely.
    c.category = m.value("category_name", Json("")).is_string() ? m.value("category_name", std::string()) : "";
    c.default_unit = m.value("default_unit", Json("")).is_string() ? m.value("default_unit", std::string()) : "";
    c.quantity_mode = m.value("quantity_mode", Json("")).is_string() ? m.value("quantity_mode", std::string()) : "";
    std::vector<std::string> names = {c.name};
    for (const auto& a : word_list(m.value("aliases", Json()))) names.push_back(a);
    for (const auto& a : names) {
      if (auto n = normalize_match_text(a); !n.empty()) c.aliases.emplace_back(a, n);
    }
    for (const auto& w : word_list(m.value("exclusions", Json()))) {
      if (auto n = normalize_match_text(w); !n.empty()) c.exclusions.push_back(n);
    }
    if (auto p = m.value("specification_pattern", Json()); p.is_string() && !p.get<std::string>().empty()) {
      UErrorCode status = U_ZERO_ERROR;
      UParseError perr;
      // Patterns are compiled case-insensitive, and a CatalogueMaterial owns its compiled pattern.
      c.pattern.reset(icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(p.get<std::string>()),
                                                 UREGEX_CASE_INSENSITIVE, perr, status));
      if (U_FAILURE(status)) incomplete();
    }
    catalogue->materials.push_back(std::move(c));
  }
  return catalogue;
}

// Loads the catalogue lazily. The mutex makes concurrent first calls wait for a single load, and
// only a successful parse is kept.
std::shared_ptr<const MaterialCatalogue> material_catalogue() {
  static std::mutex lock;
  static std::shared_ptr<const MaterialCatalogue> loaded;
  std::lock_guard<std::mutex> guard(lock);
  if (loaded) return loaded;
  JsonParse parsed;
  try {
    // Any exception from reading the file or parsing the JSON becomes the incomplete-catalogue
    // error.
    parsed = parse_json(read_file(config().base_dir / "app/services/data" / MATERIAL_CATALOGUE_FILE));
  } catch (const std::exception&) {
    incomplete();
  }
  if (!parsed.ok()) incomplete();
  loaded = parse_material_catalogue(parsed.value);  // a failure leaves nothing kept: the next use reads again
  return loaded;
}

namespace {

bool contains_any(const std::string& text, const std::vector<std::string>& words) {
  return std::any_of(words.begin(), words.end(), [&](const std::string& w) { return text.find(w) != std::string::npos; });
}

struct Match {
  const CatalogueMaterial* material = nullptr;
  std::string alias;
};

// A global exclusion anywhere in the name rejects the line, while a material's own exclusions skip
// only that material. Example: aliases of 9 and 19 characters both found in the name means the
// 19-character one wins. Two different materials tying at the longest length give no match at all.
std::optional<Match> match_line(const MaterialCatalogue& catalogue, const std::string& name) {
  const std::string text = normalize_match_text(name);
  if (text.empty() || contains_any(text, catalogue.global_exclusions)) return std::nullopt;
  size_t best = 0;
  std::vector<Match> hits;
  for (const auto& m : catalogue.materials) {
    if (contains_any(text, m.exclusions)) continue;
    for (const auto& [alias, normalized] : m.aliases) {
      if (text.find(normalized) == std::string::npos) continue;
      // Length is counted in code points, not UTF-8 bytes, so a three-byte CJK character weighs
      // the same as one ASCII letter.
      const size_t length = icu::UnicodeString::fromUTF8(normalized).countChar32();
      if (length > best) {
        best = length;
        hits.clear();
      }
      // The same material hit by several aliases of equal length keeps its first hit, and that
      // hit's alias is reported.
      if (length == best) hits.push_back({&m, alias});
    }
  }
  if (hits.empty()) return std::nullopt;
  for (const auto& h : hits) {
    if (h.material->code != hits.front().material->code) return std::nullopt;  // ambiguous
  }
  return hits.front();
}

// Searches the raw line name, not the normalized text, and returns the whole first match trimmed.
// No pattern, an ICU error, no match or exceeding the time limit all give an empty specification.
std::string specification_of(const CatalogueMaterial& m, const std::string& name) {
  if (!m.pattern) return "";
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString input = icu::UnicodeString::fromUTF8(name);  // the matcher keeps a reference to it
  std::unique_ptr<icu::RegexMatcher> matcher(m.pattern->matcher(input, status));
  if (U_FAILURE(status)) return "";
  // Caps the matcher's work, so a costly pattern on a long name fails the search instead of
  // running on.
  matcher->setTimeLimit(200, status);
  if (!matcher->find(status) || U_FAILURE(status)) return "";
  return trim_unicode(utf8(matcher->group(status)));
}

// Only the "direct" mode with matching units gives a firm reference_quantity. Direct with other
// units, and "confirm", give only a suggested quantity. Any other mode proposes no quantity and
// explains why.
void propose_quantity(MaterialCandidate& c, const std::string& group_unit, double source_quantity) {
  if (c.quantity_mode == "direct" && group_unit == normalize_material_unit(c.planning_unit)) {
    c.reference_quantity = source_quantity;
    c.quantity_requires_confirmation = false;
    c.quantity_reason = "来源单位与材料规划单位一致，来源工程量可直接作为规划数量。";
  } else if (c.quantity_mode == "direct") {
    c.suggested_quantity = source_quantity;
    c.quantity_reason = "来源单位与材料规划单位不一致，数量需人工换算或填写最终数量。";
  } else if (c.quantity_mode == "confirm") {
    c.suggested_quantity = source_quantity;
    c.quantity_reason = "来源工程量仅供参考，材料数量需人工确认。";
  } else {
    c.quantity_reason = "当前清单只能确认材料存在，不能可靠推算材料数量。";
  }
}

}  // namespace

// Loads the catalogue on first use and throws if it is incomplete.
std::vector<MaterialCandidate> scan_labor_materials(const std::vector<SourceLine>& lines) {
  return scan_labor_materials(*material_catalogue(), lines);
}

std::vector<MaterialCandidate> scan_labor_materials(const MaterialCatalogue& catalogue,
                                                    const std::vector<SourceLine>& lines) {
  struct Group {
    MaterialCandidate candidate;
    std::string unit;  // normalized unit of the group
    double quantity = 0;
    double amount = 0;
  };
  std::vector<Group> groups;
  std::map<std::string, size_t> index;
  for (const auto& line : lines) {
    auto match = match_line(catalogue, line.item_name);
    if (!match) continue;
    const CatalogueMaterial& m = *match->material;
    const std::string spec = specification_of(m, line.item_name);
    const std::string unit = normalize_material_unit(line.unit);
    // Lines of one material are grouped only when both specification and normalized unit agree, so
    // "m3" and "立方米" lines join one group.
    const std::string key = m.code + "|" + spec + "|" + unit;
    auto [it, fresh] = index.emplace(key, groups.size());
    if (fresh) {
      Group g;
      g.unit = unit;
      MaterialCandidate& c = g.candidate;
      c.recognition_key = key;
      c.material_code = m.code;
      c.material_name = m.name;
      c.material_category = m.category;
      c.specification = spec;
      // The displayed unit is the raw unit of the group's first line, or the catalogue default
      // when that line has none. The planning unit is always the default.
      c.unit = line.unit.empty() ? m.default_unit : line.unit;
      c.planning_unit = m.default_unit;
      c.quantity_mode = m.quantity_mode;
      groups.push_back(std::move(g));
    }
    Group& g = groups[it->second];
    g.quantity += line.quantity;
    g.amount += line.upstream_total;
    ++g.candidate.source_item_count;
    g.candidate.sources.push_back({{"source_item_id", line.source_item_id},
                                   {"item_code", line.item_code},
                                   {"item_name", line.item_name},
                                   {"unit", line.unit},
                                   {"quantity", line.quantity},
                                   {"block_name", line.block_name},
                                   {"scheme_name", line.scheme_name},
                                   {"hierarchy_path", line.hierarchy_path},
                                   {"matched_alias", match->alias}});
  }
  std::vector<MaterialCandidate> out;
  for (auto& g : groups) {
    // Amounts are rounded to 2 places and quantities to 6, only once all lines of the group have
    // been summed.
    g.candidate.source_amount = calc::round_float(g.amount, 2);
    propose_quantity(g.candidate, g.unit, calc::round_float(g.quantity, 6));
    out.push_back(std::move(g.candidate));
  }
  // Sorts by amount, largest first, then by material code, then by specification. The stable sort
  // keeps first-seen order among groups that tie on all three.
  std::stable_sort(out.begin(), out.end(), [](const MaterialCandidate& a, const MaterialCandidate& b) {
    if (a.source_amount != b.source_amount) return a.source_amount > b.source_amount;
    if (a.material_code != b.material_code) return a.material_code < b.material_code;
    return a.specification < b.specification;
  });
  return out;
}

}  // namespace app::services::planning
