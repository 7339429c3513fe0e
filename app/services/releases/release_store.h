#pragma once
// The store of published installers: packages on disk under one folder, their
// records in a SQLite file of the store's own, and a small state machine.
//
//   upload  -> pending                     (replaces a pending one never confirmed)
//   confirm -> pending becomes current, current becomes previous,
//              the former previous is deleted (row, then file)
//   rollback-> current and previous swap
//
// At most three packages exist. Every failure is a ValidationError carrying
// the message the caller answers with. One re-entrant lock per store is held
// around every state read and every state-changing transaction; the process
// keeps one store per (database, folder) pair.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/json.h"

namespace app::services::releases {

inline constexpr const char* PRODUCT_KEY = "project-settlement";
inline constexpr int64_t MAX_RELEASE_BYTES = 524288000;  // 500 MiB
inline constexpr size_t MAX_RELEASE_NOTES_CHARS = 2000;

// The next piece of an upload; nullopt after the last one.
using ChunkSource = std::function<std::optional<std::string_view>()>;

// The verified file of the current package.
struct ActiveInstaller {
  std::filesystem::path path;
  std::string original_filename;
  std::string version;
  std::string sha256;
  int64_t size_bytes = 0;
};

class ReleaseStore {
 public:
  ReleaseStore(std::filesystem::path database, std::filesystem::path package_dir);

  // {product_key, pending, current, previous}: package rows or null.
  Json state();
  // Stores a new pending package; answers the state.
  Json stage_stream(const ChunkSource& chunks, const std::string& version, const std::string& release_notes,
                    const std::string& filename, std::optional<int64_t> declared_length);
  Json confirm();
  Json rollback();
  // The current package when its file passes verification, else nothing.
  std::optional<ActiveInstaller> active_path();
  // SQLite's integrity check of the store database ("ok" when sound).
  std::string integrity_check();

  const std::filesystem::path& package_dir() const { return package_dir_; }

 private:
  void initialize();
  std::filesystem::path staging_dir() const { return package_dir_ / ".staging"; }
  std::filesystem::path package_path(const std::string& storage_name) const;
  void verify_package(const Json& row) const;

  std::filesystem::path database_;
  std::filesystem::path package_dir_;
  std::recursive_mutex lock_;
};

ReleaseStore& get_release_store(const std::filesystem::path& database, const std::filesystem::path& package_dir);
// The store of this service: DATA_DIR/settlement_releases.db and
// DATA_DIR/releases/project-settlement.
ReleaseStore& default_release_store();

}  // namespace app::services::releases
