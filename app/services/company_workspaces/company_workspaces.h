#pragma once
// The local database of each company that keeps its data on this computer:
// opening it at sign-in (with a one-time compatibility upgrade after a
// program update), creating an empty one, and writing the signed-in identity
// of the account service into it. Every failure is a WorkspaceUnavailable
// with a message for the person (answered 409 unless a caller says
// otherwise).
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/core/json.h"

namespace app::services::company_workspaces {

class WorkspaceUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* COMPATIBILITY_MIGRATION_REVISION = "2026-08-15-1";

// The file must exist ("本机尚未找到该公司的本地数据") and pass a quick check
// ("本地数据完整性检查未通过").
void inspect_existing_workspace(const std::filesystem::path& database);

// SHA-256 (hex) of the schema script followed by the revision text.
std::string compatibility_fingerprint();
std::filesystem::path compatibility_marker(const std::filesystem::path& database);
bool needs_compatibility_upgrade(const std::filesystem::path& database);
void mark_workspace_compatible(const std::filesystem::path& database);

struct OpenedWorkspace {
  std::string company_code;
  std::filesystem::path database_path;
  std::optional<std::filesystem::path> pre_upgrade_backup;
};
// The identity's company database: inspected, upgraded once per schema
// change (a copy is kept beside it; a failed upgrade puts the copy back), the
// identity written into it and the workspace registered in the index.
OpenedWorkspace open_existing_network_company_workspace(const Json& identity);
// A new empty database for the identity's company; `reason` must be
// "self_registration", "cloud_initialization" or "user_confirmed_empty".
OpenedWorkspace initialize_new_network_company_workspace(const Json& identity, const std::string& reason);

// Writes the identity's company row and signed-in member into `database`
// and, with `register_it`, registers the workspace in the index.
void sync_network_identity_into_workspace(const Json& identity, const std::filesystem::path& database,
                                          bool register_it = true);

// The safe code of the identity's company (its company_code).
std::string identity_workspace_code(const Json& identity);

}  // namespace app::services::company_workspaces
