/*
 * Gives a route handler its per-request state: the request, held by shared pointer so the `req`
 * reference stays valid, a database unit opened lazily in the route's mode, and the caller, clinic
 * and audit actor that the access check installs through set_caller. defer and offload only record
 * a Later for the application to act on; WorkPool runs jobs from a bounded queue, and client_ip
 * picks the sender's address.
 */
#include "app/http/context.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "app/core/text.h"
#include "app/http/router.h"

namespace vc::http {

// `req` is declared before `request_`, so it binds to *request before the pointer is moved;
// `request_` then keeps that object alive for the context's life.
Context::Context(std::shared_ptr<const Request> request, db::Store& store, const Route& route,
                 core::SettingsPtr settings)
    : req(*request),
      request_(std::move(request)),
      store_(store),
      route_(route),
      settings_(std::move(settings)) {}

Context::~Context() = default;

const std::string& Context::param(std::string_view name) const {
  for (const auto& [k, v] : path_params)
    if (k == name) return v;
  // A missing name means handler and route template disagree, so this is a logic_error rather than
  // an HTTP refusal.
  throw std::logic_error("route has no path parameter " + std::string(name));
}

const auth::User& Context::caller() const {
  // Both are needed: a user set without a scope still counts as not signed in.
  if (!user || !scope_) throw HttpError(401, "Missing bearer token");
  return *user;
}

void Context::set_caller(std::shared_ptr<const auth::User> caller, db::Scope scope,
                         core::Actor actor) {
  user = std::move(caller);
  scope_ = std::move(scope);
  actor_ = std::move(actor);
}

db::Scope Context::scope() const {
  if (!scope_) throw HttpError(401, "Missing bearer token");
  return *scope_;
}

db::Unit& Context::db() {
  // The first call fixes the mode; later calls return the same unit, so all of a request's reads
  // and writes share it.
  if (!unit_)
    unit_ = std::make_unique<db::Unit>(store_, route_.writes ? db::Mode::Write : db::Mode::Read);
  return *unit_;
}

void Context::audit(const std::string& action, const std::string& entity_type,
                    const std::string& entity_id, const boost::json::object& detail) {
  // Goes through db(), so auditing opens the unit even if the handler never did.
  core::audit(db(), actor_, action, entity_type, entity_id, detail, client_ip);
}

void Context::defer(double seconds, Continuation next) {
  // Each of defer and offload replaces `later` whole, so only the latest call counts.
  later = Later{.seconds = seconds, .next = std::move(next)};
}

void Context::offload(WorkPool& pool, std::function<boost::json::value()> work,
                      std::function<boost::json::value(Context&, boost::json::value)> next) {
  later = Later{.pool = &pool, .work = std::move(work), .with_result = std::move(next)};
}

// ---- WorkPool ---------------------------------------------------------------

struct WorkPool::Impl {
  std::size_t limit;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  bool stopping = false;
  std::vector<std::thread> threads;

  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu);
        // On stop, a thread keeps taking jobs until the queue is empty, so queued work still runs
        // before the destructor's joins return.
        cv.wait(lock, [&] { return stopping || !queue.empty(); });
        if (queue.empty()) return;
        job = std::move(queue.front());
        queue.pop_front();
      }
      // Without this, an exception leaving the thread function would end the process through
      // std::terminate.
      try {
        job();
      } catch (...) {
        // A job reports its own failures through its reply.
      }
    }
  }
};

WorkPool::WorkPool(int threads, std::size_t queue_limit) : impl_(std::make_unique<Impl>()) {
  impl_->limit = queue_limit;
  // At least one thread even for zero or negative counts; the raw Impl pointer stays valid because
  // the destructor joins every thread first.
  for (int i = 0; i < std::max(1, threads); ++i)
    impl_->threads.emplace_back([impl = impl_.get()] { impl->run(); });
}

WorkPool::~WorkPool() {
  {
    std::lock_guard lock(impl_->mu);
    // Set under the lock so a thread between its predicate check and its wait cannot miss the
    // wakeup.
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  for (auto& t : impl_->threads) t.join();
}

bool WorkPool::try_submit(std::function<void()> job) {
  {
    std::lock_guard lock(impl_->mu);
    // The limit counts waiting jobs, not running ones; a limit of 0 refuses every job.
    if (impl_->stopping || impl_->queue.size() >= impl_->limit) return false;
    impl_->queue.push_back(std::move(job));
  }
  impl_->cv.notify_one();
  return true;
}

// ---- client_ip --------------------------------------------------------------

std::string client_ip(const Request& req, const std::vector<std::string>& trusted_proxies) {
  const auto trusted = [&](std::string_view ip) {
    return std::find(trusted_proxies.begin(), trusted_proxies.end(), ip) != trusted_proxies.end();
  };
  // An unknown or untrusted peer gets its own address, and the forwarding header, which anyone can
  // write, is ignored.
  if (req.peer_ip.empty() || !trusted(req.peer_ip)) return req.peer_ip;
  // Each proxy appends the address it received from, so reading from the
  // right, the first address that is not one of ours is the real client.
  std::string_view chain;
  std::string joined;
  // Several X-Forwarded-For lines are joined in arrival order into one list.
  for (const auto& [name, value] : req.headers) {
    if (name != "x-forwarded-for") continue;
    if (!joined.empty()) joined += ',';
    joined += value;
  }
  chain = joined;
  // For a chain "C, P" where P is a trusted proxy, P is skipped and C returned; blank entries are
  // passed over.
  while (!chain.empty()) {
    const auto comma = chain.rfind(',');
    const auto piece =
        core::trim(comma == std::string_view::npos ? chain : chain.substr(comma + 1));
    chain = comma == std::string_view::npos ? std::string_view() : chain.substr(0, comma);
    if (piece.empty()) continue;
    if (!trusted(piece)) return core::clean_text(piece);  // what the client wrote
  }
  // Every listed address was a trusted proxy, or none was given, so the peer is the answer.
  return req.peer_ip;
}

}  // namespace vc::http
