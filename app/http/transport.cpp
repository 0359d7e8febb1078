// HTTP/1.1 over Boost.Beast. Sessions read and write on a small I/O pool;
// handlers run on a separate worker pool so that a slow database call never
// stalls the reading of other requests, and a slow client never holds a worker.

#include "app/http/transport.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/parse_query.hpp>
#include <boost/url/url_view.hpp>
#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

#include "app/core/log.h"
#include "app/core/text.h"
#include "app/http/wire.h"

namespace vc::http {

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

// Beast lets the read buffer grow with chunk extensions and trailers unless
// it is capped.
constexpr std::size_t kReadBufferCap = 64 * 1024;
// How many bytes the first read of a request asks for.
constexpr std::size_t kFirstRead = 4096;
// After answering a request whose body was left unread, keep reading a little
// before closing: closing with unread input sends a reset, and the client may
// lose the answer.
constexpr std::size_t kLingerBytes = 1024 * 1024;
constexpr auto kLingerTime = std::chrono::seconds(2);
// Pause after an accept error (descriptor exhaustion) instead of spinning.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);

std::shared_ptr<spdlog::logger> logger() {
  static const auto l = vc::log::get("vellumcrest.http");
  return l;
}

// The transport's own answers never pass the application's layers, so they
// carry its security headers themselves.
Response refusal(int status, std::string detail) {
  auto r = error_response(HttpError(status, std::move(detail)));
  add_security_headers(r);
  return r;
}

Response internal_error() { return refusal(500, "Internal Server Error"); }

// Runs a handler, turning anything it throws into an answer: the client never
// sees exception text.
template <class F>
Response guarded(F&& f) noexcept {
  try {
    try {
      return f();
    } catch (const HttpError& e) {
      return error_response(e);
    } catch (const std::exception& e) {
      logger()->error("unhandled exception in handler: {}", e.what());
      return internal_error();
    } catch (...) {
      logger()->error("unhandled non-standard exception in handler");
      return internal_error();
    }
  } catch (...) {
    // Building the answer itself failed (out of memory); an empty 500 is all
    // that is left.
    return Response::empty(500);
  }
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t extra;
    std::uint32_t cp;
    std::uint32_t min;
    if ((c & 0xE0) == 0xC0) {
      extra = 1, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (s.size() - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

bool clean_text(std::string_view s) {
  return s.find('\0') == std::string_view::npos && valid_utf8(s);
}

// Browsers send some characters raw that RFC 3986 wants escaped ("|", "[",
// "{", non-ASCII); escape them so the strict parser judges only real faults
// such as a broken percent-escape.
std::string escape_stray(std::string_view s) {
  static constexpr std::string_view kAllowed =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~!$&'()*+,;=:@/?%";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    if (kAllowed.find(ch) != std::string_view::npos) {
      out += ch;
    } else {
      const auto c = static_cast<unsigned char>(ch);
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

// Fills path and query from the request target; returns the refusal if the
// target cannot be read.
std::optional<Response> read_target(std::string_view target, Request& req) {
  std::string path;
  std::string query;
  bool has_query = false;
  if (target.starts_with('/')) {
    std::string_view path_part = target;
    if (const auto q = target.find('?'); q != std::string_view::npos) {
      path_part = target.substr(0, q);
      query = escape_stray(target.substr(q + 1));
      has_query = true;
    }
    const std::string escaped = escape_stray(path_part);  // the view below points into it
    const auto parsed = urls::parse_origin_form(escaped);
    if (!parsed) return refusal(400, "Malformed request path");
    path = parsed->encoded_path().decode();
  } else if (target == "*" && req.method == "OPTIONS") {
    path = "*";
  } else {
    // Absolute form, as sent to proxies; the server must still accept it.
    const auto parsed = urls::parse_absolute_uri(target);
    if (!parsed) return refusal(400, "Malformed request target");
    path = parsed->encoded_path().decode();
    if (path.empty()) path = "/";
    has_query = parsed->has_query();
    if (has_query) query = std::string(parsed->encoded_query());
  }
  if (!clean_text(path)) return refusal(400, "Malformed request path");
  req.path = std::move(path);

  req.query.clear();
  if (!has_query) return std::nullopt;
  const auto params = urls::parse_query(query);
  if (!params) return refusal(400, "Malformed query string");
  const urls::encoding_opts form{/*space_as_plus=*/true};
  for (const auto& p : *params) {
    // "a=1&&b=2" and a bare "?" hold empty pieces that carry nothing.
    if (p.key.empty() && !p.has_value) continue;
    std::string key = p.key.decode(form);
    std::string value = p.has_value ? p.value.decode(form) : std::string();
    if (!clean_text(key) || !clean_text(value)) return refusal(400, "Malformed query string");
    req.query.emplace_back(std::move(key), std::move(value));
  }
  return std::nullopt;
}

// Codings this server will not undo. Checked on the head and again after the
// body, because Beast merges chunked trailers into the same fields.
std::optional<Response> refuse_codings(const bhttp::fields& fields) {
  if (fields.count(bhttp::field::content_encoding) > 0)
    return refusal(415, "Unsupported Content-Encoding");
  std::size_t codings = 0;
  bool only_chunked = true;
  const auto [first, last] = fields.equal_range(bhttp::field::transfer_encoding);
  for (auto it = first; it != last; ++it) {
    std::string_view v = it->value();
    while (true) {
      const auto comma = v.find(',');
      const auto token = core::trim(v.substr(0, comma));
      if (!token.empty()) {
        ++codings;
        only_chunked = only_chunked && iequals(token, "chunked");
      }
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
    if (codings == 0) only_chunked = false;  // an empty Transfer-Encoding
  }
  // Beast reads a body whose last coding is not chunked as no body at all; the
  // bytes would then be read as the next request.
  if (!only_chunked || codings > 1) return refusal(501, "Unsupported Transfer-Encoding");
  return std::nullopt;
}

void fill_headers(const bhttp::fields& fields, Request& req) {
  req.headers.clear();
  for (const auto& f : fields)
    req.headers.emplace_back(lower(f.name_string()), std::string(f.value()));
}

using RequestParser = bhttp::request_parser<bhttp::string_body>;

void prepare_parser(RequestParser& parser, const TransportLimits& limits) {
  parser.header_limit(static_cast<std::uint32_t>(limits.header_limit));
  // The limit depends on the head (upload routes), so it is applied once
  // the head is read; Content-Length is checked by hand in accept_head.
  parser.body_limit(boost::none);
}

Response too_large() { return refusal(413, "Request body too large"); }

// Judges a parsed head: fills method, target, path, query and headers of
// `req` and sets the parser's body limit, or answers the refusal.
std::optional<Response> accept_head(RequestParser& parser, const TransportLimits& limits,
                                    Request& req) {
  const auto& head = parser.get();
  req.method = std::string(head.method_string());
  for (auto& c : req.method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  req.target = std::string(head.target());
  if (auto refused = refuse_codings(head)) return refused;
  if (auto refused = read_target(req.target, req)) return refused;
  fill_headers(head, req);

  std::size_t limit = limits.body_limit;
  if (limits.body_limit_for) {
    try {
      limit = limits.body_limit_for(req);
    } catch (const std::exception& e) {
      logger()->error("body limit for {} {} failed: {}", req.method, loggable_path(req.path),
                      e.what());
      return internal_error();
    }
  }
  if (const auto length = parser.content_length(); length && *length > limit) return too_large();
  parser.body_limit(limit);
  return std::nullopt;
}

// Takes the finished message's headers (chunked trailers included) and body.
std::optional<Response> accept_body(RequestParser& parser, Request& req) {
  auto message = parser.release();
  if (auto refused = refuse_codings(message)) return refused;
  fill_headers(message, req);
  req.body = std::move(message.body());
  return std::nullopt;
}

std::string peer_text(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  return addr.to_string();
}

struct Core;

// What the server needs from a session, whatever stream it runs over.
class SessionBase {
 public:
  virtual ~SessionBase() = default;
  // Closes the connection unless a request on it is being answered.
  virtual void close_if_idle() = 0;
  virtual void close_now() = 0;
};

class Listener;

// Marks the threads that belong to a server, so stop() can refuse to join
// the thread it runs on.
thread_local const Core* t_server_thread = nullptr;

// Everything the listeners and sessions share. Member order matters for
// destruction: the worker pool goes first (jobs it drops may hold sessions,
// whose sockets need the I/O context), then the I/O context (its dropped
// handlers hold sessions, whose destructors update the books above it).
struct Core {
  Core(Dispatch dispatch, TransportLimits limits)
      : dispatch(std::move(dispatch)),
        limits(std::move(limits)),
        io(std::max(1, this->limits.io_threads)) {}

  unsigned short listen(const std::string& host, unsigned short port, bool from_lan,
                        std::optional<TlsFiles> tls);
  void start();
  void stop();
  void wait();

  // Counts a new connection against the caps; false when over them.
  bool admit(const std::string& ip);
  void release(const std::string& ip, SessionBase* s);
  void enroll(const std::shared_ptr<SessionBase>& s);
  void mark_busy(bool busy);
  std::vector<std::shared_ptr<SessionBase>> live_sessions();
  void run_io();
  // Where a connection's handlers run. One I/O thread already runs them one at
  // a time, so a strand would only add a queue hop to every read and write.
  asio::any_io_executor connection_executor() {
    if (limits.io_threads <= 1) return io.get_executor();
    return asio::make_strand(io);
  }

  enum class State { idle, running, stopping, stopped };

  const Dispatch dispatch;
  const TransportLimits limits;
  std::atomic<bool> stopping{false};

  std::mutex mu;  // guards the members down to `busy`
  std::condition_variable cv;
  State state = State::idle;
  std::size_t connections = 0;
  std::unordered_map<std::string, std::size_t> per_ip;
  std::unordered_map<SessionBase*, std::weak_ptr<SessionBase>> sessions;
  std::size_t busy = 0;  // requests being answered

  asio::io_context io;
  std::vector<std::shared_ptr<Listener>> listeners;  // guarded by `mu`
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> io_threads;
  std::optional<asio::thread_pool> workers;
};

template <class Stream>
class Session : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(Core& core, Stream stream, std::string peer_ip, bool from_lan)
      : core_(core),
        stream_(std::move(stream)),
        timer_(stream_.get_executor()),
        peer_ip_(std::move(peer_ip)),
        from_lan_(from_lan),
        head_deadline_(Clock::now() + core_.limits.head_timeout) {}

  ~Session() override {
    mark_busy(false);
    core_.release(peer_ip_, this);
  }

  static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

  // A TLS stream does its handshake before the first read, within the first
  // request's head deadline.
  void run() {
    asio::dispatch(stream_.get_executor(), [self = this->shared_from_this()] {
      if constexpr (kTls) {
        self->socket().expires_at(self->head_deadline_);
        self->stream_.async_handshake(ssl::stream_base::server, [self](error_code ec) {
          if (ec) return self->close();
          self->read_request();
        });
      } else {
        self->read_request();
      }
    });
  }

  void close_if_idle() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
      if (!self->busy_) self->close();
    });
  }

  void close_now() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] { self->close(); });
  }

