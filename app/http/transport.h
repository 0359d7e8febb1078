// HTTP/1.1 listener over Boost.Beast. This header stays free of Beast so that
// only transport.cpp pays for it at compile time.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/http/message.h"

namespace vc::http {

struct TransportLimits {
  std::size_t header_limit = 16 * 1024;
  std::size_t body_limit = 1024 * 1024;
  // Larger limits for upload routes, chosen from the request head.
  std::function<std::size_t(const Request& head)> body_limit_for;
  // The whole head of a request: from its first byte, or from the connection
  // for its first request. A client trickling its head is closed at this
  // deadline however steadily it sends.
  std::chrono::seconds head_timeout{10};
  // A body must arrive at this many bytes a second at least, on average and
  // after a grace of head_timeout; no single read may wait past read_timeout.
  std::size_t body_min_rate = 1024;
  std::chrono::seconds read_timeout{30};
  std::chrono::seconds write_timeout{30};
  std::chrono::seconds idle_timeout{60};
  // How long stop() lets answers already being prepared finish.
  std::chrono::seconds stop_grace{10};
  std::size_t max_connections = 512;
  std::size_t max_connections_per_ip = 64;
  // Peers that forward many clients' connections (reverse proxies): not
  // held to the per-address cap.
  std::vector<std::string> trusted_proxies;
  // One I/O thread and a worker per core plus one measured fastest on two
  // cores: every extra thread added wake-ups and switches, not throughput.
  int io_threads = 1;
  int worker_threads = 0;  // 0: the machine's cores plus one
  // Requests answered on the I/O thread itself: only those that neither touch
  // the store nor wait. Sparing them the hop to a worker and back roughly
  // doubles what a two-core machine serves of them.
  std::function<bool(const Request&)> answer_on_io_thread;
};

// A certificate and its private key, PEM files, for a listener speaking TLS.
struct TlsFiles {
  std::string cert_file;
  std::string key_file;
};

// Runs on a worker thread, or on the I/O thread for the requests
// `answer_on_io_thread` picks.
using Dispatch = std::function<Response(Request&)>;

// Requests read from `bytes` as one connection reads them: the same parser,
// limits and refusals, the input arriving in pieces cut at the offsets in
// `cuts`. Reading stops at the first refusal, at a request that does not keep
// the connection, or where the input ends. For the fuzz targets.
struct WireRequests {
  std::vector<Request> requests;
  std::optional<Response> refusal;
};
WireRequests read_wire(std::string_view bytes, const TransportLimits& limits,
                       const std::vector<std::size_t>& cuts = {});

class Server {
 public:
  explicit Server(Dispatch dispatch, TransportLimits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds a plain listener and returns the bound port (port 0 picks a free one).
  // `from_lan` marks requests from this listener for the network guard; with
  // `tls` the listener speaks HTTPS (TLS 1.2 at least) with that certificate.
  unsigned short listen(const std::string& host, unsigned short port, bool from_lan = false,
                        std::optional<TlsFiles> tls = std::nullopt);
  void start();  // starts the I/O and worker threads
  // Stops accepting, lets requests in flight finish, then joins every thread.
  void stop();
  // Blocks until stop() has completed.
  void wait();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vc::http
