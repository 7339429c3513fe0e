#pragma once
// Brings a database file, new or old, to the current schema and fills its
// system rows. Idempotent: running it again changes nothing.
#include <filesystem>
#include <functional>
#include <optional>

namespace app::db {

// Local storage preparation run before the main database is initialized
// (the one-time move from the legacy data directory and the start-up copy).
// Arguments: data directory, legacy data directory, database file name.
using StoragePreparer =
    std::function<void(const std::filesystem::path&, const std::filesystem::path&, const std::string&)>;
void set_storage_preparer(StoragePreparer preparer);

// Without a path: the main database, after the storage preparation.
void initialize_database(const std::optional<std::filesystem::path>& path = std::nullopt);

std::filesystem::path schema_script_path();

}  // namespace app::db
