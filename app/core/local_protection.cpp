/*
 * Seals and opens byte strings with AES-256-GCM under a per-user 32-byte key, found once per
 * process and kept behind a mutex. With libsecret built in and no explicit key path set, the key
 * comes from the desktop secret service. Otherwise it comes from a key file that is created by
 * linking a temporary file into place and whose owner and mode are checked on each read. Sealed
 * output is the magic, a fresh random nonce, the ciphertext and the tag, with the fixed entropy
 * string fed as additional authenticated data on both sides.
 */
#include "app/core/local_protection.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "app/core/crypto.h"
#include "app/core/logging.h"
#include "app/core/paths.h"
#include "app/core/strings.h"

#ifdef SETTLEMENT_HAVE_LIBSECRET
#include <libsecret/secret.h>
#endif

namespace app {

namespace fs = std::filesystem;

namespace {

// 12 bytes is the default GCM IV length, so the context needs no IV-length control call.
constexpr size_t NONCE_SIZE = 12;
constexpr size_t TAG_SIZE = 16;
constexpr const char* KEY_FILE_NAME = "local_protection.key";

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The key size is checked before any OpenSSL call; encrypt picks which direction the context is
// set up for.
CipherCtx new_gcm_context(std::string_view key, std::string_view nonce, bool encrypt) {
  if (key.size() != LOCAL_PROTECTION_KEY_SIZE) throw std::runtime_error("local protection key has the wrong size");
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) throw std::runtime_error("cannot create cipher context");
  auto k = reinterpret_cast<const unsigned char*>(key.data());
  auto iv = reinterpret_cast<const unsigned char*>(nonce.data());
  int ok = encrypt ? EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, k, iv)
                   : EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, k, iv);
  if (ok != 1) throw std::runtime_error("cannot start AES-256-GCM");
  // An update with a null output buffer feeds additional authenticated data, and it must come
  // before any ciphertext or plaintext update.
  int aad_len = 0;
  auto aad = reinterpret_cast<const unsigned char*>(LOCAL_PROTECTION_ENTROPY.data());
  ok = encrypt ? EVP_EncryptUpdate(ctx.get(), nullptr, &aad_len, aad, static_cast<int>(LOCAL_PROTECTION_ENTROPY.size()))
               : EVP_DecryptUpdate(ctx.get(), nullptr, &aad_len, aad, static_cast<int>(LOCAL_PROTECTION_ENTROPY.size()));
  if (ok != 1) throw std::runtime_error("cannot start AES-256-GCM");
  return ctx;
}

// Trimming drops the newline that create_key_file writes; exactly 32 decoded bytes (44 base64
// characters) are required.
std::optional<std::string> decode_key(std::string_view text) {
  auto key = base64_decode(trim(std::string(text)));
  if (!key || key->size() != LOCAL_PROTECTION_KEY_SIZE) return std::nullopt;
  return key;
}

