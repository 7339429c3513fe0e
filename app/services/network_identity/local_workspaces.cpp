/*
 * Carries out the administrator's local-database actions. Each one first resolves the identity
 * token through local_workspace_identity, which requires a standalone company and a company
 * administrator. It then hands that identity to the company_workspaces operations, and as_conflict
 * turns their WorkspaceUnavailable into 409. A restore validates the file name and declared size,
 * then streams the body into a temporary file in the data directory. The UploadFile destructor
 * removes that file whether the restore succeeds or throws.
 */
#include "app/services/network_identity/local_workspaces.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "app/core/config.h"
#include "app/core/crypto.h"
#include "app/core/errors.h"
#include "app/core/numbers.h"
#include "app/core/strings.h"
#include "app/services/company_workspaces/company_workspaces.h"
#include "app/services/network_identity/network_sign_in.h"
#include "app/services/storage/sqlite_files.h"

namespace app::services::network_identity {

namespace fs = std::filesystem;
namespace cw = company_workspaces;

namespace {

constexpr const char* kSizeRefused = "恢复数据库大小不符合要求";
constexpr const char* kSizeMismatch = "恢复数据库大小校验失败";

// Only WorkspaceUnavailable is translated. Other exceptions, including ApiError, pass through
// unchanged, and the return type follows f.
template <class F>
auto as_conflict(F&& f) {
  try {
    return f();
  } catch (const cw::WorkspaceUnavailable& e) {
    throw ApiError(409, std::string(e.what()));
  }
}

// Decoding happens before the name checks, so "%2F" becomes '/' and is then refused. A '%' without
// two hex digits after it makes the whole name invalid: "a%4" gives nullopt. '+' stays '+'.
std::optional<std::string> percent_decoded(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
      return std::nullopt;
    out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
    i += 2;
  }
  return out;
}

// The size is checked before any body byte is read. An absent, non-numeric, zero, negative or
// over-limit value answers 400. The text is trimmed first, so surrounding spaces are allowed.
int64_t declared_upload_size(const std::optional<std::string>& text) {
  auto size = text ? parse_integer_text(trim(*text)) : std::nullopt;
  if (!size || *size < 1 || *size > cw::MAX_RESTORE_UPLOAD_BYTES) throw ApiError(400, kSizeRefused);
  return *size;
}

// An uploaded database file removed (with the journal files that reading
// it may have left) when the object goes away.
struct UploadFile {
  fs::path path;
  // Runs during stack unwinding as well, so a failed receive or restore still removes the partial
  // file.
  ~UploadFile() { storage::remove_database_file(path); }
};

// Streams exactly `size` bytes of the body into `target`.
void receive_upload(const UploadReader& read, int64_t size, const fs::path& target) {
  // Mode "x" makes fopen fail if the path already exists, so an existing file is never
  // overwritten.
  std::FILE* out = std::fopen(target.c_str(), "wbx");
  if (!out) throw std::runtime_error("cannot create " + target.string());
  int64_t received = 0;
  bool written = true;
  // Returning false stops the reader. For example, with 100 declared bytes and pieces of 60 and
  // 60, received reaches 120, and the second piece is refused unwritten. A short fwrite also stops
  // the reader.
  bool complete = read([&](const char* data, size_t n) {
    received += static_cast<int64_t>(n);
    if (received > size) return false;
    written = std::fwrite(data, 1, n, out) == n;
    return written;
  });
  // The file is closed before any check throws, so the handle is released on every path. I/O
  // failures become runtime errors, and size disagreements become 400.
  bool closed = std::fclose(out) == 0;
  if (!written || !closed) throw std::runtime_error("cannot write " + target.string());
  if (!complete || received != size) throw ApiError(400, kSizeMismatch);
}

}  // namespace

// The name must be longer than 3 characters, so ".db" alone is refused while "a.DB" passes. The
// separator set is built with an explicit length of 4 so that it includes NUL.
std::optional<std::string> restore_file_name(const std::string& encoded) {
  auto name = percent_decoded(encoded);
  if (!name || name->size() <= 3) return std::nullopt;
  if (name->find_first_of(std::string("/\\:\0", 4)) != std::string::npos) return std::nullopt;
  if (to_lower(name->substr(name->size() - 3)) != ".db") return std::nullopt;
  return name;
}

Json local_workspace_candidates(const std::string& identity_token) {
  Json identity = local_workspace_identity(identity_token);
  Json list = Json::array();
  for (const auto& c : cw::discover_legacy_network_company_workspaces(identity)) list.push_back(c.to_json());
  return Json{{"candidates", list}};
}

Json link_local_workspace(const std::string& identity_token, const std::string& candidate_code) {
  Json identity = local_workspace_identity(identity_token);
  Json out = as_conflict([&] { return cw::link_existing_network_company_workspace(identity, candidate_code).to_json(); });
  out["success"] = true;
  out["message"] = "已连接检测到的本地数据";
  return out;
}

// The file name is checked before the identity, so a bad name answers 400 even with a dead token.
// The directory error is only collected; a missing directory then shows up as fopen's "cannot
// create" error.
Json restore_local_workspace(const RestoreUpload& upload) {
  auto file_name = upload.file_name ? restore_file_name(*upload.file_name) : std::nullopt;
  if (!file_name) throw ApiError(400, "请选择有效的数据库备份文件");
  Json identity = local_workspace_identity(upload.identity_token);
  int64_t size = declared_upload_size(upload.declared_size);
  std::error_code ec;
  fs::create_directories(config().data_dir, ec);
  // temp is declared before the body is read, so a partial upload is covered by its destructor.
  UploadFile temp{config().data_dir / (".restore-upload-" + random_hex(8) + ".db")};
  receive_upload(upload.read, size, temp.path);
  Json out = as_conflict(
      [&] { return cw::restore_external_network_company_workspace(identity, temp.path, *file_name).to_json(); });
  out["success"] = true;
  out["message"] = "备份已恢复到本机";
  return out;
}

}  // namespace app::services::network_identity
