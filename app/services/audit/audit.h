#pragma once
// The audit trail: one row per sign-in, administrative action, export or
// business change. Callers write their entry after committing their change.
#include <cstdint>
#include <optional>
#include <string>

#include "app/core/json.h"
#include "app/services/audit/actor.h"

namespace app::services::audit {

struct AuditEntry {
  std::optional<int64_t> user_id;     // local account id
  std::optional<int64_t> member_id;   // member id
  std::optional<int64_t> company_id;
  std::string user_name;
  std::string module;
  std::string action;
  std::string description;
  std::string object_type;            // "" stores NULL
  std::string object_id;              // "" stores NULL
  Json before_data;                   // null or {} stores NULL; never pass password hashes or image blobs
  Json after_data;
  std::string ip;
  std::string user_agent;
  std::string result = "success";
};

// The actor part of an entry for the person acting (ids, company, name,
// client address and user agent).
AuditEntry audit_entry_for(const Actor& user, std::string module, std::string action,
                           std::string description);

// Inserts one entry in its own transaction on the request's database and
// answers its id. Actor ids: a member id (or, without one, a local account id
// that a member replaces) naming an existing member stores that member's id
// and its local account id; otherwise the ids are stored as given. Throws on
// failure (the request fails; the caller's committed change stays).
int64_t write_audit_log(const AuditEntry& entry);

// The entry of a change made by the signed-in person to one object (a
// project, unit, record, settlement or ledger row), written after the change
// was committed.
int64_t audit_change(const Actor& user, const std::string& module, const std::string& action,
                     const std::string& description, const std::string& object_type, int64_t object_id,
                     const Json& after_data = Json());

// A front-end report: 400 "客户端审计上报不能包含前后数据" when before/after
// data is present, 400 "客户端审计上报不能冒充后台管理操作" for the modules
// USER, MODULE, SAFETY, COMPANY; stored with module "CLIENT_EVENT" and result
// "client".
struct ClientReport {
  std::string module;
  std::string action;
  std::string description;
  std::string object_type;
  std::string object_id;
  Json before_data;
  Json after_data;
  std::string result = "success";
};
int64_t report_audit_from_request(const Actor& user, const ClientReport& report);

// One page of a company's entries for its administrator, newest first:
// {items, total, page, page_size}. Each item carries id, created_at,
// user_name, module, action, description, object_type, object_id, result and
// ip (the before and after data stay in the table). `text` matches the
// description or the person's name; `from` and `to` are days (YYYY-MM-DD,
// ends included) of the stored time. The caller checks who may read it.
struct AuditQuery {
  int64_t company_id = 0;
  std::string module;
  std::string action;
  std::string text;
  std::string from;
  std::string to;
  int64_t page = 1;
  int64_t page_size = 50;
};
Json list_audit_logs(const AuditQuery& query);

}  // namespace app::services::audit
