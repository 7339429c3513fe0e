#pragma once
// A company's confirmation settings: the company-wide approval switch and,
// per kind of data, the confirmation mode ("off", "admin_self",
// "assigned_user") with its assigned confirmer. Reads answer the settings
// records of the company routes; writes check every item first and store
// all of them in one transaction (ValidationError 400 with the item's
// message, nothing stored). Thread-safe; each call takes its own connection
// unless it is given the caller's.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/core/json.h"
#include "app/db/database.h"
#include "app/services/identity/current_user.h"

namespace app::services::confirmation {

using identity::CurrentUser;

struct ConfirmationModule {
  const char* code;
  const char* name;
  const char* group;
};
// The fourteen kinds of data, in their fixed order.
const std::vector<ConfirmationModule>& confirmation_modules();
bool is_confirmation_module(const std::string& code);

// ---- the approval switch

bool company_approval_enabled(db::Connection& conn, std::optional<int64_t> company_id);
bool company_approval_enabled(std::optional<int64_t> company_id);
Json get_company_approval_settings(int64_t company_id);
Json set_company_approval_enabled(const CurrentUser& user, bool enabled);
void write_company_approval_enabled(db::Connection& conn, const CurrentUser& user, bool enabled);

// ---- data confirmation

// The stored mode of one kind of data, when the company has a row for it.
struct ModuleSetting {
  std::string mode;
  std::optional<int64_t> assigned_shown_id;  // member id, else local account id
};
std::optional<ModuleSetting> module_setting(db::Connection& conn, int64_t company_id, const std::string& module);

Json list_data_confirmation_settings(int64_t company_id);
Json save_data_confirmation_settings(const CurrentUser& user, const Json& items);
void write_data_confirmation_settings(db::Connection& conn, const CurrentUser& user, const Json& items);
// Both in one transaction: {"approval": ..., "data_confirmation": ...}.
Json save_confirmation_settings(const CurrentUser& user, bool approval_enabled, const Json& items);

}  // namespace app::services::confirmation
