/*
 * Tests the HTTP/1.1 Server end to end over real loopback sockets, using clients that send raw
 * bytes and read raw answers. It also tests read_wire, which runs the same request reading over a
 * byte string in memory. Most tests start a Server through Running, whose Dispatch is usually
 * echo: echo records each Request in a Recorder and answers with the body, or with the path when
 * the body is empty, so the answer shows what the server parsed. Cases cover how the Request is
 * filled, keep-alive and pipelining, connection caps, body, head and coding limits, slow and idle
 * clients, how handler failures and headers are written, deferred answers, and stopping. Limits
 * come from small_limits unless a test changes fields on a copy.
 */
#include "app/http/transport.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/raw_http.h"

namespace vc::http {
namespace {

using namespace std::chrono_literals;
using test::raw_exchange;
using test::raw_get;
using test::RawConnection;
using test::RawResponse;
using Clock = std::chrono::steady_clock;

const std::string kHost = "127.0.0.1";

// What the dispatcher was given, for checking what the transport filled in.
class Recorder {
 public:
  // The handler runs on worker threads while the test thread reads, so every access takes the
  // mutex. all() returns a copy that can be read without it.
  void add(const Request& r) {
    std::lock_guard lock(mu_);
    seen_.push_back(r);
  }
  std::vector<Request> all() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::size_t count() const {
    std::lock_guard lock(mu_);
    return seen_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Request> seen_;
};

// Answers with the request body, or the path when there is none.
Dispatch echo(Recorder& seen) {
  // The lambda holds a reference, so the Recorder must outlive the server. Each test declares it
  // before the server so it is destroyed after.
  return [&seen](Request& r) {
    seen.add(r);
    return Response::text(r.body.empty() ? r.path : r.body, "text/plain");
  };
}

// Only these fields are set; timeouts and connection caps keep their TransportLimits defaults. The
// body and Expect tests measure against the 1024-byte body_limit.
TransportLimits small_limits() {
  TransportLimits l;
  l.body_limit = 1024;
  l.io_threads = 2;
  l.worker_threads = 2;
  return l;
}

// A started server on a free loopback port; stopped by its destructor.
class Running {
 public:
  // Port 0 lets the system pick a free port, which listen returns. Listening comes before start
  // here, as in every test.
  explicit Running(Dispatch d, TransportLimits limits = small_limits())
      : server_(std::move(d), std::move(limits)) {
    port_ = server_.listen(kHost, 0);
    server_.start();
  }
  unsigned short port() const { return port_; }
  Server& server() { return server_; }
  RawConnection connect() const { return RawConnection(kHost, port_); }
  std::optional<RawResponse> get(std::string_view target) const {
    return raw_exchange(kHost, port_, raw_get(target));
  }

