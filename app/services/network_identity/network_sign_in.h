#pragma once
// Sign-in through the account service (every environment but the test one):
// the phone-based flows relayed to the service, the identity sessions they
// open, choosing a company and its data location, connecting the company's
// data (which issues the local access token), switching companies, signing
// out and feedback. Every identity route answers the identity answer.
#include <string>

#include "app/core/json.h"
#include "app/services/identity/sign_in.h"

namespace app::services::network_identity {

using identity::Client;

Json relay_send_code(const std::string& phone, const std::string& purpose);
Json relay_register(const identity::Registration& r, const Client& client);
Json relay_reset_password(const std::string& phone, const std::string& code, const std::string& password,
                          const std::string& confirm_password, const std::string& request_id);
Json relay_change_account_password(const std::string& phone, const std::string& current_password,
                                   const std::string& new_password, const std::string& confirm_password,
                                   const std::string& identity_token);
Json relay_login(const std::string& phone, const std::string& password, const Client& client);
Json relay_sms_login(const std::string& phone, const std::string& code, const std::string& request_id,
                     const Client& client);

Json select_company(const std::string& identity_token, const std::string& company);
Json identity_session_answer(const std::string& identity_token);
Json connect_data(const std::string& identity_token, const Client& client);
Json select_data_location(const std::string& identity_token, const std::string& data_location);
Json switch_company(const std::string& identity_token, const std::string& company);
Json identity_logout(const std::string& identity_token);
Json submit_feedback(const std::string& identity_token, const std::string& contact_name,
                     const std::string& contact_phone, const std::string& content);

// The identity of a local-workspace request: the session must resolve (401),
// its company keep its data on this computer (409 "当前公司不是本地版") and
// its user be the super administrator (403).
Json local_workspace_identity(const std::string& identity_token);
// Creates the empty local database of the session's company.
Json create_empty_local_workspace(const std::string& identity_token);

}  // namespace app::services::network_identity
