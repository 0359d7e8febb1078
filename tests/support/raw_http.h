// A bare HTTP/1.1 client over POSIX sockets, for tests that must control the
// exact bytes on the wire (malformed requests, trickled heads, pipelining).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vc::test {

struct RawResponse {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;                                          // chunked bodies arrive decoded

  // First header of that name (case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
};

class RawConnection {
 public:
  // Throws std::runtime_error when the connection is refused. A `local_ip`
  // (e.g. "127.0.0.2") makes the connection come from that address.
  RawConnection(const std::string& host, unsigned short port, const std::string& local_ip = "");
  ~RawConnection();
  RawConnection(RawConnection&& other) noexcept;
  RawConnection& operator=(RawConnection&&) = delete;
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // Writes every byte, reading whatever the server answers meanwhile so that
  // neither side stalls on a full buffer. False when the server closed or
  // reset the connection before everything was written.
  bool send(std::string_view bytes, std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // The next complete response, or nullopt when the connection ended or the
  // timeout passed first. `no_body` is for answers to HEAD. Interim 1xx
  // answers are returned like any other.
  std::optional<RawResponse> read_response(
      std::chrono::milliseconds timeout = std::chrono::seconds(5), bool no_body = false);

  // True when the server closes or resets the connection within the timeout;
  // whatever it still sends is discarded.
  bool wait_closed(std::chrono::milliseconds timeout);

  void close();

 private:
  // Reads what is available into `in_`; false at end of stream, on error or
  // at the deadline.
  bool fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string in_;
  bool ended_ = false;
};

// Sends `bytes` on a new connection and returns the first answer.
std::optional<RawResponse> raw_exchange(
    const std::string& host, unsigned short port, std::string_view bytes,
    std::chrono::milliseconds timeout = std::chrono::seconds(5));

// A request without a body, with Host set, as a test would type it.
std::string raw_get(std::string_view target, std::string_view extra_headers = "",
                    std::string_view method = "GET");

}  // namespace vc::test
