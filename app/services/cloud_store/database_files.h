#pragma once
// The checks and copies the cloud store makes of whole database files, each
// failing with the store's own message.
#include <cstdint>
#include <filesystem>
#include <string>

namespace app::services::cloud_store {

// PRAGMA quick_check on a read-only connection; anything but "ok", or a
// database error, fails with "数据库完整性检查失败".
void require_integrity(const std::filesystem::path& path);

// The database must hold customer_companies rows of exactly this one
// workspace (ids compared in canonical form).
void require_workspace(const std::filesystem::path& path, const std::string& workspace_id);

// A consistent copy of `source` (read-only) in the new file `target`
// through the online backup, then the integrity check of the copy.
void snapshot_database(const std::filesystem::path& source, const std::filesystem::path& target);

// The fingerprint of a database's content: the SHA-256 of a fresh online
// copy made in write-ahead mode and checkpointed, so that a source in
// rollback-journal mode and its copy inside a write-ahead database give the
// same digest. The temporary copy is removed.
std::string content_fingerprint(const std::filesystem::path& database);

// An uploaded file: exists, size in (0, max_bytes], the expected SHA-256
// when one is given (any case), integrity and workspace checks.
void check_incoming(const std::filesystem::path& file, const std::string& expected_sha256,
                    const std::string& workspace_id, int64_t max_bytes);

}  // namespace app::services::cloud_store
