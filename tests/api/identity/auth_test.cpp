// The sign-in and account routes in the test environment: codes, register,
// password and code sign-in, me/check/heartbeat/logout, password changes and
// the avatar.
#include <gtest/gtest.h>

#include <chrono>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include "app/core/clock.h"
#include "app/core/crypto.h"
#include "app/db/database.h"
#include "app/services/accounts/client.h"
#include "tests/support/identity_fixtures.h"
#include "tests/support/test_server.h"

using app::Json;
using app::testing::SeededPerson;
using app::testing::TestServer;

namespace {

using namespace std::chrono;

// Stores a code the way the service does (HMAC of "phone|purpose|code" under
// the token key), issued two minutes ago so that no resend gap applies.
int64_t plant_code(TestServer& s, const std::string& phone, const std::string& purpose, const std::string& code) {
  // The code row expires eight minutes from now, so it is still live when used. The returned row
  // id serves as the request_id in later sign-in calls.
  std::string digest =
      app::to_hex(app::hmac_sha256(app::testing::TEST_JWT_SECRET, phone + "|" + purpose + "|" + code));
  auto now = system_clock::now();
  app::db::Connection conn(s.database_path());
  return conn.execute(
      "INSERT INTO verification_codes (phone, purpose, code, expire_at, created_at) VALUES (?, ?, ?, ?, ?)",
      {phone, purpose, digest, app::utc_timestamp(now + minutes(8)), app::utc_timestamp(now - minutes(2))});
}

// The query must return a row with one column aliased n, because fetch_one's result is
// dereferenced without a check.
int64_t count(TestServer& s, const std::string& sql, const app::db::Params& params = {}) {
  app::db::Connection conn(s.database_path());
  return conn.fetch_one(sql, params)->get_int("n");
}

// Decodes the segment between the first and second dots. It assumes a well-formed token, since the
// decode result is dereferenced.
Json claims_of(const std::string& token) {
  auto first = token.find('.');
  auto second = token.find('.', first + 1);
  return Json::parse(*app::base64url_decode(token.substr(first + 1, second - first - 1)));
}

// A fresh server and admin for each case, so passwords, sessions and codes changed by one case
// never reach another.
class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<TestServer>();
    admin_ = app::testing::seed_company_admin(*server_);
  }
  // Returns a client carrying the given token, or the empty one by default.
  app::testing::TestClient client(const std::string& token = "") {
    auto c = server_->new_client();
    c.set_token(token);
    return c;
  }
  std::unique_ptr<TestServer> server_;
  SeededPerson admin_;
};

}  // namespace

TEST_F(AuthTest, SendCodeKeepsResendGapAcrossPurposesAndDailyLimit) {
  auto c = client();
  // The phone is padded with spaces and is still accepted, so it is trimmed before use.
  auto first = c.post("/api/auth/send-code", {{"phone", " 13700000001 "}, {"purpose", "login"}});
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json["message"], "验证码已发送，10分钟内有效");
  EXPECT_EQ(first.json["debug_code"].get<std::string>().size(), 6u);
  EXPECT_TRUE(first.json["request_id"].is_string());
  // The stored code is the HMAC, never the code itself.
  EXPECT_EQ(count(*server_, "SELECT COUNT(*) AS n FROM verification_codes WHERE code = ?",
                  {first.json["debug_code"].get<std::string>()}),
            0);
  // Same phone with a different purpose is still refused, so the 60 s gap is kept per phone, not
  // per purpose.
  auto again = c.post("/api/auth/send-code", {{"phone", "13700000001"}, {"purpose", "reset"}});
  EXPECT_EQ(again.status, 429);
  EXPECT_EQ(again.json["detail"], "同一手机号 60 秒内只能获取一次验证码");

  // Ten codes earlier today (more than 60 s ago) use up the day.
  std::string day = app::utc_timestamp().substr(0, 10);
  {
    app::db::Connection conn(server_->database_path());
    for (int i = 0; i < 10; ++i)
      conn.execute(
          "INSERT INTO verification_codes (phone, purpose, code, expire_at, created_at) VALUES "
          "('13700000002', 'login', 'x', ?, ?)",
          {day + " 00:00:00", day + " 00:00:00"});
  }
  // No purpose is given here, and the eleventh request of the day is refused by the daily limit,
  // not the resend gap.
  auto eleventh = c.post("/api/auth/send-code", {{"phone", "13700000002"}});
  EXPECT_EQ(eleventh.status, 429);
  EXPECT_EQ(eleventh.json["detail"], "同一手机号当天最多获取 10 次验证码");

  // A blank phone counts as empty after trimming, and an unknown purpose is refused with its own
  // text.
  for (auto [body, detail] : std::vector<std::pair<Json, std::string>>{
           {{{"phone", "  "}}, "手机号不能为空"}, {{{"phone", "13700000003"}, {"purpose", "pay"}}, "验证码用途不支持"}}) {
    auto res = c.post("/api/auth/send-code", body);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.json["detail"], detail);
  }
  // A body missing the phone field entirely fails body validation with 422 instead of reaching the
  // 400 checks.
  EXPECT_EQ(c.post("/api/auth/send-code", Json::object()).status, 422);
}

