// The release store: upload checks, the pending -> current -> previous
// machine, verification of stored files.
#include <gtest/gtest.h>

#include <fstream>

#include "app/core/crypto.h"
#include "app/core/errors.h"
#include "app/core/paths.h"
#include "app/services/releases/release_store.h"
#include "tests/services/releases/installer_fixture.h"
#include "tests/support/test_server.h"

namespace fs = std::filesystem;
using app::Json;
using app::testing::fake_installer;
using namespace app::services::releases;

namespace {

// Each character is three bytes in UTF-8, so 2,000 characters accepted while 2,001 are refused
// shows the notes limit counts characters, not bytes.
std::string chinese_text(int characters) {
  std::string s;
  for (int i = 0; i < characters; ++i) s += "说";
  return s;
}

// Every test gets a fresh temporary folder; store() opens the store for the database file and
// package folder inside it.
class ReleaseStoreTest : public ::testing::Test {
 protected:
  app::testing::TempDir tmp;
  fs::path folder() const { return tmp.path() / "releases" / PRODUCT_KEY; }
  ReleaseStore& store() { return get_release_store(tmp.path() / "settlement_releases.db", folder()); }

  // Sends the bytes as one chunk and declares their true length unless declared is given, which
  // lets cases claim more bytes than they send.
  Json upload(const std::string& bytes, const std::string& version, const std::string& filename = "setup.exe",
              std::optional<int64_t> declared = std::nullopt, const std::string& notes = "") {
    bool sent = false;
    ChunkSource once = [&]() -> std::optional<std::string_view> {
      if (sent) return std::nullopt;
      sent = true;
      return std::string_view(bytes);
    };
    return store().stage_stream(once, version, notes, filename, declared ? declared : int64_t(bytes.size()));
  }

  // Returns the ValidationError message, or "(accepted)" when the call throws nothing.
  std::string refusal(const std::function<void()>& f) {
    try {
      f();
    } catch (const app::ValidationError& e) {
      return e.what();
    }
    return "(accepted)";
  }

