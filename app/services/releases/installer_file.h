#pragma once
// What the release store accepts as an installer: a Windows PE file (the
// "MZ" header, a PE header offset at byte 60 inside the file, "PE\0\0"
// there). The file is only inspected, never run.
#include <cstdint>
#include <filesystem>
#include <string>

namespace app::services::releases {

struct InstallerFacts {
  int64_t size_bytes = 0;
  std::string sha256;  // lower-case hex over the whole file
};

// Checks the file and digests it in 1 MiB pieces. Throws ValidationError
// "安装包文件不存在。" or "安装包不是有效的 Windows PE 文件。".
InstallerFacts check_installer_file(const std::filesystem::path& path);

}  // namespace app::services::releases
