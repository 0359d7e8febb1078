// The head of an HTTP/1.x answer, written straight into one string: the
// serializer a general library uses costs more than the rest of a small
// answer's whole trip through the server.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "app/http/message.h"

namespace vc::http {

struct WireHead {
  unsigned version = 11;                      // 10 or 11
  int status = 200;                           // 100..999
  std::optional<std::size_t> content_length;  // absent for answers that never have a body
  bool keep_alive = true;
};

// Status line, the answer's own headers (names that are not tokens dropped,
// line breaks taken out of values; Content-Length, Transfer-Encoding and
// Connection are the transport's), Content-Length, the Connection header, and
// the blank line. An answer's own "Connection: close" clears `wire.keep_alive`.
std::string response_head(WireHead& wire, const Headers& headers);

}  // namespace vc::http
