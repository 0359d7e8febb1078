// The project's own request and response types. Only the transport sees Beast;
// everything else works with these.
#pragma once

#include <boost/json.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "app/core/errors.h"

namespace vc::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;  // upper case, e.g. "GET"
  std::string target;  // as sent: path and query
  std::string path;    // percent-decoded path, without the query
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
  Headers headers;                                         // names lower-cased by the transport
  std::string body;
  std::string peer_ip;             // socket peer address, empty when unknown
  bool from_lan_listener = false;  // arrived on the clinic-network listener

  // First header of that name (case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
  // First query value of that name, if any.
  std::optional<std::string> query_value(std::string_view name) const;
};

struct Response;

// An answer that must wait without holding a worker (the sign-in delay): the
// transport arms a timer and runs `then` on a worker when it fires.
struct Deferred {
  double seconds = 0;
  std::function<Response()> then;
};

// Hands the answer to the transport from any thread, once.
using Reply = std::function<void(Response)>;
// An answer produced elsewhere (the password-hashing pool): the transport
// calls `start` with a Reply and holds no worker meanwhile. A reply may itself
// be deferred, to continue on a worker.
using AsyncStart = std::function<void(Reply)>;

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  std::shared_ptr<Deferred> deferred;  // set only for a deferred answer
  AsyncStart async;                    // set only for an answer made elsewhere

  void set_header(std::string name, std::string value);  // replaces any existing value
  void add_header(std::string name, std::string value);  // appends another line
  std::optional<std::string> header(std::string_view name) const;
  void remove_header(std::string_view name);

  static Response json(const boost::json::value& v, int status = 200);
  static Response text(std::string body, std::string content_type, int status = 200);
  static Response redirect(std::string location, int status = 307);
  static Response empty(int status);
};

// A refusal that needs more than a sentence: a structured detail or extra
// headers. Modules throw core::Refusal; both are answered the same way.
struct HttpError : core::Refusal {
  boost::json::value detail;
  Headers headers;
  HttpError(int status, std::string detail, Headers headers = {});
  HttpError(int status, const char* detail, Headers headers = {});
  HttpError(int status, boost::json::value detail, Headers headers = {});
};

Response error_response(const HttpError& e);

// Strip a leading "/api" when the path begins with "/api/": every path rule
// treats both spellings as the same path.
std::string_view without_api_prefix(std::string_view path);

// The path as it may be written to a log: a link token is a password, so every
// segment after "/public/<page>/" and any long run of letters and digits is
// shown as "***".
std::string loggable_path(std::string_view path);

// The headers every answer carries, the transport's own refusals included.
void add_security_headers(Response& res);

bool iequals(std::string_view a, std::string_view b);
std::string lower(std::string_view s);

}  // namespace vc::http
