// A stand-in for the payment gateway's REST API on 127.0.0.1: it answers the
// Orders call and remembers what it was sent.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "app/http/message.h"
#include "app/http/transport.h"

namespace vc::test {

class FakeRazorpay {
 public:
  FakeRazorpay();
  ~FakeRazorpay();

  std::string base() const;  // "http://127.0.0.1:<port>"
  // Requests received so far, in order.
  std::vector<http::Request> seen();
  // The next answers: status and body (an order id is made up while status is 200
  // and `body` is empty).
  void answer_with(int status, std::string body = "");

 private:
  http::Response answer(http::Request& req);
  std::mutex mutex_;
  std::vector<http::Request> seen_;
  int status_ = 200;
  std::string body_;
  int orders_ = 0;
  http::Server server_;
  unsigned short port_ = 0;
};

}  // namespace vc::test
