// Linux: flock for the single running copy, a Chromium-family browser on the
// PATH for the app window, xdg-open for the default browser.
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "launcher/platform.h"

extern char** environ;

namespace vc::launcher {

namespace fs = std::filesystem;

namespace {

class FlockInstance : public InstanceLock {
 public:
  explicit FlockInstance(int fd) : fd_(fd) {}
  ~FlockInstance() override { ::close(fd_); }

 private:
  int fd_;
};

class SpawnedProcess : public Process {
 public:
  explicit SpawnedProcess(pid_t pid) : pid_(pid) {}
  void wait() override {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }

 private:
  pid_t pid_;
};

std::optional<fs::path> on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::stringstream folders(path);
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    if (folder.empty()) continue;
    const auto candidate = fs::path(folder) / name;
    if (::access(candidate.c_str(), X_OK) == 0 && !fs::is_directory(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace

// Two servers on one database and one state file would undo each other's
// writes, so every system gets a single running copy, not only Windows.
std::unique_ptr<InstanceLock> claim_single_instance(const fs::path& data_dir) {
  const auto file = data_dir / "instance.lock";
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<FlockInstance>(fd);
}

std::optional<fs::path> find_app_browser() {
  for (const char* name : {"chromium", "chromium-browser", "google-chrome", "google-chrome-stable",
                           "microsoft-edge", "microsoft-edge-stable"})
    if (auto p = on_path(name)) return p;
  return std::nullopt;
}

std::unique_ptr<Process> start_process(const fs::path& program,
                                       const std::vector<std::string>& args) {
  std::vector<std::string> all{program.string()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The child must not inherit the launcher's blocked signals.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return nullptr;
  return std::make_unique<SpawnedProcess>(pid);
}

void open_default_browser(const std::string& url) {
  auto opener = on_path("xdg-open");
  if (!opener) return;
  // xdg-open hands the address over and ends; reap it so it leaves no zombie.
  if (auto p = start_process(*opener, {url})) {
    std::thread([p = std::shared_ptr<Process>(std::move(p))] { p->wait(); }).detach();
  }
}

// No tray implementation on Linux yet: desktops differ (StatusNotifierItem
// over D-Bus, XEmbed), and the program runs fine without one.
std::unique_ptr<Tray> create_tray(const fs::path&, TrayMenu) { return nullptr; }

fs::path program_folder() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path() : exe.parent_path();
}

void detach_from_console_if_windowed() {}

}  // namespace vc::launcher
