/*
 * Provides a bare HTTP/1.1 client on one POSIX socket. RawConnection keeps every received byte in
 * in_: send and fill append to it, and read_response parses from its front, reading more until a
 * whole response is there. It then erases just those bytes, so pipelined responses wait for the
 * next call. ended_ records that the peer closed, which lets a body without framing end at the
 * close. raw_exchange and raw_get are conveniences over this.
 */
#include "tests/support/raw_http.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vc::test {

namespace {

using Clock = std::chrono::steady_clock;

std::string lowered(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // Clamped at zero because poll treats a negative timeout as waiting forever. A passed deadline
  // therefore makes poll return at once.
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

enum class Parse { incomplete, complete, malformed };

// Decodes a chunked body starting at `pos`; on success `end` is one past the
// final CRLF.
Parse parse_chunked(const std::string& in, std::size_t pos, std::string& body, std::size_t& end) {
  // The body is cleared on each attempt, because an incomplete parse is simply redone from the
  // start once more bytes arrive.
  body.clear();
  while (true) {
    const auto eol = in.find("\r\n", pos);
    if (eol == std::string::npos) return Parse::incomplete;
    std::size_t size = 0;
    std::size_t i = pos;
    // Reads the hex size up to the first non-hex character, so "1a;ext\r\n" gives 26 and ignores
    // the extension.
    for (; i < eol && std::isxdigit(static_cast<unsigned char>(in[i])); ++i) {
      const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(in[i])));
      size = size * 16 + static_cast<std::size_t>(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    if (i == pos) return Parse::malformed;
    pos = eol + 2;
    if (size == 0) {
      // Trailers, if any, end with an empty line.
      const auto blank = in.find("\r\n", pos);
      if (blank == std::string::npos) return Parse::incomplete;
      if (blank == pos) {
        end = pos + 2;
        return Parse::complete;
      }
      // With trailers present, the message ends at the first blank line after them.
      const auto trailer_end = in.find("\r\n\r\n", pos);
      if (trailer_end == std::string::npos) return Parse::incomplete;
      end = trailer_end + 4;
      return Parse::complete;
    }
    // Waits until the chunk data and the two bytes after it are buffered; those two bytes are
    // skipped without being checked.
    if (in.size() < pos + size + 2) return Parse::incomplete;
    body.append(in, pos, size);
    pos += size + 2;
  }
}

// Parses one response from the front of `in`. `at_eof` lets a body without
// framing end at the close.
Parse parse_response(const std::string& in, bool no_body, bool at_eof, RawResponse& out,
                     std::size_t& consumed) {
  const auto head_end = in.find("\r\n\r\n");
  if (head_end == std::string::npos) return Parse::incomplete;
  const std::string_view head(in.data(), head_end);
  const auto line_end = head.find("\r\n");
  const auto status_line = head.substr(0, line_end);
  // For "HTTP/1.1 200 OK", the status is the three characters from offset 9 ("200") and the reason
  // starts at offset 13 ("OK"). The minimum of 12 characters guarantees the three digits exist.
  if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12) return Parse::malformed;
  out = RawResponse{};
  try {
    out.status = std::stoi(std::string(status_line.substr(9, 3)));
  } catch (const std::exception&) {
    return Parse::malformed;
  }
  if (status_line.size() > 13) out.reason = std::string(status_line.substr(13));
  if (line_end != std::string_view::npos) {
    std::size_t pos = line_end + 2;
    // Each header line must hold a colon, or the whole response is malformed. Names are
    // lower-cased and values trimmed of spaces and tabs.
    while (pos <= head.size()) {
      auto next = head.find("\r\n", pos);
      if (next == std::string_view::npos) next = head.size();
      const auto line = head.substr(pos, next - pos);
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) return Parse::malformed;
      out.headers.emplace_back(lowered(line.substr(0, colon)),
                               std::string(trimmed(line.substr(colon + 1))));
      pos = next + 2;
    }
  }
  const std::size_t body_start = head_end + 4;
  // Answers to HEAD, 1xx, 204 and 304 carry no body, so the response ends at the blank line.
  if (no_body || out.status < 200 || out.status == 204 || out.status == 304) {
    consumed = body_start;
    return Parse::complete;
  }
  const auto te = out.header("transfer-encoding");
  // Chunked framing is checked before Content-Length, so it wins when both are present.
  if (te && lowered(*te).find("chunked") != std::string::npos)
    return parse_chunked(in, body_start, out.body, consumed);
  if (const auto cl = out.header("content-length")) {
    const auto length = std::stoul(*cl);
    if (in.size() < body_start + length) return Parse::incomplete;
    out.body = in.substr(body_start, length);
    consumed = body_start + length;
    return Parse::complete;
  }
  // Without framing, the body is whatever arrives until the peer closes, so it stays incomplete
  // until ended_ is set.
  if (!at_eof) return Parse::incomplete;
  out.body = in.substr(body_start);
  consumed = in.size();
  return Parse::complete;
}

}  // namespace

