// Pairing another PC: it asks and shows a short code, the owner approves the
// waiting request whose code matches, and from then on the PC proves itself
// with a long random token in an HttpOnly cookie, of which only the SHA-256 is
// kept (in the `lan` object of the state file).
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vc::desktop::pairing {

inline constexpr std::int64_t PENDING_TTL_MS = 900000;
inline constexpr std::size_t MAX_PENDING = 5;
inline constexpr std::size_t MAX_DEVICES = 15;
inline constexpr std::int64_t SEEN_EVERY_MS = 300000;
inline constexpr std::string_view CODE_ALPHABET = "ACDEFGHJKMNPQRTUVWXY34679";
inline constexpr const char* COOKIE = "vc_device";
inline constexpr std::int64_t COOKIE_MAX_AGE = 157680000;

inline constexpr const char* TOO_MANY_WAITING =
    "Too many PCs are waiting to be approved. Ask the owner to approve or remove them first.";
inline constexpr const char* GONE = "That request has expired or was removed";
inline constexpr const char* WRONG_CODE =
    "That code does not match the one on the other PC's screen";
inline constexpr const char* FULL = "Up to 15 PCs can be connected. Remove one first.";
inline constexpr const char* NO_SUCH_PC = "No such PC";

struct Device {
  std::string id;
  std::string name;
  std::string ip;
  std::string status;  // "pending" or "approved"
  std::string code;
  std::int64_t created = 0;
  std::string token_hash;
  std::optional<std::int64_t> approved_at;
  std::optional<std::int64_t> last_seen;
  bool approved() const { return status == "approved"; }
};

// The device list without expired pending requests.
std::vector<Device> devices();
// What the owner's screen shows: no code, no token hash.
boost::json::array public_devices();

struct Request {
  Device device;
  std::string token;  // only ever in the other PC's cookie
};
// Throws core::Refusal(429) when MAX_PENDING requests are waiting.
Request request_pairing(std::string_view name, const std::string& address);
std::optional<Device> device_for(std::string_view token);
// Records a sighting: written when the address changed or SEEN_EVERY_MS passed.
void touch(const Device& device, const std::string& address);
// Throws core::Refusal: 404 GONE, 422 WRONG_CODE or FULL.
void approve(const std::string& device_id, std::string_view code);
// Throws core::Refusal(404, NO_SUCH_PC).
void remove(const std::string& device_id);

// The token in a request's Cookie header, or empty.
std::string cookie_token(const std::optional<std::string>& cookie_header);
std::string set_cookie(const std::string& token);

}  // namespace vc::desktop::pairing
