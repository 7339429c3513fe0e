#pragma once
// What the company administrator does with the company's local database
// before entering it, on the strength of the identity session: list the
// databases of older versions found on this computer, link one of them, or
// restore a database file uploaded from elsewhere. Each answers the route's
// JSON; the workspace operations' failures answer 409, the upload checks 400.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/core/json.h"

namespace app::services::network_identity {

Json local_workspace_candidates(const std::string& identity_token);
Json link_local_workspace(const std::string& identity_token, const std::string& candidate_code);

// The body of an upload, read piece by piece: `read` hands each piece to the
// sink until the body ends (true) or the sink or the connection stops it
// (false).
using UploadSink = std::function<bool(const char* data, size_t size)>;
using UploadReader = std::function<bool(const UploadSink& sink)>;

struct RestoreUpload {
  std::string identity_token;
  std::optional<std::string> file_name;      // percent-encoded, as sent
  std::optional<std::string> declared_size;  // as sent
  UploadReader read;
};
// Checks the file name (400 "请选择有效的数据库备份文件"), then the identity,
// then the declared size (400 "恢复数据库大小不符合要求") before reading the
// body into a temporary file beside the data (400 "恢复数据库大小校验失败" as
// soon as more arrives than declared, or when less did); the temporary file
// is gone afterwards on every path.
Json restore_local_workspace(const RestoreUpload& upload);

// The decoded file name when it is a bare name ending in ".db" (any case).
std::optional<std::string> restore_file_name(const std::string& encoded);

}  // namespace app::services::network_identity
