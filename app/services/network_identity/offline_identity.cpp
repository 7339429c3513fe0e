/*
 * Keeps one sealed record of the last password sign-in so that it can be checked without the
 * account service. save_offline_identity writes the record, verify_offline_identity reads it back
 * and compares, and clear_offline_identity deletes it. All three find the file through
 * offline_identity_path, so a configuration change between save and verify points them at
 * different files. The record holds a random salt and a PBKDF2 verifier of the password, and
 * verification recomputes the verifier with the stored salt. Failures to read or decode the record
 * become "no match", never errors.
 */
#include "app/services/network_identity/offline_identity.h"

#include "app/core/config.h"
#include "app/core/crypto.h"
#include "app/core/local_protection.h"
#include "app/core/logging.h"
#include "app/core/paths.h"
#include "app/core/strings.h"

namespace app::services::network_identity {

namespace fs = std::filesystem;

namespace {

// The salt here is raw bytes in both callers. The same salt and password always give the same
// verifier, which is what lets verification recompute and compare it.
std::string verifier_of(const std::string& password, const std::string& salt) {
  return base64_encode(pbkdf2_sha256(password, salt, OFFLINE_VERIFIER_ITERATIONS, OFFLINE_VERIFIER_BYTES));
}

bool has_selected_company(const Json& identity) {
  // An identity still waiting for a company choice is refused even when a company object is
  // present.
  if (identity.value("requires_company_selection", Json(false)) == Json(true)) return false;
  return identity.contains("company") && identity["company"].is_object() && !identity["company"].empty();
}

// The stored record, or nullopt for anything that cannot be opened or read.
std::optional<Json> read_store() {
  std::error_code ec;
  fs::path path = offline_identity_path();
  // A missing path or a directory gives nullopt without a log line; only failures to read, unseal
  // or parse reach the warning below.
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  try {
    Json stored = Json::parse(unprotect_local_bytes(read_file(path)));
    if (!stored.is_object()) return std::nullopt;
    // Each field that verify_offline_identity reads with get<std::string> is type-checked here, so
    // those calls cannot throw.
    for (const char* key : {"phone", "salt", "verifier"})
      if (!stored.contains(key) || !stored[key].is_string()) return std::nullopt;
    if (!stored.contains("identity") || !stored["identity"].is_object()) return std::nullopt;
    return stored;
  } catch (const std::exception& e) {
    logger()->warn("离线登录记录无法读取: {}", e.what());
    return std::nullopt;
  }
}

}  // namespace

fs::path offline_identity_path() {
  const std::string& configured = config().offline_identity_path;
  // The trimmed value is used both for the emptiness test and as the path, so a setting of only
  // spaces falls back to the data directory.
  if (!trim(configured).empty()) return expand_user(trim(configured));
  return config().data_dir / "offline_identity.dat";
}

void save_offline_identity(const std::string& phone, const std::string& password, const Json& identity) {
  if (!has_selected_company(identity)) return;
  try {
    // A fresh salt on every save, so saving the same password twice stores different verifiers.
    std::string salt = random_bytes(OFFLINE_SALT_BYTES);
    Json record = Json::object();
    record["phone"] = trim(phone);
    record["salt"] = base64_encode(salt);
    record["verifier"] = verifier_of(password, salt);
    record["identity"] = identity;
    atomic_write_file(offline_identity_path(), protect_local_bytes(dump_compact(record)), 0600);
  } catch (const std::exception& e) {
    logger()->warn("离线登录记录保存失败: {}", e.what());
  }
}

std::optional<Json> verify_offline_identity(const std::string& phone, const std::string& password) {
  auto stored = read_store();
  if (!stored) return std::nullopt;
  // The salt is stored Base64-encoded; a value that does not decode matches nobody.
  auto salt = base64_decode((*stored)["salt"].get<std::string>());
  if (!salt) return std::nullopt;
  // Both checks always run: the time taken tells nothing about which failed.
  bool same_phone = constant_time_equals((*stored)["phone"].get<std::string>(), trim(phone));
  bool same_password = constant_time_equals(verifier_of(password, *salt), (*stored)["verifier"].get<std::string>());
  if (!same_phone || !same_password) return std::nullopt;
  return (*stored)["identity"];
}

void clear_offline_identity() {
  std::error_code ec;
  // The error-code overload is used, so a missing file is not an error and nothing is raised.
  fs::remove(offline_identity_path(), ec);
}

}  // namespace app::services::network_identity
