/*
 * Checks that response_head writes the same status line and header bytes as Boost.Beast's
 * serializer for a table of cases, and that it clears keep_alive when a header asks to close.
 * library_head builds the reference Beast would produce. The test copies each case's WireHead so
 * response_head can change it, then compares both the bytes and the resulting keep_alive flag.
 */
#include "app/http/wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/beast/http.hpp>
#include <sstream>

namespace vc::http {
namespace {

namespace bhttp = boost::beast::http;

// What a general HTTP library writes for the same answer: the hand-written
// head must match it byte for byte, clients having been tested against it.
std::string library_head(const WireHead& in, const Headers& headers) {
  bhttp::response<bhttp::string_body> msg;
  msg.version(in.version);
  msg.result(static_cast<unsigned>(in.status));
  bool keep_alive = in.keep_alive;
  for (const auto& [name, value] : headers) {
    // Names that are empty or hold a space, colon, parenthesis, quote, CR or LF are dropped, so
    // "Bad Name" and "" in the hostile set never appear.
    if (name.empty() || name.find_first_of(" :()\"\r\n") != std::string::npos) continue;
    // Framing comes only from in.content_length, so the hostile "999" and "chunked" are discarded.
    if (iequals(name, "content-length") || iequals(name, "transfer-encoding")) continue;
    if (iequals(name, "connection")) {
      // Any value containing "close" ends keep-alive, while "upgrade" leaves it unchanged.
      if (value.find("close") != std::string::npos) keep_alive = false;
      continue;
    }
    std::string clean;
    for (char c : value)
      if (c != '\r' && c != '\n' && c != '\0') clean += c;
    msg.insert(name, clean);
  }
  // Cases with nullopt, such as 204, 304, 101 and 100, get no Content-Length line.
  if (in.content_length) msg.content_length(*in.content_length);
  msg.keep_alive(keep_alive);
  if (!keep_alive) msg.set(bhttp::field::connection, "close");
  std::ostringstream out;
  // base() writes only the start line and fields, with no body.
  out << msg.base();
  return out.str();
}

TEST(ResponseHead, MatchesTheLibrarySerializer) {
  const Headers some{{"Content-Type", "application/json"},
                     {"x-request-id", "r1"},
                     {"Set-Cookie", "a=1"},
                     {"Set-Cookie", "b=2"},
                     {"Retry-After", "1"}};
  const Headers hostile{{"Bad Name", "x"},
                        {"", "empty"},
                        {"X-Split", "one\r\nInjected: yes"},
                        {"content-length", "999"},
                        {"Transfer-Encoding", "chunked"},
                        {"X-Ok", "kept"}};
  const Headers closing{{"Connection", "close"}, {"X-After", "1"}};
  const Headers upgrade{{"Connection", "upgrade"}};
  struct Case {
    WireHead wire;
    Headers headers;
  };
  // The table includes unusual statuses 299 and 999 and a length above 32 bits.
  const std::vector<Case> cases{
      {{11, 200, 17, true}, some},
      {{11, 200, 0, true}, {}},
      {{11, 404, 52, false}, some},
      {{10, 200, 5, true}, some},
      {{10, 200, 5, false}, {}},
      {{11, 204, std::nullopt, true}, some},
      {{11, 304, std::nullopt, true}, {}},
      {{11, 101, std::nullopt, true}, {}},
      {{11, 100, std::nullopt, true}, {}},
      {{11, 503, 70, true}, some},
      {{11, 299, 3, true}, {}},
      {{11, 999, 3, true}, {}},
      {{11, 200, 12345678901, true}, hostile},
      {{11, 200, 2, true}, closing},
      {{10, 200, 2, true}, closing},
      {{11, 200, 2, true}, upgrade},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "HTTP/" << c.wire.version << " " << c.wire.status << " "
                                    << c.headers.size() << " headers");
    // The copy leaves c.wire untouched for the reference and the final check.
    WireHead ours = c.wire;
    const auto head = response_head(ours, c.headers);
    EXPECT_EQ(head, library_head(c.wire, c.headers));
    const bool asks_to_close = std::any_of(c.headers.begin(), c.headers.end(), [](const auto& h) {
      return iequals(h.first, "connection") && h.second == "close";
    });
    // For example, the closing cases expect false and the upgrade case keeps true.
    EXPECT_EQ(ours.keep_alive, c.wire.keep_alive && !asks_to_close);
  }
}

}  // namespace
}  // namespace vc::http
