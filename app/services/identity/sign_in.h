#pragma once
// Verification codes, registration, sign-in by password and by code, the
// sign-in answer, password reset and changes, and the person's own views
// (me, check). In the test environment these work on the local accounts of
// the current database; elsewhere the phone-based flows belong to the account
// service and answer 503 "暂时无法连接账号服务" after their own input checks.
#include <optional>
#include <string>

#include "app/core/json.h"
#include "app/services/identity/current_user.h"

namespace app::services::identity {

struct Client {
  std::string ip;
  std::string user_agent;
};

Json send_code(const std::string& phone, const std::string& purpose);

struct Registration {
  std::string phone, password, name, company_name, code, confirm_password, request_id;
};
Json register_company(const Registration& r, const Client& client);

Json login(const std::string& phone, const std::string& password, const Client& client);
Json sms_login(const std::string& phone, const std::string& code, const std::string& request_id, const Client& client);

Json reset_password(const std::string& phone, const std::string& code, const std::string& password,
                    const std::string& confirm_password, const std::string& request_id);
Json change_account_password(const std::string& phone, const std::string& current_password,
                             const std::string& new_password, const std::string& confirm_password);
Json change_password(const CurrentUser& user, const std::string& current_password, const std::string& new_password);

Json me(const CurrentUser& user);
Json check(const CurrentUser& user, const std::string& module, const std::string& action);
// Ends the session and writes the audit row.
void sign_out(const CurrentUser& user);

// Verifies a code and consumes it (committed on its own): 400 "验证码不能为空",
// 400 "验证码错误或已过期", 429 "验证码尝试次数过多，请稍后再试". A wrong code
// counts as a failure atomically; the fifth locks the code for 10 minutes.
void verify_code(const std::string& phone, const std::string& purpose, const std::string& code,
                 const std::string& request_id);

// Phone cleaning of the phone-based routes: trimmed; 400 "手机号不能为空".
std::string clean_phone(const std::string& phone);
// 400 "密码至少6位"; 400 "两次输入的密码不一致" when a confirmation differs.
void check_new_password(const std::string& password, const std::string& confirm);

// The sign-in completion for a workspace member (a sign-in through the
// account service): token with the member, workspace and account claims,
// session row, login log and audit row with `label`, and the sign-in answer.
struct MemberSignIn {
  Json answer;
  std::string token_id;
};
MemberSignIn complete_member_sign_in(const db::Row& member, const std::string& label, const Client& client,
                                     const std::string& workspace_code, const std::string& tenant = "");

// The company summary of the sign-in answer (null without company or row).
Json company_summary(std::optional<int64_t> company_id);

}  // namespace app::services::identity
