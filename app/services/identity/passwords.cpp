/*
 * Hashes new passwords with PBKDF2-SHA256 under a fresh 16-byte salt, and checks a password
 * against the four-part text that hash_password writes. verify_password parses the stored count,
 * salt and key, then derives a key of the stored length and compares the two in constant time.
 */
#include "app/services/identity/passwords.h"

#include <optional>

#include "app/core/crypto.h"
#include "app/core/strings.h"

namespace app::services::identity {

namespace {

// A stored iteration count outside this range would either be meaningless or
// hang the request that verifies it; such texts verify false.
constexpr long long MAX_ITERATIONS = 10000000;

// Decodes hex in either letter case, two digits per byte. An empty text, an odd length or any
// non-hex digit gives nullopt; for example, "0aFF" gives the bytes 0x0a and 0xff.
std::optional<std::string> parse_hex(const std::string& text) {
  if (text.empty() || text.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

std::optional<long long> parse_count(const std::string& text) {
  // At most 12 digits keeps the value below 10^12, so it cannot overflow long long. Signs, spaces
  // and empty text give nullopt.
  if (text.empty() || text.size() > 12) return std::nullopt;
  long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

std::string hash_password(const std::string& password) {
  std::string salt = random_bytes(16);
  std::string key = pbkdf2_sha256(password, salt, PASSWORD_ITERATIONS, 32);
  return "pbkdf2_sha256$" + std::to_string(PASSWORD_ITERATIONS) + "$" + to_hex(salt) + "$" + to_hex(key);
}

bool verify_password(const std::string& password, const std::string& stored_hash) {
  try {
    if (stored_hash.empty()) return false;
    auto parts = split(stored_hash, '$');
    if (parts.size() != 4 || parts[0] != "pbkdf2_sha256") return false;
    auto count = parse_count(parts[1]);
    auto salt = parse_hex(parts[2]);
    auto key = parse_hex(parts[3]);
    if (!count || *count < 1 || *count > MAX_ITERATIONS || !salt || !key) return false;
    // The stored key's length sets the derived length, so a stored text written with another key
    // size still compares.
    std::string derived = pbkdf2_sha256(password, *salt, static_cast<int>(*count), key->size());
    return constant_time_equals(derived, *key);
  } catch (...) {
    return false;
  }
}

}  // namespace app::services::identity
