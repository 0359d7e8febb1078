#include "tests/support/fake_cloud.h"

#include <gtest/gtest.h>

namespace vc::test {

namespace json = boost::json;

std::optional<std::string> CloudReceived::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (http::iequals(k, name)) return v;
  return std::nullopt;
}

json::value CloudReceived::json() const {
  boost::system::error_code ec;
  auto v = json::parse(body, ec);
  if (ec) ADD_FAILURE() << "the cloud received no JSON: " << body;
  return v;
}

FakeCloud::FakeCloud() {
  const auto account = json::object{{"email", "owner@cloud.test"}, {"name", "Dr Meera Rao"}};
  on("POST", "/auth/login",
     {.body = json::serialize(json::object{
          {"token", "cloud-user-token"},
          {"user", json::object{{"email", "owner@cloud.test"}, {"clinic", "Smile Dental"}}}})});
  on("POST", "/pms/signup", {.body = json::serialize(json::object{{"token", "cloud-new-token"}})});
  on("POST", "/pms/activate",
     {.body = json::serialize(json::object{{"device_token", "dev-token-1"},
                                           {"device_id", "DEV-1"},
                                           {"account", account},
                                           {"clinic_id", "RC-9"},
                                           {"latest_backup", nullptr},
                                           {"new_clinic", true}})});
  on("PATCH", "/pms/clinic", {});
  http::TransportLimits limits;
  limits.worker_threads = 2;
  limits.body_limit = 64 * 1024 * 1024;
  server_ = std::make_unique<http::Server>([this](http::Request& r) { return answer(r); }, limits);
  port_ = server_->listen("127.0.0.1", 0);
  server_->start();
}

FakeCloud::~FakeCloud() {
  if (server_) server_->stop();
}

std::string FakeCloud::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void FakeCloud::on(const std::string& method, const std::string& path, CloudReply reply) {
  std::lock_guard lock(mutex_);
  replies_[method + " " + path] = std::move(reply);
}

std::vector<CloudReceived> FakeCloud::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::vector<CloudReceived> FakeCloud::received(const std::string& method,
                                               const std::string& path) const {
  std::vector<CloudReceived> out;
  for (auto& r : received())
    if (r.method == method && r.target.substr(0, r.target.find('?')) == path) out.push_back(r);
  return out;
}

http::Response FakeCloud::answer(http::Request& req) {
  CloudReply reply{.status = 404, .body = R"({"detail":"Not found"})"};
  {
    std::lock_guard lock(mutex_);
    received_.push_back({req.method, req.target, req.headers, req.body});
    if (auto it = replies_.find(req.method + " " + req.path); it != replies_.end())
      reply = it->second;
  }
  const auto make = [reply] {
    if (!reply.redirect_to.empty()) return http::Response::redirect(reply.redirect_to, 302);
    return http::Response::text(reply.body, reply.content_type, reply.status);
  };
  if (reply.delay_seconds <= 0) return make();
  http::Response later;
  later.deferred = std::make_shared<http::Deferred>(http::Deferred{reply.delay_seconds, make});
  return later;
}

}  // namespace vc::test
