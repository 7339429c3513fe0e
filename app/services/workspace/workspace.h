#pragma once
// Which database file a request works on, the local workspace index, and the
// local write guard.
#include <filesystem>
#include <optional>
#include <string>

#include "app/core/json.h"

namespace app::services::workspace {

// Upper-cased, runs of other characters than [A-Za-z0-9_-] as one "-", outer
// "-"/"_" stripped, cut to 80; ValidationError "公司编码不能为空" when empty.
std::string safe_workspace_code(const std::string& code);
// DATA_DIR/company_workspaces/{safe code}/project_settlement.db
std::filesystem::path workspace_database_path(const std::string& company_code);
// CLOUD_TENANT_ROOT/workspaces/{uuid}/project_settlement.db; any usual UUID
// form is accepted ("云端工作空间编号无效" otherwise).
std::filesystem::path cloud_workspace_database_path(const std::string& workspace_id);
// The canonical lower-case hyphenated form of a UUID text, or nullopt.
std::optional<std::string> canonical_uuid(const std::string& text);
// The database of a token's workspace (cloud or local by the runtime mode);
// nullopt for an empty code. The tenant does not change the result.
std::optional<std::filesystem::path> token_database_path(const std::string& workspace, const std::string& tenant);

std::filesystem::path workspace_index_path();
// Inserts or updates the index row of the safe code (name trimmed, path,
// status "active", updated_at now).
void register_workspace(const std::string& company_code, const std::string& company_name,
                        const std::filesystem::path& database_path);

// The write-freeze marker beside a database.
std::filesystem::path write_freeze_marker(const std::filesystem::path& database);

// What the workspace stage decided for one request.
struct Selection {
  std::optional<std::filesystem::path> database;  // nullopt: the main database
  std::string workspace;
  int refusal_status = 0;  // 0: the request proceeds
  std::string refusal_message;
};

struct RequestFacts {
  std::string token;  // see identity::extract_token
  std::string method;
  std::string path;
};

// Decodes the token (an invalid token selects the main database and guards
// nothing), selects the token's workspace database and applies the local
// write guard (423 while frozen for a location switch; 503/409 while the
// company's data is kept in the cloud).
Selection select_workspace(const RequestFacts& facts);

}  // namespace app::services::workspace
