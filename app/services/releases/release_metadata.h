#pragma once
// The published release as the release service describes it, checked field
// by field before anything trusts it, and the version order.
#include <cstdint>
#include <string>

#include "app/core/json.h"

namespace app::services::releases {

struct ReleaseMetadata {
  std::string version;
  std::string filename;
  int64_t size_bytes = 0;
  std::string sha256;  // 64 lower-case hex characters
  std::string release_notes;
};

// Checks, in this order: an object; `size_bytes` an integer; the version
// form V1.2.3 / 1.2.3; a bare ".exe" file name; the size from 1 byte to
// 500 MiB; a 64-character hex digest. Throws ApiError 503 with the message
// of the first failure.
ReleaseMetadata read_release_metadata(const Json& body);

// True when `published` (V1.2.3 or 1.2.3, any letter case) is a higher
// (major, minor, patch) than `installed`, compared as numbers of any length.
bool is_newer_version(const std::string& published, const std::string& installed);

}  // namespace app::services::releases
