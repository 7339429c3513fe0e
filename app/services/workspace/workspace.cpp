/*
 * Turns a request's access token into the database file the request should use, and decides
 * whether a local write may go ahead. select_workspace decodes the token and maps its workspace
 * claim to a path: a canonical UUID folder under the cloud tenant root in cloud mode, or a
 * sanitized company-code folder under the data directory otherwise. For local API writes without a
 * tenant, it refuses while a write-freeze marker sits beside the file or while the company's data
 * mode is "cloud". register_workspace keeps a separate index database of local workspaces.
 */
#include "app/services/workspace/workspace.h"

#include <cctype>

#include "app/core/config.h"
#include "app/core/errors.h"
#include "app/core/strings.h"
#include "app/db/database.h"
#include "app/services/identity/tokens.h"

namespace app::services::workspace {

namespace fs = std::filesystem;

namespace {

bool code_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool is_write_method(const std::string& m) { return m == "PUT" || m == "POST" || m == "PATCH" || m == "DELETE"; }

std::string claim_text(const Json& claims, const char* name) {
  if (!claims.contains(name) || !claims[name].is_string()) return "";
  return trim(claims[name].get<std::string>());
}

// Accepts a string claim or an integer claim, so a numeric member_id reads the same as a textual
// one. Any other JSON type counts as absent.
std::string claim_any_text(const Json& claims, const char* name) {
  if (!claims.contains(name)) return "";
  const Json& v = claims[name];
  if (v.is_string()) return trim(v.get<std::string>());
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  return "";
}

// Only plain decimal digits parse. A sign, an inner space or an overflow past int64 all yield 0,
// which the lookups then use as the id.
int64_t claim_int(const Json& claims, const char* name) {
  std::string t = claim_any_text(claims, name);
  if (t.empty()) return 0;
  for (char c : t)
    if (c < '0' || c > '9') return 0;
  try {
    return std::stoll(t);
  } catch (...) {
    return 0;
  }
}

// The data mode of the token holder's company in the selected database.
std::string company_data_mode(const fs::path& database, const Json& claims) {
  std::error_code ec;
  if (!fs::exists(database, ec)) return "";
  auto conn = db::get_connection(database);
  std::optional<db::Row> row;
  // A token with member_id or account_id resolves its company through workspace_members, using sub
  // when member_id gives 0. Any other token resolves through auth_users by sub. No matching row
  // gives an empty mode.
  if (!claim_any_text(claims, "member_id").empty() || !claim_text(claims, "account_id").empty()) {
    int64_t member_id = claim_int(claims, "member_id");
    if (member_id == 0) member_id = claim_int(claims, "sub");
    row = conn.fetch_one(
        "SELECT c.data_mode FROM workspace_members m JOIN customer_companies c ON c.id = m.customer_company_id "
        "WHERE m.member_id = ?",
        {member_id});
  } else {
    row = conn.fetch_one(
        "SELECT c.data_mode FROM auth_users u JOIN customer_companies c ON c.id = u.customer_company_id "
        "WHERE u.id = ?",
        {claim_int(claims, "sub")});
  }
  return row ? row->get_text("data_mode") : "";
}

// Auth, cloud-session and cloud-admin routes stay outside the guard, so they keep working while
// other /api/ writes are refused.
bool local_guard_applies(const std::string& path) {
  return starts_with(path, "/api/") && !starts_with(path, "/api/auth/") &&
         !starts_with(path, "/api/cloud-session/") && !starts_with(path, "/api/cloud-admin/");
}

}  // namespace

std::string safe_workspace_code(const std::string& code) {
  std::string upper = to_upper(trim(code));
  std::string out;
  bool in_run = false;
  // Example: " ab..c!d " trims and upper-cases to "AB..C!D". Each run of disallowed characters
  // becomes one "-", which gives "AB-C-D".
  for (char c : upper) {
    if (code_char(c)) {
      out.push_back(c);
      in_run = false;
    } else if (!in_run) {
      out.push_back('-');
      in_run = true;
    }
  }
  // Outer "-" and "_" are stripped after collapsing, so "__X__" becomes "X". The 80-character cut
  // comes afterwards, so it can leave a trailing "-".
  size_t b = 0, e = out.size();
  while (b < e && (out[b] == '-' || out[b] == '_')) ++b;
  while (e > b && (out[e - 1] == '-' || out[e - 1] == '_')) --e;
  out = out.substr(b, e - b);
  if (out.size() > 80) out.resize(80);
  if (out.empty()) throw ValidationError("公司编码不能为空");
  return out;
}

fs::path workspace_database_path(const std::string& company_code) {
  return config().data_dir / "company_workspaces" / safe_workspace_code(company_code) / "project_settlement.db";
}

std::optional<std::string> canonical_uuid(const std::string& text) {
  std::string t = to_lower(trim(text));
  // Accepts a urn:uuid: prefix and braces. It then takes either 36 characters with hyphens exactly
  // at 8, 13, 18 and 23, or 32 bare hex digits. Lower-casing comes first, so the result is always
  // lower case.
  if (starts_with(t, "urn:uuid:")) t = t.substr(9);
  if (t.size() >= 2 && t.front() == '{' && t.back() == '}') t = t.substr(1, t.size() - 2);
  std::string hex;
  if (t.size() == 36) {
    for (size_t i = 0; i < t.size(); ++i) {
      bool dash_pos = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash_pos) {
        if (t[i] != '-') return std::nullopt;
      } else {
        hex.push_back(t[i]);
      }
    }
  } else if (t.size() == 32) {
    hex = t;
  } else {
    return std::nullopt;
  }
  for (char c : hex)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
  // Hyphens are re-inserted in 8-4-4-4-12 groups, so the braced, URN and bare forms all map to the
  // same directory name.
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

fs::path cloud_workspace_database_path(const std::string& workspace_id) {
  auto id = canonical_uuid(workspace_id);
  if (!id) throw std::runtime_error("云端工作空间编号无效");
  return config().cloud_tenant_root / "workspaces" / *id / "project_settlement.db";
}

std::optional<fs::path> token_database_path(const std::string& workspace, const std::string& tenant) {
  std::string code = trim(workspace);
  if (code.empty()) return std::nullopt;
  // The runtime mode alone picks the layout. In cloud mode an invalid UUID throws instead of
  // giving nullopt.
  if (config().is_cloud) return cloud_workspace_database_path(code);
  return workspace_database_path(code);
}

fs::path workspace_index_path() { return config().data_dir / "company_workspaces" / "workspace_index.db"; }

void register_workspace(const std::string& company_code, const std::string& company_name,
                        const fs::path& database_path) {
  std::string code = safe_workspace_code(company_code);
  // The index is its own database file. The table is created on every call, so a fresh data
  // directory needs no setup.
  db::Connection conn(workspace_index_path());
  conn.exec_script(
      "CREATE TABLE IF NOT EXISTS company_workspaces ("
      " company_code TEXT PRIMARY KEY,"
      " company_name TEXT NOT NULL,"
      " database_path TEXT NOT NULL,"
      " status TEXT NOT NULL DEFAULT 'active',"
      " updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP)");
  // Upsert keyed on the safe code: registering a code again updates its name and path and
  // reactivates it instead of failing.
  conn.execute(
      "INSERT INTO company_workspaces (company_code, company_name, database_path, status, updated_at) "
      "VALUES (?, ?, ?, 'active', CURRENT_TIMESTAMP) "
      "ON CONFLICT (company_code) DO UPDATE SET company_name = excluded.company_name, "
      "database_path = excluded.database_path, status = 'active', updated_at = CURRENT_TIMESTAMP",
      {code, trim(company_name), database_path.string()});
}

fs::path write_freeze_marker(const fs::path& database) {
  return database.parent_path() / (database.filename().string() + ".write-freeze");
}

Selection select_workspace(const RequestFacts& facts) {
  Selection s;
  // An empty or undecodable token leaves every field at its default: the main database and no
  // refusal.
  if (facts.token.empty()) return s;
  auto claims = identity::decode_access_token(facts.token);
  if (!claims) return s;
  s.workspace = claim_text(*claims, "workspace");
  std::string tenant = claim_text(*claims, "tenant");
  s.database = token_database_path(s.workspace, tenant);
  if (!s.database) return s;
  std::error_code missing;
  if (!config().is_cloud && !fs::is_regular_file(*s.database, missing)) {
    // A token never makes a company database come into being: a workspace
    // without its file on this computer is refused, not created empty.
    s.refusal_status = 401;
    s.refusal_message = "登录已失效，请重新登录";
    return s;
  }

  // The guard applies only together: local mode, a write method, no tenant claim, and an /api/
  // path outside the exempt prefixes. Every other request returns the selection unrefused.
  bool local_write = !config().is_cloud && is_write_method(facts.method) && tenant.empty() &&
                     local_guard_applies(facts.path);
  if (!local_write) return s;
  std::error_code ec;
  // The freeze marker is checked before the data mode, so a frozen database answers 423 even when
  // its company is in cloud mode.
  if (fs::exists(write_freeze_marker(*s.database), ec)) {
    s.refusal_status = 423;
    s.refusal_message = "数据位置切换进行中，当前只能查看";
    return s;
  }
  if (company_data_mode(*s.database, *claims) == "cloud") {
    // The cloud recovery status needs the account-service token remembered
    // for this session; none is held here, so the state cannot be confirmed.
    s.refusal_status = 503;
    s.refusal_message = "暂时无法确认云端状态，本机写入已暂停";
  }
  return s;
}

}  // namespace app::services::workspace
