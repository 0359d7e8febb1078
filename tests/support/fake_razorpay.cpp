/*
 * Runs a local server for the payment gateway's API that records each request under a mutex. It
 * answers either the status and body set by answer_with or a newly created order with a rising id.
 */
#include "tests/support/fake_razorpay.h"

#include <boost/json.hpp>

namespace vc::test {

FakeRazorpay::FakeRazorpay() : server_([this](http::Request& req) { return answer(req); }) {
  port_ = server_.listen("127.0.0.1", 0);
  server_.start();
}

FakeRazorpay::~FakeRazorpay() { server_.stop(); }

std::string FakeRazorpay::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<http::Request> FakeRazorpay::seen() {
  std::lock_guard lock(mutex_);
  return seen_;
}

void FakeRazorpay::answer_with(int status, std::string body) {
  std::lock_guard lock(mutex_);
  status_ = status;
  body_ = std::move(body);
}

http::Response FakeRazorpay::answer(http::Request& req) {
  std::lock_guard lock(mutex_);
  seen_.push_back(req);
  // The override applies whenever a body is set or the status is not 200, so answer_with(500)
  // alone returns an empty 500.
  if (!body_.empty() || status_ != 200)
    return http::Response::text(body_, "application/json", status_);
  return http::Response::json(
      boost::json::object{{"id", "order_FAKE" + std::to_string(++orders_)}, {"status", "created"}});
}

}  // namespace vc::test
