/*
 * Runs a local HTTP server on a port the OS picks, and records every request before answering it.
 * The answer comes from a reply set with on() under the exact "METHOD path" key, otherwise from
 * the built-in backup routes, otherwise from a JSON 404. One mutex guards the replies, the
 * backups, the redirect flag and the request log, and backup_answer expects to be called with that
 * mutex already held. A reply with a delay becomes a deferred response, so no worker thread sleeps
 * while it waits.
 */
#include "tests/support/fake_cloud.h"

#include <gtest/gtest.h>

#include "app/http/multipart.h"

namespace vc::test {

namespace json = boost::json;

std::optional<std::string> CloudReceived::header(std::string_view name) const {
  // Header names are matched case-insensitively, and the first match wins.
  for (const auto& [k, v] : headers)
    if (http::iequals(k, name)) return v;
  return std::nullopt;
}

json::value CloudReceived::json() const {
  boost::system::error_code ec;
  auto v = json::parse(body, ec);
  // Records a non-fatal failure and still returns the value, so the caller's own checks go on to
  // run.
  if (ec) ADD_FAILURE() << "the cloud received no JSON: " << body;
  return v;
}

// The default account replies are registered before the server starts, so even the first request
// finds them.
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
  // Large enough for whole database backups to be uploaded in one request.
  limits.body_limit = 64 * 1024 * 1024;
  server_ = std::make_unique<http::Server>([this](http::Request& r) { return answer(r); }, limits);
  // Port 0 lets the OS choose a free port. listen returns the port it chose, which url() then
  // uses.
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
  // Overwrites any earlier reply for the key. The key uses the path only, because answer looks
  // replies up by path without the query.
  replies_[method + " " + path] = std::move(reply);
}

void FakeCloud::off(const std::string& method, const std::string& path) {
  std::lock_guard lock(mutex_);
  replies_.erase(method + " " + path);
}

std::vector<CloudReceived> FakeCloud::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::vector<CloudReceived> FakeCloud::received(const std::string& method,
                                               const std::string& path) const {
  std::vector<CloudReceived> out;
  // Filters a copy taken under the lock, dropping the query from each target before comparing
  // paths.
  for (auto& r : received())
    if (r.method == method && r.target.substr(0, r.target.find('?')) == path) out.push_back(r);
  return out;
}

std::vector<StoredBackup> FakeCloud::backups() const {
  std::lock_guard lock(mutex_);
  return backups_;
}

void FakeCloud::set_backup_bytes(const std::string& id, std::string bytes) {
  std::lock_guard lock(mutex_);
  // An unknown id changes nothing.
  for (auto& b : backups_)
    if (b.id == id) b.bytes = bytes;
}

std::string FakeCloud::add_backup(std::string bytes) {
  std::lock_guard lock(mutex_);
  // The id counts from the number of stored backups (BK-1, BK-2, …), the same scheme the upload
  // route uses, so the two never collide while nothing is removed.
  StoredBackup b{"BK-" + std::to_string(backups_.size() + 1), std::move(bytes), {}, "clinic.db.gz"};
  backups_.push_back(b);
  return b.id;
}

void FakeCloud::redirect_downloads(bool on) {
  std::lock_guard lock(mutex_);
  redirect_downloads_ = on;
}

// Called with the mutex held.
std::optional<http::Response> FakeCloud::backup_answer(const http::Request& req) {
  const auto json_reply = [](const json::value& v, int status = 200) {
    return http::Response::text(json::serialize(v), "application/json", status);
  };
  if (req.method == "POST" && req.path == "/pms/backups") {
    StoredBackup b;
    // The id is chosen before parsing, but the backup is stored only if the form parses.
    b.id = "BK-" + std::to_string(backups_.size() + 1);
    try {
      for (auto& part : http::form_parts(req)) {
        if (part.name == "file") {
          b.bytes = std::move(part.data);
          b.filename = part.filename.value_or("");
        } else {
          // Every part other than `file` becomes a field. A repeated name keeps the last value.
          b.fields[part.name] = std::move(part.data);
        }
      }
    } catch (const std::exception&) {
      return json_reply(json::object{{"detail", "Not a form"}}, 400);
    }
    backups_.push_back(b);
    return json_reply(json::object{{"id", b.id}, {"size", b.bytes.size()}});
  }
  if (req.method == "GET" && req.path == "/pms/backups") {
    json::array list;
    // Walks the list backwards, so the newest backup comes first.
    for (auto it = backups_.rbegin(); it != backups_.rend(); ++it) {
      json::value stats = json::object{};
      if (auto f = it->fields.find("stats"); f != it->fields.end()) {
        boost::system::error_code ec;
        auto parsed = json::parse(f->second, ec);
        // Stats that are missing or not valid JSON are listed as an empty object.
        if (!ec) stats = parsed;
      }
      list.push_back(json::object{{"id", it->id},
                                  {"created_at", "2026-12-16T06:00:00Z"},
                                  {"size", it->bytes.size()},
                                  {"stats", stats}});
    }
    return json_reply(json::object{{"backups", list}});
  }
  const auto find = [&](std::string_view id) -> const StoredBackup* {
    for (const auto& b : backups_)
      if (b.id == id) return &b;
    return nullptr;
  };
  constexpr std::string_view prefix = "/pms/backups/", suffix = "/download";
  const std::string_view path = req.path;
  if (req.method == "GET" && path.starts_with(prefix) && path.ends_with(suffix) &&
      path.size() > prefix.size() + suffix.size()) {
    const auto id = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
    const auto* b = find(id);
    if (!b) return json_reply(json::object{{"detail", "No such backup"}}, 404);
    // When redirects are on, the answer points to this server's /files route, which serves the
    // same bytes.
    if (redirect_downloads_) return http::Response::redirect(url("/files/" + b->id), 302);
    return http::Response::text(b->bytes, "application/gzip");
  }
  if (req.method == "GET" && path.starts_with("/files/")) {
    // Drops the 7-character "/files/" prefix to get the id.
    const auto* b = find(path.substr(7));
    if (!b) return http::Response::text("gone", "text/plain", 404);
    return http::Response::text(b->bytes, "application/octet-stream");
  }
  return std::nullopt;
}

http::Response FakeCloud::answer(http::Request& req) {
  // The answer when no route matches.
  CloudReply reply{.status = 404, .body = R"({"detail":"Not found"})"};
  {
    std::lock_guard lock(mutex_);
    // Logged before any matching, so unmatched requests show up in received() too.
    received_.push_back({req.method, req.target, req.headers, req.body});
    // A reply set with on() is checked first, which lets a test override even the backup routes.
    if (auto it = replies_.find(req.method + " " + req.path); it != replies_.end())
      reply = it->second;
    else if (auto stored = backup_answer(req))
      return std::move(*stored);
  }
  // Captures a copy of the reply, so the response can be built after the lock is released or
  // later, when it is deferred.
  const auto make = [reply] {
    if (!reply.redirect_to.empty()) return http::Response::redirect(reply.redirect_to, 302);
    return http::Response::text(reply.body, reply.content_type, reply.status);
  };
  if (reply.delay_seconds <= 0) return make();
  http::Response later;
  // The deferred entry carries the delay and the builder, and the server builds the response when
  // the delay has passed.
  later.deferred = std::make_shared<http::Deferred>(http::Deferred{reply.delay_seconds, make});
  return later;
}

}  // namespace vc::test
