// Signing in on this computer while the account service cannot be reached:
// only the last person who signed in online here, with the same phone and
// password, and never from a damaged or foreign store.
#include <filesystem>

#include "app/core/crypto.h"
#include "app/core/local_protection.h"
#include "app/core/paths.h"
#include "tests/accounts/fixture.h"

namespace app::testing {
namespace {

namespace fs = std::filesystem;

class OfflineSignInTest : public AccountsTest {
 protected:
  // Default location of the offline store inside the server's data directory; the last test shows
  // this file is not written when PROJECT_SETTLEMENT_OFFLINE_IDENTITY_PATH names another place.
  fs::path store() const { return server_->data_dir() / "offline_identity.dat"; }
  // Every sign-in call answers 500 from now on: the service is unavailable.
  void outage() { service().force(Json{{"path", "/api/client/login"}, {"status", 500}}); }
};

TEST_F(OfflineSignInTest, TheLastOnlinePersonSignsInWithTheSamePasswordAndGetsTheirData) {
  seed_company();
  // The online answer is kept so its identity token can be compared with the one the offline
  // sign-in issues.
  Json online = sign_in_with_data("13800000001", "secret1");
  // The store must exist before the outage, or the offline sign-in below would have nothing to
  // match against.
  ASSERT_TRUE(fs::exists(store()));
  outage();

  auto res = login("13800000001", "secret1");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json["offline_identity"], true);
  EXPECT_EQ(res.json["company"]["company_name"], "甲公司");
  EXPECT_EQ(res.json["user"]["phone"], "13800000001");
  EXPECT_EQ(res.json["data_connection"]["status"], "connected") << res.body;
  ASSERT_TRUE(res.json.contains("token"));
  // The offline sign-in mints a fresh identity token rather than handing back the one stored from
  // the online session.
  EXPECT_NE(res.json["identity_token"], online["identity_token"]);
  auto me = client_with(res.json["token"]).get("/api/auth/me");
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(me.json["company"]["company_name"], "甲公司");
  // The password stays out of the offline answer, just as it stays out of the online one.
  EXPECT_EQ(res.body.find("secret1"), std::string::npos);

