#include "app/http/context.h"

#include "app/core/settings.h"
#include "app/core/text.h"

namespace vc::http {

Context::Context(const Request& request, db::Store& store) : req(request), store_(store) {}

const std::string& Context::param(const std::string& name) const {
  auto it = path_params.find(name);
  if (it == path_params.end()) throw std::logic_error("route has no path parameter " + name);
  return it->second;
}

const auth::User& Context::caller() const {
  if (!user) throw HttpError(401, "Missing bearer token");
  return *user;
}

db::Unit& Context::db() {
  if (!unit_) {
    const auto& m = req.method;
    const bool writes = m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE";
    unit_ = std::make_unique<db::Unit>(store_, writes ? db::Mode::Write : db::Mode::Read);
  }
  return *unit_;
}

std::string client_ip(const Request& req, const std::string& trusted_proxies) {
  if (!req.peer_ip.empty()) {
    const auto proxies = core::split_list(trusted_proxies);
    const bool trusted = std::find(proxies.begin(), proxies.end(), req.peer_ip) != proxies.end();
    if (trusted) {
      if (auto fwd = req.header("x-forwarded-for")) {
        const auto first = core::trim(std::string_view(*fwd).substr(0, fwd->find(',')));
        if (!first.empty()) return std::string(first);
      }
    }
  }
  return req.peer_ip;
}

}  // namespace vc::http
