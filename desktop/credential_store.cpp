/*
 * Keeps the desktop's remembered phone and password pairs in one sealed file: every public call
 * reads the whole file into a CredentialFile, changes it in memory and writes it back whole.
 * read() unprotects and parses the bytes and treats any failure as an empty file; write()
 * serializes, protects and replaces the file atomically. The helpers keep each phone at most once,
 * with the newest save last, and keep last_phone naming an existing entry, or empty when none
 * remain.
 */
#include "desktop/credential_store.h"

#include <algorithm>

#include "app/core/config.h"
#include "app/core/json.h"
#include "app/core/local_protection.h"
#include "app/core/logging.h"
#include "app/core/paths.h"
#include "app/core/strings.h"
#include "desktop/launcher.h"

namespace app::desktop {

namespace fs = std::filesystem;

namespace {

// Erasing any earlier entry first keeps phones unique and moves a re-saved phone to the end:
// saving B over A, B, C gives A, C, B.
void remember(CredentialFile& file, const std::string& phone, const std::string& password) {
  std::erase_if(file.credentials, [&](const RememberedCredential& c) { return c.phone == phone; });
  file.credentials.push_back({phone, password});
}

bool has_entry(const CredentialFile& file, const std::string& phone) {
  return std::any_of(file.credentials.begin(), file.credentials.end(),
                     [&](const RememberedCredential& c) { return c.phone == phone; });
}

// A `last_phone` that is not among the entries becomes the newest entry.
void settle_last_phone(CredentialFile& file) {
  if (has_entry(file, file.last_phone)) return;
  file.last_phone = file.credentials.empty() ? std::string() : file.credentials.back().phone;
}

// Non-string values, an empty trimmed phone and an empty password are dropped silently; the
// password itself is kept untrimmed.
void add_entry(CredentialFile& file, const Json& phone, const Json& password) {
  if (!phone.is_string() || !password.is_string()) return;
  std::string p = trim(phone.get<std::string>());
  std::string pw = password.get<std::string>();
  if (p.empty() || pw.empty()) return;
  remember(file, p, pw);
}

}  // namespace

CredentialFile parse_credential_file(std::string_view json_text) {
  CredentialFile file;
  JsonParse parsed = parse_json(json_text);
  // Unparsable text or a top level that is not an object yields an empty file.
  if (!parsed.ok() || !parsed.value.is_object()) return file;
  const Json& doc = parsed.value;
  if (doc.contains("credentials") && doc["credentials"].is_object()) {
    for (const auto& [phone, password] : doc["credentials"].items()) add_entry(file, Json(phone), password);
    if (doc.contains("last_phone") && doc["last_phone"].is_string())
      file.last_phone = trim(doc["last_phone"].get<std::string>());
  } else if (doc.contains("phone") && doc.contains("password")) {
    // The first format: one credential, which is also the last phone.
    add_entry(file, doc["phone"], doc["password"]);
  }
  // Runs for both formats, so the single first-format entry also becomes last_phone.
  settle_last_phone(file);
  return file;
}

std::string serialize_credential_file(const CredentialFile& file) {
  Json credentials = Json::object();
  for (const auto& c : file.credentials) credentials[c.phone] = c.password;
  Json doc = {{"version", CREDENTIALS_VERSION}, {"last_phone", file.last_phone}, {"credentials", credentials}};
  return doc.dump();
}

CredentialStore::CredentialStore(std::optional<fs::path> path)
    : path_(path ? *path : default_credential_path(process_env())) {}

CredentialFile CredentialStore::read() const {
  std::error_code ec;
  // A path that is missing, or whose existence cannot be checked, reads as empty without logging.
  if (!fs::exists(path_, ec)) return {};
  try {
    return parse_credential_file(unprotect_local_bytes(read_file(path_)));
  } catch (const std::exception&) {
    // A damaged or foreign file counts as empty; the next save replaces it.
    logger()->warn("Remembered credentials could not be opened and are read as empty");
    return {};
  }
}

void CredentialStore::write(const CredentialFile& file) const {
  atomic_write_file(path_, protect_local_bytes(serialize_credential_file(file)), 0600);
}

void CredentialStore::remove_file() const {
  std::error_code ec;
  fs::remove(path_, ec);
  // Removing a path that does not exist reports no error, so clearing twice does not throw.
  if (ec) throw std::runtime_error("cannot delete " + path_.string() + ": " + ec.message());
}

void CredentialStore::save(std::string_view phone, const std::string& password) {
  std::string p = trim(phone);
  if (p.empty() || password.empty()) throw CredentialInputError(CREDENTIALS_EMPTY_MESSAGE);
  // An unreadable file reads as empty here, so this save replaces it with this single entry.
  CredentialFile file = read();
  remember(file, p, password);
  file.last_phone = p;
  write(file);
}

std::optional<RememberedCredential> CredentialStore::load(std::string_view phone) const {
  CredentialFile file = read();
  std::string wanted = trim(phone);
  // Stored phones are never empty, so an empty last_phone matches nothing and gives nullopt.
  if (wanted.empty()) wanted = file.last_phone;
  for (const auto& c : file.credentials)
    if (c.phone == wanted) return c;
  return std::nullopt;
}

void CredentialStore::clear(std::string_view phone) {
  std::string p = trim(phone);
  if (p.empty()) return remove_file();
  CredentialFile file = read();
  std::erase_if(file.credentials, [&](const RememberedCredential& c) { return c.phone == p; });
  // Removing the only entry deletes the file rather than writing an empty list.
  if (file.credentials.empty()) return remove_file();
  settle_last_phone(file);
  write(file);
}

}  // namespace app::desktop
