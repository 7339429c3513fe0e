/*
 * Role checks on the signed-in person: company membership, the management role and the business
 * role. Each require_ check throws when its can_ counterpart is false.
 */
#include "app/services/confirmation/roles.h"

#include "app/core/errors.h"

namespace app::services::confirmation {

bool is_reviewing_role(const std::string& business_role) {
  return business_role == "approver" || business_role == "staff_approver";
}

bool can_manage_company(const CurrentUser& user) {
  return user.customer_company_id.has_value() && user.role == "company_admin";
}

bool can_review_approval(const CurrentUser& user) {
  // "company_admin" may review whatever its business role is.
  return user.customer_company_id.has_value() && (user.role == "company_admin" || is_reviewing_role(user.business_role));
}

void require_company_admin(const CurrentUser& user) {
  if (!can_manage_company(user)) throw ApiError(403, "仅公司超级管理员可操作");
  // The live administrator check runs only after the role check has passed.
  identity::require_live_admin_authorization(user);
}

void require_company_approver(const CurrentUser& user) {
  if (!can_review_approval(user)) throw ApiError(403, "仅公司确认人可操作");
}

void require_company_user(const CurrentUser& user) {
  if (!user.customer_company_id) throw ApiError(403, "仅客户公司用户可操作");
}

}  // namespace app::services::confirmation
