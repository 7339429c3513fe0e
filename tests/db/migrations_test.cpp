// Files of earlier versions open in the current one: the identity tables
// gain their member columns and nullable user columns, local users become
// workspace members with their references, older constraints and texts are
// brought forward; a second initialization changes nothing, and a file that
// cannot be brought forward is left exactly as it was.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "app/db/database.h"
#include "app/db/initialize.h"
#include "app/db/migrations.h"
#include "app/services/calc/tax_rules.h"
#include "tests/support/test_server.h"

using app::db::Connection;

namespace {

// Each test starts from its own empty data directory. The tax-rule hooks are installed before any
// initialization, because the migrations below take tax categories and prepayment types from them.
// TearDown empties the hooks so other tests run without them.
class Migrations : public ::testing::Test {
 protected:
  void SetUp() override {
    app::testing::install_config({{"PROJECT_SETTLEMENT_DATA_DIR", (tmp_.path() / "data").string()}});
    namespace calc = app::services::calc;
    app::db::set_tax_rules({calc::tax_category_for_type,
                            [](std::string_view t) { return calc::is_prepayment_tax_type(std::string(t)); },
                            [](std::string_view t) { return calc::prepayment_tax_category(std::string(t)); }});
  }
  void TearDown() override { app::db::set_tax_rules({}); }
  // The main database file, used both by the old-schema scripts and by initialize_database.
  std::filesystem::path file() const { return app::config().database_path; }
  // Writes an earlier schema straight into the file through a plain connection, before
  // initialization has touched it.
  void write_old(const std::string& sql) {
    Connection old(file());
    old.exec_script(sql);
  }
  // Everything the file holds: its schema text and every row, as one text.
  std::string dump() {
    // Objects are listed by type and name and each table's rows by their first column, so two
    // dumps of the same content give equal text.
    Connection c(file());
    std::string out;
    for (const auto& t : c.fetch_all("SELECT type, name, sql FROM sqlite_master ORDER BY type, name")) {
      out += t.get_text("type") + " " + t.get_text("name") + " " + t.get_text("sql") + "\n";
      if (t.get_text("type") != "table") continue;
      // The table name is quoted so names that are SQL keywords still work.
      for (const auto& r : c.fetch_all("SELECT * FROM \"" + t.get_text("name") + "\" ORDER BY 1"))
        out += r.to_json().dump() + "\n";
    }
    return out;
  }
  app::testing::TempDir tmp_;
};

// The lines of `after` that `before` does not have, and the reverse.
std::string changed_lines(const std::string& before, const std::string& after) {
  // Lines go into a multiset, so a moved line is not a change; a line is reported only when the
  // other text has no copy of it at all.
  auto lines = [](const std::string& text) {
    std::multiset<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.insert(line);
    return out;
  };
  auto a = lines(before), b = lines(after);
  std::string diff;
  for (const auto& l : a)
    if (!b.count(l)) diff += "- " + l + "\n";
  for (const auto& l : b)
    if (!a.count(l)) diff += "+ " + l + "\n";
  return diff;
}

// An identity schema of an earlier version: no member columns, user columns
// declared NOT NULL, no workspace ids, units unique by name across the file.
const char* kOlderIdentity =
    "CREATE TABLE customer_companies (id INTEGER PRIMARY KEY AUTOINCREMENT, company_name TEXT NOT NULL,"
    " company_code TEXT, status TEXT NOT NULL DEFAULT 'active');"
    "INSERT INTO customer_companies VALUES (1, '甲公司', ' JIA ', 'active'), (2, '乙公司', '', 'active');"
    "CREATE TABLE auth_users (id INTEGER PRIMARY KEY AUTOINCREMENT, customer_company_id INTEGER, name TEXT NOT NULL,"
    " phone TEXT NOT NULL, password_hash TEXT NOT NULL DEFAULT '', role TEXT NOT NULL DEFAULT 'staff',"
    " status TEXT NOT NULL DEFAULT 'active');"
    "INSERT INTO auth_users VALUES (3, 1, '张三', '13800000003', 'h', 'company_admin', 'active'),"
    " (5, 2, '李四', '13800000005', 'central_identity_only', 'viewer', 'disabled'),"
    " (6, NULL, '平台', '13800000006', 'h', 'platform_admin', 'active');"
    "CREATE TABLE workspace_members (member_id INTEGER PRIMARY KEY AUTOINCREMENT, workspace_id TEXT NOT NULL,"
    " account_id TEXT NOT NULL, legacy_user_id INTEGER UNIQUE, customer_company_id INTEGER,"
    " display_name TEXT NOT NULL, management_role TEXT NOT NULL DEFAULT 'staff',"
    " business_role TEXT NOT NULL DEFAULT 'staff', data_scope TEXT NOT NULL DEFAULT 'company',"
    " status TEXT NOT NULL DEFAULT 'active', created_at TEXT, updated_at TEXT, remark TEXT);"
    "INSERT INTO workspace_members (member_id, workspace_id, account_id, display_name)"
    " VALUES (5, 'cloud-x', 'acc-x', '云端成员');"
    "CREATE TABLE user_sessions (id INTEGER PRIMARY KEY AUTOINCREMENT, user_id INTEGER NOT NULL,"
    " customer_company_id INTEGER, token_id TEXT NOT NULL UNIQUE, status TEXT NOT NULL DEFAULT 'online');"
    "INSERT INTO user_sessions VALUES (11, 5, 2, 'tok-a', 'online'), (12, 3, 1, 'tok-b', 'offline');"
    "CREATE TABLE audit_logs (id INTEGER PRIMARY KEY AUTOINCREMENT, customer_company_id INTEGER, user_id INTEGER,"
    " action TEXT);"
    "INSERT INTO audit_logs VALUES (1, 2, 5, 'LOGIN');"
    "CREATE TABLE project_user_access (id INTEGER PRIMARY KEY AUTOINCREMENT, customer_company_id INTEGER NOT NULL,"
    " project_id INTEGER NOT NULL, user_id INTEGER NOT NULL, project_role TEXT NOT NULL DEFAULT 'viewer',"
    " status TEXT NOT NULL DEFAULT 'active', UNIQUE (project_id, user_id));"
    "INSERT INTO project_user_access VALUES (4, 2, 9, 5, 'viewer', 'active');"
    "CREATE TABLE units (id INTEGER PRIMARY KEY AUTOINCREMENT, unit_name TEXT NOT NULL UNIQUE,"
    " unit_type TEXT NOT NULL, is_deleted INTEGER NOT NULL DEFAULT 0);"
    "INSERT INTO units VALUES (1, '华建', '业主', 0), (2, '中铁', '业主', 0), (4, '宏达', '供应商', 0),"
    " (7, '已编码', '供应商', 0);"
    "CREATE TABLE support_threads (id INTEGER PRIMARY KEY AUTOINCREMENT, customer_company_id INTEGER,"
    " user_id INTEGER, name TEXT, phone TEXT, status TEXT NOT NULL DEFAULT 'open', updated_at TEXT);"
    "INSERT INTO support_threads (id, user_id, name) VALUES (1, 5, '李四'), (2, NULL, '访客');"
    "CREATE TABLE downstream_invoices (id INTEGER PRIMARY KEY AUTOINCREMENT, project_id INTEGER NOT NULL,"
    " amount REAL, is_deleted INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE project_managers (id INTEGER PRIMARY KEY AUTOINCREMENT, manager_name TEXT NOT NULL,"
    " is_deleted INTEGER NOT NULL DEFAULT 0, UNIQUE (manager_name));"
    "INSERT INTO project_managers VALUES (3, '王经理', 0);"
    "CREATE TABLE approval_requests (id INTEGER PRIMARY KEY AUTOINCREMENT, customer_company_id INTEGER NOT NULL,"
    " requester_user_id INTEGER NOT NULL, module TEXT NOT NULL, action TEXT NOT NULL, object_type TEXT NOT NULL,"
    " title TEXT NOT NULL, payload_json TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'pending', reviewed_by INTEGER);"
    "INSERT INTO approval_requests VALUES (8, 2, 5, 'BUSINESS', 'CREATE', 'record', '新增', '{}', 'approved', 3);"
    "CREATE TABLE upstream_settlements (id INTEGER PRIMARY KEY AUTOINCREMENT, project_id INTEGER NOT NULL,"
    " owner_withheld_amount REAL, remark TEXT, is_deleted INTEGER NOT NULL DEFAULT 0);"
    "INSERT INTO upstream_settlements VALUES (2, 1, 500, '保留', 0);";

TEST_F(Migrations, AnOlderIdentityFileOpensWithMembersAndTheirReferences) {
  // The older identity schema comes first, then a unit code column with U000002 already taken by
  // unit 7, so the numbering must step around it.
  write_old(kOlderIdentity);
  {  // one unit already carries the code numbered 2
    Connection c(file());
    c.exec_script("ALTER TABLE units ADD COLUMN unit_code TEXT; UPDATE units SET unit_code = 'U000002' WHERE id = 7");
  }
  // One initialization runs every migration on the old file.
  ASSERT_NO_THROW(app::db::initialize_database());
  Connection c(file());

  // Companies get their workspace: the trimmed code, else one named by id.
  auto companies = c.fetch_all("SELECT workspace_id FROM customer_companies ORDER BY id");
  // Company 1's code ' JIA ' is trimmed into its workspace id; company 2's empty code gives
  // legacy-company-2.
  EXPECT_EQ(companies[0].get_text("workspace_id"), "JIA");
  EXPECT_EQ(companies[1].get_text("workspace_id"), "legacy-company-2");

  // User 3 keeps its id as member id; user 5 finds 5 taken and gets the next
  // id above both maxima (6 users' max and 5 members' max: 7); user 6 then
  // finds its own id free.
  struct Expected {
    int user;
    int member;
    const char* workspace;
    const char* account;
    const char* management;
    const char* business;
    const char* status;
  };
  // Old roles split in two: company_admin becomes a management role with business role staff, and
  // viewer becomes a business role with management role staff. User 6 has no company, so it lands
  // in the platform workspace under a platform-admin account. User 5 keeps its disabled status.
  const Expected expected[] = {
      {3, 3, "JIA", "legacy-account-3", "company_admin", "staff", "active"},
      {5, 7, "legacy-company-2", "legacy-account-5", "staff", "viewer", "disabled"},
      {6, 6, "platform", "platform-admin-6", "staff", "staff", "active"},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.user);
    // Members are found by the user id they came from, since their member ids may differ from it.
    auto m = c.fetch_one("SELECT * FROM workspace_members WHERE legacy_user_id = ?", {e.user});
    ASSERT_TRUE(m);
    EXPECT_EQ(m->get_int("member_id"), e.member);
    EXPECT_EQ(m->get_text("workspace_id"), e.workspace);
    EXPECT_EQ(m->get_text("account_id"), e.account);
    EXPECT_EQ(m->get_text("management_role"), e.management);
    EXPECT_EQ(m->get_text("business_role"), e.business);
    EXPECT_EQ(m->get_text("status"), e.status);
    // Every migrated member carries the same migration remark.
    EXPECT_EQ(m->get_text("remark"), "由旧auth_users无损迁移");
  }
  // The old user row is rewritten too: role staff, viewer moved to business_role, and the
  // central_identity_only password marker cleared to an empty string.
  auto viewer = c.fetch_one("SELECT role, business_role, password_hash FROM auth_users WHERE id = 5");
  EXPECT_EQ(viewer->get_text("role"), "staff");
  EXPECT_EQ(viewer->get_text("business_role"), "viewer");
  EXPECT_EQ(viewer->get_text("password_hash"), "");

