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

// The company summary of the sign-in answer (null without company or row).
Json company_summary(std::optional<int64_t> company_id);

}  // namespace app::services::identity