 private:
  auto& socket() { return beast::get_lowest_layer(stream_); }

  void mark_busy(bool busy) {
    if (busy_ == busy) return;
    busy_ = busy;
    core_.mark_busy(busy);
  }

  void close() {
    timer_.cancel();
    error_code ec;
    socket().socket().shutdown(tcp::socket::shutdown_both, ec);
    socket().close();
  }

  void read_request() {
    if (core_.stopping) return close();
    parser_.emplace();
    prepare_parser(*parser_, core_.limits);
    request_ = Request{};
    request_.peer_ip = peer_ip_;
    request_.from_lan_listener = from_lan_;
    version_ = 11;
    keep_alive_ = false;
    head_only_ = false;
    // The first request's head is due head_timeout after the connection was
    // made; a later one's, head_timeout after its first byte, and the wait
    // for that byte on a kept-alive connection is bounded by the idle timeout.
    if (!first_) head_deadline_ = Clock::now() + core_.limits.head_timeout;
    if (buffer_.size() > 0) return read_head();
    if (first_)
      socket().expires_at(head_deadline_);
    else
      socket().expires_after(core_.limits.idle_timeout);
    stream_.async_read_some(buffer_.prepare(kFirstRead), [self = this->shared_from_this()](
                                                             error_code ec, std::size_t n) {
      if (ec) return self->close();
      self->buffer_.commit(n);
      if (!self->first_) self->head_deadline_ = Clock::now() + self->core_.limits.head_timeout;
      self->read_head();
    });
  }