  // Every reference to user 5 points to member 7; sessions carry its account.
  EXPECT_EQ(c.fetch_one("SELECT member_id FROM audit_logs WHERE id = 1")->get_int("member_id"), 7);
  EXPECT_EQ(c.fetch_one("SELECT member_id FROM project_user_access WHERE id = 4")->get_int("member_id"), 7);
  EXPECT_EQ(c.fetch_one("SELECT member_id FROM support_threads WHERE id = 1")->get_int("member_id"), 7);
  // Session 11 belonged to user 5, so it takes member 7 together with that member's account and
  // workspace.
  auto session = c.fetch_one("SELECT member_id, account_id, workspace_id FROM user_sessions WHERE id = 11");
  EXPECT_EQ(session->get_int("member_id"), 7);
  EXPECT_EQ(session->get_text("account_id"), "legacy-account-5");
  EXPECT_EQ(session->get_text("workspace_id"), "legacy-company-2");

  // The user columns are nullable now, rows and ids kept.
  for (const auto& [table, column] : {std::pair{"user_sessions", "user_id"}, {"project_user_access", "user_id"}}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(c.fetch_one("SELECT \"notnull\" AS n FROM pragma_table_info(?) WHERE name = ?", {table, column})
                  ->get_int("n"),
              0);
  }
  // Both old sessions survive, and a new session can be stored with a member id and no user id.
  EXPECT_EQ(c.fetch_one("SELECT COUNT(*) AS n FROM user_sessions")->get_int("n"), 2);
  EXPECT_NO_THROW(c.execute(
      "INSERT INTO user_sessions (member_id, token_id, customer_company_id) VALUES (3, 'tok-member', 1)"));

