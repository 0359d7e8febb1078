// What a route handler sees of its request: the validated input, the caller,
// and the request's unit of work.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/core/store.h"
#include "app/http/message.h"
#include "app/http/schema.h"

namespace vc::auth {
struct User;
}

namespace vc::http {

class Context {
 public:
  Context(const Request& request, db::Store& store);

  const Request& req;
  std::map<std::string, std::string> path_params;
  Validated body;
  Validated query;
  std::shared_ptr<const auth::User> user;  // set by the access check of staff routes
  std::string client_ip;                   // the caller's address (trusted proxies applied)

  // A non-JSON answer (file, redirect) or a deferred one replaces the JSON answer.
  std::optional<Response> response;
  Headers extra_headers;  // added to the JSON answer

  const std::string& param(const std::string& name) const;
  const auth::User& caller() const;  // throws 401 when no one is signed in

  // The request's unit of work, opened on first use: a write transaction for
  // POST, PUT, PATCH and DELETE, a read transaction otherwise.
  db::Unit& db();
  bool has_db() const { return unit_ != nullptr; }
  db::Store& store() { return store_; }

 private:
  db::Store& store_;
  std::unique_ptr<db::Unit> unit_;
};

// The address of the party that sent the request: the socket peer, or the
// first X-Forwarded-For address when the peer is a trusted proxy.
std::string client_ip(const Request& req, const std::string& trusted_proxies);

}  // namespace vc::http