  // Surrounding blanks of the phone do not matter, the password must match.
  EXPECT_EQ(login(" 13800000001 ", "secret1").status, 200);
  struct Case {
    const char* phone;
    const char* password;
  };
  // The four refusals are: right phone with a wrong password, right phone with an empty password,
  // another phone with its own password, and another phone with the first person's password. Only
  // the exact pair of the last online person opens the store.
  for (const Case& c : {Case{"13800000001", "secret2"}, Case{"13800000001", ""}, Case{"13800000002", "secret2"},
                        Case{"13800000002", "secret1"}}) {
    auto refused = login(c.phone, c.password);
    // A mismatch is not answered 401: it gets the same 503 and detail as the outage itself, so a
    // failed offline match looks like the service being down and never yields an identity token.
    EXPECT_EQ(refused.status, 503) << c.phone << " " << c.password;
    EXPECT_EQ(refused.json["detail"], "账号服务暂时不可用");
    EXPECT_FALSE(refused.json.contains("identity_token"));
  }
}

TEST_F(OfflineSignInTest, TheStoreIsSealedAndHoldsNoPhoneNameOrPassword) {
  seed_company();
  ASSERT_EQ(login("13800000001", "secret1").status, 200);
  std::string bytes = read_file(store());
  // The key names "identity" and "verifier" are searched for as well, so the test fails if only
  // the values were hidden and the JSON structure were still readable in the file.
  for (const char* plain : {"13800000001", "secret1", "甲公司", "管理员", "identity", "verifier"})
    EXPECT_EQ(bytes.find(plain), std::string::npos) << plain;
  // The sealed bytes start with LOCAL_PROTECTION_MAGIC, and unprotect_local_bytes then gives back
  // the JSON with phone, salt, verifier and identity.
  EXPECT_EQ(bytes.substr(0, LOCAL_PROTECTION_MAGIC.size()), LOCAL_PROTECTION_MAGIC);
  Json opened = Json::parse(unprotect_local_bytes(bytes));
  EXPECT_EQ(opened["phone"], "13800000001");
  EXPECT_EQ(base64_decode(opened["verifier"].get<std::string>())->size(), 32u);
  // The verifier is PBKDF2-SHA256 of the password over the base64-decoded stored salt, 200000
  // iterations, 32 bytes, stored base64-encoded. The store therefore keeps a derived value that a
  // correct password reproduces, not the password.
  EXPECT_EQ(opened["verifier"], base64_encode(pbkdf2_sha256("secret1", *base64_decode(opened["salt"].get<std::string>()),
                                                             200000, 32)));
  EXPECT_EQ(opened["identity"]["company"]["company_name"], "甲公司");
  // No file is left beside it.
  int files = 0;
  // Any name containing "offline_identity" is counted, so a temporary or backup copy named after
  // the store would raise the count above 1.
  for (const auto& e : fs::directory_iterator(server_->data_dir()))
    if (e.path().filename().string().find("offline_identity") != std::string::npos) ++files;
  EXPECT_EQ(files, 1);
}

TEST_F(OfflineSignInTest, OnlyASuccessfulOnlinePasswordSignInChangesTheStore) {
  seed_company();
  ASSERT_EQ(login("13800000001", "secret1").status, 200);
  std::string first = read_file(store());
  // A refused sign-in of someone else leaves the store as it was.
  EXPECT_EQ(login("13800000002", "wrong").status, 401);
  // The comparison is byte for byte: a 401 from the service must not rewrite or reseal the store.
  EXPECT_EQ(read_file(store()), first);
  // The next person to sign in online replaces the first.
  ASSERT_EQ(login("13800000002", "secret2").status, 200);
  outage();
  // After the second person's online sign-in, the first person's correct password no longer
  // matches offline, so the store holds exactly one person.
  EXPECT_EQ(login("13800000001", "secret1").status, 503);
  auto second = login("13800000002", "secret2");
  EXPECT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(second.json["offline_identity"], true);
}

TEST_F(OfflineSignInTest, AnIdentityStillChoosingACompanyIsNotKept) {
  service().seed(Json{{"accounts", {{{"phone", "13800000003"}, {"name", "两家"}, {"password", "secret3"}}}},
                      {"workspaces",
                       {{{"company_name", "乙公司"}, {"data_location", "local"}},
                        {{"company_name", "丙公司"}, {"data_location", "local"}}}},
                      {"memberships",
                       {{{"company_name", "乙公司"}, {"phone", "13800000003"}},
                        {{"company_name", "丙公司"}, {"phone", "13800000003"}}}}});
  auto res = login("13800000003", "secret3");
  ASSERT_EQ(res.status, 200) << res.body;
  ASSERT_EQ(res.json["requires_company_selection"], true);
  // A sign-in that still needs a company choice leaves no store, so a later offline sign-in could
  // not land on an undecided company.
  EXPECT_FALSE(fs::exists(store()));
}

// A damaged, foreign or malformed store matches nobody: the answer stays the
// service's 503, never a 500.
TEST_F(OfflineSignInTest, AnUnreadableStoreMatchesNobody) {
  seed_company();
  ASSERT_EQ(login("13800000001", "secret1").status, 200);
  std::string good = read_file(store());
  outage();
  std::string damaged = good;
  // XOR with a nonzero mask always changes the byte, here one in the middle of the sealed payload.
  damaged[damaged.size() / 2] ^= 0x5a;
  const std::pair<const char*, std::string> cases[] = {
      {"damaged", damaged},
      {"cut short", good.substr(0, 10)},
      {"empty", ""},
      {"plain json", R"({"phone":"13800000001","salt":"","verifier":"","identity":{}})"},
      {"sealed by another user", seal_with_key(random_bytes(32), R"({"phone":"13800000001"})")},
      {"sealed, not json", protect_local_bytes("not json")},
      {"sealed, fields missing", protect_local_bytes(R"({"phone":"13800000001","identity":{}})")},
      {"sealed, wrong types", protect_local_bytes(R"({"phone":1,"salt":2,"verifier":3,"identity":"x"})")},
  };
  for (const auto& [name, bytes] : cases) {
    // Each case replaces the whole store before the correct phone and password of the last online
    // person are tried.
    atomic_write_file(store(), bytes);
    auto res = login("13800000001", "secret1");
    EXPECT_EQ(res.status, 503) << name << res.body;
    EXPECT_EQ(res.json["detail"], "账号服务暂时不可用") << name;
  }
  fs::remove(store());
  // With no store at all, the outage's 503 is likewise passed through.
  EXPECT_EQ(login("13800000001", "secret1").status, 503);
}

TEST_F(OfflineSignInTest, TheStoreMayLiveElsewhere) {
  seed_company();
  // The fixture server is dropped first, because the configuration is process-wide and only one
  // server may run at a time.
  server_.reset();
  TempDir elsewhere;
  // The "sub" directory does not exist yet; the later exists check shows the store write creates
  // it.
  fs::path path = elsewhere.path() / "sub" / "offline.bin";
  server_ = std::make_unique<TestServer>(Env{{"APP_ENV", "development"},
                                             {"PROJECT_SETTLEMENT_ACCOUNT_URL", service().base_url()},
                                             {"PROJECT_SETTLEMENT_OFFLINE_IDENTITY_PATH", path.string()}});
  ASSERT_EQ(login("13800000001", "secret1").status, 200);
  EXPECT_TRUE(fs::exists(path));
  // The default file in the data directory is not written as well, so only the configured path
  // holds the store.
  EXPECT_FALSE(fs::exists(store()));
  outage();
  // The offline sign-in reads back from the configured path.
  EXPECT_EQ(login("13800000001", "secret1").json["offline_identity"], true);
}

}  // namespace
}  // namespace app::testing