  // Requests keep their rows with both people mapped; the requester column
  // is nullable; the retired settlement column is gone, the rest kept.
  auto request = c.fetch_one("SELECT requester_member_id, reviewer_member_id FROM approval_requests WHERE id = 8");
  // Requester user 5 maps to member 7, and reviewer user 3 maps to member 3, which kept its id.
  EXPECT_EQ(request->get_int("requester_member_id"), 7);
  EXPECT_EQ(request->get_int("reviewer_member_id"), 3);
  EXPECT_EQ(c.fetch_one("SELECT \"notnull\" AS n FROM pragma_table_info('approval_requests')"
                        " WHERE name = 'requester_user_id'")->get_int("n"),
            0);
  // owner_withheld_amount is no longer a column, while the row's other values, such as its remark,
  // remain.
  EXPECT_FALSE(c.fetch_one("SELECT 1 FROM pragma_table_info('upstream_settlements') WHERE name = 'owner_withheld_amount'"));
  EXPECT_EQ(c.fetch_one("SELECT remark FROM upstream_settlements WHERE id = 2")->get_text("remark"), "保留");

  // Managers as units below: one name per company, not per file.
  c.execute("UPDATE project_managers SET customer_company_id = 1 WHERE id = 3");
  EXPECT_NO_THROW(
      c.execute("INSERT INTO project_managers (customer_company_id, manager_name) VALUES (2, '王经理')"));