std::optional<std::string> RawResponse::header(std::string_view name) const {
  const auto want = lowered(name);
  for (const auto& [k, v] : headers)
    if (k == want) return v;
  return std::nullopt;
}

RawConnection::RawConnection(const std::string& host, unsigned short port,
                             const std::string& local_ip) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found)
    throw std::runtime_error("bad address " + host);
  // Only the first address getaddrinfo returns is tried.
  fd_ = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int rc = fd_ < 0 ? -1 : 0;
  if (rc == 0 && !local_ip.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // A local address is bound only for IPv4. Asking for one toward an IPv6 host fails the
    // constructor with EINVAL.
    if (found->ai_family != AF_INET || ::inet_pton(AF_INET, local_ip.c_str(), &local.sin_addr) != 1)
      rc = -1, errno = EINVAL;
    else
      rc = ::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local);
  }
  if (rc == 0) rc = ::connect(fd_, found->ai_addr, found->ai_addrlen);
  // errno is saved before freeaddrinfo, which could overwrite it.
  const int err = errno;
  freeaddrinfo(found);
  if (rc != 0) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    throw std::runtime_error("connect to " + host + ":" + std::to_string(port) +
                             " failed: " + std::strerror(err));
  }
  // Disabling Nagle sends small writes, such as a trickled head, immediately.
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

RawConnection::~RawConnection() { close(); }

RawConnection::RawConnection(RawConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), in_(std::move(other.in_)), ended_(other.ended_) {}

void RawConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool RawConnection::fill(Clock::time_point deadline) {
  if (ended_ || fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  const int ready = ::poll(&p, 1, remaining_ms(deadline));
  // A timeout or poll error returns false without setting ended_. Only end of stream or a hard
  // recv error marks the connection ended.
  if (ready <= 0) return false;
  char chunk[16384];
  const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) {
    if (n == 0 || (errno != EINTR && errno != EAGAIN)) ended_ = true;
    return false;
  }
  in_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

bool RawConnection::send(std::string_view bytes, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!bytes.empty()) {
    if (fd_ < 0) return false;
    // Polls for reading too while the peer is open, so answers arriving mid-send are drained into
    // in_ and kept for read_response.
    pollfd p{fd_, static_cast<short>(POLLOUT | (ended_ ? 0 : POLLIN)), 0};
    if (::poll(&p, 1, remaining_ms(deadline)) <= 0) return false;
    if ((p.revents & POLLIN) && !ended_) {
      char chunk[16384];
      const auto n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n > 0) in_.append(chunk, static_cast<std::size_t>(n));
      if (n == 0) ended_ = true;
    }
    if (p.revents & (POLLERR | POLLHUP)) return false;
    if (p.revents & POLLOUT) {
      const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return false;
      }
      // Partial writes shrink the view, and the loop continues until all bytes are out or the
      // deadline passes.
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  return true;
}

std::optional<RawResponse> RawConnection::read_response(std::chrono::milliseconds timeout,
                                                        bool no_body) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    RawResponse out;
    std::size_t consumed = 0;
    // Each round reparses from the front of in_. A failed parse leaves in_ unchanged, so no bytes
    // are lost between rounds.
    const auto state = parse_response(in_, no_body, ended_, out, consumed);
    if (state == Parse::complete) {
      in_.erase(0, consumed);
      return out;
    }
    if (state == Parse::malformed || ended_) return std::nullopt;
    // A false fill at end of stream goes round once more, so a body that
    // runs to the close is still returned.
    if (!fill(deadline) && !ended_) return std::nullopt;
  }
}

bool RawConnection::wait_closed(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!ended_) {
    // Only the deadline or the close ends the loop; a quiet poll inside fill just goes round
    // again.
    if (remaining_ms(deadline) == 0) return false;
    fill(deadline);
  }
  return true;
}

std::optional<RawResponse> raw_exchange(const std::string& host, unsigned short port,
                                        std::string_view bytes, std::chrono::milliseconds timeout) {
  RawConnection c(host, port);
  // The send result is ignored. A failed send shows up as read_response returning nullopt, unless
  // an answer was already buffered.
  c.send(bytes, timeout);
  return c.read_response(timeout);
}

std::string raw_get(std::string_view target, std::string_view extra_headers,
                    std::string_view method) {
  std::string out;
  // raw_get("/health") gives "GET /health HTTP/1.1\r\nHost: test\r\n\r\n". extra_headers must end
  // each header with CRLF itself.
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: test\r\n");
  out.append(extra_headers);
  out.append("\r\n");
  return out;
}

}  // namespace vc::test
