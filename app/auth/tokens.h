// Signed tokens: the session token and the second-factor challenge, both JWTs
// signed with HMAC-SHA256 under the setting jwt_secret.
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vc::auth {

inline constexpr const char* TYP_ACCESS = "access";
inline constexpr const char* TYP_MFA = "mfa";
inline constexpr std::int64_t MFA_CHALLENGE_S = 300;

inline constexpr const char* INVALID_SESSION = "Invalid or expired session";
inline constexpr const char* CHALLENGE_EXPIRED = "That sign-in attempt expired. Start again.";

// A session token for the user: valid jwt_expire_minutes from now.
std::string make_token(const std::string& user_id);
// A second-factor challenge: proves the password was right, for five minutes.
std::string make_mfa_challenge(const std::string& user_id);

// The `sub` of a token that is well formed, signed HS256 with this
// installation's secret, unexpired and of type `typ` (a token without `typ`
// counts as an access token); nullopt otherwise.
std::optional<std::string> read_token(std::string_view token, std::string_view typ);

// The same, answering 401 with the message of each reader.
std::string decode_access_token(std::string_view token);
std::string decode_mfa_challenge(std::string_view token);

// The sign-in answer, one shape for a finished and a paused sign-in.
struct TokenOut {
  std::string token;
  std::optional<boost::json::object> user;
  bool mfa_required = false;
  std::string challenge;
  bool used_recovery_code = false;
  std::optional<std::int64_t> recovery_codes_left;

  boost::json::object to_json() const;
};

// Building blocks, public for tests that must forge tokens.
std::string base64url_encode(std::string_view bytes);
// Refuses padding, foreign characters and non-canonical trailing bits, so a
// token has exactly one spelling.
std::optional<std::string> base64url_decode(std::string_view text);
// header.claims.signature with HMAC-SHA256, whatever the header claims.
std::string sign_jwt(const boost::json::object& header, const boost::json::object& claims,
                     std::string_view secret);

}  // namespace vc::auth