  // Units: the global name constraint is gone (two companies may each have a
  // unit of the same name), ids kept, codes 1, 3 and 4 given around the used 2.
  auto units = c.fetch_all("SELECT id, unit_code FROM units ORDER BY id");
  // Codes follow id order with the next unused number. Unit 1 gets U000001. Unit 2 skips the taken
  // 2 and gets U000003. Unit 4 gets U000004, and unit 7 keeps its own code.
  ASSERT_EQ(units.size(), 4u);
  EXPECT_EQ(units[0].get_text("unit_code"), "U000001");
  EXPECT_EQ(units[1].get_text("unit_code"), "U000003");
  EXPECT_EQ(units[2].get_int("id"), 4);
  EXPECT_EQ(units[2].get_text("unit_code"), "U000004");
  // Once unit 1 has company 1, company 2 can hold a unit of the same name.
  c.execute("UPDATE units SET customer_company_id = 1 WHERE id = 1");
  EXPECT_NO_THROW(c.execute("INSERT INTO units (customer_company_id, unit_name, unit_type) VALUES (2, '华建', '业主')"));

  // Support threads get distinct 32-character URL-safe tokens.
  auto tokens = c.fetch_all("SELECT public_token FROM support_threads ORDER BY id");
  ASSERT_EQ(tokens.size(), 2u);
  // Each token is 32 characters from the URL-safe base64 alphabet.
  for (const auto& t : tokens) {
    EXPECT_EQ(t.get_text("public_token").size(), 32u);
    EXPECT_EQ(t.get_text("public_token").find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
  }
  // The two tokens must differ, since one shared token would break the unique token index.
  EXPECT_NE(tokens[0].get_text("public_token"), tokens[1].get_text("public_token"));

  // The indexes on columns older files lacked exist.
  for (const char* index : {"idx_user_sessions_member_status", "idx_project_user_access_project_member",
                            "idx_support_threads_public_token", "idx_units_customer_name_active",
                            "idx_downstream_invoices_contract", "idx_workspace_members_account"}) {
    SCOPED_TRACE(index);
    EXPECT_TRUE(c.fetch_one("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?", {index}));
  }
  // Foreign keys are enforced on a connection opened after the migrations.
  EXPECT_EQ(c.fetch_one("PRAGMA foreign_keys")->get_int("foreign_keys"), 1);
}

// Runs the migrations, dumps the file, runs them again and expects no line added or removed.
TEST_F(Migrations, ASecondInitializationChangesNothing) {
  write_old(kOlderIdentity);
  app::db::initialize_database();
  std::string first = dump();
  app::db::initialize_database();
  EXPECT_EQ(changed_lines(first, dump()), "");
}

TEST_F(Migrations, TheProjectionReportCountsLegacyReferences) {
  write_old(kOlderIdentity);
  app::db::initialize_database();
  Connection c(file());
  // A reference to user 99, who has no member, is added after the migrations have already run.
  c.execute("INSERT INTO audit_logs (customer_company_id, user_id, action) VALUES (1, 99, 'LOGIN')");
  // The report counts users 3, 5 and 6 as the three legacy users, and four members: the cloud
  // member already present plus the three migrated. audit_logs.user_id holds two legacy
  // references, user 5's and user 99's, and only user 99's is unmapped.
  auto report = app::db::apply_workspace_identity_projection(c);
  EXPECT_EQ(report["revision"], "2026-08-21-workspace-identity-projection-v2");
  EXPECT_EQ(report["legacy_users"], 3);
  EXPECT_EQ(report["workspace_members"], 4);
  EXPECT_EQ(report["references"]["audit_logs.user_id"]["legacy_count"], 2);
  EXPECT_EQ(report["references"]["audit_logs.user_id"]["unmapped_count"], 1);  // user 99 has no member
}

TEST_F(Migrations, AFileThatCannotBeBroughtForwardIsLeftAsItWasAndSaysWhy) {
  // Both threads get the token 'same', so the unique token index cannot be built and
  // initialization fails partway.
  write_old(std::string(kOlderIdentity) +
            "ALTER TABLE support_threads ADD COLUMN public_token TEXT;"
            "UPDATE support_threads SET public_token = 'same';");  // the unique token index cannot be made
  // Taken before initialization so the file can be compared afterwards.
  std::string before = dump();
  try {
    app::db::initialize_database();
    FAIL() << "the initialization should have failed";
  } catch (const app::db::DbError& e) {
    // The message carries both the statement that the original file is unchanged and the SQLite
    // constraint error.
    std::string message = e.what();
    EXPECT_NE(message.find("原文件未改动"), std::string::npos) << message;
    EXPECT_NE(message.find("UNIQUE constraint failed"), std::string::npos) << message;
  }
  // No schema line or row differs, so none of the earlier migration steps remained in the file.
  EXPECT_EQ(changed_lines(before, dump()), "");
}

// Older texts and missing values in a current file are brought to their
// current form.
TEST_F(Migrations, OlderValuesAreRepaired) {
  // A current schema is created first, and older values are then written into it.
  app::db::initialize_database();
  {
    Connection c(file());
    // Foreign keys are off on this connection so the rows can name units and projects that do not
    // exist.
    c.exec_script(
        "PRAGMA foreign_keys = OFF;"
        "INSERT INTO projects (id, project_name, project_no, owner_unit_id, management_fee_tax_link_mode, management_fee_base,"
        " settlement_main_mode, management_fee_calc_method, income_tax_handling, offset_benefit_owner,"
        " tax_inclusion_scope) VALUES"
        " (1, '甲', 'P1', 1, 'X', '暂定合同金额', '全税费包干承包模式', '固定公司管理费金额', '项目扣减', '项目',"
        "  'all_project_taxes'),"
        " (2, '乙', 'P2', 1, ' 项目承担 ', '对上合同暂定金额', '普通项目计提模式', '固定比例', '统一纳入税费承担规则',"
        "  '', 'tax_rules');"
        "INSERT INTO tax_bearing_rules (project_id, tax_category, bearing_method, included_in_project_balance)"
        " VALUES (1, '企业所得税', '公司承担', '否');"
        "INSERT INTO tax_records (id, project_id, tax_type, amount, source_record_type, payment_method,"
        " reimbursement_status, voucher_no, external_doc_no, remark, source_note, is_deleted) VALUES"
        " (1, 1, '预缴增值税', 10, 'actual_prepayment', '项目人员代缴（公司报销）', NULL, 'V1', NULL, '备注', '', 0),"
        " (2, 1, '预缴增值税', 10, 'actual_prepayment', '公司人员代缴', '', 'V2', 'E2', NULL, NULL, 0),"
        " (3, 1, '预缴增值税', 10, 'actual_prepayment', '公司直接缴纳（无需报销）', NULL, NULL, NULL, NULL, NULL, 1);"
        "INSERT INTO contracts (id, project_id, counterparty_unit_id, contract_no, direction, is_deleted) VALUES"
        " (11, 1, 1, 'XF-1', '对下', 0), (12, 1, 1, 'XF-2', '对上', 0), (14, 1, 1, 'XF-3', '对下', 1);"
        "INSERT INTO downstream_invoices (id, project_id, unit_id, contract_no, downstream_contract_id) VALUES"
        " (1, 1, 1, 'XF-1', NULL), (2, 1, 1, 'XF-2', 0), (3, 1, 1, 'XF-3', NULL), (4, 1, 1, 'XF-1', 12);");
  }
  // The second initialization repairs the values written above.
  app::db::initialize_database();
  Connection c(file());

  // Each case is a query that returns one text column, v, with the value it must hold after
  // repair.
  struct Case {
    const char* sql;
    const char* expected;
  };
  // Project 1's unknown link mode X becomes the company-borne text, while project 2's padded value
  // stays as written. Older wordings of fee base, main mode, calc method and income tax handling
  // become current ones. Both benefit owners, one set and one empty, become the unassigned value.
  // The all-taxes scope turns into tax_rules, with every rule of project 1 set to project-borne
  // and included, and project 2, which had no rules, gets five default rules.
  const Case cases[] = {
      {"SELECT management_fee_tax_link_mode AS v FROM projects WHERE id = 1", "公司承担"},
      {"SELECT management_fee_tax_link_mode AS v FROM projects WHERE id = 2", " 项目承担 "},
      {"SELECT management_fee_base AS v FROM projects WHERE id = 1", "对上合同暂定金额"},
      {"SELECT settlement_main_mode AS v FROM projects WHERE id = 1", "综合税费计提模式"},
      {"SELECT management_fee_calc_method AS v FROM projects WHERE id = 1", "固定金额"},
      {"SELECT income_tax_handling AS v FROM projects WHERE id = 1", "统一纳入税费承担规则"},
      {"SELECT offset_benefit_owner AS v FROM projects WHERE id = 1", "暂不分配"},
      {"SELECT offset_benefit_owner AS v FROM projects WHERE id = 2", "暂不分配"},
      {"SELECT tax_inclusion_scope AS v FROM projects WHERE id = 1", "tax_rules"},
      // the former all-taxes switch: every category borne by the project
      {"SELECT group_concat(bearing_method || included_in_project_balance, ',') AS v FROM"
       " (SELECT * FROM tax_bearing_rules WHERE project_id = 1 AND is_deleted = 0 ORDER BY id)",
       "项目承担是,项目承担是,项目承担是,项目承担是,项目承担是"},
      // the default rules of a project without any
      {"SELECT group_concat(tax_category || bearing_method || included_in_project_balance, ',') AS v FROM"
       " (SELECT * FROM tax_bearing_rules WHERE project_id = 2 ORDER BY id)",
       "增值税项目承担是,附加税项目承担是,企业所得税公司承担否,印花税项目承担是,其他税费项目承担是"},
      {"SELECT payment_method || '/' || reimbursement_status AS v FROM tax_records WHERE id = 1", "项目人员代缴/已报销"},
      {"SELECT payment_method || '/' || reimbursement_status AS v FROM tax_records WHERE id = 2", "公司人员代缴/不适用"},
      {"SELECT payment_method AS v FROM tax_records WHERE id = 3", "公司直接缴纳（无需报销）"},  // deleted: as it was
      {"SELECT external_doc_no || '/' || source_note AS v FROM tax_records WHERE id = 1", "V1/备注"},
      {"SELECT external_doc_no AS v FROM tax_records WHERE id = 2", "E2"},
      // the live downstream contract of that number; an upstream or a deleted
      // one links nothing; a link already made stays
      {"SELECT group_concat(COALESCE(downstream_contract_id, 'none') || '/' || is_deleted, ',') AS v FROM"
       " (SELECT * FROM downstream_invoices ORDER BY id)",
       "11/0,0/0,none/0,12/0"},
  };
  // Live tax records get a current payment method and a reimbursement status that fits it, and the
  // deleted record keeps its text. An empty external document number takes the voucher number, and
  // an empty source note takes the remark. Invoice 1 links to live downstream contract 11 by its
  // number. XF-2 is upstream and XF-3 is deleted, so neither links, and invoice 4 keeps its link
  // to 12.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.sql);
    auto row = c.fetch_one(k.sql);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->get_text("v"), k.expected);
  }
}

