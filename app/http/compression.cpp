/*
 * Picks a response content coding from Accept-Encoding and compresses eligible answers in one
 * pass: encode_for_client filters by size, existing Content-Encoding and media type, adds Vary,
 * asks choose_coding for Brotli or gzip, and keeps the compressed body only when it is smaller.
 */
#include "app/http/compression.h"

#include <brotli/encode.h>
#include <zlib.h>

#include <charconv>
#include <stdexcept>

#include "app/core/strings.h"

namespace app::http {

namespace {

constexpr int BROTLI_QUALITY = 4;
constexpr int GZIP_LEVEL = 1;

// The weight an Accept-Encoding header gives `token`: its own entry, else the
// "*" entry, else 0. A malformed q-value counts as 0.
double weight_of(const std::string& header, std::string_view token) {
  // -1 marks that no entry was seen; a later entry for the same name overrides an earlier one.
  // Example: "gzip;q=0.5, *;q=0.8" gives gzip 0.5 and br 0.8.
  double named = -1, any = -1;
  for (const std::string& entry : split(header, ',')) {
    const std::vector<std::string> parts = split(entry, ';');
    const std::string name = to_lower(trim(parts[0]));
    double q = 1;
    for (size_t i = 1; i < parts.size(); ++i) {
      const std::string param = trim(parts[i]);
      if (param.size() < 2 || to_lower(param.substr(0, 2)) != "q=") continue;
      const std::string value = param.substr(2);
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), q);
      // A q-value that does not parse as a whole, or lies outside 0 to 1, counts as 0, which
      // refuses the coding.
      if (ec != std::errc() || end != value.data() + value.size() || q < 0 || q > 1) q = 0;
    }
    if (name == token) named = q;
    if (name == "*") any = q;
  }
  if (named >= 0) return named;
  return any >= 0 ? any : 0;
}

std::string gzip(std::string_view data) {
  z_stream z{};
  // Window bits 15 + 16 ask zlib for a gzip wrapper rather than a zlib one.
  if (deflateInit2(&z, GZIP_LEVEL, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("gzip: cannot start");
  // The buffer is sized by deflateBound, so one deflate call with Z_FINISH can emit the whole
  // stream; the string is then cut to total_out.
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("gzip: incomplete");
  return out;
}

std::string brotli(std::string_view data) {
  size_t size = BrotliEncoderMaxCompressedSize(data.size());
  std::string out(size, '\0');
  // `size` goes in as the buffer's capacity and comes back as the compressed length.
  if (!BrotliEncoderCompress(BROTLI_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    throw std::runtime_error("brotli: cannot compress");
  out.resize(size);
  return out;
}

}  // namespace

const char* coding_token(Coding c) {
  switch (c) {
    case Coding::Gzip:
      return "gzip";
    case Coding::Brotli:
      return "br";
    case Coding::Identity:
      break;
  }
  return "";
}

Coding choose_coding(const Request& req, const std::vector<Coding>& offered) {
  const std::string header = req.header("Accept-Encoding").value_or("");
  Coding best = Coding::Identity;
  double best_q = 0;
  for (Coding c : offered) {
    // Identity is never picked by weight: its q is 0 and only a q above best_q wins, so it stays
    // the fallback. Ties keep the earlier offer, so "gzip, br" gives Brotli when Brotli is offered
    // first.
    const double q = c == Coding::Identity ? 0 : weight_of(header, coding_token(c));
    if (q > best_q) best = c, best_q = q;
  }
  return best;
}

bool is_compressible_type(const std::string& content_type) {
  // Parameters are dropped and case folded: "Application/JSON; charset=utf-8" becomes
  // "application/json".
  const std::string type = to_lower(trim(content_type.substr(0, content_type.find(';'))));
  return starts_with(type, "text/") || type == "application/json" || type == "application/javascript" ||
         type == "application/xml" || type == "image/svg+xml" || ends_with(type, "+json") || ends_with(type, "+xml");
}

std::string compress(std::string_view data, Coding c) {
  switch (c) {
    case Coding::Gzip:
      return gzip(data);
    case Coding::Brotli:
      return brotli(data);
    case Coding::Identity:
      break;
  }
  return std::string(data);
}

void vary_on_accept_encoding(Response& res) {
  const std::string vary = res.header("Vary").value_or("");
  for (const std::string& v : split(vary, ','))
    if (to_lower(trim(v)) == "accept-encoding") return;
  // Example: "Origin" becomes "Origin, Accept-Encoding".
  res.set_header("Vary", vary.empty() ? "Accept-Encoding" : vary + ", Accept-Encoding");
}

void encode_for_client(const Request& req, Response& res) {
  if (res.body.size() < COMPRESS_MIN_BYTES || res.header("Content-Encoding") ||
      !is_compressible_type(res.content_type))
    return;
  // Vary is set before the coding is chosen, because the answer for another Accept-Encoding could
  // differ even when this client gets it uncompressed.
  vary_on_accept_encoding(res);
  const Coding coding = choose_coding(req, {Coding::Brotli, Coding::Gzip});
  if (coding == Coding::Identity) return;
  std::string packed = compress(res.body, coding);
  if (packed.size() >= res.body.size()) return;
  res.body = std::move(packed);
  res.set_header("Content-Encoding", coding_token(coding));
}

}  // namespace app::http
