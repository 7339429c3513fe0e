// Pure identity rules: password hashes, tokens against hand-built ones, the
// role ceiling table, and workspace codes and ids.
#include <gtest/gtest.h>

#include "app/core/clock.h"
#include "app/core/crypto.h"
#include "app/core/errors.h"
#include "app/core/strings.h"
#include "app/services/identity/passwords.h"
#include "app/services/identity/permissions.h"
#include "app/services/identity/tokens.h"
#include "app/services/workspace/workspace.h"
#include "tests/support/test_server.h"

using app::Json;
namespace identity = app::services::identity;
namespace workspace = app::services::workspace;

namespace {

// Installs a config with APP_ENV set to test and the known TEST_JWT_SECRET, so tokens are signed
// under a key the test can recompute.
class IdentityUnits : public ::testing::Test {
 protected:
  void SetUp() override {
    app::testing::install_config({{"APP_ENV", "test"}, {"JWT_SECRET", app::testing::TEST_JWT_SECRET}});
  }
};

// Builds a stored hash text in the form "pbkdf2_sha256$iterations$hex salt$hex 32-byte key"
// without using hash_password, so verify_password can be checked against other iteration counts
// and hand-made malformed texts.
std::string stored(int iterations, const std::string& salt, const std::string& password) {
  return "pbkdf2_sha256$" + std::to_string(iterations) + "$" + app::to_hex(salt) + "$" +
         app::to_hex(app::pbkdf2_sha256(password, salt, iterations, 32));
}

}  // namespace

// hash_password writes four $-separated fields: the algorithm name, 600000 iterations, a 16-byte
// salt as 32 hex characters and a 32-byte key as 64 hex characters.
TEST_F(IdentityUnits, PasswordHashesUseTheStoredFormatAndRefuseMalformedTexts) {
  std::string a = identity::hash_password("密码abc123");
  std::string b = identity::hash_password("密码abc123");
  EXPECT_NE(a, b);  // fresh salt
  auto parts = app::split(a, '$');
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0], "pbkdf2_sha256");
  EXPECT_EQ(parts[1], "600000");
  EXPECT_EQ(parts[2].size(), 32u);
  EXPECT_EQ(parts[3].size(), 64u);
  EXPECT_TRUE(identity::verify_password("密码abc123", a));
  EXPECT_TRUE(identity::verify_password("密码abc123", b));
  EXPECT_FALSE(identity::verify_password("密码abc124", a));

  std::string salt = "0123456789abcdef";
  std::string good = stored(1000, salt, "pw");  // another iteration count still verifies
  EXPECT_TRUE(identity::verify_password("pw", good));
  // Each text must be refused: the empty string, another algorithm name, a fifth field, a
  // non-numeric iteration count, a non-hex salt, a count of 1000000000000, and a count of zero.
  for (const std::string& bad :
       {std::string(""), "pbkdf2_sha1$1000$" + app::to_hex(salt) + "$00", good + "$extra",
        "pbkdf2_sha256$x$" + app::to_hex(salt) + "$" + app::split(good, '$')[3],
        "pbkdf2_sha256$1000$zz$" + app::split(good, '$')[3], "pbkdf2_sha256$1000000000000$" + app::to_hex(salt) + "$00",
        "pbkdf2_sha256$0$" + app::to_hex(salt) + "$" + app::split(good, '$')[3]})
    EXPECT_FALSE(identity::verify_password("pw", bad)) << bad;
}