// A file from before companies owned projects and reference rows (unit 3, a
// deleted copy of unit 1's name, is still named by a live project).
const char* kOlderReference =
    "CREATE TABLE customer_companies (id INTEGER PRIMARY KEY AUTOINCREMENT, company_name TEXT NOT NULL,"
    " status TEXT NOT NULL DEFAULT 'active');"
    "INSERT INTO customer_companies VALUES (4, '甲公司', 'active');"
    "CREATE TABLE units (id INTEGER PRIMARY KEY AUTOINCREMENT, unit_name TEXT NOT NULL, unit_type TEXT NOT NULL,"
    " is_deleted INTEGER NOT NULL DEFAULT 0);"
    "INSERT INTO units VALUES (1, '华建', '业主', 0), (2, '未用', '业主', 0), (3, '华建', '业主', 1);"
    "CREATE TABLE project_managers (id INTEGER PRIMARY KEY AUTOINCREMENT, manager_name TEXT NOT NULL,"
    " is_deleted INTEGER NOT NULL DEFAULT 0);"
    "INSERT INTO project_managers VALUES (1, ' Wang ', 0), (2, '李经理', 0);"
    "CREATE TABLE payment_accounts (id INTEGER PRIMARY KEY AUTOINCREMENT, unit_id INTEGER NOT NULL,"
    " account_name TEXT NOT NULL, is_deleted INTEGER NOT NULL DEFAULT 0);"
    "INSERT INTO payment_accounts VALUES (1, 1, '基本户', 0), (2, 2, '一般户', 0);"
    "CREATE TABLE projects (id INTEGER PRIMARY KEY AUTOINCREMENT, project_no TEXT, project_name TEXT NOT NULL,"
    " owner_unit_id INTEGER NOT NULL, manager_name TEXT, is_deleted INTEGER NOT NULL DEFAULT 0, updated_at TEXT);"
    "INSERT INTO projects VALUES (1, 'P1', '甲', 1, 'wang', 0, NULL), (2, 'P2', '乙', 3, NULL, 0, NULL),"
    " (3, 'P3', '丙', 2, '李经理', 1, NULL);";

