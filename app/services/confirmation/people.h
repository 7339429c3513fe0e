#pragma once
// The ids under which a person of a company is stored and compared. A person
// is a workspace member, a local account, or both (a member row that names
// its local account). Stored rows carry the local account id and the member
// id side by side; answers show the member id, else the local account id.
// Functions take the caller's connection; thread-safe.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/core/json.h"
#include "app/db/database.h"
#include "app/services/identity/current_user.h"

namespace app::services::confirmation {

using identity::CurrentUser;

struct StoredIds {
  std::optional<int64_t> local_account_id;
  std::optional<int64_t> member_id;
  // The id shown in answers: the member id, else the local account id.
  std::optional<int64_t> shown() const { return member_id ? member_id : local_account_id; }
};

// The signed-in person's ids as rows store them.
StoredIds stored_ids(db::Connection& conn, const CurrentUser& user);
// Every id that names the signed-in person (member id, local account id and
// the member row of that local account), for "is this the same person".
std::vector<int64_t> person_ids(db::Connection& conn, const CurrentUser& user);
bool names_person(const std::vector<int64_t>& ids, std::optional<int64_t> id);

// A person of the company named by a member id, else by a local account id.
struct CompanyPerson {
  StoredIds ids;
  std::string name;
  std::string business_role;
  std::string status;
};
std::optional<CompanyPerson> find_company_person(db::Connection& conn, int64_t company_id, int64_t id);

// The active people of the company with a reviewing business role, who may
// be named as a kind's confirmer: {items: [{id, name, business_role}]}, by
// name. Ids as answers show them.
Json list_company_confirmers(int64_t company_id);

// The display name of stored ids: the member's name, else the local
// account's; "" when neither row exists.
std::string person_name(db::Connection& conn, const StoredIds& ids);

}  // namespace app::services::confirmation