  void read_head() {
    // A whole head usually arrives in one read: parsing it here spares an
    // asynchronous step per request. A partial head is read on asynchronously.
    error_code ec;
    buffer_.consume(parser_->put(buffer_.data(), ec));
    if (ec != bhttp::error::need_more) return on_head(ec);
    socket().expires_at(head_deadline_);
    bhttp::async_read_header(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](error_code ec, std::size_t) { self->on_head(ec); });
  }

  void on_head(error_code ec) {
    if (ec == bhttp::error::header_limit)
      return answer_and_close(refusal(431, "Request Header Fields Too Large"));
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
        ec == beast::error::timeout || ec == asio::error::operation_aborted ||
        ec == ssl::error::stream_truncated || ec.category() == asio::error::get_ssl_category()) {
      return close();
    }
    if (ec) return answer_and_close(refusal(400, "Malformed request"));

    version_ = parser_->get().version();
    head_only_ = iequals(parser_->get().method_string(), "HEAD");
    if (auto refused = accept_head(*parser_, core_.limits, request_))
      return answer_and_close(std::move(*refused));

    if (parser_->is_done()) return on_body({});
    const auto expect = parser_->get()[bhttp::field::expect];
    if (!expect.empty() && iequals(core::trim(expect), "100-continue") && version_ >= 11)
      return send_continue();
    read_body();
  }

  void send_continue() {
    continue_.emplace(bhttp::status::continue_, version_);
    socket().expires_after(core_.limits.write_timeout);
    bhttp::async_write(stream_, *continue_,
                       [self = this->shared_from_this()](error_code ec, std::size_t) {
                         self->continue_.reset();
                         if (ec) return self->close();
                         self->read_body();
                       });
  }

  void read_body() {
    body_started_ = Clock::now();
    body_read_ = 0;
    read_body_some();
  }

  // Each read may wait up to the read timeout, and the body as a whole is due
  // by the time its bytes so far would take at the minimum rate, after a grace.
  void read_body_some() {
    const auto& limits = core_.limits;
    const auto earned = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
        static_cast<double>(body_read_) /
        static_cast<double>(std::max<std::size_t>(1, limits.body_min_rate))));
    socket().expires_at(
        std::min(body_started_ + limits.head_timeout + earned, Clock::now() + limits.read_timeout));
    bhttp::async_read_some(stream_, buffer_, *parser_,
                           [self = this->shared_from_this()](error_code ec, std::size_t n) {
                             if (ec) return self->on_body(ec);
                             self->body_read_ += n;
                             if (self->parser_->is_done()) return self->on_body({});
                             self->read_body_some();
                           });
  }

  void on_body(error_code ec) {
    if (ec == bhttp::error::body_limit) return answer_and_close(too_large());
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
        ec == beast::error::timeout || ec == asio::error::operation_aborted ||
        ec == ssl::error::stream_truncated || ec.category() == asio::error::get_ssl_category()) {
      return close();
    }
    if (ec) return answer_and_close(refusal(400, "Malformed request"));

    keep_alive_ = parser_->get().keep_alive();
    auto refused = accept_body(*parser_, request_);
    parser_.reset();
    if (refused) return answer_and_close(std::move(*refused));
    dispatch();
  }

  void dispatch() {
    mark_busy(true);
    if (core_.limits.answer_on_io_thread && core_.limits.answer_on_io_thread(request_)) {
      Response answer = guarded([&] { return core_.dispatch(request_); });
      return on_answer(std::move(answer));
    }
    asio::post(
        *core_.workers, [self = this->shared_from_this(), req = std::move(request_)]() mutable {
          t_server_thread = &self->core_;
          Response answer = guarded([&] { return self->core_.dispatch(req); });
          asio::post(self->stream_.get_executor(), [self, answer = std::move(answer)]() mutable {
            self->on_answer(std::move(answer));
          });
        });
  }

  void on_answer(Response answer) {
    if (answer.async) return await_reply(std::move(answer.async));
    if (!answer.deferred) return write_answer(std::move(answer), keep_alive_);
    auto deferred = std::move(answer.deferred);
    const double seconds = deferred->seconds > 0 ? deferred->seconds : 0.0;  // NaN too
    timer_.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(
        std::chrono::duration<double>(std::min(seconds, 86400.0))));
    timer_.async_wait([self = this->shared_from_this(), deferred](error_code ec) {
      if (ec) return;  // the connection was closed meanwhile
      asio::post(*self->core_.workers, [self, deferred] {
        t_server_thread = &self->core_;
        Response answer = guarded([&] {
          if (!deferred->then) throw std::logic_error("deferred answer without a continuation");
          return deferred->then();
        });
        asio::post(self->stream_.get_executor(), [self, answer = std::move(answer)]() mutable {
          self->on_answer(std::move(answer));
        });
      });
    });
  }

  // The reply may come from any thread. It keeps the session, as a timer
  // would; the session counts as busy meanwhile, so stop() waits for it.
  void await_reply(AsyncStart start) {
    Reply reply = [self = this->shared_from_this()](Response later) {
      asio::post(self->stream_.get_executor(),
                 [self, later = std::move(later)]() mutable { self->on_answer(std::move(later)); });
    };
    try {
      start(std::move(reply));
    } catch (const std::exception& e) {
      logger()->error("an asynchronous answer failed to start: {}", e.what());
      write_answer(internal_error(), keep_alive_);
    }
  }

  void answer_and_close(Response answer) {
    add_security_headers(answer);
    write_answer(std::move(answer), false);
  }

  void write_answer(Response answer, bool keep_alive) {
    mark_busy(true);
    int status = answer.status;
    if (status < 100 || status > 999) {
      logger()->error("handler answered with invalid status {}", status);
      answer = internal_error();
      status = 500;
    }
    const bool no_body = status < 200 || status == 204 || status == 304;
    WireHead head{version_, status, std::nullopt, keep_alive && !core_.stopping};
    if (!no_body) head.content_length = answer.body.size();
    out_head_ = response_head(head, answer.headers);
    keep_alive = head.keep_alive;
    out_body_.clear();
    if (!no_body && !head_only_) out_body_ = std::move(answer.body);
    if constexpr (kTls) {
      // Over TLS a head written alone left a large body unsent: one buffer.
      out_head_ += out_body_;
      out_body_.clear();
    }

    socket().expires_after(core_.limits.write_timeout);
    const std::array<asio::const_buffer, 2> wire{asio::buffer(out_head_), asio::buffer(out_body_)};
    asio::async_write(stream_, wire,
                      [self = this->shared_from_this(), keep_alive](error_code ec, std::size_t) {
                        self->out_body_ = std::string();
                        self->mark_busy(false);
                        if (ec) return self->close();
                        if (!keep_alive) return self->linger_close();
                        self->first_ = false;
                        self->read_request();
                      });
  }

  void linger_close() {
    error_code ec;
    socket().socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return close();
    linger_left_ = kLingerBytes;
    socket().expires_after(kLingerTime);
    drain();
  }

  void drain() {
    buffer_.clear();
    stream_.async_read_some(buffer_.prepare(kFirstRead),
                            [self = this->shared_from_this()](error_code ec, std::size_t n) {
                              if (ec || n >= self->linger_left_) return self->close();
                              self->linger_left_ -= n;
                              self->drain();
                            });
  }

  Core& core_;
  Stream stream_;
  beast::flat_buffer buffer_{kReadBufferCap};
  std::optional<RequestParser> parser_;
  std::optional<bhttp::response<bhttp::empty_body>> continue_;
  std::string out_head_;  // the answer being written
  std::string out_body_;
  asio::steady_timer timer_;  // deferred answers
  Request request_;
  const std::string peer_ip_;
  const bool from_lan_;
  unsigned version_ = 11;
  bool keep_alive_ = false;
  bool head_only_ = false;
  bool first_ = true;
  bool busy_ = false;
  std::size_t linger_left_ = 0;
  Clock::time_point head_deadline_;
  Clock::time_point body_started_;
  std::size_t body_read_ = 0;
};

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(Core& core, tcp::acceptor acceptor, bool from_lan,
           std::shared_ptr<ssl::context> tls = nullptr)
      : core_(core),
        acceptor_(std::move(acceptor)),
        backoff_(acceptor_.get_executor()),
        from_lan_(from_lan),
        tls_(std::move(tls)) {}

  unsigned short port() const { return acceptor_.local_endpoint().port(); }

  void start() {
    asio::post(acceptor_.get_executor(), [self = shared_from_this()] { self->accept(); });
  }

  void close() {
    asio::post(acceptor_.get_executor(), [self = shared_from_this()] { self->close_here(); });
  }

  // On the acceptor's strand, or while no I/O thread runs.
  void close_here() {
    error_code ec;
    acceptor_.close(ec);
    backoff_.cancel();
  }

 private:
  void accept() {
    if (core_.stopping || !acceptor_.is_open()) return;
    acceptor_.async_accept(core_.connection_executor(),
                           [self = shared_from_this()](error_code ec, tcp::socket s) {
                             self->on_accept(ec, std::move(s));
                           });
  }

  void on_accept(error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || core_.stopping || !acceptor_.is_open()) return;
    if (ec) {
      if (ec == asio::error::connection_aborted) return accept();
      if (!error_logged_) logger()->warn("accept failed: {}; backing off", ec.message());
      error_logged_ = true;
      backoff_.expires_after(kAcceptBackoff);
      backoff_.async_wait([self = shared_from_this()](error_code wait_ec) {
        if (!wait_ec) self->accept();
      });
      return;
    }
    error_logged_ = false;
    error_code peer_ec;
    const auto peer = socket.remote_endpoint(peer_ec);
    if (!peer_ec) {
      const std::string ip = peer_text(peer);
      if (core_.admit(ip)) {
        if (tls_)
          start_session<beast::ssl_stream<beast::tcp_stream>>(
              ip,
              beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(socket)), *tls_));
        else
          start_session<beast::tcp_stream>(ip, beast::tcp_stream(std::move(socket)));
      } else {
        // Over a connection cap: drop it at once, spending nothing on it.
        error_code ignored;
        socket.close(ignored);
      }
    }
    accept();
  }

  template <class Stream>
  void start_session(const std::string& ip, Stream stream) {
    std::shared_ptr<Session<Stream>> session;
    try {
      session = std::make_shared<Session<Stream>>(core_, std::move(stream), ip, from_lan_);
    } catch (const std::exception& e) {
      core_.release(ip, nullptr);
      logger()->error("could not start a session: {}", e.what());
    }
    if (session) {
      core_.enroll(session);
      session->run();
    }
  }

  Core& core_;
  tcp::acceptor acceptor_;
  asio::steady_timer backoff_;
  const bool from_lan_;
  std::shared_ptr<ssl::context> tls_;
  bool error_logged_ = false;
};

