#pragma once
// The client of the outside account service: people, companies (workspaces)
// and memberships live there. JSON over HTTP with one shared connection
// object; each call belongs to a group that decides how its answer is read.
//
//   try {
//     Json identity = accounts::login(phone, password);
//   } catch (const accounts::NetworkIdentityRejected& r) {   // r.status(), r.what()
//   } catch (const accounts::NetworkIdentityUnavailable& u) { // answered 503
//   }
#include <stdexcept>
#include <string>

#include "app/core/json.h"

namespace app::services::accounts {

// The service cannot be reached or answers something unreadable.
class NetworkIdentityUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The service refused the call with a status and a message.
class NetworkIdentityRejected : public std::runtime_error {
 public:
  NetworkIdentityRejected(const std::string& message, int status, std::string code = "")
      : std::runtime_error(message), status_(status), code_(std::move(code)) {}
  int status() const { return status_; }
  const std::string& code() const { return code_; }

 private:
  int status_;
  std::string code_;
};

inline constexpr int ACCOUNT_CONNECT_ATTEMPTS = 2;
inline constexpr double ACCOUNT_CONNECT_TIMEOUT_SECONDS = 15.0;
inline constexpr double ACCOUNT_REQUEST_TIMEOUT_SECONDS = 30.0;
inline constexpr double ACCOUNT_RETRY_DELAY_SECONDS = 0.5;

struct ClientTimeouts {
  double connect_seconds = ACCOUNT_CONNECT_TIMEOUT_SECONDS;
  double request_seconds = ACCOUNT_REQUEST_TIMEOUT_SECONDS;
  double retry_delay_seconds = ACCOUNT_RETRY_DELAY_SECONDS;
};
// Replaces the time-outs of the shared client (tests shorten them); the next
// call builds a new client with them.
void set_client_timeouts(const ClientTimeouts& timeouts);
ClientTimeouts client_timeouts();

// PROJECT_SETTLEMENT_ACCOUNT_URL, else the older PROJECT_SETTLEMENT_IDENTITY_URL
// (with a warning); empty when neither is set.
std::string account_service_url();
// Discards the shared client; called when the service stops.
void close_account_client();

// Text of a JSON field ("" when absent or neither text nor an integer).
std::string json_text(const Json& o, const char* key);

// The path segment of an id (every reserved character percent-encoded).
std::string path_segment(const std::string& id);

// How an answer is read (see client.cpp).
enum class CallGroup { Public, ForAccount, Workspace };

// One call: method, path below the base address, JSON body (null: none),
// account-service token ("" : no Authorization header). `default_detail` is
// the refusal message when a public call's answer carries no `detail`.
Json call_account_service(const std::string& method, const std::string& path, const Json& body,
                          const std::string& bearer, CallGroup group,
                          const std::string& default_detail = "认证请求未通过");

// The sign-in answer in the identity form: `user`, `companies`, `company`,
// `requires_company_selection`, `workspace_lifecycle_status`, plus the other
// keys of the answer (`access_token`, `selection_token`). An answer with none
// of the identity keys passes unchanged. A cancelled company is refused (403).
Json normalize_sign_in_answer(const Json& answer);
// A company of the service in the identity form.
Json normalize_company(const Json& company);
// "super_admin" -> "company_admin", anything else "staff".
std::string management_role_from_service(const std::string& role);
// Towards the service: super_admin/company_admin -> "super_admin",
// staff/member -> "member"; anything else 400 "公司管理角色无效".
std::string management_role_to_service(const std::string& role);

// Public calls.
Json send_sms(const std::string& phone, const std::string& purpose);
struct RemoteRegistration {
  std::string phone, password, confirm_password, name, company_name, code, request_id;
};
Json register_account(const RemoteRegistration& r);
Json reset_password(const std::string& phone, const std::string& password, const std::string& confirm_password,
                    const std::string& code, const std::string& request_id);
Json login(const std::string& phone, const std::string& password);
Json sms_login(const std::string& phone, const std::string& code, const std::string& request_id);
Json select_workspace(const std::string& selection_token, const std::string& workspace_id);

// Calls for the signed-in account.
Json switch_workspace(const std::string& token, const std::string& workspace_id);
Json change_password(const std::string& token, const std::string& current_password, const std::string& new_password,
                     const std::string& confirm_password);
// A 401 counts as done.
void logout(const std::string& token);
bool verify_password(const std::string& token, const std::string& password);

// Workspace calls: the answer unchanged.
Json set_data_location(const std::string& token, const std::string& workspace_id, const std::string& location);
Json list_members(const std::string& token, const std::string& workspace_id);
Json add_member(const std::string& token, const std::string& workspace_id, const Json& member);
Json update_member(const std::string& token, const std::string& workspace_id, const std::string& account_id,
                   const Json& changes);
Json remove_member(const std::string& token, const std::string& workspace_id, const std::string& account_id);
Json update_pending_member(const std::string& token, const std::string& workspace_id, const std::string& grant_id,
                           const Json& changes);
Json rename_workspace(const std::string& token, const std::string& workspace_id, const std::string& company_name);
Json admin_authorization(const std::string& token, const std::string& workspace_id);
Json admin_transfer_candidates(const std::string& token, const std::string& workspace_id);
Json admin_transfer_code(const std::string& token, const std::string& workspace_id,
                         const std::string& target_account_id);
Json admin_transfer(const std::string& token, const std::string& workspace_id, const Json& body);
Json submit_feedback(const std::string& token, const std::string& workspace_id, const Json& body);

}  // namespace app::services::accounts
