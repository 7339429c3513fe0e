#pragma once
// Stored password form: "pbkdf2_sha256$<iterations>$<salt hex>$<key hex>".
#include <string>

namespace app::services::identity {

inline constexpr int PASSWORD_ITERATIONS = 600000;

std::string hash_password(const std::string& password);
// Never throws: any malformed stored text (including "") verifies false.
bool verify_password(const std::string& password, const std::string& stored_hash);

}  // namespace app::services::identity
