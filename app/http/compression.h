#pragma once
// Content codings of answers: which coding a client's Accept-Encoding allows,
// compression of text answers on their way out, and the rule for when it
// pays. Answers that already carry a Content-Encoding (precompressed static
// files) pass untouched; so do small answers and types that are compressed
// already.
#include <string>
#include <string_view>
#include <vector>

#include "app/http/request.h"

namespace app::http {

enum class Coding { Identity, Gzip, Brotli };

// "br", "gzip"; "" for identity.
const char* coding_token(Coding c);

// Below this size an answer goes out as it is: the saving is smaller than a
// packet and the work is not.
inline constexpr size_t COMPRESS_MIN_BYTES = 1024;

// The coding to answer with, chosen among `offered` (best first on equal
// weight) by the request's Accept-Encoding: the highest q-value above 0, a
// "*" entry standing for codings not named. Identity when none is accepted.
Coding choose_coding(const Request& req, const std::vector<Coding>& offered);

// True for media types that shrink when compressed: text, JSON, JavaScript,
// XML and SVG.
bool is_compressible_type(const std::string& content_type);

// `data` compressed with a fast level (Brotli quality 4, gzip level 1).
// Identity returns the data as it is.
std::string compress(std::string_view data, Coding c);

// Adds `Accept-Encoding` to the answer's Vary header unless it is there.
void vary_on_accept_encoding(Response& res);

// Compresses the answer's body for the client where it pays: a compressible
// type of at least COMPRESS_MIN_BYTES without a Content-Encoding of its own.
// Such answers always carry Vary: Accept-Encoding; a compressed one carries
// Content-Encoding and is kept only when smaller.
void encode_for_client(const Request& req, Response& res);

}  // namespace app::http