// TLS 1.2 at least, no renegotiation, the certificate and key from PEM files.
std::shared_ptr<ssl::context> tls_context(const TlsFiles& files) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                   ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                   ssl::context::single_dh_use);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  SSL_CTX_set_options(ctx->native_handle(), SSL_OP_NO_RENEGOTIATION);
  ctx->use_certificate_chain_file(files.cert_file);
  ctx->use_private_key_file(files.key_file, ssl::context::pem);
  return ctx;
}

bool Core::admit(const std::string& ip) {
  std::lock_guard lock(mu);
  if (stopping || connections >= limits.max_connections) return false;
  // A trusted proxy carries many clients: only the overall cap applies to it.
  const bool proxy = std::find(limits.trusted_proxies.begin(), limits.trusted_proxies.end(), ip) !=
                     limits.trusted_proxies.end();
  auto& mine = per_ip[ip];
  if (!proxy && mine >= limits.max_connections_per_ip) {
    if (mine == 0) per_ip.erase(ip);
    return false;
  }
  ++connections;
  ++mine;
  return true;
}

void Core::release(const std::string& ip, SessionBase* s) {
  std::lock_guard lock(mu);
  sessions.erase(s);
  --connections;
  if (auto it = per_ip.find(ip); it != per_ip.end() && --it->second == 0) per_ip.erase(it);
}