 private:
  Server server_;
  unsigned short port_ = 0;
};

// A body that is not JSON or lacks "detail" yields a marker holding the raw body. A failed
// comparison then shows what came back instead of throwing.
std::string detail_of(const RawResponse& r) {
  try {
    const auto v = boost::json::parse(r.body);
    return std::string(v.at("detail").as_string());
  } catch (const std::exception&) {
    return "<no detail in: " + r.body + ">";
  }
}

// Splits the body into 500-byte chunks, each preceded by its size in hex: 1200 bytes give sizes
// 1f4, 1f4 and c8. The ending is "0", then any trailers (each already ending in CRLF), then a
// blank line. An empty body gives only that ending.
std::string chunked(const std::string& body, std::string_view trailers = "") {
  std::string out;
  for (std::size_t pos = 0; pos < body.size(); pos += 500) {
    const auto piece = body.substr(pos, 500);
    char size[16];
    std::snprintf(size, sizeof size, "%zx", piece.size());
    out.append(size).append("\r\n").append(piece).append("\r\n");
  }
  out.append("0\r\n").append(trailers).append("\r\n");
  return out;
}

// Each header passed in must already end in CRLF. The added CRLF ends the head, and the body
// follows as given with no Content-Length added.
std::string post(std::string_view path, std::string_view headers, std::string_view body) {
  return std::string("POST ")
      .append(path)
      .append(" HTTP/1.1\r\nHost: test\r\n")
      .append(headers)
      .append("\r\n")
      .append(body);
}

// ---------------------------------------------------------------------------
// What the handler is given

TEST(TransportRequest, FillsRequestFromTheWire) {
  // Percent escapes are decoded in the path (%61 to a, %20 to a space) while target keeps the raw
  // bytes. In the query "+" becomes a space, repeated keys keep their order, a key without "="
  // gets an empty value, and the empty pair between "&&" is skipped. Header names arrive
  // lower-cased.
  Recorder seen;
  Running srv(echo(seen));

  const auto r =
      raw_exchange(kHost, srv.port(),
                   raw_get("/p%61th/x%20y?b=2&a=hello%20world&a=3&plus=a+b&flag&empty=&&pipe=x|y",
                           "X-Custom-Thing: Value One\r\nACCEPT: text/plain\r\n"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "/path/x y");
  // The server fills in content-length from the body it sends.
  EXPECT_EQ(r->header("content-length"), std::to_string(r->body.size()));

  ASSERT_EQ(seen.count(), 1u);
  const Request req = seen.all().front();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/p%61th/x%20y?b=2&a=hello%20world&a=3&plus=a+b&flag&empty=&&pipe=x|y");
  EXPECT_EQ(req.path, "/path/x y");
  const std::vector<std::pair<std::string, std::string>> query = {
      {"b", "2"},   {"a", "hello world"}, {"a", "3"},     {"plus", "a b"},
      {"flag", ""}, {"empty", ""},        {"pipe", "x|y"}};
  EXPECT_EQ(req.query, query);
  EXPECT_EQ(req.header("x-custom-thing"), "Value One");
  EXPECT_EQ(req.header("accept"), "text/plain");
  for (const auto& [name, value] : req.headers) EXPECT_EQ(name, lower(name)) << name;
  EXPECT_EQ(req.peer_ip, "127.0.0.1");
  // A listener opened without the LAN flag marks its requests as not from the LAN listener.
  EXPECT_FALSE(req.from_lan_listener);
  EXPECT_TRUE(req.body.empty());
}

TEST(TransportRequest, MethodIsUpperCasedAndBodyDelivered) {
  Recorder seen;
  Running srv(echo(seen));
  const auto r = raw_exchange(
      kHost, srv.port(), "patch /items/7 HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\nabcd");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  ASSERT_EQ(seen.count(), 1u);
  EXPECT_EQ(seen.all()[0].method, "PATCH");
  EXPECT_EQ(seen.all()[0].body, "abcd");
}

TEST(TransportRequest, EachListenerMarksItsRequests) {
  Recorder seen;
  Server server(echo(seen), small_limits());
  // The third argument of listen marks every request arriving through that listener; one server
  // can hold both kinds at once.
  const auto main_port = server.listen(kHost, 0, false);
  const auto lan_port = server.listen(kHost, 0, true);
  ASSERT_NE(main_port, lan_port);
  server.start();

  ASSERT_TRUE(raw_exchange(kHost, main_port, raw_get("/main")));
  ASSERT_TRUE(raw_exchange(kHost, lan_port, raw_get("/lan")));
  const auto all = seen.all();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].path, "/main");
  EXPECT_FALSE(all[0].from_lan_listener);
  EXPECT_EQ(all[1].path, "/lan");
  EXPECT_TRUE(all[1].from_lan_listener);
}

TEST(TransportRequest, DualStackListenerGivesIpv4PeerInPlainForm) {
  Recorder seen;
  Server server(echo(seen), small_limits());
  unsigned short port = 0;
  try {
    // "::" opens a dual-stack IPv6 listener. An IPv4 client arrives as an IPv4-mapped address,
    // which the server reports in plain dotted form. Where IPv6 is unavailable, listen throws and
    // the test is skipped.
    port = server.listen("::", 0);
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no IPv6 here: " << e.what();
  }
  server.start();
  const auto r = raw_exchange(kHost, port, raw_get("/"));
  ASSERT_TRUE(r);
  ASSERT_EQ(seen.count(), 1u);
  EXPECT_EQ(seen.all()[0].peer_ip, "127.0.0.1");
}

TEST(TransportRequest, RefusesUnreadableTargets) {
  struct Case {
    const char* name;
    std::string request;
    std::string detail;
  };
  // Escapes that decode to NUL, are not valid hex, or give bytes that are not UTF-8 are refused
  // with 400 before any handler runs. The detail names the path, the query or the request line.
  const std::vector<Case> cases = {
      {"encoded NUL in path", raw_get("/a%00b"), "Malformed request path"},
      {"broken escape in path", raw_get("/a%zzb"), "Malformed request path"},
      {"path not UTF-8", raw_get("/a%ffb"), "Malformed request path"},
      {"broken escape in query", raw_get("/ok?x=%zz"), "Malformed query string"},
      {"query value not UTF-8", raw_get("/ok?x=%ff"), "Malformed query string"},
      {"encoded NUL in query", raw_get("/ok?x=%00"), "Malformed query string"},
      {"garbage request line", "BLAH\r\n\r\n", "Malformed request"},
  };
  Recorder seen;
  Running srv(echo(seen));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = raw_exchange(kHost, srv.port(), c.request);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(detail_of(*r), c.detail);
    // The transport's own answers carry the security headers every answer does.
    EXPECT_EQ(r->header("x-content-type-options"), "nosniff");
    EXPECT_EQ(r->header("x-frame-options"), "DENY");
    EXPECT_EQ(r->header("cache-control"), "no-store");
  }
  // None of the refused requests reached the handler, and the server keeps serving afterwards.
  EXPECT_EQ(seen.count(), 0u);
  const auto ok = srv.get("/still-fine");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
}

// ---------------------------------------------------------------------------
// Connections

TEST(TransportKeepAlive, ServesSeveralRequestsOnOneConnection) {
  Recorder seen;
  Running srv(echo(seen));
  auto c = srv.connect();
  for (const char* path : {"/one", "/two", "/three"}) {
    ASSERT_TRUE(c.send(raw_get(path)));
    const auto r = c.read_response();
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->body, path);
    // Without Connection: close, the server leaves the connection open after each answer.
    EXPECT_NE(r->header("connection"), "close");
  }
}

TEST(TransportKeepAlive, PipelinedRequestsAreAnsweredInOrder) {
  Recorder seen;
  Running srv(echo(seen));
  auto c = srv.connect();
  // All three requests leave in one send, so the server must split its buffer and answer in
  // arrival order.
  ASSERT_TRUE(c.send(raw_get("/first") + raw_get("/second") + raw_get("/third")));
  for (const char* path : {"/first", "/second", "/third"}) {
    const auto r = c.read_response();
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->body, path);
  }
}

TEST(TransportKeepAlive, ClosesWhenTheClientDoesNotKeepAlive) {
  // An HTTP/1.0 request without keep-alive and an HTTP/1.1 request with Connection: close both get
  // Connection: close, and the socket is then closed.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"HTTP/1.0", "GET /old HTTP/1.0\r\n\r\n"},
      {"Connection: close", raw_get("/bye", "Connection: close\r\n")},
  };
  Recorder seen;
  Running srv(echo(seen));
  for (const auto& [name, request] : cases) {
    SCOPED_TRACE(name);
    auto c = srv.connect();
    ASSERT_TRUE(c.send(request));
    const auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("connection"), "close");
    EXPECT_TRUE(c.wait_closed(2s));
  }
}

