/*
 * Path helpers for the rest of the system. They cover expanding a leading "~", making paths
 * absolute and lexically normal without a trailing slash, testing containment component by
 * component, resolving a relative name under a root with symbolic links followed, and replacing a
 * file whole through a temporary file and rename. Containment tests compare normalized forms, so
 * "." and ".." segments cannot slip past them.
 */
#include "app/core/paths.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "app/core/crypto.h"

namespace app {

namespace fs = std::filesystem;

fs::path expand_user(const std::string& p) {
  // Only "~" alone or "~/..." is expanded; "~name/x" is returned unchanged.
  if (p.empty() || p[0] != '~') return fs::path(p);
  if (p.size() > 1 && p[1] != '/') return fs::path(p);
  const char* home = std::getenv("HOME");
  std::string h = home ? home : "/";
  return fs::path(h + p.substr(1));
}

fs::path absolute_normal(const fs::path& p) {
  std::error_code ec;
  // If absolute() fails, the path is used as given rather than throwing.
  fs::path a = p.is_absolute() ? p : fs::absolute(p, ec);
  if (ec) a = p;
  fs::path n = a.lexically_normal();
  std::string s = n.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

fs::path canonical_or_normal(const fs::path& p) {
  fs::path a = absolute_normal(p);
  std::error_code ec;
  // Resolves symbolic links in the part that exists and keeps the rest lexically, so a path that
  // does not exist yet still resolves.
  fs::path c = fs::weakly_canonical(a, ec);
  if (ec) return a;
  return absolute_normal(c);
}

bool path_inside(const fs::path& inner, const fs::path& outer) {
  fs::path i = absolute_normal(inner), o = absolute_normal(outer);
  auto it = i.begin();
  // Components are compared whole, so "/a/bc" is not inside "/a/b"; equal paths count as inside,
  // and an empty trailing component of outer is skipped.
  for (auto ot = o.begin(); ot != o.end(); ++ot, ++it) {
    if (ot->empty()) continue;
    if (it == i.end() || *it != *ot) return false;
  }
  return true;
}

bool paths_overlap(const fs::path& a, const fs::path& b) { return path_inside(a, b) || path_inside(b, a); }

std::optional<fs::path> confined_file(const fs::path& root, const std::string& relative) {
  // Empty names, NUL and backslashes are refused before any filesystem call.
  if (relative.empty() || relative.find('\0') != std::string::npos || relative.find('\\') != std::string::npos)
    return std::nullopt;
  if (relative[0] == '/') return std::nullopt;
  fs::path rel(relative);
  for (const auto& part : rel) {
    // "." and ".." parts are refused outright rather than resolved.
    if (part == ".." || part == ".") return std::nullopt;
  }
  std::error_code ec;
  fs::path root_c = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  // canonical needs the target to exist and follows its links, so a link leading out of root fails
  // the containment test that follows.
  fs::path target = fs::canonical(root_c / rel, ec);
  if (ec) return std::nullopt;
  if (!path_inside(target, root_c)) return std::nullopt;
  // Folders and other special files are refused; only a regular file is returned.
  if (!fs::is_regular_file(target, ec)) return std::nullopt;
  return target;
}

void atomic_write_file(const fs::path& target, const std::string& data, unsigned mode) {
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  std::error_code ec;
  fs::create_directories(dir, ec);
  // The temporary file sits in the target's folder with a leading dot so the rename stays on one
  // filesystem.
  fs::path tmp = dir / ("." + target.filename().string() + "." + random_hex(6) + ".tmp");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) throw std::runtime_error("cannot create " + tmp.string());
  size_t off = 0;
  // Loops because write may store fewer bytes than asked; a zero or failed write removes the
  // temporary file.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n <= 0) {
      ::close(fd);
      ::unlink(tmp.c_str());
      throw std::runtime_error("cannot write " + tmp.string());
    }
    off += static_cast<size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
  // rename replaces the target in one step, so readers see either the old or the new content.
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    ::unlink(tmp.c_str());
    throw std::runtime_error("cannot replace " + target.string());
  }
}

std::string read_file(const fs::path& p) {
  // Binary mode returns the bytes unchanged; a file that cannot be opened throws.
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace app