void Core::enroll(const std::shared_ptr<SessionBase>& s) {
  std::lock_guard lock(mu);
  sessions.emplace(s.get(), s);
}

void Core::mark_busy(bool now_busy) {
  {
    std::lock_guard lock(mu);
    now_busy ? ++busy : --busy;
  }
  cv.notify_all();
}

std::vector<std::shared_ptr<SessionBase>> Core::live_sessions() {
  std::lock_guard lock(mu);
  std::vector<std::shared_ptr<SessionBase>> out;
  out.reserve(sessions.size());
  for (auto& [ptr, weak] : sessions)
    if (auto s = weak.lock()) out.push_back(std::move(s));
  return out;
}

unsigned short Core::listen(const std::string& host, unsigned short port, bool from_lan,
                            std::optional<TlsFiles> tls) {
  {
    std::lock_guard lock(mu);
    if (state == State::stopping || state == State::stopped)
      throw std::logic_error("listen() after stop()");
  }
  try {
    error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (ec) {
      tcp::resolver resolver(io);
      const auto found = resolver.resolve(host, std::to_string(port));
      if (found.empty()) throw std::runtime_error("cannot resolve " + host);
      address = found.begin()->endpoint().address();
    }
    const tcp::endpoint endpoint(address, port);
    tcp::acceptor acceptor(connection_executor());
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    // "::" also takes IPv4 clients, which then arrive as mapped addresses.
    if (address.is_v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
    acceptor.bind(endpoint);
    acceptor.listen(asio::socket_base::max_listen_connections);
    auto listener = std::make_shared<Listener>(*this, std::move(acceptor), from_lan,
                                               tls ? tls_context(*tls) : nullptr);
    const auto bound = listener->port();
    {
      std::lock_guard lock(mu);
      listeners.push_back(listener);
    }
    listener->start();
    return bound;
  } catch (const boost::system::system_error& e) {
    throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(port) + ": " +
                             e.code().message());
  }
}

