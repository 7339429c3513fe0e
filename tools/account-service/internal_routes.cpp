// Service-to-service calls of the cloud business service: trading a handoff
// code for the person's identity, and the live check before a cloud write.
// Both need the shared key in X-Cloud-Service-Key.
#include "app/core/crypto.h"
#include "tools/account-service/common.h"

namespace account_service {

namespace {

// Answers the two service-to-service calls of the cloud business side, each gated first by
// require_service_key, which answers 401 when no key is configured, none was sent, or the sent one
// differs under a constant-time comparison. exchange turns a one-time handoff code into the
// person's identity and a fresh access token, marking the code used inside one write transaction.
// write_authorization re-checks the person's Bearer token and company and passes only when the
// company's data lives in the cloud.
void require_service_key(Service& s, const Request& req) {
  const std::string& key = s.options().cloud_service_key;
  auto sent = req.header("X-Cloud-Service-Key");
  if (key.empty() || !sent || !app::constant_time_equals(*sent, key)) fail(401, "云端服务凭据无效");
}

// The code is matched by its hash and must be unused and unexpired; an empty code gets the same
// 401 as an unknown one.
Json exchange(Service& s, Request& req, const Json& body) {
  require_service_key(s, req);
  std::string code = text(body, "handoff_code");
  Connection c = s.db();
  app::db::Transaction tx(c, true);
  auto h = c.fetch_one("SELECT * FROM cloud_handoffs WHERE code_hash = ? AND used_at IS NULL AND expires_at > ?",
                       {token_hash(code), now_seconds()});
  if (code.empty() || !h) fail(401, "云端登录交接已失效");
  // Marked used before the remaining checks, so a code can never be exchanged twice.
  c.execute("UPDATE cloud_handoffs SET used_at = ? WHERE code_hash = ?", {now_seconds(), h->get_text("code_hash")});
  std::string workspace_id = h->get_text("workspace_id");
  std::string account_id = h->get_text("account_id");
  auto ws = find_workspace(c, workspace_id);
  auto m = find_membership(c, workspace_id, account_id);
  auto account = c.fetch_one("SELECT * FROM accounts WHERE account_id = ? AND status = 'active'", {account_id});
  // A missing company, membership or active account, or an inactive membership or company, all
  // answer the same 401 as a stale code.
  if (!ws || !m || !account || m->get_text("status") != "active" || ws->get_text("lifecycle_status") != "active") {
    tx.commit();  // the code is used up either way
    fail(401, "云端登录交接已失效");
  }
  // The cloud side gets a token of its own for this person and company.
  std::string token = issue_token(c, "access", account_id, workspace_id, ACCESS_TOKEN_TTL);
  tx.commit();
  return Json{{"success", true},
              {"workspace_id", workspace_id},
              {"company_name", ws->get_text("company_name")},
              {"data_location", ws->get_text("data_location")},
              {"workspace_lifecycle_status", ws->get_text("lifecycle_status")},
              {"account_id", account_id},
              {"name", account->get_text("name")},
              {"phone", account->get_text("phone")},
              {"management_role", m->get_text("management_role")},
              {"business_role", m->get_text("business_role")},
              {"authorization_access_token", token}};
}

// The request carries both the service key and the person's Bearer token; admin is false, so any
// active member of the company passes.
Json write_authorization(Service& s, Request& req) {
  require_service_key(s, req);
  Connection c = s.db();
  auto w = require_workspace_caller(c, req, false);
  if (w.workspace.get_text("data_location") != "cloud") fail(403, "当前公司数据不在云端，不能写入云端");
  return Json{{"success", true},
              {"workspace_id", w.workspace.get_text("workspace_id")},
              {"account_id", w.caller.account_id},
              {"session_active", true},
              {"workspace_lifecycle_status", w.workspace.get_text("lifecycle_status")},
              {"data_location", w.workspace.get_text("data_location")},
              {"management_role", w.membership.get_text("management_role")},
              {"business_role", w.membership.get_text("business_role")}};
}

}  // namespace

void add_internal_routes(Service& s) {
  Service* sp = &s;
  add_route(s, "POST", "/api/internal/cloud-handoffs/exchange",
            [sp](Request& r, const Json& b) { return exchange(*sp, r, b); });
  add_route(s, "POST", "/api/internal/cloud-write-authorization",
            [sp](Request& r, const Json&) { return write_authorization(*sp, r); });
}

}  // namespace account_service
