#pragma once
// The sign-in credentials that the desktop window remembers, sealed with the
// user's key (app/core/local_protection.h) in desktop_credentials.dat.
//
// The file holds the sealed bytes of a compact UTF-8 JSON object:
//   {"version":2,"last_phone":"…","credentials":{"<phone>":"<password>",…}}
// with the entries in order of saving, the latest last. A file of the first
// format ({"phone":…,"password":…}) reads as one entry and is rewritten in
// the current format by the next save or clear. A missing, damaged or
// foreign file reads as empty; the next save replaces it.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace app::desktop {

inline constexpr int CREDENTIALS_VERSION = 2;
inline constexpr const char* CREDENTIALS_EMPTY_MESSAGE = "手机号和密码不能为空。";

struct RememberedCredential {
  std::string phone;
  std::string password;
  bool operator==(const RememberedCredential&) const = default;
};

// The decoded content of the file.
struct CredentialFile {
  std::string last_phone;
  std::vector<RememberedCredential> credentials;  // oldest first
  bool operator==(const CredentialFile&) const = default;
};

// Reads the JSON text of the file: drops entries with a blank phone or an
// empty (or non-text) password, and makes the newest entry the last phone
// when `last_phone` is not among the entries. Text that is not a JSON object
// reads as empty.
CredentialFile parse_credential_file(std::string_view json_text);
std::string serialize_credential_file(const CredentialFile& file);

// Invalid input to save (blank phone or empty password).
class CredentialInputError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

class CredentialStore {
 public:
  // The default path is default_credential_path() of the launcher.
  explicit CredentialStore(std::optional<std::filesystem::path> path = std::nullopt);

  const std::filesystem::path& path() const { return path_; }

  // Trims the phone. Throws CredentialInputError with CREDENTIALS_EMPTY_MESSAGE
  // on empty input, std::runtime_error when sealing or writing fails.
  void save(std::string_view phone, const std::string& password);
  // The entry of `phone` (trimmed), or of the last phone when blank.
  std::optional<RememberedCredential> load(std::string_view phone = {}) const;
  // A blank phone deletes the file; a phone removes its entry (the file goes
  // when none remains). Throws std::runtime_error on a file error only.
  void clear(std::string_view phone = {});

 private:
  CredentialFile read() const;
  void write(const CredentialFile& file) const;
  void remove_file() const;

  std::filesystem::path path_;
};

}  // namespace app::desktop