void Core::run_io() {
  t_server_thread = this;
  // A handler that throws must not take the whole I/O thread with it.
  while (true) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      logger()->error("I/O thread caught: {}", e.what());
    } catch (...) {
      logger()->error("I/O thread caught a non-standard exception");
    }
  }
}

void Core::start() {
  std::lock_guard lock(mu);
  if (state != State::idle) return;
  state = State::running;
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const int worker_threads = limits.worker_threads > 0 ? limits.worker_threads : cores + 1;
  workers.emplace(static_cast<std::size_t>(worker_threads));
  work.emplace(io.get_executor());
  for (int i = 0; i < std::max(1, limits.io_threads); ++i)
    io_threads.emplace_back([this] { run_io(); });
}

void Core::stop() {
  if (t_server_thread == this)
    throw std::logic_error("Server::stop() called from one of its own threads");
  bool was_running;
  std::vector<std::shared_ptr<Listener>> to_close;
  {
    std::unique_lock lock(mu);
    if (state == State::stopped) return;
    if (state == State::stopping) {
      cv.wait(lock, [&] { return state == State::stopped; });
      return;
    }
    was_running = state == State::running;
    state = State::stopping;
    stopping = true;
    to_close = listeners;
  }

  if (was_running) {
    for (auto& l : to_close) l->close();
    for (auto& s : live_sessions()) s->close_if_idle();
    {
      std::unique_lock lock(mu);
      cv.wait_for(lock, limits.stop_grace, [&] { return busy == 0; });
      if (busy > 0) logger()->warn("stopping with {} answers unfinished", busy);
    }
    for (auto& s : live_sessions()) s->close_now();
    // Handlers still running finish (they use the dispatcher); queued ones are dropped.
    workers->stop();
    workers->join();
    work.reset();
    io.stop();
    for (auto& t : io_threads) t.join();
  } else {
    for (auto& l : to_close) l->close_here();
  }

  {
    std::lock_guard lock(mu);
    state = State::stopped;
  }
  cv.notify_all();
}