TEST_F(AuthTest, RegisterCreatesCompanyUnitMatrixAndAdminAndSignsIn) {
  auto c = client();
  auto code = c.post("/api/auth/send-code", {{"phone", "13600000001"}, {"purpose", "register"}});
  ASSERT_EQ(code.status, 200);
  Json body = {{"phone", "13600000001"}, {"password", "secret1"},  {"confirm_password", "secret1"},
               {"name", "王会计"},        {"company_name", "新建工程公司"}, {"code", code.json["debug_code"]},
               {"request_id", code.json["request_id"]}};
  auto res = c.post("/api/auth/register", body);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json["user"]["role"], "company_admin");
  // A locally registered person has an empty account_id, and member_id equals the user id.
  EXPECT_EQ(res.json["user"]["account_id"], "");
  EXPECT_EQ(res.json["user"]["member_id"], res.json["user"]["id"]);
  EXPECT_EQ(res.json["company"]["company_name"], "新建工程公司");
  EXPECT_EQ(res.json["company"]["data_mode"], "standalone");
  EXPECT_EQ(res.json["permissions"]["can_delete"], true);
  EXPECT_EQ(res.json["permissions"]["can_approve"], false);
  EXPECT_EQ(res.json["module_permissions"]["DESIGN"]["view"], false);
  EXPECT_EQ(res.json["module_permissions"]["BUSINESS"]["delete"], true);
  // The token names the local account by sub alone: no member claim.
  Json claims = claims_of(res.json["token"]);
  EXPECT_FALSE(claims.contains("member_id"));
  EXPECT_EQ(claims["sub"], std::to_string(res.json["user"]["id"].get<int64_t>()));

  int64_t company = res.json["company"]["id"];
  // A new company receives 15 module permission rows.
  EXPECT_EQ(count(*server_, "SELECT COUNT(*) AS n FROM customer_module_permissions WHERE customer_company_id = ?",
                  {company}),
            15);
  EXPECT_EQ(count(*server_,
                  "SELECT COUNT(*) AS n FROM units WHERE customer_company_id = ? AND unit_type = '业主单位' "
                  "AND unit_name = '新建工程公司' AND remark = '自助注册默认单位'",
                  {company}),
            1);
  EXPECT_EQ(count(*server_,
                  "SELECT COUNT(*) AS n FROM audit_logs WHERE module = 'AUTH' AND action = 'LOGIN' AND description = "
                  "'注册并登录：王会计（13600000001）'"),
            1);
  auto me = client(res.json["token"]).get("/api/auth/me");
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(me.json["user"]["name"], "王会计");

  // The code was consumed; a taken phone or company name is refused after the code check.
  EXPECT_EQ(c.post("/api/auth/register", body).json["detail"], "验证码错误或已过期");
  plant_code(*server_, admin_.phone, "register", "111111");
  Json dup = body;
  dup["phone"] = admin_.phone;
  dup["code"] = "111111";
  // An empty request_id still finds the planted code by phone and purpose.
  dup["request_id"] = "";
  auto taken = c.post("/api/auth/register", dup);
  EXPECT_EQ(taken.status, 400);
  EXPECT_EQ(taken.json["detail"], "手机号已注册");

  struct Case {
    Json patch;
    std::string detail;
  };
  // Each patch is applied on top of the valid body. That body's code is already consumed, yet
  // these field texts come back, so field checks run before the code check. The first case pairs a
  // 5-character password with an empty confirmation and gets the length text, so length is checked
  // before confirmation.
  for (const auto& k : std::vector<Case>{{{{"password", "12345"}, {"confirm_password", ""}}, "密码至少6位"},
                                         {{{"confirm_password", "other1"}}, "两次输入的密码不一致"},
                                         {{{"name", " "}}, "姓名不能为空"},
                                         {{{"company_name", ""}}, "公司名称不能为空"}}) {
    Json b = body;
    b.update(k.patch);
    auto r = c.post("/api/auth/register", b);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json["detail"], k.detail);
  }
}

