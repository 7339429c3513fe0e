#pragma once
// Who an audit entry names: the ids, company, name and client of the person
// acting. The signed-in person of a request converts to one (see
// identity::CurrentUser), so the audit trail needs nothing from sign-in.
#include <cstdint>
#include <optional>
#include <string>

namespace app::services::audit {

struct Actor {
  int64_t user_id = 0;    // member id, or the local account id
  int64_t member_id = 0;  // same value as user_id for a member
  std::optional<int64_t> legacy_user_id;
  std::string account_id;  // non-empty for a member
  std::optional<int64_t> customer_company_id;
  std::string name;
  std::string ip;
  std::string user_agent;
};

}  // namespace app::services::audit
