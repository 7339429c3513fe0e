// The upload reader: every refusal of a hostile or broken package with its
// message, and what it reads from well-formed workbooks (shared and inline
// strings, prefixed SpreadsheetML, openpyxl output with blank rows).
#include <gtest/gtest.h>

#include "app/core/config.h"
#include "app/core/crypto.h"
#include "app/core/errors.h"
#include "app/core/paths.h"
#include "app/services/planning/workbook_reader.h"
#include "tests/services/planning/zip_builder.h"

namespace planning = app::services::planning;
using planning_test::build_zip;
using planning_test::inline_cell;
using planning_test::sheet_xml;
using planning_test::workbook;
using planning_test::ZipEntry;

namespace {

// Returns the ValidationError message for the upload, or "(read)" when reading succeeds. Other
// exception types are not caught and fail the test as errors.
std::string message_of(const std::string& base64) {
  try {
    planning::read_first_worksheet(base64);
  } catch (const app::ValidationError& e) {
    return e.what();
  }
  return "(read)";
}

// Every case hands the reader base64 text, the form in which it takes an upload.
std::string b64(const std::string& bytes) { return app::base64_encode(bytes); }

// reserve avoids repeated regrowth when building large payloads such as 250001 <si/> elements.
std::string repeat(const std::string& s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// A xorshift generator with a fixed seed gives the same bytes on every run. Deflate cannot shrink
// them, so the packed size stays close to the real size, which keeps the compression ratio low.
std::string pseudo_random(size_t n) {
  std::string out(n, '\0');
  uint32_t x = 2463534242u;
  for (auto& ch : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    ch = static_cast<char>(x & 0xff);
  }
  return out;
}

// A one-row sheet with an inline header cell. It is reused wherever only other parts of the
// package vary.
const std::string kOneRow = sheet_xml("<row>" + inline_cell("A1", "编号") + "</row>");

// Builds nine entity levels, each repeating the previous one ten times, so fully expanding lol9
// would give 10^9 copies of lol. The DTD sits in the shared strings part, and the expected message
// is the generic invalid-file one.
std::string billion_laughs() {
  std::string dtd = "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">";
  std::string prev = "lol";
  for (int i = 1; i < 10; ++i) {
    const std::string name = "lol" + std::to_string(i);
    dtd += "<!ENTITY " + name + " \"" + repeat("&" + prev + ";", 10) + "\">";
    prev = name;
  }
  return dtd + "]><sst xmlns=\"" + planning_test::kMainNs + "\"><si><t>&" + prev + ";</t></si></sst>";
}

// n tiny stored entries named p0, p1 and so on, each with distinct names and contents of x, used
// to pass the entry-count limit.
std::string many_entries(size_t n) {
  std::vector<ZipEntry> entries;
  for (size_t i = 0; i < n; ++i) entries.push_back({"p" + std::to_string(i), "x", false});
  return build_zip(entries);
}

// One refusal: a label printed on mismatch, a generator called inside the loop to build the
// upload, and the exact message expected.
struct Refusal {
  const char* what;
  std::function<std::string()> base64;
  const char* message;
};

}  // namespace

TEST(WorkbookReader, RefusesEachBrokenOrHostileUpload) {
  // Built once and captured by reference by the two large-declaration cases. 70 MiB declared over
  // about 400 KiB packed is a ratio near 179, under the 200 of the bomb case, so the size checks
  // are what refuse.
  const std::string random_400k = pseudo_random(400 * 1024);
  const std::vector<Refusal> cases = {
      {"over-long base64", [] { return std::string(planning::MAX_XLSX_BASE64_CHARS + 4, 'A'); },
       "Excel 文件不能为空且不得超过 20MB"},
      {"empty upload", [] { return std::string(); }, "Excel 文件不能为空且不得超过 20MB"},
      {"base64 with blanks", [] { return std::string("UEsD BAo="); }, "请选择有效的 .xlsx 工程量清单文件"},
      {"data URL prefix", [] { return "data:application/zip;base64," + b64("PK"); }, "请选择有效的 .xlsx 工程量清单文件"},
      {"not a zip", [] { return b64("just some text, not an archive"); }, "请选择有效的 .xlsx 工程量清单文件"},
      {"513 entries", [] { return b64(many_entries(513)); }, "Excel 文件包含的内部文件过多"},
      {"repeated entry name",
       [] { return b64(build_zip({{"xl/a.xml", "<a/>"}, {"xl/b.xml", "<b/>"}, {"xl/a.xml", "<c/>"}})); },
       "Excel 文件包含重复的内部文件"},
      {"encrypted entry", [] { return b64(build_zip({{"xl/a.xml", "<a/>", false, std::nullopt, 1}})); },
       "不支持加密的 Excel 文件"},
      {"entry declaring more than 64 MiB",
       [&] { return b64(build_zip({{"xl/big.bin", random_400k, false, 70u << 20}})); },
       "Excel 文件解压后内容过大"},
      {"entries declaring more than 100 MiB together",
       [&] {
         // Each entry declares 60 MiB, under the 64 MiB single limit. Together they declare 120
         // MiB, past the 100 MiB total, so only the total check fires.
         return b64(build_zip({{"xl/a.bin", random_400k, false, 60u << 20}, {"xl/b.bin", random_400k, false, 60u << 20}}));
       },
       "Excel 文件解压后总内容过大"},
      {"zip bomb: 300 KB from 1 KB",
       [] {
         // About 1 KB packed, 300 KB declared and real: ratio above 200.
         return b64(build_zip({{"xl/worksheets/sheet1.xml", std::string(300 * 1024, ' ')}}));
       },
       "Excel 文件压缩比例异常"},
      {"non-empty entry stored in zero bytes",
       [] { return b64(build_zip({{"xl/a.xml", "", false, 10u}})); }, "Excel 文件压缩比例异常"},
      {"entry inflating beyond its declared size",
       [] {
         // Deflated random bytes really inflate to 50000 while the directory declares 40000, so
         // the reader must notice the excess while inflating.
         ZipEntry e{"xl/worksheets/sheet1.xml", pseudo_random(50000), true, 40000u};
         // The relationships part is present so that the refusal comes from the entry's contents,
         // not from a missing worksheet.
         return b64(build_zip({{"xl/_rels/workbook.xml.rels", planning_test::rels("worksheets/sheet1.xml")}, e}));
       },
       "Excel 文件解压后内容过大"},
      {"entry shorter than its declared size",
       [] {
         // Here the data inflates to 5000 of a declared 6000 bytes, so the entry ends short.
         ZipEntry e{"xl/worksheets/sheet1.xml", pseudo_random(5000), true, 6000u};
         return b64(build_zip({{"xl/_rels/workbook.xml.rels", planning_test::rels("worksheets/sheet1.xml")}, e}));
       },
       "Excel 文件内部内容不完整"},
      {"billion laughs in the shared strings", [] { return b64(workbook(kOneRow, billion_laughs())); },
       "请选择有效的 .xlsx 工程量清单文件"},
      {"doctype in the sheet",
       [] { return b64(workbook("<?xml version=\"1.0\"?><!DOCTYPE worksheet SYSTEM \"file:///etc/passwd\">" + kOneRow.substr(21))); },
       "请选择有效的 .xlsx 工程量清单文件"},
      {"malformed sheet XML", [] { return b64(workbook("<worksheet><sheetData><row></sheetData>")); },
       "请选择有效的 .xlsx 工程量清单文件"},
      {"no relationships part",
       [] { return b64(build_zip({{"xl/worksheets/sheet1.xml", kOneRow}})); }, "请选择有效的 .xlsx 工程量清单文件"},
      {"no worksheet relationship",
       [] {
         // The only worksheet-like relationship has another type, and rels() also adds a styles
         // relation, so no worksheet relationship exists.
         return b64(build_zip({{"xl/_rels/workbook.xml.rels", planning_test::rels("worksheets/sheet1.xml", "http://x/chartsheet")}}));
       },
       "Excel 中未找到工作表"},
      {"target climbing out of the worksheets folder",
       [] { return b64(workbook(kOneRow, std::nullopt, "worksheets/../../docProps/app.xml")); },
       "Excel 中的工作表路径无效"},
      {"absolute target outside the worksheets folder",
       [] { return b64(workbook(kOneRow, std::nullopt, "/xl/sharedStrings.xml")); }, "Excel 中的工作表路径无效"},
      {"target naming a missing part",
       [] { return b64(workbook(kOneRow, std::nullopt, "worksheets/sheet9.xml")); }, "请选择有效的 .xlsx 工程量清单文件"},
      {"100001 rows",
       [] { return b64(build_zip({{"xl/_rels/workbook.xml.rels", planning_test::rels("worksheets/sheet1.xml")},
                                  {"xl/worksheets/sheet1.xml", sheet_xml(repeat("<row/>", 100001)), false}})); },
       "Excel 工作表行数过多"},
      {"257 cells in one row", [] { return b64(workbook(sheet_xml("<row>" + repeat("<c/>", 257) + "</row>"))); },
       "Excel 工作表单行列数过多"},
      {"a cell in column 257", [] { return b64(workbook(sheet_xml("<row><c r=\"IW1\"><v>1</v></c></row>"))); },
       "Excel 工作表列数过多"},
      {"more than a million cells",
       [] {
         // 250 cells per row stays under the 256-per-row limit, while 4001 rows give 1,000,250
         // cells, just past a million.
         const std::string row = "<row>" + repeat("<c/>", 250) + "</row>";
         // Stored uncompressed so that this large, repetitive sheet does not trip the
         // compression-ratio check first.
         return b64(build_zip({{"xl/_rels/workbook.xml.rels", planning_test::rels("worksheets/sheet1.xml")},
                               {"xl/worksheets/sheet1.xml", sheet_xml(repeat(row, 4001)), false}}));
       },
       "Excel 工作表单元格数量过多"},
      {"shared index past the end",
       [] { return b64(workbook(sheet_xml("<row><c r=\"A1\" t=\"s\"><v>1</v></c></row>"), "<sst><si><t>a</t></si></sst>")); },
       "Excel 共享文本索引无效"},
      {"negative shared index",
       [] { return b64(workbook(sheet_xml("<row><c r=\"A1\" t=\"s\"><v>-1</v></c></row>"), "<sst><si><t>a</t></si></sst>")); },
       "Excel 共享文本索引无效"},
      {"shared index that is no integer",
       [] { return b64(workbook(sheet_xml("<row><c r=\"A1\" t=\"s\"><v>0.5</v></c></row>"), "<sst><si><t>a</t></si></sst>")); },
       "Excel 共享文本索引无效"},
      {"250001 shared strings",
       [] {
         // 250001 empty items, one past the count limit, stored uncompressed for the same reason.
         return b64(build_zip({{"xl/_rels/workbook.xml.rels", planning_test::rels("worksheets/sheet1.xml")},
                               {"xl/worksheets/sheet1.xml", kOneRow},
                               {"xl/sharedStrings.xml", "<sst>" + repeat("<si/>", 250001) + "</sst>", false}}));
       },
       "Excel 共享文本数量过多"},
      {"shared strings beyond 16M characters",
       [] {
         // One string of MAX_SHARED_STRING_CHARS + 1 characters, a single character past the
         // limit.
         return b64(build_zip({{"xl/_rels/workbook.xml.rels", planning_test::rels("worksheets/sheet1.xml")},
                               {"xl/worksheets/sheet1.xml", kOneRow},
                               {"xl/sharedStrings.xml",
                                "<sst><si><t>" + std::string(planning::MAX_SHARED_STRING_CHARS + 1, 'a') + "</t></si></sst>",
                                false}}));
       },
       "Excel 共享文本内容过大"},
  };
  // c.what labels any case whose message differs.
  for (const auto& c : cases) EXPECT_EQ(message_of(c.base64()), c.message) << c.what;
}

TEST(WorkbookReader, SharedAndInlineStringsAndPrefixedElementsReadAlike) {
  // The second item is split across two runs, which are joined into 项目名称.
  const std::string shared =
      "<sst xmlns=\"" + std::string(planning_test::kMainNs) +
      "\"><si><t>编号</t></si><si><r><t>项目</t></r><r><t>名称</t></r></si></sst>";
  // The index " 1 " has spaces yet still selects item 1. Row 2 has no C2 cell, so an empty string
  // fills index 2 before D2.
  const std::string with_shared = sheet_xml(
      "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\"><v> 1 </v></c></row>"
      "<row r=\"2\"><c r=\"A2\"><v>1.1</v></c>" + inline_cell("B2", "混凝土") + "<c r=\"D2\"><v>12.5</v></c></row>");
  // The same sheet with every element under an x: prefix bound to the main namespace, which must
  // read the same as the unprefixed form.
  const std::string prefixed =
      "<?xml version=\"1.0\"?><x:worksheet xmlns:x=\"" + std::string(planning_test::kMainNs) + "\"><x:sheetData>"
      "<x:row><x:c r=\"A1\" t=\"inlineStr\"><x:is><x:t>编号</x:t></x:is></x:c>"
      "<x:c r=\"B1\" t=\"inlineStr\"><x:is><x:r><x:t>项目</x:t></x:r><x:r><x:t>名称</x:t></x:r></x:is></x:c></x:row>"
      "<x:row><x:c r=\"A2\"><x:v>1.1</x:v></x:c><x:c r=\"B2\" t=\"inlineStr\"><x:is><x:t>混凝土</x:t></x:is></x:c>"
      "<x:c r=\"D2\"><x:v>12.5</x:v></x:c></x:row></x:sheetData></x:worksheet>";
  // Numeric cells come back as their text, 1.1 and 12.5, not reformatted.
  const std::vector<planning::SheetRow> expected = {{"编号", "项目名称"}, {"1.1", "混凝土", "", "12.5"}};
  EXPECT_EQ(planning::read_first_worksheet(b64(workbook(with_shared, shared))), expected);
  EXPECT_EQ(planning::read_first_worksheet(b64(workbook(prefixed))), expected);
}

TEST(WorkbookReader, CellsWithoutAColumnAreSkippedAndRowsKeepTheirPositions) {
  const std::string sheet = sheet_xml(
      "<row><c><v>lost</v></c><c r=\"C1\"><v>3</v></c></row>"
      "<row r=\"5\"/>"
      "<row r=\"9\"><c r=\"AB9\"><v>x</v></c></row>");
  // The first cell has no r attribute and is dropped, yet C1 still lands at index 2 with blanks
  // before it. The rows r="5" and r="9" become the second and third entries, following element
  // order.
  auto rows = planning::read_first_worksheet(b64(workbook(sheet)));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (planning::SheetRow{"", "", "3"}));
  EXPECT_TRUE(rows[1].empty());
  // AB is column 26 + 2 = 28, so the row is padded to 28 cells with x at index 27.
  ASSERT_EQ(rows[2].size(), 28u);
  EXPECT_EQ(rows[2][27], "x");
}

TEST(WorkbookReader, ReadsAnOpenpyxlWorkbookWithBlankRows) {
  // A fixture workbook read from the tests folder under the base directory.
  const auto path = app::default_base_dir() / "tests/services/planning/fixtures/bill_blank_rows.xlsx";
  auto rows = planning::read_first_worksheet(b64(app::read_file(path)));
  // The header, five written rows (one of them blank) and the machine line
  // written two rows further down: row elements in their order.
  ASSERT_EQ(rows.size(), 7u);
  // Column E of the header row, index 4.
  EXPECT_EQ(rows[0][4], "对上含税单价");
  EXPECT_EQ(rows[3], (planning::SheetRow{"1.1", "C30混凝土垫层", "m3", "12.5", "480"}));
  EXPECT_TRUE(rows[4].empty());
  // The sheet rows skipped before the machine line add no entries, so it sits at index 6, right
  // after the fifth written row.
  EXPECT_EQ(rows[6], (planning::SheetRow{"", "机械费", "项", "1", "1000"}));
}