TEST(TransportKeepAlive, HeadAnswersCarryLengthButNoBody) {
  Recorder seen;
  Running srv(echo(seen));
  auto c = srv.connect();
  // The answer announces the length a GET would get, six bytes for "/hello", but sends no body.
  // no_body tells the reader not to wait for one.
  ASSERT_TRUE(c.send(raw_get("/hello", "", "HEAD")));
  const auto head = c.read_response(5s, /*no_body=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("content-length"), "6");
  // Any stray body bytes would be read as the start of the next answer.
  ASSERT_TRUE(c.send(raw_get("/next")));
  const auto next = c.read_response();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
  EXPECT_EQ(next->body, "/next");
}

TEST(TransportLimits, CapsConnectionsOverallAndPerAddress) {
  struct Case {
    const char* name;
    std::size_t total;
    std::size_t per_ip;
  };
  // Each case sets one cap to 2 and the other well above it, so the third connection exceeds
  // exactly the cap under test. It is accepted by the system but closed without an answer.
  for (const auto& c : {Case{"overall", 2, 64}, Case{"per address", 64, 2}}) {
    SCOPED_TRACE(c.name);
    Recorder seen;
    auto limits = small_limits();
    limits.max_connections = c.total;
    limits.max_connections_per_ip = c.per_ip;
    Running srv(echo(seen), limits);

    std::vector<RawConnection> held;
    for (int i = 0; i < 2; ++i) {
      held.push_back(srv.connect());
      ASSERT_TRUE(held.back().send(raw_get("/held")));
      const auto r = held.back().read_response();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200);
    }

    auto refused = srv.connect();
    refused.send(raw_get("/over"));
    EXPECT_FALSE(refused.read_response(2s));
    EXPECT_TRUE(refused.wait_closed(2s));

    // A freed slot is usable again once the server notices the close.
    held.front().close();
    bool served = false;
    // The slot is freed only when the server notices the close, which happens asynchronously, so
    // new connections are tried for up to three seconds.
    for (const auto deadline = Clock::now() + 3s; !served && Clock::now() < deadline;) {
      auto again = srv.connect();
      again.send(raw_get("/again"));
      const auto r = again.read_response(500ms);
      served = r && r->status == 200;
    }
    EXPECT_TRUE(served);
  }
}

// Puts the descriptor limit back however the test ends.
class DescriptorLimit {
 public:
  // Saves the descriptor limits when built. set changes only the soft limit and keeps the hard
  // one, and the destructor restores the saved values even when an assertion ends the test early.
  DescriptorLimit() { getrlimit(RLIMIT_NOFILE, &saved_); }
  ~DescriptorLimit() { restore(); }
  bool set(rlim_t soft) {
    rlimit l = saved_;
    l.rlim_cur = soft;
    return setrlimit(RLIMIT_NOFILE, &l) == 0;
  }
  void restore() { setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

TEST(TransportLimits, AcceptRecoversAfterDescriptorExhaustion) {
  test::LogCapture log;
  Recorder seen;
  Running srv(echo(seen));
  // Let the server open whatever it opens lazily before counting descriptors.
  ASSERT_TRUE(srv.get("/warm-up"));

  // Leave exactly one descriptor: the client's socket takes it, so the
  // server's accept() finds none.
  const int lowest_free = dup(0);
  ASSERT_GE(lowest_free, 0);
  close(lowest_free);
  DescriptorLimit limit;
  ASSERT_TRUE(limit.set(static_cast<rlim_t>(lowest_free) + 1));
  std::optional<RawConnection> c;
  // The connection still completes in the kernel's backlog even though the server cannot accept
  // it.
  ASSERT_NO_THROW(c.emplace(kHost, srv.port()));
  bool refused = false;
  // Polls the captured log every 10 ms, for up to 3 s, for the server's accept failure message.
  for (const auto deadline = Clock::now() + 3s; !refused && Clock::now() < deadline;) {
    std::this_thread::sleep_for(10ms);
    refused = log.contains("accept failed");
  }
  // Once the limit is raised again, the server must retry accept on its own and serve the
  // connection left waiting.
  limit.restore();
  EXPECT_TRUE(refused) << "accept never ran out of descriptors";

  ASSERT_TRUE(c->send(raw_get("/after")));
  const auto r = c->read_response(3s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "/after");
}

// Sends one request on a fresh connection, expects `status` and then the
// server closing the connection; gives the answer for further checks.
std::optional<RawResponse> expect_refusal(Running& srv, const std::string& request, int status) {
  // Uses EXPECT rather than ASSERT so that it can return a value. Without an answer it returns
  // nullopt and checks nothing more.
  auto conn = srv.connect();
  conn.send(request);
  auto r = conn.read_response();
  EXPECT_TRUE(r);
  if (!r) return r;
  EXPECT_EQ(r->status, status);
  EXPECT_TRUE(conn.wait_closed(3s));
  return r;
}

// ---------------------------------------------------------------------------
// Bodies and codings

TEST(TransportBody, EnforcesBodyLimitsWhateverTheFraming) {
  struct Case {
    const char* name;
    const char* path;
    bool chunked;
    std::size_t size;
    int status;
  };
  // 1024 bytes is exactly the limit and passes, while 1025 is refused. Chunked bodies have no
  // length up front, so their limit applies as the chunks arrive. /upload raises the cap to 8192,
  // so 4096 passes there but 9000 does not.
  const std::vector<Case> cases = {
      {"length at the limit", "/echo", false, 1024, 200},
      {"length over the limit", "/echo", false, 1025, 413},
      {"chunked within the limit", "/echo", true, 1000, 200},
      {"chunked over the limit", "/echo", true, 4096, 413},
      {"upload route allows more", "/upload", false, 4096, 200},
      {"upload route allows more chunked", "/upload", true, 4096, 200},
      {"upload route has its own cap", "/upload", false, 9000, 413},
      {"upload route caps chunked too", "/upload", true, 9000, 413},
  };
  Recorder seen;
  auto limits = small_limits();
  // The hook receives the request head before any body is read, so the cap can depend on the path.
  limits.body_limit_for = [](const Request& head) -> std::size_t {
    return head.path == "/upload" ? 8192 : 1024;
  };
  Running srv(echo(seen), limits);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body(c.size, 'x');
    const std::string request =
        c.chunked ? post(c.path, "Transfer-Encoding: chunked\r\n", chunked(body))
                  : post(c.path, "Content-Length: " + std::to_string(c.size) + "\r\n", body);
    const auto before = seen.count();
    auto conn = srv.connect();
    conn.send(request);
    const auto r = conn.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r->body, body);
      EXPECT_EQ(seen.count(), before + 1);
    } else {
      EXPECT_EQ(detail_of(*r), "Request body too large");
      EXPECT_EQ(r->header("connection"), "close");
      EXPECT_TRUE(conn.wait_closed(3s));
      EXPECT_EQ(seen.count(), before);
    }
  }
}

// read_wire (what the fuzz target drives) reads bytes as a connection does:
// for each case its verdict is the live server's, however the bytes are cut.
TEST(TransportWire, ReadsBytesAsTheServerDoes) {
  // Each byte string is first sent to the live server, then given to read_wire twice: once whole,
  // and once cut into pieces at offsets 1, 17, 40, 300 and 1200. The pieces must not change the
  // verdict.
  const std::vector<std::string> cases = {
      raw_get("/ok?a=1&b=%C3%A9"),
      post("/chunked", "Transfer-Encoding: chunked\r\n", chunked(std::string(900, 'x'))),
      post("/chunked", "Transfer-Encoding: chunked\r\n", chunked(std::string(1500, 'x'))),
      post("/sized", "Content-Length: 2000\r\n", std::string(2000, 'x')),
      post("/coded", "Transfer-Encoding: chunked\r\n",
           chunked("abc", "Content-Encoding: gzip\r\n")),
      post("/te", "Transfer-Encoding: gzip, chunked\r\n", chunked("abc")),
      raw_get("/bad%zz"),
      raw_get("/", "X-Big: " + std::string(20000, 'a') + "\r\n"),
      "NOT HTTP AT ALL\r\n\r\n",
  };
  Recorder seen;
  Running srv(echo(seen));
  for (const auto& bytes : cases) {
    SCOPED_TRACE(bytes.substr(0, 60));
    const auto live = raw_exchange(kHost, srv.port(), bytes);
    ASSERT_TRUE(live);
    for (const std::vector<std::size_t>& cuts :
         {std::vector<std::size_t>{}, std::vector<std::size_t>{1, 17, 40, 300, 1200}}) {
      const auto read = read_wire(bytes, small_limits(), cuts);
      // A live 200 must match one request read with no refusal and the same echo value. Any other
      // live status must match a refusal with that status and no request.
      if (live->status == 200) {
        EXPECT_FALSE(read.refusal);
        ASSERT_EQ(read.requests.size(), 1u);
        EXPECT_EQ(read.requests[0].body.empty() ? read.requests[0].path : read.requests[0].body,
                  live->body);
      } else {
        ASSERT_TRUE(read.refusal);
        EXPECT_EQ(read.refusal->status, live->status);
        EXPECT_TRUE(read.requests.empty());
      }
    }
  }
  // Pipelined requests are read one after another, up to one that closes.
  const auto two = read_wire(raw_get("/one") + raw_get("/two", "Connection: close\r\n") +
                                 raw_get("/never"),
                             small_limits());
  ASSERT_EQ(two.requests.size(), 2u);
  EXPECT_EQ(two.requests[1].path, "/two");
  EXPECT_FALSE(two.refusal);
}

TEST(TransportBody, RefusesCodingsItWillNotUndo) {
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  // Content-Encoding gets 415 whether it is in the head or in a chunked trailer. Any transfer
  // coding besides chunked gets 501, in either order. Content-Length beside chunked framing gets
  // 400.
  const std::vector<Case> cases = {
      {"Content-Encoding header",
       post("/e", "Content-Encoding: gzip\r\nContent-Length: 5\r\n", "hello"), 415},
      {"Content-Encoding in a chunked trailer",
       post("/e", "Transfer-Encoding: chunked\r\n", chunked("hello", "Content-Encoding: gzip\r\n")),
       415},
      {"gzip transfer coding", post("/e", "Transfer-Encoding: gzip\r\n", "hello"), 501},
      {"chunked then gzip", post("/e", "Transfer-Encoding: chunked, gzip\r\n", "hello"), 501},
      {"gzip then chunked", post("/e", "Transfer-Encoding: gzip, chunked\r\n", chunked("hello")),
       501},
      {"length beside chunked",
       post("/e", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", chunked("hello")), 400},
  };
  Recorder seen;
  Running srv(echo(seen));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = expect_refusal(srv, c.request, c.status);
    if (r && c.status == 415) {
      EXPECT_EQ(detail_of(*r), "Unsupported Content-Encoding");
    }
  }
  // No refused request reaches the handler.
  EXPECT_EQ(seen.count(), 0u);
}

// Chunk metadata is not body: without a cap on the read buffer it would grow
// without limit.
TEST(TransportBody, RefusesOversizeChunkMetadata) {
  // 100 KiB of chunk extension or trailer is not counted as body, yet must be refused with 400
  // rather than buffered.
  const std::string huge(100 * 1024, 'a');
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"chunk extension",
       post("/e", "Transfer-Encoding: chunked\r\n", "5;ext=" + huge + "\r\nhello\r\n0\r\n\r\n")},
      {"trailer", post("/e", "Transfer-Encoding: chunked\r\n",
                       chunked("hello", "X-Trailer: " + huge + "\r\n"))},
  };
  Recorder seen;
  Running srv(echo(seen));
  for (const auto& [name, request] : cases) {
    SCOPED_TRACE(name);
    expect_refusal(srv, request, 400);
  }
  EXPECT_EQ(seen.count(), 0u);
}

TEST(TransportBody, AnswersExpectContinue) {
  Recorder seen;
  Running srv(echo(seen));

  auto ok = srv.connect();
  // The client sends only the head and waits. The server replies 100 before the body, then answers
  // once the five bytes arrive.
  ASSERT_TRUE(ok.send(post("/e", "Expect: 100-continue\r\nContent-Length: 5\r\n", "")));
  const auto go_ahead = ok.read_response();
  ASSERT_TRUE(go_ahead);
  EXPECT_EQ(go_ahead->status, 100);
  ASSERT_TRUE(ok.send("hello"));
  const auto answer = ok.read_response();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "hello");

  // Too large: refused at once, and the client is never invited to send.
  auto big = srv.connect();
  // A Content-Length over the limit with Expect: 100-continue is refused on the head alone. seen
  // stays at 1, counting only the first request.
  ASSERT_TRUE(big.send(post("/e", "Expect: 100-continue\r\nContent-Length: 5000\r\n", "")));
  const auto refused = big.read_response();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 413);
  EXPECT_TRUE(big.wait_closed(3s));
  EXPECT_EQ(seen.count(), 1u);
}

// ---------------------------------------------------------------------------
// Heads

TEST(TransportHead, OversizeHeadIsRefusedAndOthersStillServed) {
  std::string many;
  // Three thousand small headers come to about 35 KB, which is over the head limit though no
  // single header is large.
  for (int i = 0; i < 3000; ++i) many += "X-H" + std::to_string(i) + ": v\r\n";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"one huge header", raw_get("/", "X-Big: " + std::string(20000, 'a') + "\r\n")},
      {"many headers", raw_get("/", many)},
  };
  Recorder seen;
  Running srv(echo(seen));
  for (const auto& [name, request] : cases) {
    SCOPED_TRACE(name);
    expect_refusal(srv, request, 431);
  }
  EXPECT_EQ(seen.count(), 0u);

  // A large head within the 16 KiB limit is still fine.
  const auto big_ok =
      raw_exchange(kHost, srv.port(), raw_get("/", "X-Big: " + std::string(12000, 'a') + "\r\n"));
  ASSERT_TRUE(big_ok);
  EXPECT_EQ(big_ok->status, 200);
}

// ---------------------------------------------------------------------------
// Slow and idle clients

// Sends one byte at a time until the server hangs up; returns how long that took.
std::optional<Clock::duration> trickle_until_closed(RawConnection& c, Clock::duration give_up) {
  // Each byte is followed by a 100 ms wait for the close, so the rate is about ten bytes a second.
  // nullopt means the server was still open when give_up passed.
  const auto start = Clock::now();
  c.send("GET /slow HTTP/1.1\r\nHost: t\r\nX-Slow: ");
  while (Clock::now() - start < give_up) {
    c.send("a");
    if (c.wait_closed(100ms)) return Clock::now() - start;
  }
  return std::nullopt;
}

TEST(TransportTimeouts, SlowClientsDoNotDelayOthers) {
  Recorder seen;
  auto limits = small_limits();
  // With one I/O thread and one worker, the quick request is answered in time only if slow heads
  // never block either thread.
  limits.io_threads = 1;
  limits.worker_threads = 1;
  Running srv(echo(seen), limits);

  std::vector<RawConnection> slow;
  for (int i = 0; i < 16; ++i) {
    slow.push_back(srv.connect());
    ASSERT_TRUE(slow.back().send("GET /slow HTTP/1.1\r\nHost: t\r\nX-Slow: "));
  }
  std::atomic<bool> done{false};
  std::thread trickler([&] {
    while (!done) {
      // Each send has a 100 ms timeout so that a full socket cannot stall the trickler.
      for (auto& c : slow) c.send("a", 100ms);
      std::this_thread::sleep_for(50ms);
    }
  });

  std::this_thread::sleep_for(200ms);
  const auto start = Clock::now();
  const auto r = srv.get("/quick");
  const auto took = Clock::now() - start;
  done = true;
  trickler.join();

  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_LT(took, 2s);
}

// The head has a deadline of its own, shorter than the read timeout: however
// steadily a client trickles, its head is due head_timeout after its first
// byte (after the connection for the first request).
TEST(TransportTimeouts, TrickledHeadIsCutOffAtItsDeadline) {
  enum class Start { first_request, after_a_kept_alive_answer, silent };
  for (const auto start : {Start::first_request, Start::after_a_kept_alive_answer, Start::silent}) {
    SCOPED_TRACE(static_cast<int>(start));
    Recorder seen;
    auto limits = small_limits();
    // Read and idle timeouts are 30 s, so only the 1 s head_timeout can close the connection
    // within the 0.9 to 4 s window checked below.
    limits.head_timeout = 1s;
    limits.read_timeout = 30s;
    limits.idle_timeout = 30s;
    Running srv(echo(seen), limits);
    auto c = srv.connect();
    std::optional<Clock::duration> took;
    if (start == Start::silent) {
      const auto began = Clock::now();
      if (c.wait_closed(6s)) took = Clock::now() - began;
    } else {
      if (start == Start::after_a_kept_alive_answer) {
        ASSERT_TRUE(c.send(raw_get("/first")));
        ASSERT_TRUE(c.read_response());
      }
      took = trickle_until_closed(c, 6s);
    }
    ASSERT_TRUE(took) << "a slow head was never cut off";
    EXPECT_GE(*took, 900ms);
    EXPECT_LT(*took, 4s);
    // Only the kept-alive case has a complete request handled before the trickle begins.
    EXPECT_EQ(seen.count(), start == Start::after_a_kept_alive_answer ? 1u : 0u);
  }
}

// Sends `body_bytes` of body after a head announcing them, `step` bytes at a
// time every `every`; answers the response, or nullopt when the server hung up.
std::optional<RawResponse> post_slowly(RawConnection& c, std::size_t body_bytes, std::size_t step,
                                       Clock::duration every) {
  // Returns nullopt as soon as a send fails or the server closes during a wait, so a client that
  // is cut off stops early instead of sending the whole body.
  if (!c.send("POST /slow HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body_bytes) +
              "\r\n\r\n"))
    return std::nullopt;
  for (std::size_t sent = 0; sent < body_bytes; sent += step) {
    if (!c.send(std::string(std::min(step, body_bytes - sent), 'b'), 1s)) return std::nullopt;
    if (c.wait_closed(std::chrono::duration_cast<std::chrono::milliseconds>(every)))
      return std::nullopt;
  }
  return c.read_response();
}

// A body must keep up a minimum rate after a grace; one that does is read
// whole however long it takes, one that does not is closed unanswered.
TEST(TransportTimeouts, BodiesBelowTheMinimumRateAreCutOff) {
  Recorder seen;
  auto limits = small_limits();
  limits.head_timeout = 1s;
  limits.read_timeout = 30s;
  // body_min_rate is 1000 bytes a second. body_limit is raised to 64 KiB so that size is never the
  // reason for a refusal.
  limits.body_min_rate = 1000;
  limits.body_limit = 64 * 1024;
  Running srv(echo(seen), limits);

  // 100 bytes a second: due after the grace plus a tenth of the time taken.
  auto slow = srv.connect();
  const auto began = Clock::now();
  // 10 bytes every 100 ms is about 100 bytes a second, so the 8000 bytes would take some 80 s. The
  // connection must instead be closed within 5 s with nothing handled.
  EXPECT_FALSE(post_slowly(slow, 8000, 10, 100ms));
  EXPECT_LT(Clock::now() - began, 5s);
  EXPECT_EQ(seen.count(), 0u);

  // About 2,500 bytes a second for three seconds, longer than the grace: read whole.
  auto steady = srv.connect();
  const auto r = post_slowly(steady, 7500, 250, 100ms);
  ASSERT_TRUE(r) << "a body sent above the minimum rate was cut off";
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, std::string(7500, 'b'));
}

// A head made of very many small fields is refused at the head limit while the
// client is still sending it, and the server goes on serving.
TEST(TransportTimeouts, AHeaderFloodIsRefused) {
  Recorder seen;
  Running srv(echo(seen));
  auto c = srv.connect();
  c.send("GET /flood HTTP/1.1\r\nHost: t\r\n");
  // Each send has a 1 s timeout. Once the server stops reading, a send fails and the loop ends,
  // and the 431 already written can still be read.
  for (int i = 0; i < 5000; ++i)
    if (!c.send("X-" + std::to_string(i) + ": 1\r\n", 1s)) break;
  const auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 431);
  EXPECT_TRUE(c.wait_closed(4s));
  EXPECT_EQ(seen.count(), 0u);
  const auto after = srv.get("/after");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

// 256 slow connections from one address: those over the per-address cap are
// dropped at once, the rest at their head deadline; meanwhile requests from
// another address are answered correctly and promptly throughout.
TEST(TransportTimeouts, ManySlowConnectionsFromOneAddressLeaveOthersServed) {
  Recorder seen;
  auto limits = small_limits();
  limits.io_threads = 1;
  limits.worker_threads = 1;
  limits.head_timeout = 3s;
  limits.read_timeout = 30s;
  limits.max_connections_per_ip = 64;
  limits.max_connections = 512;
  Running srv(echo(seen), limits);

  std::vector<RawConnection> slow;
  for (int i = 0; i < 256; ++i) {
    // The third argument gives the client's local address. These 256 connections count against one
    // address, and the later requests count against another.
    slow.emplace_back(kHost, srv.port(), "127.0.0.1");
    slow.back().send("GET /slow HTTP/1.1\r\nHost: t\r\nX-Slow: ");
  }
  // Well before the head deadline, exactly those over the cap are gone.
  std::this_thread::sleep_for(300ms);
  int dropped = 0;
  for (auto& c : slow) dropped += c.wait_closed(5ms) ? 1 : 0;
  // 256 connections minus the cap of 64 leaves 192 refused at accept.
  EXPECT_EQ(dropped, 256 - 64);
  std::atomic<bool> done{false};
  // The trickler keeps the held connections sending, so it is the head deadline that closes them,
  // not a lack of bytes.
  std::thread trickler([&] {
    while (!done) {
      for (auto& c : slow) c.send("a", 10ms);
      std::this_thread::sleep_for(100ms);
    }
  });

  // Normal requests from elsewhere while the slow ones are held, then cut off.
  const auto began = Clock::now();
  int answered = 0;
  while (Clock::now() - began < 3s) {
    const std::string path = "/normal/" + std::to_string(answered);
    RawConnection c(kHost, srv.port(), "127.0.0.2");
    ASSERT_TRUE(c.send(raw_get(path)));
    const auto r = c.read_response(5s);
    ASSERT_TRUE(r) << "request " << answered << " from another address went unanswered";
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, path);
    ++answered;
  }
  done = true;
  trickler.join();
  // More than ten answers in three seconds shows that the held connections did not starve the
  // single I/O thread and worker.
  EXPECT_GT(answered, 10);

  // By now every slow connection is closed, the last ones at the head deadline.
  int closed = 0;
  for (auto& c : slow) closed += c.wait_closed(5s) ? 1 : 0;
  EXPECT_EQ(closed, 256);
  // The slow connections never sent a complete head, so only the normal paths reach the handler.
  for (const auto& r : seen.all()) EXPECT_TRUE(r.path.starts_with("/normal/")) << r.path;

  // The address is not held against: it connects and is served again.
  RawConnection again(kHost, srv.port(), "127.0.0.1");
  ASSERT_TRUE(again.send(raw_get("/again")));
  const auto r = again.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST(TransportTimeouts, IdleKeepAliveConnectionIsClosed) {
  Recorder seen;
  auto limits = small_limits();
  // With idle_timeout at 1 s, a kept-alive connection with no next request is closed, though not
  // before about 0.9 s.
  limits.idle_timeout = 1s;
  Running srv(echo(seen), limits);
  auto c = srv.connect();
  ASSERT_TRUE(c.send(raw_get("/once")));
  ASSERT_TRUE(c.read_response());
  const auto start = Clock::now();
  EXPECT_TRUE(c.wait_closed(4s));
  EXPECT_GE(Clock::now() - start, 900ms);
}

// ---------------------------------------------------------------------------
// Answers

TEST(TransportDispatch, HandlerFailuresBecomeGenericAnswers) {
  struct Case {
    const char* path;
    int status;
    const char* detail;
  };
  // Any exception other than HttpError, even one not derived from std::exception, becomes a 500
  // with a fixed detail and none of its message. HttpError passes its own status and detail
  // through.
  const std::vector<Case> cases = {
      {"/std", 500, "Internal Server Error"},
      {"/int", 500, "Internal Server Error"},
      {"/refusal", 403, "Not yours"},
  };
  Running srv([](Request& r) -> Response {
    if (r.path == "/std") throw std::runtime_error("db password is hunter2");
    if (r.path == "/int") throw 42;
    if (r.path == "/refusal") throw HttpError(403, "Not yours");
    return Response::text("fine", "text/plain");
  });
  auto c = srv.connect();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    ASSERT_TRUE(c.send(raw_get(k.path)));
    const auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status);
    EXPECT_EQ(detail_of(*r), k.detail);
    // The exception's message must not appear anywhere in the body.
    EXPECT_EQ(r->body.find("hunter2"), std::string::npos);
  }
  // The connection survives the failures.
  ASSERT_TRUE(c.send(raw_get("/ok")));
  const auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "fine");
}

TEST(TransportDispatch, WritesHandlerHeadersSafely) {
  // For /made the handler sets a wrong Content-Length, two Set-Cookie headers and a value holding
  // CR LF. The server writes the real length of 4, keeps both cookies in order, and the CR LF
  // never starts a header of its own.
  Running srv([](Request& r) {
    if (r.path == "/empty") return Response::empty(204);
    if (r.path == "/close") {
      auto res = Response::text("bye", "text/plain");
      res.set_header("Connection", "close");
      return res;
    }
    auto res = Response::text("made", "text/plain", 201);
    res.add_header("Set-Cookie", "a=1");
    res.add_header("Set-Cookie", "b=2");
    res.set_header("Content-Length", "999");
    res.set_header("X-Evil", "a\r\nInjected: yes");
    return res;
  });
  auto c = srv.connect();
  ASSERT_TRUE(c.send(raw_get("/made")));
  const auto made = c.read_response();
  ASSERT_TRUE(made);
  EXPECT_EQ(made->status, 201);
  EXPECT_EQ(made->body, "made");
  EXPECT_EQ(made->header("content-length"), "4");
  EXPECT_EQ(made->header("content-type"), "text/plain");
  std::vector<std::string> cookies;
  for (const auto& [k, v] : made->headers)
    if (k == "set-cookie") cookies.push_back(v);
  EXPECT_EQ(cookies, (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_FALSE(made->header("injected"));

  ASSERT_TRUE(c.send(raw_get("/empty")));
  const auto empty = c.read_response();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 204);
  // A 204 is written without content-length.
  EXPECT_FALSE(empty->header("content-length"));

  ASSERT_TRUE(c.send(raw_get("/close")));
  const auto closing = c.read_response();
  ASSERT_TRUE(closing);
  EXPECT_EQ(closing->body, "bye");
  // A Connection: close set by the handler is honoured: the header is sent and the connection is
  // closed after the answer.
  EXPECT_EQ(closing->header("connection"), "close");
  EXPECT_TRUE(c.wait_closed(3s));
}

// ---------------------------------------------------------------------------
// Deferred answers

Response deferred(double seconds, std::function<Response()> then) {
  Response r;
  r.deferred = std::make_shared<Deferred>(Deferred{seconds, std::move(then)});
  return r;
}

TEST(TransportDispatch, PickedRequestsAreAnsweredWithoutAWorker) {
  auto limits = small_limits();
  limits.worker_threads = 1;
  // answer_on_io_thread picks the requests answered without a worker; here only /health.
  limits.answer_on_io_thread = [](const Request& r) { return r.path == "/health"; };
  std::promise<void> release;
  // A shared_future is copied into the handler, so the worker can wait on it until the test calls
  // set_value.
  auto released = release.get_future().share();
  Running srv(
      [released](Request& r) {
        if (r.path == "/busy") released.wait();
        return Response::text(r.path, "text/plain");
      },
      limits);

  // The only worker is held until the end of the test.
  auto busy = srv.connect();
  ASSERT_TRUE(busy.send(raw_get("/busy")));
  std::optional<RawResponse> busy_answer;
  std::thread reader([&] { busy_answer = busy.read_response(); });
  std::this_thread::sleep_for(50ms);

  // Were it queued for the held worker, this would time out.
  const auto health = srv.get("/health");
  // A worker request waits its turn behind the held one.
  auto queued = srv.connect();
  const bool sent = queued.send(raw_get("/other"));
  // Releasing the held worker lets /busy finish and then the queued /other.
  release.set_value();
  reader.join();
  ASSERT_TRUE(health);
  EXPECT_EQ(health->body, "/health");
  ASSERT_TRUE(sent);
  const auto other = queued.read_response();
  ASSERT_TRUE(busy_answer);
  EXPECT_EQ(busy_answer->body, "/busy");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->body, "/other");
}

// With one worker, the deferred request waits 0.5 s on a timer, and the fast request must be
// answered before the late one.
TEST(TransportDeferred, WaitsWithoutHoldingAWorker) {
  auto limits = small_limits();
  limits.worker_threads = 1;
  Running srv(
      [](Request& r) {
        if (r.path == "/slow")
          return deferred(0.5, [] { return Response::text("late", "text/plain"); });
        return Response::text("fast", "text/plain");
      },
      limits);

  const auto start = Clock::now();
  auto slow = srv.connect();
  ASSERT_TRUE(slow.send(raw_get("/slow")));
  std::optional<RawResponse> late;
  Clock::time_point late_at;
  std::thread reader([&] {
    late = slow.read_response();
    late_at = Clock::now();
  });
  std::this_thread::sleep_for(50ms);  // let the slow request reach its timer

  const auto fast = srv.get("/fast");
  const auto fast_at = Clock::now();
  reader.join();

  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->body, "fast");
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 200);
  EXPECT_EQ(late->body, "late");
  EXPECT_GE(late_at - start, 450ms);
  // Had the wait held the only worker, the fast request would be answered last.
  EXPECT_LT(fast_at, late_at);
}

TEST(TransportDeferred, ContinuationsMayDeferAgainOrFail) {
  Running srv([](Request& r) {
    if (r.path == "/twice")
      return deferred(
          0.2, [] { return deferred(0.2, [] { return Response::text("done", "text/plain"); }); });
    // A continuation that throws becomes the same generic 500 as a handler that throws.
    return deferred(0.1, []() -> Response { throw std::runtime_error("secret"); });
  });
  auto c = srv.connect();

  auto start = Clock::now();
  ASSERT_TRUE(c.send(raw_get("/twice")));
  const auto twice = c.read_response();
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->body, "done");
  EXPECT_GE(Clock::now() - start, 380ms);

  ASSERT_TRUE(c.send(raw_get("/throws")));
  const auto failed = c.read_response();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(detail_of(*failed), "Internal Server Error");
}

// ---------------------------------------------------------------------------
// Stopping

TEST(TransportStop, LetsAnswersInFlightFinish) {
  // The loop runs the same stop sequence twice: once for a handler blocking a worker, and once for
  // a deferred answer still waiting on its timer.
  for (const char* path : {"/blocking", "/deferred"}) {
    SCOPED_TRACE(path);
    std::promise<void> entered;
    Running srv([&entered](Request& r) {
      if (r.path == "/blocking") {
        entered.set_value();
        std::this_thread::sleep_for(300ms);
        return Response::text("finished", "text/plain");
      }
      if (r.path == "/deferred") {
        entered.set_value();
        return deferred(0.3, [] { return Response::text("finished", "text/plain"); });
      }
      return Response::text("ok", "text/plain");
    });

    auto idle = srv.connect();
    ASSERT_TRUE(idle.send(raw_get("/idle")));
    ASSERT_TRUE(idle.read_response());

    auto busy = srv.connect();
    ASSERT_TRUE(busy.send(raw_get(path)));
    // entered is set inside the handler, so stop is called only once the request is in flight.
    ASSERT_EQ(entered.get_future().wait_for(3s), std::future_status::ready);

    std::atomic<bool> waited{false};
    std::thread waiter([&] {
      srv.server().wait();
      waited = true;
    });
    const auto start = Clock::now();
    // stop returns after the in-flight answer is written with Connection: close. The idle
    // keep-alive connection is closed without waiting out its timeout, and wait() on the other
    // thread also returns.
    srv.server().stop();
    const auto stop_took = Clock::now() - start;
    waiter.join();
    EXPECT_TRUE(waited);

    const auto r = busy.read_response(1s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "finished");
    EXPECT_EQ(r->header("connection"), "close");
    EXPECT_TRUE(idle.wait_closed(1s));
    // The idle connection did not hold stop() for its whole grace period.
    EXPECT_LT(stop_took, 5s);

    // After stop the listener is closed, so a new connection fails and RawConnection throws.
    srv.server().stop();  // a second stop is harmless
    EXPECT_THROW(srv.connect(), std::runtime_error);
  }
}

// stop and wait also work on a server that only listened, and afterwards its port accepts no
// connections.
TEST(TransportStop, StopWithoutStartReleasesThePort) {
  Recorder seen;
  Server server(echo(seen), small_limits());
  const auto port = server.listen(kHost, 0);
  server.stop();
  server.wait();
  EXPECT_THROW(RawConnection(kHost, port), std::runtime_error);
}

}  // namespace
}  // namespace vc::http
