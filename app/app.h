// Assembly: request layers, routers in their order, static files, start-up
// and shutdown.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/core/source_dir.h"
#include "app/core/store.h"
#include "app/core/table.h"
#include "app/http/message.h"
#include "app/http/router.h"
#include "app/http/transport.h"

namespace vc {

namespace desktop {
class SetupGate;
class Worker;
}  // namespace desktop

struct AppOptions {
  std::filesystem::path web_dir = core::source_dir() / "web";
  std::filesystem::path node_modules = core::source_dir() / "node_modules";
  http::TransportLimits limits;
  // The desktop edition's housekeeping worker (release check, reading feed,
  // backups); tests that drive its turns themselves switch it off.
  bool housekeeping = true;
  // Routes added after the application's own (tests add probes this way).
  std::function<void(http::Router&)> extra_routes;
};

// Start-up refused; the message is what the operator reads.
struct StartupError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Every table of the data model, in creation order.
std::vector<const db::Table*> data_model();

// Start-up texts, kept apart so they can be checked word for word.
std::string production_refusal(const std::vector<std::string>& problems);
std::string unreachable_database(const std::string& driver_error, const std::string& database_url);
std::string drift_warning(const db::Table& table, const std::vector<const db::Column*>& missing,
                          db::Dialect dialect);

class App {
 public:
  explicit App(AppOptions options = {});
  ~App();

  // Start-up steps in order; throws StartupError when start-up is refused.
  void startup();
  // Binds the main listener and starts serving; returns the bound port.
  unsigned short serve(const std::string& host, unsigned short port);
  // Hands the application to the clinic-network listener (desktop edition),
  // which starts when network access is switched on.
  void attach_lan();
  // Stops accepting, finishes requests in flight, closes the store.
  void stop();
  void wait();

  // The whole request pipeline, outside in.
  http::Response handle(http::Request& req);

  db::Store& store();
  http::Router& router() { return router_; }

 private:
  struct Statics;
  AppOptions options_;
  std::unique_ptr<db::Store> store_;
  http::Router router_;
  std::unique_ptr<Statics> statics_;
  std::unique_ptr<http::Server> server_;
  std::unique_ptr<desktop::SetupGate> setup_gate_;
  bool lan_attached_ = false;
  std::unique_ptr<desktop::Worker> worker_;
  // Paths of the routes answered on the I/O thread (see Route::on_io_thread).
  std::set<std::string, std::less<>> io_thread_paths_;

  struct Carried;
  void mount_routes();
  http::TransportLimits transport_limits();
  http::Response layered(const std::shared_ptr<const http::Request>& req);
  http::Response route(const std::shared_ptr<const http::Request>& req);
  http::Response run(http::Context& ctx, const http::Continuation& handler);
  http::Response later(http::Context& ctx);
  http::Response resume(const std::shared_ptr<const Carried>& carried,
                        const http::Continuation& next);
  http::Response finish(const http::Request& req, http::Response res);
};

}  // namespace vc
