// The layout document: fixed key set, sanitizing, storage and corruption.
#include <gtest/gtest.h>

#include <fstream>

#include "app/core/errors.h"
#include "app/core/paths.h"
#include "app/services/design/layout.h"
#include "tests/support/test_server.h"

using app::Json;
namespace design = app::services::design;

namespace {
// Each test gets a fresh temporary root with app/static created and the config loaded from an
// empty environment there, so the layout file starts absent and lives in that root.
class Layout : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(tmp_.path() / "app" / "static");
    app::set_config(app::load_config(app::testing::map_env({}), tmp_.path()));
  }
  std::filesystem::path file() const { return tmp_.path() / "app" / "static" / "ui-layout.config.json"; }
  app::testing::TempDir tmp_;
};
}  // namespace

// The order returned by items() is compared, so the default must list its 33 keys in exactly this
// order.
TEST_F(Layout, DefaultDocumentHasTheFixedKeysInOrder) {
  Json d = design::default_layout();
  std::vector<std::string> keys;
  for (auto& [k, v] : d.items()) keys.push_back(k);
  std::vector<std::string> expected = {
      "density", "defaultView", "theme", "navOrder", "secondaryNavOrder", "hiddenModules", "navLabels", "pageTitles",
      "metricOrder", "hiddenMetrics", "metricLabels", "metricUnits", "fieldOrder", "hiddenFields", "fieldLabels",
      "fieldPlaceholders", "fieldDefaults", "fieldRequired", "fieldWidths", "fieldGroups", "tableOrder",
      "hiddenColumns", "columnLabels", "frozenColumns", "tableDefaultSort", "emptyTexts", "buttonLabels",
      "hiddenButtons", "summaryFields", "optionOrder", "modalLayout", "reportTitles", "reportFooters"};
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(d["theme"].dump(), R"({"accent":"#3b932a","good":"#1f7a4d","warn":"#a86512","bad":"#b93632"})");
  EXPECT_EQ(d["navOrder"].size(), 11u);
  EXPECT_EQ(d["metricOrder"][4], "vatOffsetBalance");
}

// The first read finds no file, returns the default and writes it.
TEST_F(Layout, FirstReadWritesTheDefaultAndSaveSanitizes) {
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_EQ(design::read_layout(), design::default_layout());
  EXPECT_TRUE(std::filesystem::exists(file()));

  // Saving keeps only the known keys, drops unknown ones, keeps an explicit null and replaces a
  // nested value whole; the result always has all 33 keys and is what a later read returns.
  Json stored = design::save_layout(Json::parse(R"({"density":"compact","navLabels":null,"bogus":1,"theme":{"x":1}})"));
  EXPECT_EQ(stored["density"], "compact");
  EXPECT_TRUE(stored["navLabels"].is_null());
  EXPECT_FALSE(stored.contains("bogus"));
  EXPECT_EQ(stored["theme"].dump(), R"({"x":1})");  // nested values are kept as given
  EXPECT_EQ(stored.size(), 33u);
  EXPECT_EQ(design::read_layout(), stored);
  // Two-space indentation, Chinese kept as it is.
  design::save_layout(Json{{"navLabels", {{"dashboard", "看板"}}}});
  std::string text = app::read_file(file());
  EXPECT_NE(text.find("\n  \"density\""), std::string::npos);
  EXPECT_NE(text.find("看板"), std::string::npos);
}

TEST_F(Layout, CorruptFileIsRefusedAndNotRewritten) {
  // Text that is not JSON and JSON that is not an object both raise ApiError 400, and the file is
  // left byte for byte as it was.
  for (const char* content : {"{broken", "[1, 2]"}) {
    std::ofstream(file()) << content;
    try {
      design::read_layout();
      ADD_FAILURE() << content;
    } catch (const app::ApiError& e) {
      EXPECT_EQ(e.status(), 400);
      EXPECT_EQ(e.detail(), "排版配置文件损坏");
    }
    EXPECT_EQ(app::read_file(file()), content);
  }
}

TEST_F(Layout, UnwritableFolderStillAnswersTheDefault) {
  // The static folder replaced by a plain file: nothing can be written there,
  // whatever the privileges of the test.
  auto dir = file().parent_path();
  std::filesystem::remove_all(dir);
  std::ofstream(dir.string()) << "";
  // The failed write does not throw; the read still answers the default.
  EXPECT_EQ(design::read_layout(), design::default_layout());
}
