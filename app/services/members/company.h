#pragma once
// The company's own administration: name and logo, the members (mirrored
// from the account service), their data scopes and project grants, and the
// hand-over of the super-administrator role. Every member change is made at
// the account service first and then mirrored locally.
#include <string>

#include "app/core/json.h"
#include "app/services/identity/current_user.h"

namespace app::services::members {

using identity::CurrentUser;

inline constexpr size_t COMPANY_LOGO_MAX_BYTES = 1048576;

Json company_branding(const CurrentUser& user);
Json rename_company(const CurrentUser& user, const std::string& company_name);
struct Logo {
  std::string bytes;
  std::string mime_type;
};
Logo company_logo(const CurrentUser& user);
Json upload_company_logo(const CurrentUser& user, const std::string& content_type, const std::string& bytes);
Json remove_company_logo(const CurrentUser& user);

Json my_permissions(const CurrentUser& user);

Json list_company_users(const CurrentUser& user);
Json create_company_user(const CurrentUser& user, const Json& body);
Json update_company_user(const CurrentUser& user, int64_t member_id, const Json& body);
Json remove_company_user(const CurrentUser& user, int64_t member_id);

Json project_access(const CurrentUser& user, int64_t member_id);
Json set_project_access(const CurrentUser& user, int64_t member_id, const Json& items);

Json admin_transfer_candidates(const CurrentUser& user);
Json admin_transfer_code(const CurrentUser& user, const std::string& target_account_id);
Json transfer_admin(const CurrentUser& user, const Json& body);

// "138****0001"; "****" under 7 characters; "—" when empty.
std::string masked_phone(const std::string& phone);

}  // namespace app::services::members
