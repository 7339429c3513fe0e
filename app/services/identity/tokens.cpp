#include "app/services/identity/tokens.h"

#include "app/core/clock.h"
#include "app/core/config.h"
#include "app/core/crypto.h"
#include "app/core/strings.h"

namespace app::services::identity {

namespace {

std::optional<Json> parse_object(const std::string& segment) {
  auto raw = base64url_decode(segment);
  if (!raw) return std::nullopt;
  JsonParse parsed = parse_json(*raw);
  if (!parsed.ok() || !parsed.value.is_object()) return std::nullopt;
  return std::move(parsed.value);
}

bool numeric(const Json& j) { return j.is_number() && !j.is_boolean(); }

}  // namespace

std::string create_access_token(int64_t person_id, const TokenOptions& options) {
  int64_t now = unix_now();
  Json claims = Json::object();
  claims["sub"] = std::to_string(person_id);
  claims["jti"] = options.token_id.empty() ? uuid4() : options.token_id;
  claims["iat"] = now;
  claims["exp"] = options.expires_at ? *options.expires_at : now + config().token_expire_hours * 3600;
  if (!options.workspace.empty()) {
    claims["workspace"] = options.workspace;
    claims["workspace_id"] = options.workspace;
  }
  if (!options.tenant.empty()) claims["tenant"] = options.tenant;
  if (options.member_id) claims["member_id"] = *options.member_id;
  if (!options.account_id.empty()) claims["account_id"] = options.account_id;

  Json header = Json::object();
  header["alg"] = "HS256";
  header["typ"] = "JWT";
  std::string signing_input = base64url_encode(header.dump()) + "." + base64url_encode(claims.dump());
  return signing_input + "." + base64url_encode(hmac_sha256(get_jwt_secret(), signing_input));
}

namespace {

// The claims of a well-formed HS256 token whose signature `secret` made, with
// the registered claims of their registered types; no time is checked.
std::optional<Json> verified_claims(const std::string& token, const std::string& secret) {
  auto parts = split(token, '.');
  if (parts.size() != 3) return std::nullopt;
  auto header = parse_object(parts[0]);
  if (!header || !header->contains("alg") || (*header)["alg"] != "HS256") return std::nullopt;
  auto signature = base64url_decode(parts[2]);
  if (!signature) return std::nullopt;
  std::string expected = hmac_sha256(secret, parts[0] + "." + parts[1]);
  if (!constant_time_equals(expected, *signature)) return std::nullopt;
  auto claims = parse_object(parts[1]);
  if (!claims) return std::nullopt;
  const Json& c = *claims;
  if (c.contains("sub") && !c["sub"].is_string()) return std::nullopt;
  if (c.contains("jti") && !c["jti"].is_string()) return std::nullopt;
  if (c.contains("iat") && !numeric(c["iat"])) return std::nullopt;
  if (!c.contains("exp") || !numeric(c["exp"])) return std::nullopt;
  if (c.contains("nbf") && !numeric(c["nbf"])) return std::nullopt;
  return claims;
}

// The last token this thread verified and the secret it was verified under.
// A request's workspace stage and its access guard both read its token; the
// second reading takes the claims from here instead of checking the
// signature and parsing them again. Only verified tokens are kept, and the
// times are checked on every reading.
struct LastVerified {
  std::string secret;
  std::string token;
  Json claims;
};
thread_local LastVerified last_verified;

}  // namespace

std::optional<Json> decode_access_token(const std::string& token, bool verify_expiry) {
  try {
    const std::string secret = get_jwt_secret();
    // Compared in constant time: the kept token may be another person's.
    if (token.empty() || secret != last_verified.secret || !constant_time_equals(token, last_verified.token)) {
      auto claims = verified_claims(token, secret);
      if (!claims) return std::nullopt;
      last_verified = LastVerified{secret, token, std::move(*claims)};
    }
    const Json& c = last_verified.claims;
    double now = static_cast<double>(unix_now());
    if (verify_expiry && c["exp"].get<double>() + JWT_LEEWAY_SECONDS < now) return std::nullopt;
    if (c.contains("nbf") && c["nbf"].get<double>() > now + JWT_LEEWAY_SECONDS) return std::nullopt;
    return c;
  } catch (...) {
    return std::nullopt;
  }
}

std::string extract_token(const std::optional<std::string>& authorization, const std::optional<std::string>& cookie) {
  if (authorization && starts_with(*authorization, "Bearer ")) return authorization->substr(7);
  if (cookie && !cookie->empty()) return *cookie;
  return "";
}

}  // namespace app::services::identity