TEST_F(IdentityUnits, TokensMatchHandBuiltOnesAndHonourTheLeeway) {
  int64_t now = app::unix_now();
  identity::TokenOptions opt;
  opt.token_id = "6f1c2b8e-0a4d-4c3b-9f7e-1d2c3b4a5e6f";
  opt.expires_at = now + 60;
  opt.workspace = "ACME";
  opt.member_id = 7;
  opt.account_id = "acc-1";
  std::string token = identity::create_access_token(7, opt);
  // The signature is HMAC-SHA-256 over "header.payload" under the key, base64url without padding.
  auto dot = token.rfind('.');
  EXPECT_EQ(token.substr(dot + 1),
            app::base64url_encode(app::hmac_sha256(app::testing::TEST_JWT_SECRET, token.substr(0, dot))));
  auto claims = identity::decode_access_token(token);
  ASSERT_TRUE(claims);
  // The member id 7 becomes the string "7" in sub, the workspace is repeated as workspace_id, and
  // no tenant claim is written.
  EXPECT_EQ((*claims)["sub"], "7");
  EXPECT_EQ((*claims)["jti"], opt.token_id);
  EXPECT_EQ((*claims)["workspace"], "ACME");
  EXPECT_EQ((*claims)["workspace_id"], "ACME");
  EXPECT_EQ((*claims)["member_id"], 7);
  EXPECT_EQ((*claims)["account_id"], "acc-1");
  EXPECT_FALSE(claims->contains("tenant"));

  // Signs any claims as an HS256 JWT under the test secret: a base64url header and payload joined
  // by a dot, then the signature. This lets decode_access_token be fed claims that
  // create_access_token would never write.
  auto hand = [&](const Json& c) {
    std::string input = app::base64url_encode(R"({"alg":"HS256","typ":"JWT"})") + "." + app::base64url_encode(c.dump());
    return input + "." + app::base64url_encode(app::hmac_sha256(app::testing::TEST_JWT_SECRET, input));
  };
  // A token that expired 20 s ago is accepted and one that expired 31 s ago is refused, so the
  // expiry leeway lies between those two values.
  EXPECT_TRUE(identity::decode_access_token(hand({{"sub", "1"}, {"exp", now - 20}})));
  EXPECT_FALSE(identity::decode_access_token(hand({{"sub", "1"}, {"exp", now - 31}})));
  // An issue time an hour in the future is not refused, and a numeric sub is refused, so sub must
  // be a string.
  EXPECT_TRUE(identity::decode_access_token(hand({{"sub", "1"}, {"exp", now + 60}, {"iat", now + 3600}})));
  EXPECT_FALSE(identity::decode_access_token(hand({{"sub", 1}, {"exp", now + 60}})));
  EXPECT_TRUE(identity::decode_access_token(hand({{"sub", "1"}, {"exp", now - 40}}), /*verify_expiry=*/false));
  // Reading the same token again (as a request's later stages do) checks its
  // times again and accepts no other token in its place.
  const std::string expired = hand({{"sub", "1"}, {"exp", now - 40}});
  ASSERT_TRUE(identity::decode_access_token(expired, /*verify_expiry=*/false));
  EXPECT_FALSE(identity::decode_access_token(expired));
  ASSERT_TRUE(identity::decode_access_token(token));
  std::string tampered = token;
  // Flips the low bit of a character two places before the signature's dot, which lies inside the
  // payload, so the signature no longer matches.
  tampered[tampered.rfind('.') - 2] ^= 1;
  EXPECT_FALSE(identity::decode_access_token(tampered));
  std::string foreign_input = token.substr(0, dot);
  // The genuine header and payload, re-signed under a different secret, must be refused.
  EXPECT_FALSE(identity::decode_access_token(
      foreign_input + "." + app::base64url_encode(app::hmac_sha256("another secret", foreign_input))));
  // After all the refusals above, the genuine token still decodes, so a refusal leaves nothing
  // behind that rejects a later good token.
  EXPECT_TRUE(identity::decode_access_token(token));

  // Only "Bearer " with its space counts as a header token; otherwise the cookie value is
  // returned. With no header and an empty cookie the result is empty.
  EXPECT_EQ(identity::extract_token(std::string("Bearer abc"), std::string("cookie")), "abc");
  EXPECT_EQ(identity::extract_token(std::string("Bearerabc"), std::string("cookie")), "cookie");
  EXPECT_EQ(identity::extract_token(std::nullopt, std::string("")), "");
}

