#pragma once
// The company's reference registers: counterparty units, project managers and
// the units' payment accounts. Names are looked up trimmed and without letter
// case; creating an existing name reuses (or revives) the entry. Changes and
// deletes are for the company administrator only; payment accounts are
// created and changed, never deleted.
#include <cstdint>
#include <optional>
#include <string>

#include "app/core/json.h"
#include "app/db/database.h"
#include "app/services/identity/current_user.h"

namespace app::services::reference {

using identity::CurrentUser;

struct UnitInput {
  std::string unit_name;
  std::string unit_type = "资源方";
  std::optional<std::string> contact_name, phone, remark;
};
struct ManagerInput {
  std::string manager_name;
  std::optional<std::string> phone, department, remark;
};
struct AccountInput {
  int64_t unit_id = 0;
  std::string account_name;
  std::optional<std::string> bank_name, account_no, remark;
  int64_t is_default = 0;
};

// Reads the request bodies (absent optional texts stay null).
UnitInput unit_input_from_json(const Json& body);
ManagerInput manager_input_from_json(const Json& body);
AccountInput account_input_from_json(const Json& body);

// {id, existing, message}
struct SaveResult {
  int64_t id = 0;
  bool existing = false;
  std::string message;
};

Json list_units(const CurrentUser& user);
SaveResult create_unit(const CurrentUser& user, const UnitInput& in);
void update_unit(const CurrentUser& user, int64_t unit_id, const UnitInput& in);
void delete_unit(const CurrentUser& user, int64_t unit_id);

Json list_managers(const CurrentUser& user);
SaveResult create_manager(const CurrentUser& user, const ManagerInput& in);
void update_manager(const CurrentUser& user, int64_t manager_id, const ManagerInput& in);
void delete_manager(const CurrentUser& user, int64_t manager_id);

Json list_payment_accounts(const CurrentUser& user);
int64_t create_payment_account(const CurrentUser& user, const AccountInput& in);
void update_payment_account(const CurrentUser& user, int64_t account_id, const AccountInput& in);

// ---- shared with the project service ----

// The tenant of entries the person creates: the company, none for a platform
// administrator.
std::optional<int64_t> tenant_of(const CurrentUser& user);
// Folding used by every name look-up: Unicode-trimmed, ASCII lower-cased.
std::string fold_name(const std::string& name);
// The first unit of the tenant whose folded name equals the folded input,
// live rows before deleted ones, then lowest id.
struct NameMatch {
  int64_t id = 0;
  bool deleted = false;
};
std::optional<NameMatch> find_unit_by_name(db::Connection& conn, const std::optional<int64_t>& tenant,
                                           const std::string& name);
// Resolves a party name of a project to a unit id: a live match is used as it
// is, a deleted match is revived as "业主单位", otherwise a new "业主单位" is
// inserted with the next unit code. Runs in its own immediate transaction and
// commits at once.
int64_t resolve_unit_by_name(const CurrentUser& user, const std::string& name);

}  // namespace app::services::reference
