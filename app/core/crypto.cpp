/*
 * Wraps OpenSSL for secure random bytes, SHA-256 (whole or streamed), HMAC-SHA256, PBKDF2 and
 * constant-time comparison, plus hex and Base64 codecs. Random IDs and hex keys are built by
 * passing random_bytes through to_hex. Sha256Stream hides its OpenSSL digest context behind a
 * private struct; it is initialised in the constructor and finalised by hex_digest. The two Base64
 * variants share one encoder and one decoder and differ only in alphabet and padding rules.
 */
#include "app/core/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <fstream>
#include <stdexcept>
#include <vector>

namespace app {

std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  // A zero length returns an empty string without calling RAND_bytes. Any failure of the random
  // source throws rather than returning weak bytes.
  if (n && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    throw std::runtime_error("secure random source failed");
  return out;
}

std::string to_hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // The high nibble is written first, so byte 0xA5 becomes "a5".
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0xF]);
  }
  return out;
}

std::string random_hex(size_t n) { return to_hex(random_bytes(n)); }

std::string uuid4_hex() {
  std::string b = random_bytes(16);
  // Sets the version nibble of byte 6 to 4, as RFC 4122 requires for random UUIDs.
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);
  // Forces the top two bits of byte 8 to 10, the RFC 4122 variant.
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);
  return to_hex(b);
}

std::string uuid4() {
  std::string h = uuid4_hex();
  // Splits the 32 hex digits into groups of 8-4-4-4-12.
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

std::string sha256(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return std::string(reinterpret_cast<char*>(md), SHA256_DIGEST_LENGTH);
}

std::string sha256_hex(std::string_view data) { return to_hex(sha256(data)); }

struct Sha256Stream::Context {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md{EVP_MD_CTX_new(), EVP_MD_CTX_free};
};

Sha256Stream::Sha256Stream() : ctx_(std::make_unique<Context>()) {
  if (!ctx_->md || EVP_DigestInit_ex(ctx_->md.get(), EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("sha256 init");
}

Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::update(std::string_view piece) {
  // Empty pieces are skipped, which covers the final zero-byte read of sha256_file_hex.
  if (!piece.empty()) EVP_DigestUpdate(ctx_->md.get(), piece.data(), piece.size());
}

std::string Sha256Stream::hex_digest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_->md.get(), md, &len);
  return to_hex(std::string_view(reinterpret_cast<const char*>(md), len));
}

std::string sha256_file_hex(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  Sha256Stream digest;
  std::vector<char> buf(1 << 20);
  // The last short read sets eof/fail, but its gcount bytes are still hashed before the loop ends.
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    digest.update(std::string_view(buf.data(), static_cast<size_t>(in.gcount())));
  }
  // bad() separates a real read error from the normal end of the file.
  if (in.bad()) throw std::runtime_error("cannot read " + path.string());
  return digest.hex_digest();
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), md, &len);
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string pbkdf2_sha256(std::string_view password, std::string_view salt, int iterations, size_t length) {
  std::string out(length, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), iterations,
                        EVP_sha256(), static_cast<int>(length), reinterpret_cast<unsigned char*>(out.data())) != 1)
    throw std::runtime_error("PBKDF2 failed");
  return out;
}

bool constant_time_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // A length mismatch returns at once; only equal-length contents are compared in constant time.
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

namespace {
const char* kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string encode(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  size_t i = 0;
  // Each full 3-byte group packs into 24 bits and yields four 6-bit characters.
  while (i + 2 < in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
    i += 3;
  }
  size_t rest = in.size() - i;
  // One leftover byte gives two characters and two pad signs, so "M" encodes as "TQ==".
  if (rest == 1) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += "=";
  }
  return out;
}

std::optional<std::string> decode(std::string_view in, const char* alphabet, bool require_pad) {
  int map[256];
  for (int& m : map) m = -1;
  for (int i = 0; i < 64; ++i) map[static_cast<unsigned char>(alphabet[i])] = i;
  size_t pad = 0;
  while (pad < in.size() && pad < 2 && in[in.size() - 1 - pad] == '=') ++pad;
  std::string_view body = in.substr(0, in.size() - pad);
  // Standard Base64 needs a length that is a multiple of 4. The URL form may omit padding, but if
  // it has any, the same length rule applies.
  if (require_pad) {
    if (in.size() % 4 != 0) return std::nullopt;
  } else if (pad) {
    if (in.size() % 4 != 0) return std::nullopt;
  }
  // A single leftover character carries only 6 bits, less than one byte, so it can never be valid.
  if (body.size() % 4 == 1) return std::nullopt;
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char ch : body) {
    int v = map[static_cast<unsigned char>(ch)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      // Each time 8 or more bits have accumulated, the oldest 8 are emitted as one byte.
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Leftover bits must be zero (canonical encoding).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}
}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, kB64, true); }
std::optional<std::string> base64_decode(std::string_view text) { return decode(text, kB64, true); }
// Same as Base64 except that '-' and '_' replace '+' and '/', and no padding is written.
std::string base64url_encode(std::string_view bytes) {
  return encode(bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false);
}
std::optional<std::string> base64url_decode(std::string_view text) {
  return decode(text, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false);
}

}  // namespace app