void Core::wait() {
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return state == State::stopped; });
}

}  // namespace

WireRequests read_wire(std::string_view bytes, const TransportLimits& limits,
                       const std::vector<std::size_t>& cuts) {
  WireRequests out;
  beast::flat_buffer buffer{kReadBufferCap};
  std::size_t fed = 0;
  auto cut = cuts.begin();
  // Moves the next piece of input into the buffer; false when none is left.
  const auto arrive = [&]() -> bool {
    while (cut != cuts.end() && *cut <= fed) ++cut;
    const std::size_t end = cut != cuts.end() ? std::min(*cut, bytes.size()) : bytes.size();
    const std::size_t n = std::min(end - std::min(end, fed), buffer.max_size() - buffer.size());
    if (n == 0) return false;
    const auto room = buffer.prepare(n);
    std::memcpy(room.data(), bytes.data() + fed, n);
    buffer.commit(n);
    fed += n;
    return true;
  };
  while (true) {
    RequestParser parser;
    prepare_parser(parser, limits);
    Request req;
    bool head_read = false;
    while (true) {
      error_code ec = bhttp::error::need_more;
      if (buffer.size() > 0) buffer.consume(parser.put(buffer.data(), ec));
      if (ec == bhttp::error::need_more) {
        if (!arrive()) return out;  // the input ends inside a request, or between two
        continue;
      }
      if (ec == bhttp::error::header_limit) {
        out.refusal = refusal(431, "Request Header Fields Too Large");
        return out;
      }
      if (ec == bhttp::error::body_limit) {
        out.refusal = too_large();
        return out;
      }
      if (ec) {
        out.refusal = refusal(400, "Malformed request");
        return out;
      }
      if (!head_read && parser.is_header_done()) {
        head_read = true;
        if (auto refused = accept_head(parser, limits, req)) {
          out.refusal = std::move(refused);
          return out;
        }
      }
      if (parser.is_done()) break;
    }
    const bool keep_alive = parser.get().keep_alive();
    if (auto refused = accept_body(parser, req)) {
      out.refusal = std::move(refused);
      return out;
    }
    out.requests.push_back(std::move(req));
    if (!keep_alive) return out;
  }
}

struct Server::Impl : Core {
  using Core::Core;
};

Server::Server(Dispatch dispatch, TransportLimits limits)
    : impl_(std::make_unique<Impl>(std::move(dispatch), std::move(limits))) {}

Server::~Server() {
  try {
    stop();
  } catch (const std::exception& e) {
    logger()->error("stopping the server failed: {}", e.what());
  }
}

unsigned short Server::listen(const std::string& host, unsigned short port, bool from_lan,
                              std::optional<TlsFiles> tls) {
  return impl_->listen(host, port, from_lan, std::move(tls));
}

void Server::start() { impl_->start(); }
void Server::stop() { impl_->stop(); }
void Server::wait() { impl_->wait(); }

}  // namespace vc::http
