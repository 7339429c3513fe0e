#pragma once
// People for API tests, written straight into the test server's main
// database (no sign-in route creates them): local accounts with password
// hashes in the stored format, an online session and a valid token each.
#include <cstdint>
#include <string>

#include "tests/support/test_server.h"

namespace app::testing {

struct SeededPerson {
  int64_t id = 0;
  int64_t company_id = 0;
  std::string token;
  std::string phone;
  std::string password;
};

// A company row with its default unit and default module matrix, and its super administrator
// (management role company_admin), written directly into the server's main database; a valid token.
SeededPerson seed_company_admin(TestServer& server, const std::string& company_name = "测试建设有限公司");
// Another person of that company with the given roles and data scope ("company" or "assigned"), with a valid token.
SeededPerson seed_member(TestServer& server, int64_t company_id, const std::string& business_role = "staff",
                         const std::string& data_scope = "company", const std::string& management_role = "staff");
// Grants an assigned-scope person one project ("entry" may write, "viewer" only reads).
void grant_project(TestServer& server, int64_t person_id, int64_t project_id,
                   const std::string& project_role = "entry");

// The password every seeded person has.
inline constexpr const char* SEEDED_PASSWORD = "Seeded#2024";
// A password hash in the stored format with a small iteration count (quick
// to verify in tests; real hashes use 600000).
std::string quick_password_hash(const std::string& password);
// A fresh, unused 11-digit phone number.
std::string fresh_phone();
// A valid token with an online session for a local account of the main database.
std::string sign_in_directly(TestServer& server, int64_t account_id, int64_t company_id);

}  // namespace app::testing
