/*
 * Finds out who a signed-in user is within a company's workspace database and lists the people who
 * can confirm. One person can have a member row in workspace_members, a local account in
 * auth_users, or both, linked by legacy_user_id. The helpers collect every id a user may be stored
 * under, so callers can test a stored id with names_person. Lookups try member rows first and fall
 * back to local accounts.
 */
#include "app/services/confirmation/people.h"

#include <algorithm>

#include "app/services/confirmation/roles.h"
#include "app/services/identity/permissions.h"

namespace app::services::confirmation {

namespace {

std::optional<int64_t> optional_int(const db::Row& row, std::string_view column) {
  // A NULL column becomes nullopt rather than 0, so a member without a local account stores no
  // account id.
  if (row.is_null(column)) return std::nullopt;
  return row.get_int(column);
}

std::optional<int64_t> member_of_account(db::Connection& conn, int64_t local_account_id) {
  // fetch_one yields the first matching row; no row means the account has no member.
  auto row = conn.fetch_one("SELECT member_id FROM workspace_members WHERE legacy_user_id = ?", {local_account_id});
  if (!row) return std::nullopt;
  return row->get_int("member_id");
}

}  // namespace

StoredIds stored_ids(db::Connection& conn, const CurrentUser& user) {
  // A member carries its account id from the account service; a local
  // account has none, and its user id is the local account id.
  if (!user.account_id.empty()) return {user.legacy_user_id, user.member_id};
  // For a local account, the member id comes from the member row whose legacy_user_id names it,
  // when such a row exists.
  return {user.user_id, member_of_account(conn, user.user_id)};
}

std::vector<int64_t> person_ids(db::Connection& conn, const CurrentUser& user) {
  // Both raw ids are kept next to the stored ones, so a record written under either form matches.
  // Duplicates in the list do not affect names_person.
  std::vector<int64_t> ids = {user.user_id, user.member_id};
  const StoredIds s = stored_ids(conn, user);
  if (s.local_account_id) ids.push_back(*s.local_account_id);
  if (s.member_id) ids.push_back(*s.member_id);
  return ids;
}

bool names_person(const std::vector<int64_t>& ids, std::optional<int64_t> id) {
  // An empty id never matches, even if the list is empty.
  return id && std::find(ids.begin(), ids.end(), *id) != ids.end();
}

std::optional<CompanyPerson> find_company_person(db::Connection& conn, int64_t company_id, int64_t id) {
  // The same number is tried as a member id first. When a member and a local account of the
  // company share it, the member is returned.
  if (auto m = conn.fetch_one(
          "SELECT member_id, legacy_user_id, display_name, management_role, business_role, status "
          "FROM workspace_members WHERE member_id = ? AND customer_company_id = ?",
          {id, company_id}))
    return CompanyPerson{{optional_int(*m, "legacy_user_id"), m->get_int("member_id")},
                         m->get_text("display_name"),
                         identity::effective_business_role(m->get_text("management_role"), m->get_text("business_role")),
                         m->get_text("status", "active")};
  if (auto a = conn.fetch_one(
          "SELECT id, name, role, business_role, status FROM auth_users WHERE id = ? AND customer_company_id = ?",
          {id, company_id}))
    return CompanyPerson{{a->get_int("id"), member_of_account(conn, a->get_int("id"))},
                         a->get_text("name"),
                         identity::effective_business_role(a->get_text("role"), a->get_text("business_role")),
                         a->get_text("status", "active")};
  return std::nullopt;
}

Json list_company_confirmers(int64_t company_id) {
  auto conn = db::get_connection();
  Json items = Json::array();
  auto add = [&](std::optional<int64_t> id, const std::string& name, const std::string& role) {
    // People with no id or a non-reviewing role are left out of the list.
    if (id && is_reviewing_role(role)) items.push_back(Json{{"id", *id}, {"name", name}, {"business_role", role}});
  };
  for (const auto& m : conn.fetch_all(
           "SELECT member_id, display_name, management_role, business_role FROM workspace_members "
           "WHERE customer_company_id = ? AND status = 'active' ORDER BY display_name, member_id",
           {company_id}))
    add(m.get_int("member_id"), m.get_text("display_name"),
        identity::effective_business_role(m.get_text("management_role"), m.get_text("business_role")));
  // Local accounts without a member row of their own.
  for (const auto& a : conn.fetch_all(
           "SELECT a.id, a.name, a.role, a.business_role FROM auth_users a WHERE a.customer_company_id = ? "
           "AND a.status = 'active' AND NOT EXISTS (SELECT 1 FROM workspace_members m WHERE m.legacy_user_id = a.id) "
           "ORDER BY a.name, a.id",
           {company_id}))
    add(a.get_int("id"), a.get_text("name"),
        identity::effective_business_role(a.get_text("role"), a.get_text("business_role")));
  // Active members come first, sorted by name and then id, followed by the unlinked local
  // accounts, sorted the same way.
  return Json{{"items", items}};
}

std::string person_name(db::Connection& conn, const StoredIds& ids) {
  // The member's display name is preferred. The account's name is used only when there is no
  // member id or its row is gone.
  if (ids.member_id)
    if (auto m = conn.fetch_one("SELECT display_name FROM workspace_members WHERE member_id = ?", {*ids.member_id}))
      return m->get_text("display_name");
  if (ids.local_account_id)
    if (auto a = conn.fetch_one("SELECT name FROM auth_users WHERE id = ?", {*ids.local_account_id}))
      return a->get_text("name");
  // An empty string means neither id found a row.
  return "";
}

}  // namespace app::services::confirmation
