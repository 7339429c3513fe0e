/*
 * Serves files under a root to browsers. choose_representation confines the name and picks a
 * coding the request accepts, from precompressed copies or compression on read.
 * read_representation, or a 304, turns that choice into an answer. The ETag comes from the named
 * file's size and modification time plus the chosen coding, so each coding of one file has its own
 * validator. cached_file_for_client adds a Cache-Control policy that depends on whether the name
 * looks content-hashed.
 */
#include "app/http/static_files.h"

#include <cstdio>
#include <optional>
#include <vector>

#include "app/core/paths.h"
#include "app/core/strings.h"
#include "app/http/compression.h"

namespace app::http {

namespace fs = std::filesystem;

namespace {

// The number of characters in the hash suffix of a content-hashed asset name. is_content_hashed
// checks exactly this many.
constexpr size_t HASH_LENGTH = 8;

bool is_hash_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

const char* copy_suffix(Coding c) { return c == Coding::Brotli ? ".br" : ".gz"; }

// The precompressed copy of `file` in coding `c`, when present and not older.
std::optional<fs::path> precompressed_copy(const fs::path& root, const std::string& relative, const fs::path& file,
                                           Coding c) {
  auto copy = confined_file(root, relative + copy_suffix(c));
  std::error_code ec1, ec2;
  // A copy older than the file is not used, and neither is one whose timestamp cannot be read. The
  // error codes are checked because last_write_time reports failure through them rather than
  // throwing.
  if (!copy || fs::last_write_time(*copy, ec1) < fs::last_write_time(file, ec2) || ec1 || ec2) return std::nullopt;
  return copy;
}

// Size and modification time of the file, and the coding of the copy served.
std::string etag_of(const fs::path& file, Coding c) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  const auto mtime = fs::last_write_time(file, ec).time_since_epoch().count();
  char text[64];
  // The tag is the quoted hex size and hex mtime; a 4096-byte file gives "1000-<mtime>". The
  // closing quote is added last so that a coding suffix lands inside it.
  std::snprintf(text, sizeof text, "\"%llx-%llx", static_cast<unsigned long long>(size),
                static_cast<unsigned long long>(mtime));
  std::string tag = text;
  if (c != Coding::Identity) tag += std::string("-") + coding_token(c);
  return tag + "\"";
}

// Stripping "W/" from both sides gives the weak comparison, so W/"a" matches "a".
std::string without_weak_prefix(std::string tag) { return starts_with(tag, "W/") ? tag.substr(2) : tag; }

// Weak comparison of If-None-Match against the answer's ETag.
bool none_match_hits(const Request& req, const std::string& etag) {
  const auto header = req.header("If-None-Match");
  if (!header) return false;
  const std::string ours = without_weak_prefix(etag);
  for (const std::string& entry : split(*header, ',')) {
    const std::string tag = trim(entry);
    // Entries are comma-separated and trimmed. "*" matches any representation.
    if (tag == "*" || without_weak_prefix(tag) == ours) return true;
  }
  return false;
}

// What a request for a file gets: which file is read, in which coding.
struct Representation {
  fs::path file;               // the file as named
  fs::path body;               // the file or its precompressed copy
  Coding coding = Coding::Identity;
  bool compress_here = false;  // no copy in that coding: the file is compressed when read
  bool varies = false;         // the answer depends on Accept-Encoding
};

std::optional<Representation> choose_representation(const Request& req, const fs::path& root,
                                                    const std::string& relative) {
  auto file = confined_file(root, relative);
  if (!file) return std::nullopt;
  std::error_code ec;
  // Only compressible media types of at least COMPRESS_MIN_BYTES may be compressed on read. A size
  // error counts as not packable.
  const bool packable =
      is_compressible_type(content_type_for(*file)) && fs::file_size(*file, ec) >= COMPRESS_MIN_BYTES && !ec;
  Representation rep{*file, *file};
  std::vector<std::pair<Coding, std::optional<fs::path>>> offered;
  // Brotli is listed before Gzip. A coding is offered when its copy exists or the file can be
  // compressed here, so a small file with only a .gz copy offers just Gzip.
  for (Coding c : {Coding::Brotli, Coding::Gzip}) {
    auto copy = precompressed_copy(root, relative, *file, c);
    if (copy || packable) offered.emplace_back(c, copy);
  }
  std::vector<Coding> codings;
  for (const auto& o : offered) codings.push_back(o.first);
  // Vary is set whenever any coding was on offer, even if this client gets identity, since another
  // Accept-Encoding could change the answer.
  rep.varies = !codings.empty();
  rep.coding = choose_coding(req, codings);
  // Only Brotli and Gzip are in offered, so an identity choice matches no entry and body stays the
  // original file.
  for (const auto& [c, copy] : offered) {
    if (c != rep.coding) continue;
    rep.body = copy.value_or(*file);
    rep.compress_here = !copy;
  }
  return rep;
}

// The validator and Vary of the representation, which a 304 repeats.
void describe(Response& res, const Representation& rep) {
  res.set_header("ETag", etag_of(rep.file, rep.coding));
  if (rep.varies) vary_on_accept_encoding(res);
}

Response read_representation(const Representation& rep) {
  Response res = Response::file(rep.body, content_type_for(rep.file));
  // A failed read (any status other than 200) is returned as is, without ETag or encoding headers.
  if (res.status != 200) return res;
  if (rep.compress_here) res.body = compress(res.body, rep.coding);
  describe(res, rep);
  if (rep.coding != Coding::Identity) res.set_header("Content-Encoding", coding_token(rep.coding));
  return res;
}

Response not_found() { return Response::json(Json{{"detail", "Not Found"}}, 404); }

}  // namespace

bool is_content_hashed(const std::string& relative) {
  const fs::path p(relative);
  // For "assets/app-AbC123xy.js", the parent folder is "assets" and the stem "app-AbC123xy" has
  // "-" nine characters from its end, followed by eight hash characters. At least one character
  // must come before the dash.
  if (p.parent_path().filename() != "assets") return false;
  const std::string stem = p.stem().string();
  if (stem.size() < HASH_LENGTH + 2 || stem[stem.size() - HASH_LENGTH - 1] != '-') return false;
  for (size_t i = stem.size() - HASH_LENGTH; i < stem.size(); ++i)
    if (!is_hash_char(stem[i])) return false;
  return true;
}

Response file_for_client(const Request& req, const fs::path& root, const std::string& relative) {
  auto rep = choose_representation(req, root, relative);
  return rep ? read_representation(*rep) : not_found();
}

Response cached_file_for_client(const Request& req, const fs::path& root, const std::string& relative) {
  auto rep = choose_representation(req, root, relative);
  if (!rep) return not_found();
  const char* policy = is_content_hashed(relative) ? IMMUTABLE_CACHE : "no-cache";
  // The ETag needs only file metadata, so a matching If-None-Match is answered before any read or
  // compression.
  if (none_match_hits(req, etag_of(rep->file, rep->coding))) {
    Response unchanged;
    unchanged.status = 304;
    // A 304 has no body or media type, but it repeats ETag, Vary and Cache-Control so caches can
    // refresh their stored copy.
    unchanged.content_type.clear();
    describe(unchanged, *rep);
    unchanged.set_header("Cache-Control", policy);
    return unchanged;
  }
  Response res = read_representation(*rep);
  // Cache-Control is added only on a successful read. An error answer keeps its own headers.
  if (res.status == 200) res.set_header("Cache-Control", policy);
  return res;
}

}  // namespace app::http