#ifdef SETTLEMENT_HAVE_LIBSECRET
// A schema with one string attribute; the null entry ends the attribute list.
const SecretSchema* key_schema() {
  static const SecretSchema schema = {
      "com.velmark.ProjectSettlement.LocalProtection",
      SECRET_SCHEMA_NONE,
      {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

constexpr const char* KEY_PURPOSE = "local-protection";

// The key kept in the user's default keyring, created there on first use.
// Nothing when no secret service answers.
std::optional<std::string> secret_service_key() {
  GError* error = nullptr;
  // An error means no service answered; a null result without an error means no item is stored
  // yet, which falls through to creating one.
  gchar* stored = secret_password_lookup_sync(key_schema(), nullptr, &error, "purpose", KEY_PURPOSE, nullptr);
  if (error) {
    logger()->info("Secret service unavailable for local protection: {}", error->message);
    g_error_free(error);
    return std::nullopt;
  }
  if (stored) {
    auto key = decode_key(stored);
    secret_password_free(stored);
    if (key) return key;
    // The new key is stored under the same attribute, so data sealed under the damaged key can no
    // longer be opened.
    logger()->warn("Local protection key in the secret service is damaged; a new one replaces it");
  }
  std::string key = random_bytes(LOCAL_PROTECTION_KEY_SIZE);
  std::string encoded = base64_encode(key);
  gboolean stored_ok = secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT,
                                                  "Talvenor local protection key", encoded.c_str(), nullptr,
                                                  &error, "purpose", KEY_PURPOSE, nullptr);
  // On any refusal the caller falls back to the key file.
  if (!stored_ok || error) {
    logger()->info("Secret service refused the local protection key: {}", error ? error->message : "unknown");
    if (error) g_error_free(error);
    return std::nullopt;
  }
  return key;
}
#else
// Without libsecret the key file is always used.
std::optional<std::string> secret_service_key() { return std::nullopt; }
#endif

// Checks are made on the open descriptor, not the path, so they apply to the file actually read.
std::string read_key_file(int fd, const fs::path& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) throw std::runtime_error("local protection key file is not a regular file: " + path.string());
  if (st.st_uid != ::geteuid()) throw std::runtime_error("local protection key file belongs to another user: " + path.string());
  // Any group or other permission bit causes the mode to be narrowed to 0600 before the key is
  // read.
  if ((st.st_mode & 077) != 0) {
    logger()->warn("Local protection key file was readable by others; narrowed to the owner: {}", path.string());
    if (::fchmod(fd, 0600) != 0) throw std::runtime_error("cannot narrow the local protection key file: " + path.string());
  }
  // A single read of at most 256 bytes; a key file holds 45 bytes, and an empty file fails to
  // decode and is reported damaged.
  std::string text(256, '\0');
  ssize_t n = ::read(fd, text.data(), text.size());
  if (n < 0) throw std::runtime_error("cannot read the local protection key file: " + path.string());
  text.resize(static_cast<size_t>(n));
  auto key = decode_key(text);
  if (!key) throw std::runtime_error("local protection key file is damaged: " + path.string());
  return *key;
}

// Writes a new key into a private temporary file and links it into place, so
// that two processes creating the key at once agree on one of them.
void create_key_file(const fs::path& path) {
  // The temporary file sits in the same folder so the hard link stays on one filesystem; O_EXCL
  // refuses an existing name.
  fs::path tmp = path.parent_path() / (path.filename().string() + "." + random_hex(6) + ".tmp");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create the local protection key file: " + path.string());
  std::string text = base64_encode(random_bytes(LOCAL_PROTECTION_KEY_SIZE)) + "\n";
  bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ::close(fd);
  // EEXIST means another process linked its key first; that counts as success, and the caller then
  // reads the winner's key.
  bool linked = written && (::link(tmp.c_str(), path.c_str()) == 0 || errno == EEXIST);
  ::unlink(tmp.c_str());
  if (!linked) throw std::runtime_error("cannot write the local protection key file: " + path.string());
}

struct UserKey {
  std::mutex mutex;
  std::optional<std::string> key;
};

// One instance for the process; the mutex makes the first lookup run once even with concurrent
// callers.
UserKey& user_key() {
  static UserKey k;
  return k;
}

// The user's key, found (or created) once per process.
std::string current_user_key() {
  UserKey& k = user_key();
  std::lock_guard lock(k.mutex);
  if (k.key) return *k.key;
  EnvLookup env = process_env();
  auto explicit_path = env("PROJECT_SETTLEMENT_LOCAL_KEY_PATH");
  // A blank explicit path counts as unset; any other value skips the secret service.
  if (!explicit_path || trim(*explicit_path).empty()) {
    if (auto key = secret_service_key()) {
      logger()->info("Local protection key kept in the desktop secret service");
      k.key = std::move(key);
      return *k.key;
    }
  }
  fs::path path = default_local_key_path(env);
  // If loading throws, key stays empty, so a later call tries again.
  k.key = load_or_create_key_file(path);
  logger()->info("Local protection key kept in the key file {}", path.string());
  return *k.key;
}

}  // namespace

