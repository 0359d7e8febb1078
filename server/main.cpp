// vellumcrest-server: the server for development and hosted use.
#include <pthread.h>
#include <CLI/CLI.hpp>
#include <csignal>
#include <iostream>
#include <thread>

#include "app/app.h"
#include "app/core/log.h"
#include "app/core/memory.h"
#include "app/core/settings.h"

namespace {

// Blocks SIGINT and SIGTERM in every thread and waits for them on one thread,
// so shutdown runs as ordinary code rather than inside a signal handler.
sigset_t shutdown_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

int main(int argc, char** argv) {
  vc::core::tune_allocator();
  CLI::App cli{"Vellumcrest Clinic server"};
  std::string host = "127.0.0.1";
  unsigned short port = 8000;
  bool version = false;
  cli.add_option("--host", host, "address of the main listener");
  cli.add_option("--port", port, "port of the main listener");
  cli.add_flag("--version", version, "print the version and exit");
  CLI11_PARSE(cli, argc, argv);
  if (version) {
    std::cout << VC_VERSION << "\n";
    return 0;
  }

  auto log = vc::log::get("vellumcrest.clinic");
  try {
    vc::core::install_settings(vc::core::load_settings_from_process());
  } catch (const std::exception& e) {
    std::cerr << "Invalid configuration: " << e.what() << "\n";
    return 2;
  }

  const auto signals = shutdown_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // What a burst of requests freed goes back to the system soon after (a
  // thread started after the mask, so that it never takes the signals).
  const vc::core::MemoryReleaser releaser(std::chrono::seconds(5));

  try {
    vc::App app;
    app.startup();
    const auto bound = app.serve(host, port);
    const auto snapshot = vc::core::settings();
    const auto& s = *snapshot;
    log->info("Listening on http://{}:{}", host, bound);
    // On the desktop edition the network listener opens when the owner
    // switches sharing on, as under the launcher.
    if (s.desktop) app.attach_lan();
    log->info("Console: http://{}:{}/console/ — sign in as {} with the password in ADMIN_PASSWORD",
              host, bound, s.admin_email);

    std::thread waiter([&] {
      int sig = 0;
      sigwait(&signals, &sig);
      log->info("Shutting down (signal {})", sig);
      app.stop();
    });
    app.wait();
    // A stop that did not come from a signal still releases the waiting thread.
    pthread_kill(waiter.native_handle(), SIGTERM);
    waiter.join();
  } catch (const vc::StartupError& e) {
    log->critical("{}", e.what());
    return 1;
  } catch (const std::exception& e) {
    log->critical("Start-up failed: {}", e.what());
    return 1;
  }
  return 0;
}
