// The test-only control interface under /_control/, registered only with
// --test-control: seed state, force answers, read the call log and the last
// verification code of a phone.
#include "app/core/crypto.h"
#include "app/core/strings.h"
#include "tools/account-service/common.h"

namespace account_service {

namespace {

// Handlers behind the /_control/ routes let a test set up and inspect the service directly: reset
// empties every table in TABLES and clears the call log and forced answers, seed inserts accounts,
// workspaces, memberships and pending members in one unit of work, and the readers return the call
// log, the last code of a phone and a company's full state. Seeding order matters, because
// memberships and pending members find their account and company by phone or company name. TABLES
// ends with accounts and workspaces, so their rows are deleted after the rows of the other tables.
const std::vector<std::string> TABLES = {"cloud_handoffs", "migrations",       "feedback",
                                         "admin_transfer_codes", "tokens", "verification_codes",
                                         "pending_members", "memberships",  "accounts",
                                         "workspaces"};

// An empty value counts as absent, so an explicit "" for status still becomes "active".
std::string or_default(const std::string& v, const std::string& def) { return v.empty() ? def : v; }

// Each item gets a cleaned phone, a new uuid when no account_id is given and a fixed default
// password when none is given; a bad phone throws and stops the whole seed.
Json seed_accounts(Service& s, Connection& c, const Json& items) {
  Json out = Json::array();
  for (const auto& a : items) {
    std::string phone = clean_phone(raw_text(a, "phone"));
    std::string id = or_default(text(a, "account_id"), app::uuid4());
    // raw_text rather than text, so a password keeps its spaces before hashing.
    std::string password = or_default(raw_text(a, "password"), "password123");
    c.execute(
        "INSERT INTO accounts (account_id, phone, name, password_hash, status, must_change_password) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        {id, phone, or_default(text(a, "name"), "测试用户" + phone), hash_password(s, password),
         or_default(text(a, "status"), "active"), a.value("must_change_password", false)});
    // The answer echoes only id and phone, never the password.
    out.push_back(Json{{"account_id", id}, {"phone", phone}});
  }
  return out;
}

// company_name is required (400); the other columns default to an active, unselected company that
// is not cloud ready.
Json seed_workspaces(Connection& c, const Json& items) {
  Json out = Json::array();
  for (const auto& w : items) {
    std::string id = or_default(text(w, "workspace_id"), app::uuid4());
    std::string name = text(w, "company_name");
    if (name.empty()) fail(400, "公司名称不能为空");
    c.execute(
        "INSERT INTO workspaces (workspace_id, company_name, lifecycle_status, data_location, cloud_ready) "
        "VALUES (?, ?, ?, ?, ?)",
        {id, name, or_default(text(w, "lifecycle_status"), "active"), or_default(text(w, "data_location"), "unselected"),
         w.value("cloud_ready", false)});
    out.push_back(Json{{"workspace_id", id}, {"company_name", name}});
  }
  return out;
}

// An explicit account_id is used as given; otherwise the account is found by phone, and 400 if
// none matches.
std::string seeded_account_id(Connection& c, const Json& m) {
  std::string id = text(m, "account_id");
  if (!id.empty()) return id;
  auto a = find_account_by_phone(c, text(m, "phone"));
  if (!a) fail(400, "种子成员的账号不存在");
  return a->get_text("account_id");
}

// Same rule by company name; if several companies share the name, the row fetch_one returns is
// used.
std::string seeded_workspace_id(Connection& c, const Json& m) {
  std::string id = text(m, "workspace_id");
  if (!id.empty()) return id;
  auto w = c.fetch_one("SELECT workspace_id FROM workspaces WHERE company_name = ?", {text(m, "company_name")});
  if (!w) fail(400, "种子成员的公司不存在");
  return w->get_text("workspace_id");
}

// Roles default to member and viewer, status to active; nothing is returned for memberships.
void seed_memberships(Connection& c, const Json& items) {
  for (const auto& m : items)
    c.execute(
        "INSERT INTO memberships (workspace_id, account_id, management_role, business_role, status) "
        "VALUES (?, ?, ?, ?, ?)",
        {seeded_workspace_id(c, m), seeded_account_id(c, m), or_default(text(m, "management_role"), "member"),
         or_default(text(m, "business_role"), "viewer"), or_default(text(m, "status"), "active")});
}

Json seed_pending(Connection& c, const Json& items) {
  Json out = Json::array();
  for (const auto& p : items) {
    std::string id = or_default(text(p, "grant_id"), app::uuid4());
    c.execute(
        "INSERT INTO pending_members (grant_id, workspace_id, name, phone, business_role) VALUES (?, ?, ?, ?, ?)",
        {id, seeded_workspace_id(c, p), text(p, "name"), clean_phone(raw_text(p, "phone")),
         or_default(text(p, "business_role"), "viewer")});
    out.push_back(Json{{"grant_id", id}, {"phone", text(p, "phone")}});
  }
  return out;
}

// A missing or non-array key seeds nothing, so {"accounts": {}} adds no accounts.
Json seed(Service& s, const Json& body) {
  auto list = [&](const char* key) { return body.contains(key) && body[key].is_array() ? body[key] : Json::array(); };
  return app::db::unit_of_work(
      [&](Connection& c) {
        Json out = Json::object();
        out["accounts"] = seed_accounts(s, c, list("accounts"));
        out["workspaces"] = seed_workspaces(c, list("workspaces"));
        seed_memberships(c, list("memberships"));
        out["pending_members"] = seed_pending(c, list("pending_members"));
        return out;
      },
      true, s.db_path());
}

// Only rows are deleted; the tables stay. The call log and forced answers are cleared after the
// data.
Json reset(Service& s) {
  app::db::unit_of_work(
      [&](Connection& c) {
        for (const auto& t : TABLES) c.execute("DELETE FROM " + t);
      },
      true, s.db_path());
  s.clear_calls();
  s.clear_faults();
  return Json{{"success", true}};
}

// A forced answer needs a path and either a status in 100–599 or a positive delay up to 60000 ms;
// for example {"path":"/x","delay_ms":500} only delays, while status 0 with delay 0 is refused.
// times defaults to -1 and the method is upper-cased, so "post" becomes "POST".
Json add_fault(Service& s, const Json& body) {
  Fault f;
  f.method = app::to_upper(text(body, "method"));
  f.path = text(body, "path");
  if (f.path.empty()) fail(400, "path 不能为空");
  f.status = body.value("status", 0);
  // body becomes JSON null when absent; raw_body is taken only when it is a string.
  f.body = body.contains("body") ? body["body"] : Json(nullptr);
  if (body.contains("raw_body") && body["raw_body"].is_string()) f.raw_body = body["raw_body"].get<std::string>();
  f.delay_ms = body.value("delay_ms", 0);
  f.times = body.value("times", -1);
  if (f.status == 0 && f.delay_ms <= 0) fail(400, "需要 status 或 delay_ms");
  if (f.status != 0 && (f.status < 100 || f.status > 599)) fail(400, "status 无效");
  if (f.delay_ms < 0 || f.delay_ms > 60000) fail(400, "delay_ms 无效");
  s.add_fault(f);
  return Json{{"success", true}};
}

// One object per recorded call, in the order s.calls() yields them.
Json call_log(Service& s) {
  Json items = Json::array();
  for (const auto& r : s.calls())
    items.push_back(Json{{"seq", r.seq},
                         {"at", r.at},
                         {"method", r.method},
                         {"path", r.path},
                         {"status", r.status},
                         {"body", r.body},
                         {"bearer", r.bearer},
                         {"service_key", r.service_key}});
  return Json{{"calls", items}};
}

// The path phone is only trimmed, not checked as a phone; 404 when no code is on record.
Json last_code(Service& s, Request& req) {
  std::string phone = app::trim(req.path_params["phone"]);
  auto code = s.last_code(phone);
  if (!code) fail(404, "该手机号没有验证码");
  return Json{{"phone", phone}, {"purpose", code->purpose}, {"code", code->code}, {"request_id", code->request_id}};
}

// Issues a 30-day access token without any code or password; workspace_id is stored as given, and
// an empty one gives a token without company.
Json issue_access_token(Service& s, const Json& body) {
  Connection c = s.db();
  auto account = find_account_by_phone(c, text(body, "phone"));
  if (!account) fail(404, "账号不存在");
  std::string workspace_id = text(body, "workspace_id");
  return Json{{"access_token", issue_token(c, "access", account->get_text("account_id"), workspace_id,
                                           ACCESS_TOKEN_TTL)},
              {"account_id", account->get_text("account_id")},
              {"workspace_id", workspace_id}};
}

// Company answer plus the raw rows of its migrations and memberships in insertion order and its
// feedback by id.
Json workspace_state(Service& s, Request& req) {
  Connection c = s.db();
  auto ws = find_workspace(c, req.path_params["workspace"]);
  if (!ws) fail(404, "工作空间不存在");
  Json out = company_json(s, c, *ws);
  Json migrations = Json::array();
  for (const auto& m : c.fetch_all("SELECT * FROM migrations WHERE workspace_id = ? ORDER BY rowid",
                                   {ws->get_text("workspace_id")}))
    migrations.push_back(m.to_json());
  out["migrations"] = migrations;
  Json members = Json::array();
  for (const auto& m : c.fetch_all("SELECT * FROM memberships WHERE workspace_id = ? ORDER BY rowid",
                                   {ws->get_text("workspace_id")}))
    members.push_back(m.to_json());
  out["memberships"] = members;
  Json feedback = Json::array();
  for (const auto& f : c.fetch_all("SELECT * FROM feedback WHERE workspace_id = ? ORDER BY id",
                                   {ws->get_text("workspace_id")}))
    feedback.push_back(f.to_json());
  out["feedback"] = feedback;
  return out;
}

}  // namespace

