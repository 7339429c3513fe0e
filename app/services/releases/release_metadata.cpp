/*
 * Validates the release service's JSON description field by field, with each failure a 503. It
 * also orders versions by their three numeric parts. version_digits accepts only an optional V and
 * three dot-separated digit runs. version_parts strips leading zeros so that is_newer_version can
 * compare numbers of any length as text.
 */
#include "app/services/releases/release_metadata.h"

#include <array>
#include <optional>

#include "app/core/errors.h"
#include "app/core/strings.h"
#include "app/services/releases/release_store.h"

namespace app::services::releases {

namespace {

// The three digit runs of "V1.2.3" / "1.2.3", or nothing.
std::optional<std::array<std::string, 3>> version_digits(std::string_view v) {
  if (!v.empty() && (v.front() == 'V' || v.front() == 'v')) v.remove_prefix(1);
  std::array<std::string, 3> parts;
  size_t part = 0;
  for (char c : v) {
    if (c >= '0' && c <= '9') {
      parts[part].push_back(c);
    } else if (c == '.' && part < 2 && !parts[part].empty()) {
      ++part;
    } else {
      return std::nullopt;
    }
  }
  if (part != 2 || parts[2].empty()) return std::nullopt;
  return parts;
}

[[noreturn]] void unavailable(const char* message) { throw ApiError(503, message); }

std::string text_field(const Json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : "";
}

// Rejects path separators, "..", control characters and double quotes; the name must end in ".exe"
// in any case and have at least one character before it.
bool is_safe_installer_name(const std::string& name) {
  if (name.empty() || name.find_first_of("/\\") != std::string::npos || name.find("..") != std::string::npos)
    return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F || c == '"') return false;
  return name.size() > 4 && to_lower(name.substr(name.size() - 4)) == ".exe";
}

// Only lower-case hex passes, which is why the digest is lower-cased before this check.
bool is_hex_digest(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The three parts as digit texts without leading zeros ("" for zero), so
// that numbers of any length compare by length, then by text.
std::array<std::string, 3> version_parts(const std::string& version) {
  // An unparsable version becomes three empty parts and so compares as 0.0.0.
  auto digits = version_digits(trim(version));
  if (!digits) return {"", "", ""};
  // Strips leading zeros: "007" becomes "7" and "000" becomes "".
  for (auto& d : *digits) d.erase(0, std::min(d.find_first_not_of('0'), d.size()));
  return *digits;
}

}  // namespace

ReleaseMetadata read_release_metadata(const Json& body) {
  if (!body.is_object()) unavailable("软件发布信息格式异常，请联系发行方");
  // The size is looked up before anything else is read, so a missing size is reported even when
  // the version is also bad.
  auto size = body.find("size_bytes");
  if (size == body.end() || !size->is_number_integer()) unavailable("软件发布信息缺少安装包大小");
  ReleaseMetadata m;
  m.version = trim(text_field(body, "version"));
  if (!version_digits(m.version)) unavailable("软件发布版本号格式异常");
  m.filename = trim(text_field(body, "filename"));
  if (!is_safe_installer_name(m.filename)) unavailable("软件安装包文件名不安全");
  // Unsigned JSON integers are compared as uint64_t so a value above the int64 range cannot wrap
  // into range; the get<int64_t> below runs only after this check.
  bool size_in_range = size->is_number_unsigned()
                           ? size->get<uint64_t>() >= 1 && size->get<uint64_t>() <= uint64_t(MAX_RELEASE_BYTES)
                           : size->get<int64_t>() >= 1 && size->get<int64_t>() <= MAX_RELEASE_BYTES;
  if (!size_in_range) unavailable("软件安装包大小超出安全范围");
  m.size_bytes = size->get<int64_t>();
  m.sha256 = to_lower(trim(text_field(body, "sha256")));
  if (!is_hex_digest(m.sha256)) unavailable("软件安装包校验值格式异常");
  // Release notes are taken as they are, with no check.
  m.release_notes = text_field(body, "release_notes");
  return m;
}

bool is_newer_version(const std::string& published, const std::string& installed) {
  auto a = version_parts(published);
  auto b = version_parts(installed);
  for (size_t i = 0; i < 3; ++i) {
    // A longer digit text is the larger number: published "V1.10.0" against installed "1.9.9"
    // compares "10" with "9" and returns true.
    if (a[i].size() != b[i].size()) return a[i].size() > b[i].size();
    if (a[i] != b[i]) return a[i] > b[i];
  }
  // Equal versions are not newer.
  return false;
}

}  // namespace app::services::releases
