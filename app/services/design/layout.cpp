/*
 * Builds, sanitizes, reads and stores the layout document as a JSON file under the configured
 * static directory. Every answer is derived from default_layout: a first read returns the default
 * itself, while a stored read and a save both go through sanitize_layout, which starts from the
 * default. read_layout tries to write the default only when the file is missing. save_layout
 * always sanitizes before it writes.
 */
#include "app/services/design/layout.h"

#include <filesystem>

#include "app/core/config.h"
#include "app/core/errors.h"
#include "app/core/logging.h"
#include "app/core/paths.h"

namespace app::services::design {

namespace fs = std::filesystem;

namespace {
fs::path layout_path() { return config().static_dir / "ui-layout.config.json"; }

// The document is indented by two spaces and non-ASCII text, such as Chinese labels, stays as raw
// UTF-8. Invalid UTF-8 bytes are replaced rather than making dump throw.
std::string serialize(const Json& doc) {
  return doc.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
}
}  // namespace

Json default_layout() {
  Json d = Json::object();
  d["density"] = "standard";
  d["defaultView"] = "dashboard";
  d["theme"] = Json{{"accent", "#3b932a"}, {"good", "#1f7a4d"}, {"warn", "#a86512"}, {"bad", "#b93632"}};
  d["navOrder"] = Json::array({"dashboard", "balance", "businessUp", "businessDown", "ledgers", "taxSummary",
                               "simulation", "taxFeeTool", "projects", "reports", "safety"});
  d["secondaryNavOrder"] = Json::object();
  d["hiddenModules"] = Json::array();
  d["navLabels"] = Json::object();
  d["pageTitles"] = Json::object();
  d["metricOrder"] =
      Json::array({"contractAmount", "receiptAmount", "paymentAmount", "availableBalance", "vatOffsetBalance"});
  d["hiddenMetrics"] = Json::array();
  // These seventeen keys all start as empty objects, to be filled per page, table or field.
  for (const char* k : {"metricLabels", "metricUnits", "fieldOrder", "hiddenFields", "fieldLabels",
                        "fieldPlaceholders", "fieldDefaults", "fieldRequired", "fieldWidths", "fieldGroups",
                        "tableOrder", "hiddenColumns", "columnLabels", "frozenColumns", "tableDefaultSort",
                        "emptyTexts", "buttonLabels"})
    d[k] = Json::object();
  d["hiddenButtons"] = Json::array();
  d["summaryFields"] = Json::object();
  d["optionOrder"] = Json::object();
  d["modalLayout"] = "inline";
  d["reportTitles"] = Json::object();
  d["reportFooters"] = Json::object();
  return d;
}

Json sanitize_layout(const Json& given) {
  Json out = default_layout();
  if (!given.is_object()) return out;
  // The loop walks the default's keys, not the given ones, and copies values without a type check.
  // For example, {"density": 5, "x": 1} yields density 5 and no "x".
  for (auto& [key, value] : out.items()) {
    auto it = given.find(key);
    if (it != given.end()) value = *it;
  }
  return out;
}

Json read_layout() {
  fs::path p = layout_path();
  std::error_code ec;
  // With an error code, a failed existence check returns false, so an unreadable folder is treated
  // like a missing file.
  if (!fs::exists(p, ec)) {
    Json d = default_layout();
    try {
      atomic_write_file(p, serialize(d));
    } catch (const std::exception& e) {
      // A read-only program folder: answer the default without storing it.
      logger()->warn("layout document not written: {}", e.what());
    }
    return d;
  }
  std::string text;
  try {
    text = read_file(p);
  } catch (const std::exception&) {
    // An unreadable file gets the same 400 as text that does not parse.
    throw ApiError(400, "排版配置文件损坏");
  }
  JsonParse parsed = parse_json(text);
  if (!parsed.ok() || !parsed.value.is_object()) throw ApiError(400, "排版配置文件损坏");
  // The stored file is not rewritten here, so extra keys stay on disk but never reach the caller.
  return sanitize_layout(parsed.value);
}

Json save_layout(const Json& given) {
  Json doc = sanitize_layout(given);
  // Nothing catches here, so a failed write reaches the caller, unlike the first-read write in
  // read_layout.
  atomic_write_file(layout_path(), serialize(doc));
  return doc;
}

}  // namespace app::services::design