// With one company in the file, every project goes to company 4, deleted ones included. A unit or
// manager gets the company only when a live project names it, with manager names matched trimmed
// and in any letter case, and a payment account follows its unit. The deleted unit 3 is the
// exception, because unit 1 already holds its name.
TEST_F(Migrations, ASingleCompanysFileGivesItsProjectsAndReferenceRowsToIt) {
  write_old(kOlderReference);
  app::db::initialize_database();
  Connection c(file());
  struct Case {
    const char* sql;
    int64_t company;  // 0: none
  };
  const Case cases[] = {
      {"SELECT customer_company_id AS v FROM projects WHERE id = 1", 4},
      {"SELECT customer_company_id AS v FROM projects WHERE id = 3", 4},  // deleted ones too
      {"SELECT customer_company_id AS v FROM units WHERE id = 1", 4},
      {"SELECT customer_company_id AS v FROM units WHERE id = 2", 0},  // named only by a deleted project
      {"SELECT customer_company_id AS v FROM units WHERE id = 3", 0},  // its name is unit 1's in that company now
      {"SELECT customer_company_id AS v FROM project_managers WHERE id = 1", 4},  // trimmed, any letter case
      {"SELECT customer_company_id AS v FROM project_managers WHERE id = 2", 0},
      {"SELECT customer_company_id AS v FROM payment_accounts WHERE id = 1", 4},
      {"SELECT customer_company_id AS v FROM payment_accounts WHERE id = 2", 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.sql);
    EXPECT_EQ(c.fetch_one(k.sql)->get_int("v"), k.company);
  }
}

