#pragma once
// Office Open XML packages in memory: the parts of a ZIP archive in their
// stored order, and a DEFLATE-compressed archive written from parts.
#include <string>
#include <utility>
#include <vector>

namespace app::services::exports {

struct PackagePart {
  std::string name;
  std::string data;
};

// Throws std::runtime_error when the bytes are not a readable archive.
std::vector<PackagePart> read_package(const std::string& bytes);
// The archive of the parts in the given order, each DEFLATE-compressed, with
// a fixed modification time (the same parts give the same bytes).
std::string write_package(const std::vector<PackagePart>& parts);

}  // namespace app::services::exports
