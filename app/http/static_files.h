#pragma once
// Files of the static folder as a browser fetches them: the best
// precompressed copy the client accepts, a validator, and the cache policy.
//
// A copy "<name>.br" or "<name>.gz" next to a file is its precompressed form
// (the front-end build writes them); a copy older than the file is ignored. A
// text file of at least COMPRESS_MIN_BYTES without the copy the client wants
// is compressed when read (the same bytes each time, so its ETag holds).
// Names of the form "assets/<name>-<8 character hash>.<ext>" (the front-end
// build's output) never change content, so they are cached for a year;
// every other file is revalidated against its ETag on each use.
#include <filesystem>
#include <string>

#include "app/http/request.h"

namespace app::http {

inline constexpr const char* IMMUTABLE_CACHE = "public, max-age=31536000, immutable";

// True for a content-hashed asset name (see above).
bool is_content_hashed(const std::string& relative);

// The file at `relative` below `root` (confined as paths.h says) in the best
// coding the request accepts, with its media type, an ETag per coding, and
// Vary: Accept-Encoding when the coding depends on the request. 404
// {"detail": "Not Found"} when refused or missing.
Response file_for_client(const Request& req, const std::filesystem::path& root, const std::string& relative);

// file_for_client with the cache policy of static files, answering 304
// without a body when If-None-Match names the answer's ETag.
Response cached_file_for_client(const Request& req, const std::filesystem::path& root, const std::string& relative);

}  // namespace app::http