  // Files in the package folder, staging files excluded.
  size_t stored_files() const {
    size_t n = 0;
    // Only regular files count, so the .staging directory itself is not included.
    for (const auto& e : fs::directory_iterator(folder()))
      if (e.is_regular_file()) ++n;
    return n;
  }
  size_t staging_files() const {
    // Requires the .staging folder to exist, since std::filesystem::directory_iterator throws on a
    // missing path.
    return static_cast<size_t>(std::distance(fs::directory_iterator(folder() / ".staging"), fs::directory_iterator()));
  }
};

// Each case must be refused with its message, and afterwards there must be no pending row, no
// stored file and no staging file left.
TEST_F(ReleaseStoreTest, RefusedUploadsStoreNothing) {
  const std::string good = fake_installer(200);
  std::string wrong_offset = good;
  wrong_offset[60] = '\x7f';  // 127: inside the file, but no "PE" there
  std::string offset_past_end = good;
  offset_past_end.replace(60, 4, std::string("\xc6\0\0\0", 4));  // 198 > 200 - 4
  std::string low_offset = good;
  low_offset.replace(60, 4, std::string("\x3f\0\0\0", 4));  // 63 < 64
  std::string not_mz = good;
  not_mz[0] = 'Z';
  struct Case {
    std::string name, bytes, version, filename, notes;
    std::optional<int64_t> declared;
    std::string message;
  };
  // Refusals cover the version (allowed characters, no leading point, at most 64 characters), the
  // notes, the file name, the declared size, a stream shorter than declared, and the PE layout: at
  // least 64 bytes, MZ first, and PE at the offset read from byte 60.
  const std::vector<Case> cases = {
      {"version with a blank", good, "1.0 beta", "setup.exe", "", {}, "版本号只能包含字母、数字、点、短横线和下划线。"},
      {"version starting with a point", good, ".1.0", "setup.exe", "", {}, "版本号只能包含字母、数字、点、短横线和下划线。"},
      {"version of 65 characters", good, std::string(65, '1'), "setup.exe", "", {}, "版本号只能包含字母、数字、点、短横线和下划线。"},
      {"notes of 2001 characters", good, "1.0.3", "setup.exe", chinese_text(2001), {}, "更新说明不能超过 2000 个字符。"},
      {"not an .exe", good, "1.0.3", "setup.msi", "", {}, "安装包必须是 .exe 文件。"},
      {"only .exe", good, "1.0.3", "dir/.EXE", "", {}, "安装包必须是 .exe 文件。"},
      {"quote in the name", good, "1.0.3", "a\".exe", "", {}, "安装包必须是 .exe 文件。"},
      {"declared zero", good, "1.0.3", "setup.exe", "", int64_t(0), "安装包不能为空且不能超过 500 MB。"},
      {"declared above 500 MB", good, "1.0.3", "setup.exe", "", MAX_RELEASE_BYTES + 1, "安装包不能为空且不能超过 500 MB。"},
      {"fewer bytes than declared", good, "1.0.3", "setup.exe", "", int64_t(201), "安装包上传不完整。"},
      {"no bytes", "", "1.0.3", "setup.exe", "", int64_t(10), "安装包上传不完整。"},
      {"63 bytes", good.substr(0, 63), "1.0.3", "setup.exe", "", {}, "安装包不是有效的 Windows PE 文件。"},
      {"no MZ", not_mz, "1.0.3", "setup.exe", "", {}, "安装包不是有效的 Windows PE 文件。"},
      {"no PE at the offset", wrong_offset, "1.0.3", "setup.exe", "", {}, "安装包不是有效的 Windows PE 文件。"},
      {"offset past the end", offset_past_end, "1.0.3", "setup.exe", "", {}, "安装包不是有效的 Windows PE 文件。"},
      {"offset below 64", low_offset, "1.0.3", "setup.exe", "", {}, "安装包不是有效的 Windows PE 文件。"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal([&] { upload(c.bytes, c.version, c.filename, c.declared, c.notes); }), c.message) << c.name;
  }
  // No refused upload may leave a pending record behind.
  Json s = store().state();
  EXPECT_TRUE(s["pending"].is_null());
  EXPECT_EQ(stored_files(), 0u);
  EXPECT_EQ(staging_files(), 0u);
  // 2000 characters of notes and a PE offset right at size - 4 pass.
  std::string at_limit = good;
  at_limit.replace(60, 4, std::string("\xc4\0\0\0", 4));  // 196 = 200 - 4
  at_limit.replace(196, 4, std::string("PE\0\0", 4));
  // Surrounding blanks in the version are accepted, a Windows path is cut to its last component,
  // and the upper-case extension passes with its case kept.
  EXPECT_EQ(upload(at_limit, " V1.0.3 ", "C:\\build\\Setup.EXE", {}, chinese_text(2000))["pending"]["original_filename"],
            "Setup.EXE");
}

TEST_F(ReleaseStoreTest, ConfirmRollbackAndReplacementFollowTheStateMachine) {
  const std::string a = fake_installer(100, 'a'), b = fake_installer(120, 'b'), c = fake_installer(140, 'c');
  // Both refuse on an empty store, each with its own message.
  EXPECT_EQ(refusal([&] { store().confirm(); }), "当前没有等待确认的结算安装包。");
  EXPECT_EQ(refusal([&] { store().rollback(); }), "当前没有可回滚的上一版结算安装包。");

  Json s = upload(a, "1.0.0", "a.exe");
  EXPECT_EQ(s["pending"]["status"], "pending");
  EXPECT_EQ(s["pending"]["sha256"], app::sha256_hex(a));
  EXPECT_EQ(s["pending"]["size_bytes"], 100);
  // 25 characters ending in +00:00 is a UTC timestamp with seconds and an offset but no fractional
  // seconds.
  std::string created = s["pending"]["created_at"];
  EXPECT_EQ(created.size(), 25u);
  EXPECT_EQ(created.substr(19), "+00:00");
  // A second upload before confirming replaces the pending one, file and row.
  s = upload(b, "1.0.1", "b.exe");
  EXPECT_EQ(s["pending"]["version"], "1.0.1");
  // Replacing the pending upload deletes its file, so only one file remains.
  EXPECT_EQ(stored_files(), 1u);

  s = store().confirm();
  EXPECT_TRUE(s["pending"].is_null());
  EXPECT_EQ(s["current"]["version"], "1.0.1");
  EXPECT_EQ(s["current"]["status"], "current");
  EXPECT_FALSE(s["current"]["activated_at"].is_null());
  EXPECT_TRUE(s["previous"].is_null());
  // Pending was cleared by the first confirm, so a second one has nothing to act on.
  EXPECT_EQ(refusal([&] { store().confirm(); }), "当前没有等待确认的结算安装包。");

  upload(c, "1.0.2", "c.exe");
  s = store().confirm();
  EXPECT_EQ(s["current"]["version"], "1.0.2");
  EXPECT_EQ(s["previous"]["version"], "1.0.1");
  EXPECT_EQ(s["previous"]["status"], "previous");

  // Rollback swaps current and previous instead of discarding the newer package.
  s = store().rollback();
  EXPECT_EQ(s["current"]["version"], "1.0.1");
  EXPECT_EQ(s["previous"]["version"], "1.0.2");
  // active_path gives the current package's file and original name; here that is b, restored by
  // the rollback.
  auto active = store().active_path();
  ASSERT_TRUE(active);
  EXPECT_EQ(active->original_filename, "b.exe");
  EXPECT_EQ(app::read_file(active->path), b);

  // A third confirmed release drops the previous one: at most three packages.
  upload(a, "1.0.3", "a.exe");
  // Current 1.0.1, previous 1.0.2 and pending 1.0.3 each have a file.
  EXPECT_EQ(stored_files(), 3u);
  // Confirming makes 1.0.3 current and the rolled-back 1.0.1 previous, so 1.0.2 loses its place
  // and its file.
  s = store().confirm();
  EXPECT_EQ(s["previous"]["version"], "1.0.1");
  EXPECT_EQ(stored_files(), 2u);
  EXPECT_EQ(store().integrity_check(), "ok");
  EXPECT_EQ(staging_files(), 0u);
}

// Stored files are rewritten in place with the same size, so only a content check can notice the
// change.
TEST_F(ReleaseStoreTest, AlteredFilesAreNeitherServedNorConfirmed) {
  upload(fake_installer(100, 'a'), "1.0.0");
  store().confirm();
  upload(fake_installer(100, 'b'), "1.0.1");
  Json s = store().state();
  fs::path current = folder() / s["current"]["storage_name"].get<std::string>();
  fs::path pending = folder() / s["pending"]["storage_name"].get<std::string>();
  ASSERT_TRUE(store().active_path());

  std::string altered = fake_installer(100, 'z');  // same size, other bytes
  app::atomic_write_file(current, altered);
  // Once the current file differs from its record, active_path returns nothing.
  EXPECT_FALSE(store().active_path());
  app::atomic_write_file(pending, altered);
  // Confirm checks the pending file against its upload record before promoting it.
  EXPECT_EQ(refusal([&] { store().confirm(); }), "安装包文件与上传记录不一致。");
  fs::remove(pending);
  // A missing file is refused with a message of its own.
  EXPECT_EQ(refusal([&] { store().confirm(); }), "安装包文件不存在。");
  // Refused confirms leave the pending record in place.
  EXPECT_EQ(store().state()["pending"]["version"], "1.0.1");
}

}  // namespace
