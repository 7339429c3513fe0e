/*
 * Builds the two installer downloads as attachment responses. One serves the release store's
 * active package, re-hashing the exact bytes it sends and comparing them with the stored digest.
 * The other fetches through download_installer and sends the file with the release version and
 * digest as headers.
 */
#include "app/services/releases/installer_downloads.h"

#include "app/core/crypto.h"
#include "app/core/errors.h"
#include "app/core/paths.h"
#include "app/services/releases/update_client.h"

namespace app::services::releases {

http::Response current_installer_response(ReleaseStore& store) {
  auto active = store.active_path();
  std::string bytes;
  if (active) {
    try {
      bytes = read_file(active->path);
    } catch (const std::runtime_error&) {
      // An unreadable file is handled like a missing package, so both cases end in the same 503.
      active.reset();
    }
  }
  // The file is read once and checked again as read, so a file replaced
  // after its verification is never served.
  if (!active || !constant_time_equals(sha256_hex(bytes), active->sha256))
    throw ApiError(503, "当前还没有可下载的结算安装包");
  http::Response r = http::Response::attachment(std::move(bytes), active->original_filename, INSTALLER_MEDIA_TYPE);
  r.set_header("Cache-Control", "no-store");
  return r;
}

http::Response verified_update_response(const std::string& base_url) {
  DownloadedInstaller installer = download_installer(base_url);
  // The bytes are read while `installer` is still alive, because the response is built from its
  // path and metadata.
  std::string bytes = read_file(installer.path());
  const ReleaseMetadata& m = installer.metadata();
  http::Response r = http::Response::attachment(std::move(bytes), m.filename, INSTALLER_MEDIA_TYPE);
  r.set_header("Cache-Control", "no-store, no-cache, must-revalidate");
  r.set_header("X-TLV-Release-Version", m.version);
  r.set_header("X-TLV-Release-SHA256", m.sha256);
  return r;
}

}  // namespace app::services::releases