// Each row's allowed string has one character per ACTION_CODES entry, in that order. Both
// platform_admin and the unknown business role "boss" are denied every action.
TEST_F(IdentityUnits, RoleCeilingByManagementAndBusinessRole) {
  // Columns: VIEW CREATE UPDATE DELETE EXPORT APPROVE ADMIN on module BUSINESS; 1 = allowed.
  struct Row {
    std::string management, business, allowed;
  };
  for (const auto& r : std::vector<Row>{{"company_admin", "staff", "1111101"},
                                        {"company_admin", "viewer", "1111101"},
                                        {"company_admin", "approver", "1111111"},
                                        {"company_admin", "staff_approver", "1111111"},
                                        {"staff", "staff", "1110100"},
                                        {"staff", "staff_approver", "1110110"},
                                        {"staff", "approver", "1000110"},
                                        {"staff", "viewer", "1000000"},
                                        {"viewer", "", "1000000"},
                                        {"platform_admin", "staff", "0000000"},
                                        {"staff", "boss", "0000000"}}) {
    for (size_t i = 0; i < identity::ACTION_CODES.size(); ++i) {
      auto d = identity::role_action_decision(r.management, r.business, "BUSINESS", identity::ACTION_CODES[i]);
      EXPECT_EQ(d.allowed, r.allowed[i] == '1') << r.management << "/" << r.business << " " << identity::ACTION_CODES[i];
    }
  }
  // Each cause of denial has its own reason text, and an unknown action code is reported by name.
  EXPECT_EQ(identity::role_action_decision("viewer", "", "BUSINESS", "CREATE").reason, "只读用户不能执行此操作");
  EXPECT_EQ(identity::role_action_decision("staff", "approver", "BUSINESS", "CREATE").reason, "确认人员不能执行此操作");
  EXPECT_EQ(identity::role_action_decision("platform_admin", "", "BUSINESS", "VIEW").reason,
            "平台管理员不能访问客户业务数据");
  EXPECT_EQ(identity::role_action_decision("staff", "staff", "BUSINESS", "FLY").reason, "未知权限动作：FLY");
  // On module REFERENCE, the staff/staff pair may not UPDATE while company_admin may DELETE.
  EXPECT_FALSE(identity::role_action_decision("staff", "staff", "REFERENCE", "UPDATE").allowed);
  EXPECT_TRUE(identity::role_action_decision("company_admin", "staff", "REFERENCE", "DELETE").allowed);
  // A backup action on module SAFETY is refused for a staff role with the company
  // super-administrator reason, and the reported effective scope is company.
  auto backup = identity::check_permission("staff", "SAFETY", "backup", 1, "staff", "company", true);
  EXPECT_EQ(backup.reason, "仅公司超级管理员可以执行此操作");
  EXPECT_EQ(backup.effective_scope, "company");

  // approver as a management role counts as staff. A viewer caps any business role at viewer. The
  // unknown business role "boss" resolves to staff. platform_admin is refused as a management
  // role, and a blank business role defaults to staff.
  EXPECT_EQ(identity::effective_management_role("approver"), "staff");
  EXPECT_EQ(identity::effective_business_role("viewer", "staff_approver"), "viewer");
  EXPECT_EQ(identity::effective_business_role("staff", "boss"), "staff");
  EXPECT_THROW(identity::normalize_management_role("platform_admin"), app::ValidationError);
  EXPECT_EQ(identity::normalize_business_role(" "), "staff");
}

// safe_workspace_code uppercases the text, keeps underscores and hyphens inside it, and turns each
// run of spaces or punctuation into one hyphen. It trims separators at both ends and cuts the
// result to 80 characters. Text that leaves nothing, such as "***", raises ValidationError.
TEST_F(IdentityUnits, WorkspaceCodesAndCloudIds) {
  EXPECT_EQ(workspace::safe_workspace_code(" acme corp!! "), "ACME-CORP");
  EXPECT_EQ(workspace::safe_workspace_code("Acme_Co-1"), "ACME_CO-1");
  EXPECT_EQ(workspace::safe_workspace_code("_-a  b-_"), "A-B");
  EXPECT_EQ(workspace::safe_workspace_code(std::string(100, 'x')).size(), 80u);
  try {
    workspace::safe_workspace_code("***");
    FAIL();
  } catch (const app::ValidationError& e) {
    EXPECT_STREQ(e.what(), "公司编码不能为空");
  }
  // canonical_uuid accepts dashed, undashed uppercase, braced and "urn:uuid:" forms and returns
  // the lowercase dashed form. Other text gives an empty optional.
  std::string canonical = "0f8fad5b-d9cb-469f-a165-70867728950e";
  for (const std::string& form : {canonical, std::string("0F8FAD5BD9CB469FA16570867728950E"),
                                  "{" + canonical + "}", "urn:uuid:" + canonical})
    EXPECT_EQ(workspace::canonical_uuid(form), canonical) << form;
  EXPECT_FALSE(workspace::canonical_uuid("not-a-uuid"));
  // Because the path is built from the canonical form, both spellings of the id lead to the same
  // database path.
  EXPECT_EQ(workspace::cloud_workspace_database_path("0F8FAD5BD9CB469FA16570867728950E"),
            workspace::cloud_workspace_database_path(canonical));
}