TEST_F(Migrations, InAFileOfSeveralCompaniesProjectsWithoutCompanyStayWithout) {
  // With a second company the owner is ambiguous, so all three projects keep a NULL company.
  write_old(std::string(kOlderReference) + "INSERT INTO customer_companies VALUES (5, '乙公司', 'active');");
  app::db::initialize_database();
  Connection c(file());
  EXPECT_EQ(c.fetch_one("SELECT COUNT(*) AS n FROM projects WHERE customer_company_id IS NULL")->get_int("n"), 3);
}

// Tax records of an earlier version: categories from their type, and the
// bearer of manual actual prepayments from the project's rule, once.
TEST_F(Migrations, TaxRecordsTakeTheirCategoryAndPrepaymentsTheirBearerOnce) {
  // Ten records in an old schema with no category or bearer columns; the project's rules make
  // income tax company-borne and the surcharge project-borne.
  write_old(
      "CREATE TABLE projects (id INTEGER PRIMARY KEY AUTOINCREMENT, project_no TEXT, project_name TEXT NOT NULL,"
      " owner_unit_id INTEGER NOT NULL, manager_name TEXT, is_deleted INTEGER NOT NULL DEFAULT 0, updated_at TEXT);"
      "INSERT INTO projects VALUES (1, 'P1', '甲', 1, NULL, 0, NULL);"
      "CREATE TABLE tax_bearing_rules (id INTEGER PRIMARY KEY AUTOINCREMENT, project_id INTEGER NOT NULL,"
      " tax_category TEXT NOT NULL, bearing_method TEXT NOT NULL, included_in_project_balance TEXT NOT NULL,"
      " remark TEXT, is_deleted INTEGER NOT NULL DEFAULT 0, created_at TEXT, updated_at TEXT,"
      " UNIQUE (project_id, tax_category));"
      "INSERT INTO tax_bearing_rules (project_id, tax_category, bearing_method, included_in_project_balance)"
      " VALUES (1, '企业所得税', '公司承担', '否'), (1, '附加税', '项目承担', '是');"
      "CREATE TABLE tax_records (id INTEGER PRIMARY KEY AUTOINCREMENT, project_id INTEGER NOT NULL, tax_type TEXT,"
      " amount REAL, remark TEXT, is_deleted INTEGER NOT NULL DEFAULT 0, updated_at TEXT);"
      "INSERT INTO tax_records (id, project_id, tax_type, amount, is_deleted) VALUES"
      " (1, 1, '进项税额', 10, 0), (2, 1, '补缴增值税附加税', 10, 0), (3, 1, '所得税调整', 10, 0),"
      " (4, 1, '对下合同印花税', 10, 0), (5, 1, '罚款', 10, 0),"
      " (6, 1, '异地预缴企业所得税', 10, 0), (7, 1, '预缴增值税附加税', 10, 0), (8, 1, '异地预缴企业所得税', 10, 1),"
      " (9, 1, '异地预缴企业所得税', 10, 0), (10, 1, '预缴企业所得税', 10, 0);");
  {
    // The prepayment columns came with A1; rows 6 to 10 are actual prepayments
    // written by hand (9 by the system).
    Connection c(file());
    // Rows 6 to 10 become actual prepayments, all entered by hand except row 9.
    c.exec_script(
        "ALTER TABLE tax_records ADD COLUMN source_record_type TEXT NOT NULL DEFAULT 'manual_record';"
        "ALTER TABLE tax_records ADD COLUMN source_mode TEXT NOT NULL DEFAULT 'manual';"
        "UPDATE tax_records SET source_record_type = 'actual_prepayment' WHERE id >= 6;"
        "UPDATE tax_records SET source_mode = 'auto' WHERE id = 9;");
  }
  // Categories follow the tax type, and a type that fits no category, such as a fine, goes to the
  // other-taxes category. Only live, hand-entered records of a prepayment type take their bearer
  // from the project's rule for their category.
  app::db::initialize_database();
  Connection c(file());
  struct Case {
    int id;
    const char* category;
    const char* bearing;
    const char* included;
  };
  // Row 6 is the only record whose bearer differs from the others, because the income-tax rule is
  // company-borne; row 7's project-borne surcharge rule gives the values the other rows already
  // show.
  const Case cases[] = {
      {1, "增值税", "项目承担", "是"},   {2, "附加税", "项目承担", "是"},   {3, "企业所得税", "项目承担", "是"},
      {4, "印花税", "项目承担", "是"},   {5, "其他税费", "项目承担", "是"},
      {6, "企业所得税", "公司承担", "否"},  // the project's rule bears it
      {7, "附加税", "项目承担", "是"},
      {8, "企业所得税", "项目承担", "是"},  // deleted: as it was
      {9, "企业所得税", "项目承担", "是"},  // written by the system: as it was
      {10, "企业所得税", "项目承担", "是"},  // not a prepayment type: as it was
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.id);
    auto r = c.fetch_one("SELECT tax_category, bearing_method, included_in_project_balance FROM tax_records WHERE id = ?",
                         {k.id});
    EXPECT_EQ(r->get_text("tax_category"), k.category);
    EXPECT_EQ(r->get_text("bearing_method"), k.bearing);
    EXPECT_EQ(r->get_text("included_in_project_balance"), k.included);
  }
  // A marker setting records that the one-time bearer pass has run.
  EXPECT_EQ(c.fetch_one("SELECT value FROM system_settings WHERE key = 'MIGRATION_ACTUAL_PREPAYMENT_BEARING_V1'")
                ->get_text("value"),
            "1");
  // Once only: a bearer chosen afterwards stays.
  c.execute("UPDATE tax_records SET bearing_method = '项目承担', included_in_project_balance = '是' WHERE id = 6");
  app::db::initialize_database();
  EXPECT_EQ(c.fetch_one("SELECT bearing_method FROM tax_records WHERE id = 6")->get_text("bearing_method"), "项目承担");
}

}  // namespace
