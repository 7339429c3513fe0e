#pragma once
// The update client of the desktop program: asks the release service which
// version is published, and fetches its installer into a temporary file,
// checking size and SHA-256 before anyone gets the file.
//
// The service address must use HTTPS (certificates and host names are
// verified); plain HTTP is accepted only to a loopback address, where a
// release service runs beside the program on the same machine. Every
// failure is an ApiError 503 with the message the page shows.
#include <filesystem>
#include <string>

#include "app/core/json.h"
#include "app/services/releases/release_metadata.h"

namespace app::services::releases {

inline constexpr const char* CURRENT_RELEASE_PATH = "/api/releases/project-settlement/current";
inline constexpr const char* INSTALLER_DOWNLOAD_PATH = "/api/download/project-settlement";
inline constexpr const char* UPDATE_DOWNLOAD_PATH = "/api/software-update/download";

// A verified installer in a temporary file ("tlv-software-release-*.exe"),
// deleted when this object goes away.
class DownloadedInstaller {
 public:
  DownloadedInstaller(ReleaseMetadata metadata, std::filesystem::path path)
      : metadata_(std::move(metadata)), path_(std::move(path)) {}
  ~DownloadedInstaller();
  DownloadedInstaller(DownloadedInstaller&& other) noexcept;
  DownloadedInstaller& operator=(DownloadedInstaller&&) = delete;
  DownloadedInstaller(const DownloadedInstaller&) = delete;
  DownloadedInstaller& operator=(const DownloadedInstaller&) = delete;

  const ReleaseMetadata& metadata() const { return metadata_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  ReleaseMetadata metadata_;
  std::filesystem::path path_;
};

// The published release (GET .../current; 30 s, 10 s to connect).
ReleaseMetadata fetch_current_release(const std::string& base_url);

// The published installer (GET /api/download/project-settlement; 300 s,
// 10 s to connect), its byte count and digest equal to the metadata's.
DownloadedInstaller download_installer(const std::string& base_url);

// The answer of GET /api/software-update/current: the installed and the
// published version and whether the published one is newer.
Json update_status(const std::string& base_url);

}  // namespace app::services::releases
