// What a route handler sees of its request: the validated input, the caller,
// the settings in force, and the request's unit of work.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/core/audit.h"
#include "app/core/record.h"
#include "app/core/settings.h"
#include "app/core/store.h"
#include "app/http/message.h"
#include "app/http/schema.h"

namespace vc::auth {
struct User;
}

namespace vc::http {

struct Route;
class Context;

// Path parameters in template order: {name, decoded value}.
using PathParams = std::vector<std::pair<std::string, std::string>>;

// The rest of a handler's work, run later on a worker with a fresh context
// (same request, caller and input; a new unit of work).
using Continuation = std::function<boost::json::value(Context&)>;

// Blocking work run on a small pool of its own (password hashing), whose
// result the continuation receives.
class WorkPool;

class Context {
 public:
  Context(std::shared_ptr<const Request> request, db::Store& store, const Route& route,
          core::SettingsPtr settings);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  const Request& req;
  PathParams path_params;
  Validated body;
  Validated query;
  std::shared_ptr<const auth::User> user;  // set (with set_caller) by the access check
  std::string client_ip;                   // the caller's address (trusted proxies applied)

  // A non-JSON answer (file, redirect) replaces the JSON answer.
  std::optional<Response> response;
  Headers extra_headers;  // added to the JSON answer

  // The signed-in caller, with the clinic and the audit actor the access
  // check worked out for them: the context knows no staff rules of its own.
  void set_caller(std::shared_ptr<const auth::User> caller, db::Scope scope, core::Actor actor);

  const std::string& param(std::string_view name) const;
  const auth::User& caller() const;  // throws 401 when no one is signed in
  db::Scope scope() const;           // the caller's clinic
  const core::Settings& settings() const { return *settings_; }
  const Route& route() const { return route_; }

  // The request's unit of work, opened on first use: on the writer when the
  // route declares that it writes, on a read-only connection otherwise.
  db::Unit& db();
  bool has_db() const { return unit_ != nullptr; }
  db::Store& store() { return store_; }

  // One audit row for the caller's action, in the request's unit.
  void audit(const std::string& action, const std::string& entity_type = "",
             const std::string& entity_id = "", const boost::json::object& detail = {});

  // The caller's clinic's record of that id, or 404 with `refusal`.
  template <class T>
  T find_or_404(const db::Table& table, const std::string& id, std::string_view refusal) {
    auto found = db::find<T>(db(), scope(), table, id);
    if (!found) throw HttpError(404, std::string(refusal));
    return std::move(*found);
  }

  // Answers later without holding a worker meanwhile: after `seconds` on a
  // timer, `next` runs with a fresh context.
  void defer(double seconds, Continuation next);
  // Runs `work` on `pool` and then `next` with its result on a worker, with a
  // fresh context. When the pool's queue is full the answer is 503.
  void offload(WorkPool& pool, std::function<boost::json::value()> work,
               std::function<boost::json::value(Context&, boost::json::value)> next);

  // Set by defer/offload; the application turns it into the answer.
  struct Later {
    double seconds = 0;
    Continuation next{};
    WorkPool* pool = nullptr;
    std::function<boost::json::value()> work{};
    std::function<boost::json::value(Context&, boost::json::value)> with_result{};
  };
  std::optional<Later> later;

  // For the application's continuation: the request this context serves.
  const std::shared_ptr<const Request>& request_ptr() const { return request_; }

 private:
  std::shared_ptr<const Request> request_;
  db::Store& store_;
  const Route& route_;
  core::SettingsPtr settings_;
  std::unique_ptr<db::Unit> unit_;
  std::optional<db::Scope> scope_;
  std::optional<core::Actor> actor_;
};

// A fixed set of threads with a bounded first-in, first-out queue.
class WorkPool {
 public:
  WorkPool(int threads, std::size_t queue_limit);
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;
  // False, and nothing queued, when the queue is full.
  bool try_submit(std::function<void()> job);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The address of the party that sent the request: the socket peer, or, when
// the peer is a trusted proxy, the right-most X-Forwarded-For address that is
// not itself a trusted proxy (everything left of it is whatever the client wrote).
std::string client_ip(const Request& req, const std::vector<std::string>& trusted_proxies);

}  // namespace vc::http
