#pragma once
// The local projection of the account service's people in a company
// database (`workspace_members`): every sign-in through the account service,
// the member routes and the local company workspaces write through here.
#include <optional>
#include <string>

#include "app/core/json.h"
#include "app/db/database.h"
#include "app/services/accounts/client.h"

namespace app::services::members {

struct MemberProjection {
  std::optional<int64_t> company_id;
  std::string workspace_id;
  std::string account_id;
  std::string display_name;
  std::string management_role = "staff";
  std::string business_role = "viewer";
  std::string data_scope = "company";
  std::string status = "active";
  std::optional<int64_t> local_account_id;
  std::string remark = "账号服务成员投影";
};

// Inserts or updates the row of (workspace id, account id) and returns it.
// Roles, scope and status are normalized; an existing local account id is
// kept. A local account already tied to another member is not tied twice
// (the new row gets none). ValidationError "成员投影缺少工作空间编号或账号编号"
// without workspace or account id.
db::Row upsert_member_projection(db::Connection& conn, const MemberProjection& member);

// The account id of an identity's user: its `account_id`, else
// "legacy-network:" + hex SHA-256 of "{workspace id}\n{phone}";
// ValidationError "账号服务未返回账号编号" when neither can be had.
std::string identity_account_id(const Json& identity);

// Projects the signed-in user of an identity record (its `user` and
// `company`) into the database of `conn`; ValidationError
// "业务数据库缺少当前公司投影" when the company cannot be found.
db::Row sync_identity_member(db::Connection& conn, const Json& identity,
                             std::optional<int64_t> company_id = std::nullopt);

// The member row of an identity in the database of `conn`, if any.
std::optional<db::Row> identity_member(db::Connection& conn, const Json& identity);

using accounts::json_text;
// The integer that the whole text spells, else nullopt ("12ab" is none).
std::optional<int64_t> strict_integer(const std::string& text);

}  // namespace app::services::members
