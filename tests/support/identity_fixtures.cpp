/*
 * Seeds people and companies straight into a TestServer's database and signs them in without the
 * login route: each seeded account gets a fresh phone, the known seeded password cheaply hashed, a
 * session row and an access token tied to that session. seed_company_admin builds a whole company,
 * with its default unit and module permissions, in one transaction before signing in; seed_member
 * adds an account to an existing company; grant_project adds or reactivates a person's access to a
 * project.
 */
#include "tests/support/identity_fixtures.h"

#include <atomic>
#include <cstdio>

#include "app/core/crypto.h"
#include "app/db/database.h"
#include "app/services/identity/permissions.h"
#include "app/services/identity/sessions.h"
#include "app/services/identity/tokens.h"

namespace app::testing {

namespace identity = services::identity;

std::string quick_password_hash(const std::string& password) {
  std::string salt = random_bytes(16);
  // Stored as pbkdf2_sha256$1000$<salt hex>$<key hex>, with 1000 iterations and a 32-byte key, so
  // seeding stays fast.
  return "pbkdf2_sha256$1000$" + to_hex(salt) + "$" + to_hex(pbkdf2_sha256(password, salt, 1000, 32));
}

std::string fresh_phone() {
  static std::atomic<int64_t> counter{0};
  // The counter is shared by every thread; the first call gives 1 and so "13900000001".
  int64_t n = counter.fetch_add(1) + 1;
  char buf[32];
  // %08lld pads with zeros, so phones stay 11 digits while the counter stays below 100000000.
  std::snprintf(buf, sizeof buf, "139%08lld", static_cast<long long>(n));
  return buf;
}

std::string sign_in_directly(TestServer& server, int64_t account_id, int64_t company_id) {
  db::Connection conn(server.database_path());
  identity::NewSession s;
  s.user_id = account_id;
  // A company_id of 0 leaves the session without a company.
  if (company_id) s.company_id = company_id;
  // The session and the access token share this token id, which ties the token to the stored
  // session.
  s.token_id = uuid4();
  identity::create_session(conn, s);
  identity::TokenOptions opt;
  opt.token_id = s.token_id;
  return identity::create_access_token(account_id, opt);
}

namespace {

int64_t insert_account(db::Connection& conn, int64_t company_id, const std::string& name, const std::string& phone,
                       const std::string& role, const std::string& business_role, const std::string& data_scope) {
  return conn.execute(
      "INSERT INTO auth_users (customer_company_id, name, phone, password_hash, role, business_role, data_scope, "
      "status, remark) VALUES (?, ?, ?, ?, ?, ?, ?, 'active', '测试种子账号')",
      {company_id, name, phone, quick_password_hash(SEEDED_PASSWORD), role, business_role, data_scope});
}

}  // namespace

SeededPerson seed_company_admin(TestServer& server, const std::string& company_name) {
  SeededPerson p;
  p.phone = fresh_phone();
  p.password = SEEDED_PASSWORD;
  {
    db::Connection conn(server.database_path());
    db::Transaction tx(conn, true);
    p.company_id = conn.execute(
        "INSERT INTO customer_companies (company_name, contact_name, contact_phone, status, remark, data_mode) "
        "VALUES (?, '测试管理员', ?, 'active', '测试种子公司', 'standalone')",
        {company_name, p.phone});
    auto last = conn.fetch_one(
        "SELECT MAX(unit_code) AS code FROM units WHERE unit_code LIKE 'U______'");
    int64_t next = 1;
    // With no such unit MAX gives null and numbering starts at 1; U000041 gives substr(1)
    // "000041", then 42, then U000042.
    if (last && !last->is_null("code")) next = std::stoll(last->get_text("code").substr(1)) + 1;
    char code[32];
    std::snprintf(code, sizeof code, "U%06lld", static_cast<long long>(next));
    conn.execute(
        "INSERT INTO units (customer_company_id, unit_code, unit_name, unit_type, remark) "
        "VALUES (?, ?, ?, '业主单位', '自助注册默认单位')",
        {p.company_id, std::string(code), company_name});
    identity::ensure_default_module_permissions(conn, p.company_id);
    p.id = insert_account(conn, p.company_id, "测试管理员", p.phone, "company_admin", "staff", "company");
    tx.commit();
  }
  // Signing in happens after the commit, on its own connection, so the session refers to rows
  // already stored.
  p.token = sign_in_directly(server, p.id, p.company_id);
  return p;
}

SeededPerson seed_member(TestServer& server, int64_t company_id, const std::string& business_role,
                         const std::string& data_scope, const std::string& management_role) {
  SeededPerson p;
  p.phone = fresh_phone();
  p.password = SEEDED_PASSWORD;
  p.company_id = company_id;
  {
    db::Connection conn(server.database_path());
    // substr(7) takes the last four digits of the 11-digit phone, giving each member a different
    // name.
    p.id = insert_account(conn, company_id, "测试成员" + p.phone.substr(7), p.phone, management_role, business_role,
                          data_scope);
  }
  p.token = sign_in_directly(server, p.id, company_id);
  return p;
}

void grant_project(TestServer& server, int64_t person_id, int64_t project_id, const std::string& project_role) {
  db::Connection conn(server.database_path());
  conn.execute(
      "INSERT INTO project_user_access (customer_company_id, project_id, user_id, project_role, status, remark) "
      "SELECT customer_company_id, ?, id, ?, 'active', '测试授权' FROM auth_users WHERE id = ? "
      "ON CONFLICT (project_id, user_id) DO UPDATE SET project_role = excluded.project_role, status = 'active'",
      {project_id, project_role, person_id});
}

}  // namespace app::testing
