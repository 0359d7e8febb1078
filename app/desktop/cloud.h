// The one client of the maker's cloud service (account, backups, releases,
// reading feed), over libcurl. Never called while the database writer is
// held: a slow network must not stall every other request.
#pragma once

#include <boost/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vc::desktop::cloud {

inline constexpr const char* UNREACHABLE =
    "Can't reach Vellumcrest — check the internet connection.";
inline constexpr const char* NOT_SIGNED_IN = "This computer is not signed in to Vellumcrest";
inline constexpr long DEFAULT_TIMEOUT = 25;
inline constexpr long UPLOAD_TIMEOUT = 300;

// A failed call: the service's HTTP status (0 when it could not be reached)
// and a sentence for a person.
struct CloudError : std::runtime_error {
  int status;
  std::string detail;
  CloudError(int status, std::string detail)
      : std::runtime_error(detail), status(status), detail(std::move(detail)) {}
  // What a desktop route answers: the service's own 4xx, else 502.
  int route_status() const { return status >= 400 && status <= 499 ? status : 502; }
};

enum class Auth { Device, Bearer, None };

struct Options {
  std::optional<boost::json::value> body{};  // sent as JSON
  Auth auth = Auth::Device;
  std::string bearer{};
  std::optional<std::string> raw{};  // sent unchanged
  std::vector<std::pair<std::string, std::string>> headers{};
  long timeout = DEFAULT_TIMEOUT;  // seconds
  bool follow_redirects = false;   // downloads may be handed to another address
};

// The answer: parsed JSON when the service says it is JSON (an empty body is
// an empty object), otherwise the bytes.
struct Answer {
  int status = 200;
  std::string location;  // of a redirect that was not followed
  bool is_json = false;
  boost::json::value json;
  std::string bytes;
};

Answer request(const std::string& method, const std::string& path, const Options& options = {});
// The JSON of a call that must answer JSON; anything else is a CloudError 502.
boost::json::value call(const std::string& method, const std::string& path,
                        const Options& options = {});

// A plain GET of an address the service handed over (a download's redirect):
// no Authorization and no User-Agent, so the device credential never leaves
// for another address. Errors as for request.
Answer fetch_plain(const std::string& url, long timeout);

// A multipart/form-data POST: one part per field, then the file part `file`.
Answer upload(const std::string& path, const std::string& filename, const std::string& data,
              const std::vector<std::pair<std::string, std::string>>& fields);

// The multipart body and its boundary ("----VC" and 32 hex digits).
std::pair<std::string, std::string> multipart_body(
    const std::string& filename, const std::string& data,
    const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace vc::desktop::cloud
