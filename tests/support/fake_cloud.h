// A stand-in for the maker's cloud service on 127.0.0.1: records every request
// it receives and answers what the test told it to (errors, unreadable JSON,
// slow answers, redirects), or a plausible default for the account calls.
#pragma once

#include <boost/json.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/http/message.h"
#include "app/http/transport.h"

namespace vc::test {

struct CloudReceived {
  std::string method;
  std::string target;  // path and query
  http::Headers headers;
  std::string body;
  std::optional<std::string> header(std::string_view name) const;
  boost::json::value json() const;
};

struct CloudReply {
  int status = 200;
  std::string body = "{}";
  std::string content_type = "application/json";
  double delay_seconds = 0;   // answered this much later, without holding a thread
  std::string redirect_to{};  // a 302 to this address
};

class FakeCloud {
 public:
  FakeCloud();
  ~FakeCloud();
  std::string url(const std::string& path = "") const;

  // What "METHOD /path" answers from now on (query strings are ignored).
  void on(const std::string& method, const std::string& path, CloudReply reply);
  std::vector<CloudReceived> received() const;
  // The requests to "METHOD /path", in order.
  std::vector<CloudReceived> received(const std::string& method, const std::string& path) const;

 private:
  http::Response answer(http::Request& req);
  mutable std::mutex mutex_;
  std::map<std::string, CloudReply> replies_;
  std::vector<CloudReceived> received_;
  std::unique_ptr<http::Server> server_;
  unsigned short port_ = 0;
};

}  // namespace vc::test
