#pragma once
// Who may administer a company and who may confirm its staff's changes.
// Plain checks on the signed-in person; the admin check also runs the live
// administrator confirmation. Each `require_` throws ApiError(403) (or 401
// from the live check) and returns normally otherwise. Thread-safe.
#include "app/services/identity/current_user.h"

namespace app::services::confirmation {

using identity::CurrentUser;

// Business roles that review requests.
bool is_reviewing_role(const std::string& business_role);  // approver, staff_approver

// A company and the management role "company_admin".
bool can_manage_company(const CurrentUser& user);
// A company and a reviewing business role, or "company_admin".
bool can_review_approval(const CurrentUser& user);

// 403 "仅公司超级管理员可操作" unless can_manage_company; then the live
// administrator check.
void require_company_admin(const CurrentUser& user);
// 403 "仅公司确认人可操作" unless can_review_approval.
void require_company_approver(const CurrentUser& user);
// 403 "仅客户公司用户可操作" for a person without company.
void require_company_user(const CurrentUser& user);

}  // namespace app::services::confirmation
