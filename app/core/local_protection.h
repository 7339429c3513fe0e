#pragma once
// Per-user sealing of the secrets that the desktop keeps on disk (remembered
// sign-in passwords, the offline identity, session leases, mirrors).
//
// Sealed form: "VMK1" ‖ 12-byte nonce ‖ AES-256-GCM ciphertext ‖ 16-byte tag,
// with LOCAL_PROTECTION_ENTROPY as additional authenticated data. The 32-byte
// key belongs to the user: it is kept in the desktop secret service (libsecret)
// where one runs, otherwise in a key file readable only by the user
// ($XDG_CONFIG_HOME/velmark/local_protection.key, else
// ~/.config/velmark/local_protection.key; PROJECT_SETTLEMENT_LOCAL_KEY_PATH
// names another file and skips the secret service). The key file is never
// kept beside the sealed files, which live in the data folder. Data sealed
// under another user's key cannot be opened.
#include <filesystem>
#include <string>
#include <string_view>

#include "app/core/config.h"

namespace app {

inline constexpr std::string_view LOCAL_PROTECTION_MAGIC = "VMK1";
// Fixed additional-entropy bytes (38), the same for sealing and opening.
inline constexpr std::string_view LOCAL_PROTECTION_ENTROPY = "Velmark.ProjectSettlement.LocalSeal.v1";
inline constexpr size_t LOCAL_PROTECTION_KEY_SIZE = 32;

// Seal and open with the user's key. Throw std::runtime_error on failure
// (no key can be had, damaged data, data sealed under another key).
std::string protect_local_bytes(std::string_view plain);
std::string unprotect_local_bytes(std::string_view sealed);

// The same operations under an explicit 32-byte key.
std::string seal_with_key(std::string_view key, std::string_view plain);
std::string open_with_key(std::string_view key, std::string_view sealed);

// PROJECT_SETTLEMENT_LOCAL_KEY_PATH when set and not blank ("~" expands),
// otherwise local_protection.key in the per-user configuration folder.
std::filesystem::path default_local_key_path(const EnvLookup& env);

// Reads the key file, or creates it (mode 0600, its folder 0700) with a new
// random key when it does not exist. A file that others may read is
// narrowed to the owner first. Throws std::runtime_error on failure.
std::string load_or_create_key_file(const std::filesystem::path& path);

}  // namespace app
