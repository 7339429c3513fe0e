#pragma once
// Helpers shared by the stand-in's route groups: the route wrapper (body,
// forced answers, call log, errors), tokens, verification codes, passwords,
// the answer shapes and the calls into the cloud side.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/core/errors.h"
#include "app/core/json.h"
#include "app/db/database.h"
#include "app/http/request.h"
#include "tools/account-service/service.h"

namespace account_service {

using app::db::Connection;
using app::db::Row;
using app::http::Request;

// Lifetimes in seconds.
inline constexpr int64_t ACCESS_TOKEN_TTL = 30LL * 24 * 3600;
inline constexpr int64_t SELECTION_TOKEN_TTL = 10 * 60;
inline constexpr int64_t HANDOFF_CODE_TTL = 120;
inline constexpr int64_t CODE_TTL = 10 * 60;
inline constexpr int64_t CODE_RESEND_SECONDS = 60;
inline constexpr int CODE_DAILY_LIMIT = 10;
inline constexpr int CODE_MAX_FAILURES = 5;
inline constexpr int64_t CODE_LOCK_SECONDS = 10 * 60;
inline constexpr size_t MIN_PASSWORD_LENGTH = 6;

inline const std::vector<std::string> BUSINESS_ROLES = {"staff", "viewer", "approver", "staff_approver"};
inline const std::vector<std::string> MIGRATION_STEPS = {"started", "writes_frozen", "transferring", "verifying",
                                                          "cutover_pending"};

// A handler gets the request and its JSON body ({} when empty) and answers a
// JSON object with status 200, or throws app::ApiError.
using JsonHandler = std::function<Json(Request&, const Json&)>;
void add_route(Service& s, const std::string& method, const std::string& pattern, JsonHandler h);

[[noreturn]] void fail(int status, const std::string& detail);
int64_t now_seconds();
std::string iso_time(int64_t unix_seconds);

// A body member as text: strings as they are, numbers written out, anything
// else empty. text() trims.
std::string raw_text(const Json& body, const char* key);
std::string text(const Json& body, const char* key);
bool has_key(const Json& body, const char* key);

// Trimmed phone; 400 "手机号不能为空" or "手机号格式不正确".
std::string clean_phone(const std::string& phone);
// New-password rules: length, then confirmation (when given).
void check_new_password(const std::string& password, const std::string& confirmation, const char* too_short,
                        const char* mismatch);
std::string hash_password(Service& s, const std::string& password);
bool verify_password(const std::string& password, const std::string& stored);
std::string random_token(size_t bytes);
std::string token_hash(const std::string& token);
bool is_sha256_hex(const std::string& text);

// Tokens: kinds "access" and "selection".
std::string issue_token(Connection& c, const std::string& kind, const std::string& account_id,
                        const std::string& workspace_id, int64_t ttl);
std::optional<Row> find_token(Connection& c, const std::string& token, const std::string& kind);
void revoke_account_tokens(Connection& c, const std::string& account_id, const std::string& workspace_id = "");

// The signed-in caller of a Bearer call; 401 "登录状态已失效，请重新登录".
struct Caller {
  std::string token_hash;
  std::string account_id;
  std::string workspace_id;  // the company the token acts for, or empty
  Row account;
};
Caller require_caller(Connection& c, const Request& req);
std::optional<std::string> bearer_token(const Request& req);

// The caller's membership in a workspace named in the path: the workspace
// must exist (404), the token must act for it and the membership be active
// (403); with admin, the member must be its super administrator (403).
Row require_member(Connection& c, const Caller& caller, const std::string& workspace_id, bool admin);
std::optional<Row> find_workspace(Connection& c, const std::string& workspace_id);
// The caller with the company named in the path ({workspace}), else the one
// its token acts for (403 without one), checked by require_member.
struct WorkspaceCaller {
  Caller caller;
  Row membership;
  Row workspace;
};
WorkspaceCaller require_workspace_caller(Connection& c, const Request& req, bool admin);
// The last four digits of a phone behind asterisks.
std::string mask_phone(const std::string& phone);
std::optional<Row> find_membership(Connection& c, const std::string& workspace_id, const std::string& account_id);
std::optional<Row> find_account_by_phone(Connection& c, const std::string& phone);

// Verification codes. issue_code stores a new code, logs it (and appends it
// to the code file) and returns its request id; check_code consumes a
// matching code or refuses (400/429), committing a failure count first.
std::string issue_code(Service& s, const std::string& phone, const std::string& purpose);
void check_code(Service& s, const std::string& phone, const std::string& purpose, const std::string& code,
                const std::string& request_id);

// Answer shapes.
// A company; the person's `management_role` and `business_role` are added
// when the row carries them (a workspace joined with a membership).
Json company_json(Service& s, Connection& c, const Row& workspace);
// The company's current migration: `migration_id`, `migration_status`,
// `migration_target_location` (empty ids when none is running).
Json migration_state(Connection& c, const Row& workspace);
Json account_json(const Row& account);
Json member_json(const Row& account, const Row& membership);
std::string percent_encode(const std::string& segment);
// The sign-in answer for an account: the given workspace, else its only
// active membership (an access token is issued), else a selection token when
// it has several, else an access token without company.
Json sign_in_answer(Service& s, Connection& c, const Row& account, const std::string& workspace_id = "");

// Calls into the cloud business service's internal routes; a no-op without
// a configured address and key. Failures: 502 "云端业务服务暂时无法连接" or
// the cloud's own detail.
void cloud_ensure_workspace(Service& s, const std::string& workspace_id);
void cloud_write_freeze(Service& s, const std::string& workspace_id, bool frozen, const std::string& migration_id);

}  // namespace account_service
