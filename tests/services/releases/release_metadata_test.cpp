// The update client's reading of the release service's metadata and its
// version order.
#include <gtest/gtest.h>

#include "app/core/errors.h"
#include "app/services/releases/release_metadata.h"

using app::Json;
using namespace app::services::releases;

namespace {

// A 64-character lowercase hex digest; the cases below refuse 63 characters and non-hex letters.
const std::string DIGEST(64, 'a');

Json good_metadata() {
  return Json{{"version", "V1.0.3"}, {"filename", "setup.exe"}, {"size_bytes", 1000}, {"sha256", DIGEST},
              {"release_notes", "修复"}};
}

// Returns the refusal message, or "(accepted)" when read_release_metadata throws nothing, so each
// case compares a single string; every refusal must also carry status 503.
std::string refusal(const Json& body) {
  try {
    read_release_metadata(body);
  } catch (const app::ApiError& e) {
    EXPECT_EQ(e.status(), 503);
    return e.detail().get<std::string>();
  }
  return "(accepted)";
}

// The second case has every field wrong yet reports only the size, so the size type is checked
// before version, file name and digest; each other case breaks one field of otherwise good
// metadata.
TEST(ReleaseMetadata, EachFieldIsCheckedInItsOrder) {
  auto with = [](const char* key, Json value) {
    Json m = good_metadata();
    m[key] = std::move(value);
    return m;
  };
  struct Case {
    const char* name;
    Json body;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"an array", Json::array({1}), "软件发布信息格式异常，请联系发行方"},
      {"size as text, everything else wrong too",
       Json{{"version", "x"}, {"filename", "../a"}, {"size_bytes", "abc"}, {"sha256", "z"}},
       "软件发布信息缺少安装包大小"},
      {"size missing", [] { Json m = good_metadata(); m.erase("size_bytes"); return m; }(), "软件发布信息缺少安装包大小"},
      {"size true", with("size_bytes", true), "软件发布信息缺少安装包大小"},
      {"size 10.5", with("size_bytes", 10.5), "软件发布信息缺少安装包大小"},
      {"version with four parts", with("version", "1.0.2.1"), "软件发布版本号格式异常"},
      {"version with a letter", with("version", "1.0.2a"), "软件发布版本号格式异常"},
      {"version a number", with("version", 1), "软件发布版本号格式异常"},
      {"file name with a folder", with("filename", "x/setup.exe"), "软件安装包文件名不安全"},
      {"file name with a backslash", with("filename", "x\\setup.exe"), "软件安装包文件名不安全"},
      {"file name not .exe", with("filename", "setup.msi"), "软件安装包文件名不安全"},
      {"file name empty", with("filename", "  "), "软件安装包文件名不安全"},
      {"size 0", with("size_bytes", 0), "软件安装包大小超出安全范围"},
      {"size -1", with("size_bytes", -1), "软件安装包大小超出安全范围"},
      {"size above 500 MiB", with("size_bytes", 524288001), "软件安装包大小超出安全范围"},
      {"digest of 63 characters", with("sha256", std::string(63, 'a')), "软件安装包校验值格式异常"},
      {"digest not hex", with("sha256", std::string(64, 'g')), "软件安装包校验值格式异常"},
      {"digest missing", [] { Json m = good_metadata(); m.erase("sha256"); return m; }(), "软件安装包校验值格式异常"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.body), c.message) << c.name;

  // Blanks around digest and version are trimmed, the upper-case digest comes back lowercase, the
  // lower-case v prefix is kept, and 524,288,000 bytes is accepted while the case above refuses
  // one byte more.
  Json upper = good_metadata();
  upper["sha256"] = " " + std::string(64, 'A') + " ";
  upper["version"] = " v1.0.3 ";
  upper["size_bytes"] = 524288000;
  ReleaseMetadata m = read_release_metadata(upper);
  EXPECT_EQ(m.sha256, DIGEST);
  EXPECT_EQ(m.version, "v1.0.3");
  EXPECT_EQ(m.size_bytes, 524288000);
}

// A leading V or v is ignored and each part compares as a number: 10 beats 2, 002 equals 2, an
// equal version is not newer, and a part too long for 64 bits still compares as larger.
TEST(ReleaseMetadata, VersionsCompareAsNumbers) {
  struct Case {
    const char* published;
    const char* installed;
    bool newer;
  };
  const std::vector<Case> cases = {
      {"V1.0.10", "V1.0.2", true},  {"1.0.2", "V1.0.2", false}, {"v1.0.3", "V1.0.2", true},
      {"V1.0.1", "V1.0.2", false},  {"V2.0.0", "V1.9.99", true}, {"V1.1.0", "V1.0.99", true},
      {"V0.9.99", "V1.0.0", false}, {"V1.0.002", "V1.0.2", false},
      {"V1.0.99999999999999999999", "V1.0.2", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_newer_version(c.published, c.installed), c.newer) << c.published;
}

}  // namespace
