// The data-location choice of a company and the steps of a migration between
// the desktop and the cloud. The record kept here is the authority on where a
// company's data is written; the cloud side is asked to create the workspace
// and to freeze its writes while a migration runs.
#include <algorithm>

#include "app/core/crypto.h"
#include "app/core/strings.h"
#include "tools/account-service/common.h"

namespace account_service {

namespace {

// Keeps each company's data location and drives a migration through started, writes_frozen,
// transferring, verifying and cutover_pending to a final cloud_active, local_active or
// rolled_back. Every route needs the company's super administrator. The first choice of location
// is free while unselected; later changes go through start, one-step advances, then complete or
// rollback. The workspace's migration_id marks the running migration: start sets it, complete and
// rollback clear it. Cloud freeze and unfreeze calls run before the local transaction, so a
// failing cloud call leaves the record unchanged.
std::string location_from(const Json& body, const char* key) {
  std::string v = app::to_lower(text(body, key));
  if (v != "local" && v != "cloud") fail(400, "数据位置只能选择本地或云端");
  return v;
}

// Accepts local or cloud in any case, only while the location is unselected (else 409). For cloud
// the cloud side creates the workspace first, so if that call fails the location stays unselected.
Json set_data_location(Service& s, Request& req, const Json& body) {
  std::string location = location_from(body, "data_location");
  Connection c = s.db();
  auto w = require_workspace_caller(c, req, true);
  std::string id = w.workspace.get_text("workspace_id");
  if (w.workspace.get_text("data_location") != "unselected") fail(409, "数据位置已确定，后续变更必须走受控迁移流程");
  if (location == "cloud") cloud_ensure_workspace(s, id);
  c.execute("UPDATE workspaces SET data_location = ?, updated_at = CURRENT_TIMESTAMP WHERE workspace_id = ?",
            {location, id});
  // Reread so the answer shows the new location; data_mode maps local to standalone.
  Json out = company_json(s, c, *find_workspace(c, id));
  out["success"] = true;
  out["data_mode"] = location == "local" ? "standalone" : "cloud";
  return out;
}

// The migration named in the path, of the company in the path.
Row require_migration(Connection& c, const Request& req, const WorkspaceCaller& w) {
  // A migration of another company is 404, as is a missing {migration} parameter, which searches
  // for an empty id.
  auto it = req.path_params.find("migration");
  auto m = c.fetch_one("SELECT * FROM migrations WHERE migration_id = ? AND workspace_id = ?",
                       {it == req.path_params.end() ? "" : it->second, w.workspace.get_text("workspace_id")});
  if (!m) fail(404, "迁移记录不存在");
  return *m;
}

Json migration_json(const Row& m) {
  return Json{{"success", true},
              {"migration_id", m.get_text("migration_id")},
              {"migration_status", m.get_text("status")},
              {"source_location", m.get_text("source_location")},
              {"target_location", m.get_text("target_location")}};
}

// The source hash is lower-cased before the check, so upper-case hex is accepted.
Json start(Service& s, Request& req, const Json& body) {
  std::string target = location_from(body, "target_location");
  std::string key = text(body, "idempotency_key");
  std::string sha = app::to_lower(text(body, "source_sha256"));
  if (!is_sha256_hex(sha)) fail(400, "源数据库SHA256格式无效");
  Connection c = s.db();
  auto w = require_workspace_caller(c, req, true);
  std::string id = w.workspace.get_text("workspace_id");
  std::string active = w.workspace.get_text("migration_id");
  if (!active.empty()) {
    auto m = c.fetch_one("SELECT * FROM migrations WHERE migration_id = ?", {active});
    // A retry with the same non-empty idempotency_key returns the running migration instead of
    // 409.
    if (m && !key.empty() && m->get_text("idempotency_key") == key) return migration_json(*m);
    fail(409, "当前公司已有未结束的数据迁移");
  }
  std::string source = w.workspace.get_text("data_location");
  if (source == "unselected") fail(409, "请先选择数据位置");
  // A move to the current location, such as local to local, is 409.
  if (source == target) fail(409, "当前已在所选数据位置");
  std::string migration_id = app::uuid4();
  // The cloud side freezes its writes before the record exists: a record
  // that says "frozen" is never wrong.
  cloud_ensure_workspace(s, id);
  cloud_write_freeze(s, id, true, migration_id);
  app::db::Transaction tx(c, true);
  // Checked again inside the write transaction, since the first check ran before the cloud calls.
  if (!find_workspace(c, id)->get_text("migration_id").empty()) fail(409, "当前公司已有未结束的数据迁移");
  c.execute(
      "INSERT INTO migrations (migration_id, workspace_id, account_id, source_location, target_location, "
      "idempotency_key, source_sha256, source_schema_version, status) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 'started')",
      {migration_id, id, w.caller.account_id, source, target, key, sha, text(body, "source_schema_version")});
  c.execute("UPDATE workspaces SET migration_id = ?, updated_at = CURRENT_TIMESTAMP WHERE workspace_id = ?",
            {migration_id, id});
  tx.commit();
  s.log().line("migration " + migration_id + " of " + id + " started: " + source + " -> " + target);
  return migration_json(*c.fetch_one("SELECT * FROM migrations WHERE migration_id = ?", {migration_id}));
}

bool finished(const Row& m) {
  std::string st = m.get_text("status");
  return st == "cloud_active" || st == "local_active" || st == "rolled_back";
}

// The new status must be the current step or the one after it; from transferring, verifying is
// allowed, transferring repeats, and cutover_pending is 409.
Json advance(Service& s, Request& req, const Json& body) {
  std::string next = text(body, "next_status");
  Connection c = s.db();
  auto w = require_workspace_caller(c, req, true);
  Row m = require_migration(c, req, w);
  if (finished(m)) fail(409, "迁移已结束，不能继续推进");
  auto at = std::find(MIGRATION_STEPS.begin(), MIGRATION_STEPS.end(), m.get_text("status"));
  // The search starts after "started", so asking for "started" is 400.
  auto to = std::find(MIGRATION_STEPS.begin() + 1, MIGRATION_STEPS.end(), next);
  if (to == MIGRATION_STEPS.end()) fail(400, "迁移状态无效");
  // Repeating the current step is harmless; skipping one is not.
  if (to != at && to != at + 1) fail(409, "迁移状态不能从 " + m.get_text("status") + " 变为 " + next);
  std::string target_sha = app::to_lower(text(body, "target_sha256"));
  if (next == "cutover_pending" && !is_sha256_hex(target_sha)) fail(400, "目标数据库SHA256格式无效");
  // The CASE keeps the stored target hash when none is sent; only cutover_pending requires one.
  c.execute(
      "UPDATE migrations SET status = ?, target_sha256 = CASE WHEN ? = '' THEN target_sha256 ELSE ? END, "
      "updated_at = CURRENT_TIMESTAMP WHERE migration_id = ?",
      {next, target_sha, target_sha, m.get_text("migration_id")});
  return migration_json(*c.fetch_one("SELECT * FROM migrations WHERE migration_id = ?", {m.get_text("migration_id")}));
}

// The final status is the target plus "_active", e.g. cloud gives cloud_active; a repeated
// complete returns the migration unchanged, and only cutover_pending may complete.
Json complete(Service& s, Request& req) {
  Connection c = s.db();
  auto w = require_workspace_caller(c, req, true);
  Row m = require_migration(c, req, w);
  std::string st = m.get_text("status");
  std::string target = m.get_text("target_location");
  std::string final_status = target + "_active";
  if (st == final_status) return migration_json(m);
  if (st != "cutover_pending") fail(409, "迁移尚未进入切换阶段，不能完成");
  std::string id = w.workspace.get_text("workspace_id");
  cloud_write_freeze(s, id, false, m.get_text("migration_id"));
  app::db::Transaction tx(c, true);
  c.execute("UPDATE migrations SET status = ?, updated_at = CURRENT_TIMESTAMP WHERE migration_id = ?",
            {final_status, m.get_text("migration_id")});
  // cloud_ready turns on when moving to the cloud and keeps its value when moving to local.
  c.execute(
      "UPDATE workspaces SET data_location = ?, migration_id = '', cloud_ready = CASE WHEN ? = 'cloud' THEN 1 "
      "ELSE cloud_ready END, updated_at = CURRENT_TIMESTAMP WHERE workspace_id = ?",
      {target, target, id});
  tx.commit();
  s.log().line("migration " + m.get_text("migration_id") + " of " + id + " completed: " + final_status);
  Json out = migration_json(*c.fetch_one("SELECT * FROM migrations WHERE migration_id = ?", {m.get_text("migration_id")}));
  out["data_location"] = target;
  return out;
}

// A repeated rollback returns the migration as is; a completed one is 409. The error message is
// cut to 1000 by utf8_prefix.
Json rollback(Service& s, Request& req, const Json& body) {
  Connection c = s.db();
  auto w = require_workspace_caller(c, req, true);
  Row m = require_migration(c, req, w);
  std::string st = m.get_text("status");
  if (st == "rolled_back") return migration_json(m);
  if (finished(m)) fail(409, "迁移已完成，不能回退");
  std::string id = w.workspace.get_text("workspace_id");
  cloud_write_freeze(s, id, false, m.get_text("migration_id"));
  app::db::Transaction tx(c, true);
  c.execute(
      "UPDATE migrations SET status = 'rolled_back', error_message = ?, updated_at = CURRENT_TIMESTAMP "
      "WHERE migration_id = ?",
      {app::utf8_prefix(text(body, "error_message"), 1000), m.get_text("migration_id")});
  c.execute("UPDATE workspaces SET migration_id = '', updated_at = CURRENT_TIMESTAMP WHERE workspace_id = ?", {id});
  tx.commit();
  s.log().line("migration " + m.get_text("migration_id") + " of " + id + " rolled back");
  Json out = migration_json(*c.fetch_one("SELECT * FROM migrations WHERE migration_id = ?", {m.get_text("migration_id")}));
  // Rollback leaves data_location untouched, so the value read before it is still current.
  out["data_location"] = w.workspace.get_text("data_location");
  return out;
}

}  // namespace

// All routes sit under the company path, which require_workspace_caller uses to pick the company.
void add_migration_routes(Service& s) {
  Service* sp = &s;
  const std::string base = "/api/client/workspaces/{workspace}";
  add_route(s, "PUT", base + "/data-location", [sp](Request& r, const Json& b) { return set_data_location(*sp, r, b); });
  add_route(s, "POST", base + "/data-migration/start", [sp](Request& r, const Json& b) { return start(*sp, r, b); });
  add_route(s, "POST", base + "/data-migration/{migration}/advance",
            [sp](Request& r, const Json& b) { return advance(*sp, r, b); });
  add_route(s, "POST", base + "/data-migration/{migration}/complete",
            [sp](Request& r, const Json&) { return complete(*sp, r); });
  add_route(s, "POST", base + "/data-migration/{migration}/rollback",
            [sp](Request& r, const Json& b) { return rollback(*sp, r, b); });
}

}  // namespace account_service
