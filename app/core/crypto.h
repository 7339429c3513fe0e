#pragma once
// Cryptographic primitives over OpenSSL: secure random values, digests,
// HMAC, PBKDF2, Base64 and constant-time comparison.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace app {

std::string random_bytes(size_t n);
std::string random_hex(size_t n_bytes);      // 2*n lower-case hex characters
std::string uuid4_hex();                     // 32 lower-case hex characters
std::string uuid4();                         // canonical form with hyphens
std::string to_hex(std::string_view bytes);
std::string sha256(std::string_view data);   // raw 32 bytes
std::string sha256_hex(std::string_view data);
// SHA-256 of a file read in 1 MiB pieces, lower-case hex; throws
// std::runtime_error when the file cannot be read.
std::string sha256_file_hex(const std::filesystem::path& path);

// SHA-256 over data that arrives in pieces (a download, an upload).
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void update(std::string_view piece);
  std::string hex_digest();  // once, after the last piece

 private:
  struct Context;
  std::unique_ptr<Context> ctx_;
};
std::string hmac_sha256(std::string_view key, std::string_view data);  // raw 32 bytes
std::string pbkdf2_sha256(std::string_view password, std::string_view salt, int iterations, size_t length);
bool constant_time_equals(std::string_view a, std::string_view b);

std::string base64_encode(std::string_view bytes);
// Strict: refuses characters outside the alphabet and bad padding.
std::optional<std::string> base64_decode(std::string_view text);
std::string base64url_encode(std::string_view bytes);  // without padding
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace app
