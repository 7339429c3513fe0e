// The remembered sign-in credentials: order, last phone, clearing, the first
// file format, and files that cannot be opened.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "app/core/local_protection.h"
#include "app/core/paths.h"
#include "desktop/credential_store.h"
#include "tests/support/test_server.h"

namespace app::desktop {
namespace {

namespace fs = std::filesystem;
using app::testing::TempDir;

// One key file for the whole test program (the key is read once per process).
const fs::path& process_key_path() {
  static TempDir* dir = new TempDir();
  static fs::path path = [] {
    fs::path p = dir->path() / "local_protection.key";
    ::setenv("PROJECT_SETTLEMENT_LOCAL_KEY_PATH", p.c_str(), 1);
    return p;
  }();
  return path;
}

class CredentialStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { process_key_path(); }
  CredentialFile on_disk() const { return parse_credential_file(unprotect_local_bytes(read_file(store.path()))); }
  void write_plain(const std::string& json) const { atomic_write_file(store.path(), protect_local_bytes(json)); }

  TempDir dir;
  CredentialStore store{dir.path() / "velmark" / "desktop_credentials.dat"};
};

TEST_F(CredentialStoreTest, SaveKeepsOneEntryPerPhoneLatestLast) {
  store.save(" 13800000001 ", "pw1");
  store.save("13800000002", "pw2");
  store.save("13800000001", "pw1-new");
  CredentialFile expected{"13800000001", {{"13800000002", "pw2"}, {"13800000001", "pw1-new"}}};
  EXPECT_EQ(on_disk(), expected);
  // Sealed, private, and never the password in the clear.
  std::string raw = read_file(store.path());
  EXPECT_EQ(raw.find("pw1-new"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(store.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(unprotect_local_bytes(raw),
            R"({"version":2,"last_phone":"13800000001","credentials":{"13800000002":"pw2","13800000001":"pw1-new"}})");

  // The password is kept as given (blanks included).
  store.save("13800000003", " spaced ");
  EXPECT_EQ(store.load()->password, " spaced ");
}

TEST_F(CredentialStoreTest, SaveRefusesEmptyInputAndChangesNothing) {
  store.save("13800000001", "pw1");
  std::string before = read_file(store.path());
  for (auto [phone, password] : {std::pair{"", "pw"}, {"   ", "pw"}, {"13800000002", ""}}) {
    try {
      store.save(phone, password);
      ADD_FAILURE() << "saved " << phone;
    } catch (const CredentialInputError& e) {
      EXPECT_STREQ(e.what(), "手机号和密码不能为空。");
    }
  }
  EXPECT_EQ(read_file(store.path()), before);
}

TEST_F(CredentialStoreTest, LoadByPhoneOrLastPhone) {
  EXPECT_EQ(store.load(), std::nullopt);
  store.save("13800000001", "pw1");
  store.save("13800000002", "密码2");
  EXPECT_EQ(store.load(), (RememberedCredential{"13800000002", "密码2"}));
  EXPECT_EQ(store.load("  "), (RememberedCredential{"13800000002", "密码2"}));
  EXPECT_EQ(store.load(" 13800000001 "), (RememberedCredential{"13800000001", "pw1"}));
  // A phone without an entry answers nothing although others are stored.
  EXPECT_EQ(store.load("13900000000"), std::nullopt);
}

TEST_F(CredentialStoreTest, ClearEntriesAndFile) {
  store.save("13800000001", "pw1");
  store.save("13800000002", "pw2");
  // Clearing the last phone of two makes the other the last phone.
  store.clear("13800000002");
  EXPECT_EQ(on_disk(), (CredentialFile{"13800000001", {{"13800000001", "pw1"}}}));
  // Clearing a phone that is not stored keeps the others.
  store.clear("13900000000");
  EXPECT_EQ(store.load(), (RememberedCredential{"13800000001", "pw1"}));
  // Clearing the only phone deletes the file.
  store.clear("13800000001");
  EXPECT_FALSE(fs::exists(store.path()));
  // A blank phone deletes the file; a missing file is no error.
  store.save("13800000001", "pw1");
  store.clear("  ");
  EXPECT_FALSE(fs::exists(store.path()));
  EXPECT_NO_THROW(store.clear());
}

TEST_F(CredentialStoreTest, FileErrorsFailSaveAndClear) {
  // The credential folder is taken by a plain file: nothing can be written
  // or deleted there, and reading finds nothing.
  atomic_write_file(dir.path() / "blocked", "x");
  CredentialStore blocked(dir.path() / "blocked" / "desktop_credentials.dat");
  EXPECT_THROW(blocked.save("13800000001", "pw1"), std::runtime_error);
  EXPECT_THROW(blocked.clear(), std::runtime_error);
  EXPECT_THROW(blocked.clear("13800000001"), std::runtime_error);
  EXPECT_EQ(blocked.load(), std::nullopt);
  EXPECT_FALSE(fs::exists(dir.path() / "blocked.tmp"));
}

TEST_F(CredentialStoreTest, FirstFormatLoadsAndIsRewrittenInTheCurrentOne) {
  write_plain(R"({"phone":" 13800000001 ","password":"old"})");
  EXPECT_EQ(store.load(), (RememberedCredential{"13800000001", "old"}));
  store.save("13800000002", "new");
  EXPECT_EQ(unprotect_local_bytes(read_file(store.path())),
            R"({"version":2,"last_phone":"13800000002","credentials":{"13800000001":"old","13800000002":"new"}})");
}

TEST_F(CredentialStoreTest, UnreadableFilesReadAsEmptyAndAreReplacedBySave) {
  std::vector<std::string> contents = {
      "not sealed at all",
      seal_with_key(std::string(LOCAL_PROTECTION_KEY_SIZE, 'o'),  // another user's key
                    R"({"version":2,"last_phone":"1","credentials":{"1":"x"}})"),
      protect_local_bytes("[1,2]"),
      protect_local_bytes("{not json"),
      protect_local_bytes("\xff\xfe"),
  };
  for (const auto& content : contents) {
    atomic_write_file(store.path(), content);
    EXPECT_EQ(store.load(), std::nullopt);
    store.save("13800000009", "pw9");
    EXPECT_EQ(on_disk(), (CredentialFile{"13800000009", {{"13800000009", "pw9"}}}));
  }
}

TEST(CredentialFileFormat, ReadingDropsBadEntriesAndSettlesTheLastPhone) {
  struct Case {
    std::string json;
    CredentialFile expected;
  };
  std::vector<Case> cases = {
      {R"({"version":2,"last_phone":"2","credentials":{"1":"a","2":"b"}})", {"2", {{"1", "a"}, {"2", "b"}}}},
      // Blank phones, empty and non-text passwords are dropped.
      {R"({"version":2,"last_phone":"1","credentials":{" ":"a","1":"","2":5,"3":"c"}})", {"3", {{"3", "c"}}}},
      // A last phone that is not stored becomes the newest entry, or none.
      {R"({"version":2,"last_phone":"9","credentials":{"1":"a","2":"b"}})", {"2", {{"1", "a"}, {"2", "b"}}}},
      {R"({"version":2,"last_phone":"9","credentials":{}})", {"", {}}},
      {R"({"version":2,"last_phone":" 1 ","credentials":{" 1 ":"a","2":"b"}})", {"1", {{"1", "a"}, {"2", "b"}}}},
      {R"({"phone":"","password":"x"})", {"", {}}},
      {R"("text")", {"", {}}},
      {"", {"", {}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_credential_file(c.json), c.expected) << c.json;
}

}  // namespace
}  // namespace app::desktop