// Each lambda holds a raw pointer to the Service, so the Service must outlive the registered
// routes.
void add_control_routes(Service& s) {
  Service* sp = &s;
  add_route(s, "POST", "/_control/reset", [sp](Request&, const Json&) { return reset(*sp); });
  add_route(s, "POST", "/_control/seed", [sp](Request&, const Json& b) { return seed(*sp, b); });
  add_route(s, "POST", "/_control/faults", [sp](Request&, const Json& b) { return add_fault(*sp, b); });
  add_route(s, "DELETE", "/_control/faults", [sp](Request&, const Json&) {
    sp->clear_faults();
    return Json{{"success", true}};
  });
  add_route(s, "GET", "/_control/calls", [sp](Request&, const Json&) { return call_log(*sp); });
  add_route(s, "DELETE", "/_control/calls", [sp](Request&, const Json&) {
    sp->clear_calls();
    return Json{{"success", true}};
  });
  add_route(s, "GET", "/_control/codes/{phone}", [sp](Request& r, const Json&) { return last_code(*sp, r); });
  add_route(s, "POST", "/_control/tokens", [sp](Request&, const Json& b) { return issue_access_token(*sp, b); });
  add_route(s, "GET", "/_control/workspaces/{workspace}",
            [sp](Request& r, const Json&) { return workspace_state(*sp, r); });
}

}  // namespace account_service
