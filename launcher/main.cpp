// vellumcrest-clinic: the desktop edition. One copy per PC; the server on
// loopback only, the console in an app window, a last backup when it closes.
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>

#ifndef _WIN32
#include <pthread.h>
#endif

#include "app/app.h"
#include "app/core/log.h"
#include "app/core/memory.h"
#include "app/core/settings.h"
#include "app/desktop/backup.h"
#include "app/desktop/lan.h"
#include "app/desktop/state_file.h"
#include "app/desktop/version.h"
#include "launcher/launcher.h"
#include "launcher/platform.h"

namespace fs = std::filesystem;
using namespace vc;

namespace {

// The one quit request: any thread may set it; main waits for it and shuts
// down alone.
class QuitEvent {
 public:
  void set() {
    {
      std::lock_guard lock(m_);
      set_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return set_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool set_ = false;
};

QuitEvent quit;

std::shared_ptr<spdlog::logger> logger() { return log::get("vellumcrest.launcher"); }

// Opens an app window on `base` and, when a browser process was started,
// watches it: a window that closes after more than 5 seconds ends the program.
void open_window(const std::string& base, const fs::path& data_dir, bool watch) {
  if (auto browser = launcher::find_app_browser()) {
    auto process = launcher::start_process(*browser, launcher::window_arguments(base, data_dir));
    if (process) {
      if (!watch) return;
      std::thread([p = std::shared_ptr<launcher::Process>(std::move(process))] {
        const auto started = std::chrono::steady_clock::now();
        p->wait();
        // A browser already running with this profile takes the window over
        // and the process we started ends at once: that is not a close.
        if (std::chrono::steady_clock::now() - started > std::chrono::seconds(5)) {
          logger()->info("app window closed");
          quit.set();
        }
      }).detach();
      return;
    }
    logger()->warn("could not start {}", browser->string());
  }
  launcher::open_default_browser(base + "/console/");
}

}  // namespace

int main(int argc, char** argv) {
  vc::core::tune_allocator();
  launcher::detach_from_console_if_windowed();
  fs::path data_dir;
  try {
    data_dir = launcher::data_folder();
  } catch (const std::exception& e) {
    std::cerr << "Cannot prepare the data folder: " << e.what() << "\n";
    return 1;
  }
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--version") {
      std::cout << desktop::APP_VERSION << "\n";
      return 0;
    }

  launcher::start_log(data_dir);
  auto log = logger();

  auto instance = launcher::claim_single_instance(data_dir);
  if (!instance) {
    // Another copy serves this data folder: open a window on it and leave.
    try {
      if (auto port = launcher::read_port_file(data_dir)) {
        log->info("already running on port {}; opening a window", *port);
        open_window(launcher::base_address(*port), data_dir, false);
      }
    } catch (...) {
    }
    return 0;
  }

#ifndef _WIN32
  // SIGINT and SIGTERM become the quit request, handled as ordinary code.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread([signals] {
    int sig = 0;
    sigwait(&signals, &sig);
    logger()->info("signal {} received", sig);
    quit.set();
  }).detach();
#endif
  // What a burst of requests freed goes back to the system soon after (a
  // thread started after the mask, so that it never takes the signals).
  const vc::core::MemoryReleaser releaser(std::chrono::seconds(5));

  const auto port = launcher::choose_port();
  if (!port) {
    log->critical("no free port");
    return 1;
  }
  const auto secret = launcher::installation_secret(data_dir);
  for (const auto& [name, value] : launcher::server_environment(data_dir, secret, *port)) {
#ifdef _WIN32
    _putenv_s(name.c_str(), value.c_str());
#else
    setenv(name.c_str(), value.c_str(), 1);
#endif
  }
  launcher::write_port_file(data_dir, *port);

  std::unique_ptr<App> app;
  try {
    core::install_settings(core::load_settings_from_process());
    app = std::make_unique<App>();
    app->startup();
    app->serve("127.0.0.1", *port);
  } catch (const std::exception& e) {
    log->critical("the server did not start: {}", e.what());
    return 1;
  }
  const auto base = launcher::base_address(*port);
  if (!launcher::wait_for_health(base)) log->warn("the server did not answer /health in time");
  log->info("Vellumcrest Clinic serving on {} (data in {})", base, data_dir.string());
  try {
    app->attach_lan();
  } catch (const std::exception& e) {
    log->warn("network listener did not start: {}", e.what());
  }

  open_window(base, data_dir, true);

  const auto exe_dir = launcher::program_folder();
  auto tray = launcher::create_tray(
      exe_dir / "vellumcrest-clinic.ico",
      {.open = [&] { open_window(base, data_dir, true); },
       .back_up = [] { std::thread([] { desktop::backup::run(false); }).detach(); },
       .quit = [] { quit.set(); }});
  if (!tray) log->warn("tray icon unavailable");

  quit.wait();

  log->info("closing — final backup");
  {
    // Not forced: nothing is uploaded when the data did not change.
    const auto token = desktop::state::get("device_token");
    const auto before = desktop::state::get("backup_checked_at");
    const auto result = desktop::backup::run(false);
    if (!token.is_string() || token.as_string().empty())
      log->info("backup skipped: this PC is not connected to a cloud account");
    else if (!result.at("error").as_string().empty() && result.at("checked_at") != before)
      log->error("final backup failed: {}", std::string(result.at("error").as_string()));
  }
  if (tray) {
    try {
      tray->stop();
    } catch (...) {
    }
  }
  desktop::lan::stop();
  app->stop();
  log->info("stopped");
  log->flush();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  std::_Exit(0);
}
