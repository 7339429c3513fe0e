// The server's sheet catalogue and the template's description
// (templates/exports/sheets.json, from which the template is generated) say
// the same thing, and the shipped template has exactly those headers.
#include <gtest/gtest.h>

#include "app/core/config.h"
#include "app/core/paths.h"
#include "app/services/exports/complete_export.h"
#include "app/services/exports/ooxml.h"
#include "tests/services/exports/read_back.h"

namespace ex = app::services::exports;
using app::Json;

namespace {
// Resolves the application's base directory as a string; both tests append the checked-in template
// paths to it, so they read the templates from that tree and not from a build output.
std::string source_dir() { return app::default_base_dir().string(); }
}  // namespace

// Checks the JSON description against complete_sheet_definitions field by field and index by
// index, so a reordering of sheets or columns on either side fails even when both sides hold the
// same entries.
TEST(ExportCatalogue, MatchesTheTemplateDescription) {
  auto parsed = app::parse_json(app::read_file(source_dir() + "/templates/exports/sheets.json"));
  ASSERT_TRUE(parsed.ok());
  Json sheets = parsed.value["sheets"];
  const auto& defs = ex::complete_sheet_definitions();
  // ASSERT rather than EXPECT, so that a count mismatch ends the test before sheets[i] is indexed
  // past the end of the shorter list.
  ASSERT_EQ(sheets.size(), defs.size());
  for (size_t i = 0; i < defs.size(); ++i) {
    // Labels every failure inside this iteration with the sheet key, so it is clear which sheet
    // differs.
    SCOPED_TRACE(defs[i].key);
    EXPECT_EQ(sheets[i]["key"], defs[i].key);
    EXPECT_EQ(sheets[i]["name"], defs[i].name);
    EXPECT_EQ(sheets[i]["title"], defs[i].title);
    // Portrait is read as a bool and width as a double, and the widths are compared exactly, so
    // the JSON must hold the very same double as the definition.
    EXPECT_EQ(sheets[i]["portrait"].get<bool>(), defs[i].portrait);
    ASSERT_EQ(sheets[i]["columns"].size(), defs[i].columns.size());
    for (size_t c = 0; c < defs[i].columns.size(); ++c) {
      EXPECT_EQ(sheets[i]["columns"][c]["key"], defs[i].columns[c].key);
      EXPECT_EQ(sheets[i]["columns"][c]["title"], defs[i].columns[c].title);
      EXPECT_EQ(sheets[i]["columns"][c]["width"].get<double>(), defs[i].columns[c].width);
      EXPECT_EQ(sheets[i]["columns"][c]["kind"], defs[i].columns[c].kind);
    }
  }
}

// Reads the shipped xlsx back through openpyxl and checks each sheet in catalogue order: its name,
// its title in A1, its column titles along row 3, and its page orientation.
TEST(ExportCatalogue, ShippedTemplateHoldsEverySheetWithItsHeaders) {
  Json book = app::testing::read_back(
      "xlsx", app::read_file(source_dir() + "/templates/exports/project_complete_export_template.xlsx"));
  const auto& defs = ex::complete_sheet_definitions();
  ASSERT_EQ(book["sheets"].size(), defs.size());
  for (size_t i = 0; i < defs.size(); ++i) {
    Json s = book["sheets"][i];
    SCOPED_TRACE(defs[i].name);
    EXPECT_EQ(s["name"], defs[i].name);
    EXPECT_EQ(s["cells"]["A1"], defs[i].title);
    for (size_t c = 0; c < defs[i].columns.size(); ++c)
      EXPECT_EQ(s["cells"][app::services::exports::column_letter(c + 1) + "3"], defs[i].columns[c].title);
    EXPECT_EQ(s["orientation"], defs[i].portrait ? "portrait" : "landscape");
  }
}
