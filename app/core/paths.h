#pragma once
// Path rules shared by every area: "~" expansion, lexical normalisation,
// component-wise containment, and atomic file writes.
#include <filesystem>
#include <optional>
#include <string>

namespace app {

std::filesystem::path expand_user(const std::string& p);
// Absolute and lexically normal (dot segments resolved, no trailing slash).
std::filesystem::path absolute_normal(const std::filesystem::path& p);
// Resolves symlinks of the longest existing prefix, then normalises the rest.
std::filesystem::path canonical_or_normal(const std::filesystem::path& p);
// True when `inner` equals `outer` or lies below it, compared by whole
// components after normalisation.
bool path_inside(const std::filesystem::path& inner, const std::filesystem::path& outer);
bool paths_overlap(const std::filesystem::path& a, const std::filesystem::path& b);

// Resolves a URL path below `root` for serving a file. Refuses dot segments,
// backslashes, NUL bytes, absolute paths and links that lead outside `root`.
// The input is already percent-decoded. Returns nullopt when refused or when
// no regular file exists there.
std::optional<std::filesystem::path> confined_file(const std::filesystem::path& root, const std::string& relative);

// Writes `data` to a temporary file in the same folder (created with `mode`),
// flushes it, and renames it over `target`. Throws std::runtime_error on
// failure.
void atomic_write_file(const std::filesystem::path& target, const std::string& data, unsigned mode = 0644);

std::string read_file(const std::filesystem::path& p);

}  // namespace app