TEST_F(AuthTest, PasswordLoginAnswersOneMessageForUnknownPhoneAndWrongPassword) {
  auto c = client();
  auto ok = c.post("/api/auth/login", {{"phone", admin_.phone}, {"password", admin_.password}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  // Password sign-in for a local account puts neither member_id nor account_id in the user object.
  EXPECT_FALSE(ok.json["user"].contains("member_id"));
  EXPECT_FALSE(ok.json["user"].contains("account_id"));
  EXPECT_EQ(ok.json["user"]["id"], admin_.id);
  EXPECT_EQ(client(ok.json["token"]).get("/api/auth/me").status, 200);

  // An unknown phone and a wrong password get the same 401 text. The login log records the two
  // reasons separately.
  auto unknown = c.post("/api/auth/login", {{"phone", "13500000009"}, {"password", "whatever"}});
  auto wrong = c.post("/api/auth/login", {{"phone", admin_.phone}, {"password", "wrong-password"}});
  EXPECT_EQ(unknown.status, 401);
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(unknown.json["detail"], "手机号或密码错误");
  EXPECT_EQ(wrong.json["detail"], "手机号或密码错误");
  EXPECT_EQ(count(*server_, "SELECT COUNT(*) AS n FROM login_logs WHERE result = 'fail' AND fail_reason = '用户不存在'"), 1);
  EXPECT_EQ(count(*server_, "SELECT COUNT(*) AS n FROM login_logs WHERE result = 'fail' AND fail_reason = '密码错误'"), 1);

  auto member = app::testing::seed_member(*server_, admin_.company_id);
  {
    app::db::Connection conn(server_->database_path());
    // The member is disabled directly in the database, bypassing any route.
    conn.execute("UPDATE auth_users SET status = 'disabled' WHERE id = ?", {member.id});
  }
  auto disabled = c.post("/api/auth/login", {{"phone", member.phone}, {"password", member.password}});
  EXPECT_EQ(disabled.status, 401);
  EXPECT_EQ(disabled.json["detail"], "用户已被禁用");
  // Its existing session now reports the disabled person.
  EXPECT_EQ(client(member.token).get("/api/auth/me").json["detail"], "用户已被禁用");
}

TEST_F(AuthTest, CodeSignInCountsFailuresAndLocksAfterTheFifth) {
  auto c = client();
  plant_code(*server_, admin_.phone, "login", "246810");
  // Five wrong codes each get the ordinary wrong-code text.
  for (int i = 0; i < 5; ++i) {
    auto bad = c.post("/api/auth/sms-login", {{"phone", admin_.phone}, {"code", "000000"}, {"request_id", ""}});
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.json["detail"], "验证码错误或已过期");
  }
  // The sixth attempt is refused with 429 even though the code is correct, so the lock depends on
  // the failure count, not on the code.
  auto locked = c.post("/api/auth/sms-login", {{"phone", admin_.phone}, {"code", "246810"}, {"request_id", ""}});
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(locked.json["detail"], "验证码尝试次数过多，请稍后再试");
  // Only one code row exists for the phone at this point, and the locked attempt did not raise its
  // failure_count past 5.
  EXPECT_EQ(count(*server_, "SELECT failure_count AS n FROM verification_codes WHERE phone = ?", {admin_.phone}), 5);

  // A new code row is not locked, so the failure count is kept per code row.
  int64_t id = plant_code(*server_, admin_.phone, "login", "135791");
  // A request_id that does not match the row's id makes a correct code fail.
  auto abc = c.post("/api/auth/sms-login", {{"phone", admin_.phone}, {"code", "135791"}, {"request_id", "abc"}});
  EXPECT_EQ(abc.json["detail"], "验证码错误或已过期");
  // The code is padded with spaces and still accepted, so it is trimmed. The request_id is the
  // planted row's id as a string.
  auto ok = c.post("/api/auth/sms-login",
                   {{"phone", admin_.phone}, {"code", " 135791 "}, {"request_id", std::to_string(id)}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_FALSE(claims_of(ok.json["token"]).contains("member_id"));
  EXPECT_EQ(client(ok.json["token"]).get("/api/auth/me").json["user"]["id"], admin_.id);
  EXPECT_EQ(count(*server_, "SELECT COUNT(*) AS n FROM audit_logs WHERE description LIKE '验证码登录：%'"), 1);
}

TEST_F(AuthTest, MeCheckHeartbeatAndLogout) {
  auto c = client(admin_.token);
  auto me = c.get("/api/auth/me");
  ASSERT_EQ(me.status, 200);
  EXPECT_EQ(me.json["user"]["role"], "company_admin");
  EXPECT_EQ(me.json["company"]["company_name"], "测试建设有限公司");
  EXPECT_EQ(me.json["confirmation"]["approval_enabled"], false);

  // The check answers 200 with allowed false rather than 403. The action is echoed as given, in
  // lower case.
  auto check = c.get("/api/auth/check?module=DESIGN&action=view");
  ASSERT_EQ(check.status, 200);
  EXPECT_EQ(check.json["allowed"], false);
  EXPECT_EQ(check.json["reason"], "未开通模块：DESIGN");
  EXPECT_EQ(check.json["reason_code"], "MODULE_ACTION_DENIED");
  EXPECT_EQ(check.json["effective_scope"], "company");
  EXPECT_EQ(check.json["action"], "view");
  auto unknown = c.get("/api/auth/check?module=PROJECT&action=fly");
  // An unknown action is reported upper-cased.
  EXPECT_EQ(unknown.json["reason"], "未知权限动作：FLY");
  // Omitting the action fails body validation with 422.
  EXPECT_EQ(c.get("/api/auth/check?module=PROJECT").status, 422);

  EXPECT_EQ(c.post("/api/auth/heartbeat").json["success"], true);
  auto out = c.post("/api/auth/logout");
  EXPECT_EQ(out.status, 200);
  // Logout sends a Set-Cookie header for the session cookie.
  EXPECT_NE(out.header("Set-Cookie").find("talvenor_settlement_admin_session="), std::string::npos);
  // The same client's token fails after logout, so the session ended on the server, not only in
  // the cookie.
  auto after = c.post("/api/auth/heartbeat");
  EXPECT_EQ(after.status, 401);
  EXPECT_EQ(after.json["detail"], "登录已失效，请重新登录");
  EXPECT_EQ(count(*server_, "SELECT COUNT(*) AS n FROM audit_logs WHERE action = 'LOGOUT' AND description = "
                            "'用户退出：测试管理员'"),
            1);
}

TEST_F(AuthTest, PasswordResetEndsEverySessionAndSignedInChangeKeepsOnlyTheCurrentOne) {
  auto member = app::testing::seed_member(*server_, admin_.company_id);
  // A second session for the member, to show which sessions a password change ends.
  std::string second = app::testing::sign_in_directly(*server_, member.id, member.company_id);
  auto c = client();

  // Signed-in change: wrong current password, short new password, then success.
  auto mine = client(member.token);
  EXPECT_EQ(mine.post("/api/auth/change-password", {{"current_password", "nope"}, {"new_password", "newpass1"}})
                .json["detail"],
            "当前密码不正确");
  EXPECT_EQ(mine.post("/api/auth/change-password", {{"current_password", member.password}, {"new_password", "123"}})
                .json["detail"],
            "新密码至少6位");
  auto changed =
      mine.post("/api/auth/change-password", {{"current_password", member.password}, {"new_password", "newpass1"}});
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(changed.json["message"], "密码已修改，请重新登录");
  // The session that made the change stays valid, while the other session ends.
  EXPECT_EQ(mine.get("/api/auth/me").status, 200);
  EXPECT_EQ(client(second).get("/api/auth/me").status, 401);

  // Reset by code ends every session, including the current one.
  plant_code(*server_, member.phone, "reset", "424242");
  auto reset = c.post("/api/auth/reset-password",
                      {{"phone", member.phone}, {"code", "424242"}, {"password", "resetpw1"}, {"request_id", ""}});
  ASSERT_EQ(reset.status, 200) << reset.body;
  EXPECT_EQ(reset.json["message"], "密码已重置，请重新登录");
  // A reset by code ends even the session that was valid before it.
  EXPECT_EQ(mine.get("/api/auth/me").json["detail"], "登录已失效，请重新登录");
  EXPECT_EQ(c.post("/api/auth/login", {{"phone", member.phone}, {"password", "resetpw1"}}).status, 200);

  // Account-password change by phone: checks in order, then all sessions end.
  struct Case {
    Json body;
    int status;
    std::string detail;
  };
  std::string phone = member.phone;
  // Each case passes the checks before it, so the order is shown: wrong current password (401),
  // then mismatched confirmation, then length, then reuse of the old password. The last case
  // succeeds.
  for (const auto& k : std::vector<Case>{
           {{{"current_password", "bad"}, {"new_password", "abcdef"}, {"confirm_password", "abcdef"}}, 401,
            "手机号或原密码错误"},
           {{{"current_password", "resetpw1"}, {"new_password", "abcdef"}, {"confirm_password", "abcdeg"}}, 400,
            "两次输入的新密码不一致"},
           {{{"current_password", "resetpw1"}, {"new_password", "abc"}, {"confirm_password", "abc"}}, 400,
            "新密码至少需要 6 位"},
           {{{"current_password", "resetpw1"}, {"new_password", "resetpw1"}, {"confirm_password", "resetpw1"}}, 400,
            "新密码不能与原密码相同"},
           {{{"current_password", "resetpw1"}, {"new_password", "finalpw1"}, {"confirm_password", "finalpw1"}}, 200,
            ""}}) {
    Json b = k.body;
    b["phone"] = phone;
    auto res = c.post("/api/auth/change-account-password", b);
    EXPECT_EQ(res.status, k.status) << res.body;
    if (!k.detail.empty()) EXPECT_EQ(res.json["detail"], k.detail);
  }
  // No online session remains for the member, including the one opened by the sign-in after the
  // reset.
  EXPECT_EQ(count(*server_, "SELECT COUNT(*) AS n FROM user_sessions WHERE user_id = ? AND status = 'online'",
                  {member.id}),
            0);
}

TEST_F(AuthTest, AvatarIsScaledToCoverCroppedToTheCentreAndStoredAsPng) {
  // 2000 x 1000: red left band, green middle, blue right band. Covering 96 x 96 scales by 0.096
  // (1000 -> 96, 2000 -> 192) and keeps source columns 500..1500, all green.
  const int w = 2000, h = 1000;
  // A tightly packed RGB buffer, three bytes per pixel, row by row.
  std::vector<unsigned char> px(size_t(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      unsigned char* p = &px[(size_t(y) * w + x) * 3];
      p[0] = x < 400 ? 255 : 0;
      p[1] = x >= 400 && x < 1600 ? 255 : 0;
      p[2] = x >= 1600 ? 255 : 0;
    }
  std::string jpeg;
  // Encodes the buffer as a JPEG at quality 90, appending each chunk the writer hands over to the
  // string.
  stbi_write_jpg_to_func([](void* ctx, void* d, int n) { static_cast<std::string*>(ctx)->append((char*)d, n); },
                         &jpeg, w, h, 3, px.data(), 90);

  auto c = client(admin_.token);
  // Deleting when there is no avatar still answers 200 and writes no audit row.
  auto none = c.del("/api/auth/avatar");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.json["has_avatar"], false);
  EXPECT_EQ(count(*server_, "SELECT COUNT(*) AS n FROM audit_logs WHERE module = 'AUTH' AND action = 'RESET_AVATAR'"), 0);
  EXPECT_EQ(c.get("/api/auth/avatar").json["detail"], "当前账号尚未设置头像");

  std::string b64 = app::base64_encode(jpeg);
  struct Case {
    Json body;
    int status;
    std::string detail;
  };
  // Cases: a GIF mime type is refused; a data URL whose type disagrees with mime_type; a data URL
  // with no comma; empty data answered with the size text and 413; text that is not base64; a real
  // JPEG declared as PNG; and leading bytes that get past the content check for image/jpeg but
  // cannot be decoded.
  for (const auto& k : std::vector<Case>{
           {{{"data_base64", b64}, {"mime_type", "image/gif"}}, 400, "头像仅支持PNG、JPG/JPEG或WebP格式"},
           {{{"data_base64", "data:image/png;base64," + b64}, {"mime_type", "image/jpeg"}}, 400, "头像类型与数据不一致"},
           {{{"data_base64", "data:image/jpeg;base64"}, {"mime_type", "image/jpeg"}}, 400, "头像数据格式无效"},
           {{{"data_base64", ""}, {"mime_type", "image/jpeg"}}, 413, "头像不能超过1MB"},
           {{{"data_base64", "@@@@"}, {"mime_type", "image/jpeg"}}, 400, "头像数据格式无效"},
           {{{"data_base64", b64}, {"mime_type", "image/png"}}, 400, "头像图片内容与文件格式不一致"},
           {{{"data_base64", app::base64_encode(std::string("\xff\xd8\xff") + std::string(40, 'x'))},
             {"mime_type", "image/jpeg"}},
            400, "头像图片无法读取，请重新选择"}}) {
    auto res = c.put("/api/auth/avatar", k.body);
    EXPECT_EQ(res.status, k.status) << k.detail << " " << res.body;
    EXPECT_EQ(res.json["detail"], k.detail);
  }

  // A data URL prefix and an upper-case mime type with a parameter are accepted. Whatever the
  // input type, the stored avatar is PNG.
  auto put = c.put("/api/auth/avatar", {{"data_base64", "data:image/jpeg;base64," + b64}, {"mime_type", "IMAGE/JPEG; q=1"}});
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.json["has_avatar"], true);
  EXPECT_EQ(put.json["avatar_mime_type"], "image/png");
  auto got = c.get("/api/auth/avatar");
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.header("Content-Type"), "image/png");
  EXPECT_EQ(got.header("Cache-Control"), "no-store");
  // The PNG is decoded as four-channel RGBA, whatever its stored channels.
  int ow = 0, oh = 0, comp = 0;
  unsigned char* out = stbi_load_from_memory(reinterpret_cast<const unsigned char*>(got.body.data()),
                                             static_cast<int>(got.body.size()), &ow, &oh, &comp, 4);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(ow, 96);
  EXPECT_EQ(oh, 96);
  // Two corners, the centre and the bottom-left are sampled. The red band ends at column 400 and
  // the blue band starts at 1600, outside the kept 500..1500, so any red or blue here means a
  // wrong crop. The tolerances allow for JPEG loss.
  for (auto [x, y] : std::vector<std::pair<int, int>>{{0, 0}, {48, 48}, {95, 95}, {0, 95}}) {
    unsigned char* p = &out[(size_t(y) * 96 + x) * 4];
    EXPECT_LT(p[0], 40) << x << "," << y;
    EXPECT_GT(p[1], 215) << x << "," << y;
    EXPECT_LT(p[2], 40) << x << "," << y;
  }
  stbi_image_free(out);
  EXPECT_EQ(count(*server_, "SELECT COUNT(*) AS n FROM audit_logs WHERE action = 'UPDATE_AVATAR' AND "
                            "description = '更新用户头像' AND object_type = 'auth_user'"),
            1);
  auto removed = c.del("/api/auth/avatar");
  EXPECT_EQ(removed.json["has_avatar"], false);
  // Removing an existing avatar writes exactly one RESET_AVATAR row.
  EXPECT_EQ(count(*server_, "SELECT COUNT(*) AS n FROM audit_logs WHERE action = 'RESET_AVATAR'"), 1);
}

TEST(AuthRelayTest, OutsideTheTestEnvironmentPhoneFlowsAnswerServiceUnreachableAfterInputChecks) {
  // Nothing listens on port 1: every relayed call finds the service unreachable.
  app::services::accounts::set_client_timeouts({1.0, 1.0, /*retry_delay_seconds=*/0.0});
  // With a non-test APP_ENV and the account URL pointing at port 1, phone flows are relayed to a
  // service that cannot be reached.
  TestServer server(app::testing::Env{{"APP_ENV", "development"}, {"PROJECT_SETTLEMENT_ACCOUNT_URL", "http://127.0.0.1:1"}});
  auto c = server.new_client();
  auto code = c.post("/api/auth/send-code", {{"phone", "13800000001"}});
  EXPECT_EQ(code.status, 503);
  EXPECT_EQ(code.json["detail"], "暂时无法连接账号服务");
  // Input checks run before any relay, so an empty phone or a short password gets its own text
  // rather than 503.
  auto empty_phone = c.post("/api/auth/send-code", {{"phone", ""}});
  EXPECT_EQ(empty_phone.json["detail"], "手机号不能为空");
  auto short_pw = c.post("/api/auth/register", {{"phone", "13800000001"}, {"password", "12345"}, {"name", "a"},
                                                {"company_name", "b"}, {"code", "1"}});
  EXPECT_EQ(short_pw.json["detail"], "密码至少6位");
  for (const char* path : {"/api/auth/login", "/api/auth/sms-login", "/api/auth/reset-password"}) {
    // One body carries every field any of the three routes reads, so each route passes its input
    // checks and reaches the relay.
    Json b = {{"phone", "13800000001"}, {"password", "abcdefg"}, {"code", "1"}, {"request_id", "1"},
              {"current_password", "abcdef"}, {"new_password", "abcdefg"}, {"confirm_password", "abcdefg"}};
    auto res = c.post(path, b);
    EXPECT_EQ(res.status, 503) << path << res.body;
    EXPECT_EQ(res.json["detail"], "暂时无法连接账号服务") << path;
  }
  // The account password is changed for a signed-in identity only.
  auto change = c.post("/api/auth/change-account-password",
                       {{"phone", "13800000001"}, {"current_password", "abcdef"}, {"new_password", "abcdefg"},
                        {"confirm_password", "abcdefg"}});
  EXPECT_EQ(change.status, 401);
  EXPECT_EQ(change.json["detail"], "登录状态已失效，请重新登录");
  app::services::accounts::set_client_timeouts({});
}