// A fresh nonce for each call. A 10-byte plain gives 4 + 12 + 10 + 16 = 42 bytes.
std::string seal_with_key(std::string_view key, std::string_view plain) {
  std::string nonce = random_bytes(NONCE_SIZE);
  CipherCtx ctx = new_gcm_context(key, nonce, true);
  std::string out;
  out.reserve(LOCAL_PROTECTION_MAGIC.size() + NONCE_SIZE + plain.size() + TAG_SIZE);
  out.append(LOCAL_PROTECTION_MAGIC).append(nonce);
  size_t body = out.size();
  // GCM ciphertext is as long as the plain text, so the tag goes right after it, at body +
  // plain.size().
  out.resize(body + plain.size() + TAG_SIZE);
  auto dst = reinterpret_cast<unsigned char*>(out.data() + body);
  int len = 0;
  int final_len = 0;
  if (EVP_EncryptUpdate(ctx.get(), dst, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), dst + len, &final_len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, TAG_SIZE, dst + plain.size()) != 1)
    throw std::runtime_error("local protection failed to seal");
  return out;
}

std::string open_with_key(std::string_view key, std::string_view sealed) {
  // The shortest accepted input is 32 bytes: magic, nonce and tag around an empty ciphertext.
  size_t head = LOCAL_PROTECTION_MAGIC.size() + NONCE_SIZE;
  if (sealed.size() < head + TAG_SIZE || sealed.substr(0, LOCAL_PROTECTION_MAGIC.size()) != LOCAL_PROTECTION_MAGIC)
    throw std::runtime_error("not locally sealed data");
  std::string_view nonce = sealed.substr(LOCAL_PROTECTION_MAGIC.size(), NONCE_SIZE);
  std::string_view cipher = sealed.substr(head, sealed.size() - head - TAG_SIZE);
  // The tag is copied because the SET_TAG control takes a non-const pointer.
  std::string tag(sealed.substr(sealed.size() - TAG_SIZE));
  CipherCtx ctx = new_gcm_context(key, nonce, false);
  std::string plain(cipher.size(), '\0');
  auto dst = reinterpret_cast<unsigned char*>(plain.data());
  int len = 0;
  int final_len = 0;
  // The tag is set before the final call, and the final call fails on a wrong key, altered bytes
  // or other authenticated data; the decrypted bytes are then discarded by the throw.
  if (EVP_DecryptUpdate(ctx.get(), dst, &len, reinterpret_cast<const unsigned char*>(cipher.data()),
                        static_cast<int>(cipher.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, TAG_SIZE, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), dst + len, &final_len) != 1)
    throw std::runtime_error("sealed data cannot be opened by this user");
  return plain;
}

// Both wrappers may throw from the key lookup as well as from the cipher.
std::string protect_local_bytes(std::string_view plain) { return seal_with_key(current_user_key(), plain); }

std::string unprotect_local_bytes(std::string_view sealed) { return open_with_key(current_user_key(), sealed); }

// Values are trimmed, so a blank variable counts as unset. With XDG_CONFIG_HOME unset or blank,
// the file goes under ~/.config in a fixed subfolder.
fs::path default_local_key_path(const EnvLookup& env) {
  auto lookup = [&](const char* name) {
    auto v = env(name);
    return v ? trim(*v) : std::string();
  };
  std::string explicit_path = lookup("PROJECT_SETTLEMENT_LOCAL_KEY_PATH");
  if (!explicit_path.empty()) return absolute_normal(expand_user(explicit_path));
  std::string xdg = lookup("XDG_CONFIG_HOME");
  fs::path root = xdg.empty() ? expand_user("~") / ".config" : expand_user(xdg);
  return absolute_normal(root / "velmark" / KEY_FILE_NAME);
}

std::string load_or_create_key_file(const fs::path& path) {
  std::error_code ec;
  // Only when the folder is missing: every missing level is created, but only the last one is set
  // to 0700.
  if (!fs::exists(path.parent_path(), ec)) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) throw std::runtime_error("cannot create the folder of the local protection key: " + path.parent_path().string());
    ::chmod(path.parent_path().c_str(), 0700);
  }
  // O_NOFOLLOW makes the open fail when the final name is a symbolic link, which ends in the throw
  // below.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  // Only a missing file leads to creation; any other open error is reported.
  if (fd < 0 && errno == ENOENT) {
    create_key_file(path);
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  }
  if (fd < 0) throw std::runtime_error("cannot open the local protection key file: " + path.string());
  // The descriptor is closed on both the success and the throwing path.
  try {
    std::string key = read_key_file(fd, path);
    ::close(fd);
    return key;
  } catch (...) {
    ::close(fd);
    throw;
  }
}

}  // namespace app
