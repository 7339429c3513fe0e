/*
 * Decides whether a file may be stored as an installer. The path must be a regular file of at
 * least 64 bytes. The file must start with "MZ", the 4-byte little-endian offset at byte 60 must
 * point inside the file, and "PE\0\0" must sit there. Only then is the SHA-256 digest taken.
 */
#include "app/services/releases/installer_file.h"

#include <array>
#include <fstream>

#include "app/core/crypto.h"
#include "app/core/errors.h"

namespace app::services::releases {

namespace fs = std::filesystem;

namespace {

// Both the minimum file size and the smallest accepted PE offset, past the 64-byte DOS header.
constexpr int64_t MIN_INSTALLER_BYTES = 64;
constexpr int64_t PE_OFFSET_POSITION = 60;

bool has_pe_signature(const fs::path& path, int64_t size) {
  std::ifstream in(path, std::ios::binary);
  std::array<unsigned char, 4> word{};
  // Seeks and reads n bytes into `word`; it is true only when all n bytes arrived, so a short file
  // fails instead of reading stale bytes.
  auto read_at = [&](int64_t pos, size_t n) {
    in.seekg(pos);
    in.read(reinterpret_cast<char*>(word.data()), static_cast<std::streamsize>(n));
    return static_cast<size_t>(in.gcount()) == n;
  };
  if (!read_at(0, 2) || word[0] != 'M' || word[1] != 'Z') return false;
  if (!read_at(PE_OFFSET_POSITION, 4)) return false;
  // Little-endian: bytes 80 00 00 00 give offset 128.
  int64_t pe_offset = int64_t(word[0]) | int64_t(word[1]) << 8 | int64_t(word[2]) << 16 | int64_t(word[3]) << 24;
  // The signature needs 4 bytes at the offset, so for a 1000-byte file the largest accepted offset
  // is 996.
  if (pe_offset < MIN_INSTALLER_BYTES || pe_offset > size - 4) return false;
  return read_at(pe_offset, 4) && word == std::array<unsigned char, 4>{'P', 'E', 0, 0};
}

}  // namespace

InstallerFacts check_installer_file(const fs::path& path) {
  std::error_code ec;
  // The error_code overloads turn filesystem failures into the same "missing" validation error
  // instead of exceptions.
  if (!fs::is_regular_file(path, ec)) throw ValidationError("安装包文件不存在。");
  auto size = static_cast<int64_t>(fs::file_size(path, ec));
  if (ec) throw ValidationError("安装包文件不存在。");
  // The size check comes first, so a tiny file is rejected without being opened.
  if (size < MIN_INSTALLER_BYTES || !has_pe_signature(path, size))
    throw ValidationError("安装包不是有效的 Windows PE 文件。");
  return InstallerFacts{size, sha256_file_hex(path)};
}

}  // namespace app::services::releases
