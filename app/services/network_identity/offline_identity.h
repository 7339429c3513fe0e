#pragma once
// The offline sign-in store: the last person who signed in online with a
// password may sign in again on this computer while the account service
// cannot be reached. One sealed file (local protection) holding the compact
// JSON {phone, salt, verifier, identity}; the verifier is PBKDF2-HMAC-SHA256
// of the password (OFFLINE_VERIFIER_ITERATIONS rounds, 32 bytes, Base64),
// never the password itself. Only a successful online password sign-in
// changes it.
#include <filesystem>
#include <optional>
#include <string>

#include "app/core/json.h"

namespace app::services::network_identity {

inline constexpr int OFFLINE_VERIFIER_ITERATIONS = 200000;
inline constexpr size_t OFFLINE_VERIFIER_BYTES = 32;
inline constexpr size_t OFFLINE_SALT_BYTES = 16;

// PROJECT_SETTLEMENT_OFFLINE_IDENTITY_PATH when set ("~" expands), else
// offline_identity.dat in the data directory.
std::filesystem::path offline_identity_path();

// Replaces the store with this person (written beside the file, then renamed
// over it). Keeps nothing when the identity has no selected company or still
// needs a company selection. A failure to seal or write is logged, never
// raised: the online sign-in it follows has succeeded.
void save_offline_identity(const std::string& phone, const std::string& password, const Json& identity);
// The stored identity when the trimmed phone and the password both match; a
// missing, damaged, foreign or malformed file matches nobody.
std::optional<Json> verify_offline_identity(const std::string& phone, const std::string& password);
void clear_offline_identity();

}  // namespace app::services::network_identity
