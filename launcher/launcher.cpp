/*
 * Prepares and runs the desktop edition's startup steps around one data folder: finding and
 * creating it, writing a size-rotated log there, making or reading the installation secret,
 * probing a free loopback port, building the server's environment, keeping the chosen port in
 * port.txt and polling the server's /health. Most steps take the folder that data_folder returns,
 * and that call must come first, since it creates the logs folder that start_log writes into.
 */
#include "launcher/launcher.h"

#include <curl/curl.h>
#include <spdlog/details/file_helper.h>
#include <spdlog/sinks/base_sink.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/auth/tokens.h"
#include "app/core/ids.h"
#include "app/core/log.h"
#include "app/core/text.h"
#include "app/desktop/version.h"

namespace vc::launcher {

namespace fs = std::filesystem;

namespace {

// Five MiB a file (5 × 1024 × 1024) and three numbered older copies.
constexpr std::size_t LOG_BYTES = 5242880;
constexpr std::size_t LOG_BACKUPS = 3;

// A size-rotated file whose older copies are app.log.1 to app.log.3, the
// names operators expect; spdlog's own rotating sink names them app.1.log.
class RotatingLog : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Opened for appending, not truncated, and the count starts from the existing size, so a restart
  // keeps counting toward the same rotation.
  explicit RotatingLog(fs::path file) : file_(std::move(file)) {
    helper_.open(file_.string(), false);
    size_ = helper_.size();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    // A line that would pass the limit rotates first: at 5,242,800 bytes a 100-byte line makes
    // 5,242,900 > 5,242,880. The size_ > 0 test keeps an empty file from rotating into an empty
    // backup.
    if (size_ > 0 && size_ + line.size() > LOG_BYTES) rotate();
    helper_.write(line);
    size_ += line.size();
    // Few lines, and each may be the last before a crash: written through.
    helper_.flush();
  }
  void flush_() override { helper_.flush(); }

 private:
  void rotate() {
    helper_.close();
    const auto numbered = [&](std::size_t n) {
      return n == 0 ? file_ : fs::path(file_.string() + "." + std::to_string(n));
    };
    std::error_code ec;
    // Drops app.log.3, shifts .2 to .3, .1 to .2 and app.log to .1. Errors go to ec, so a missing
    // copy stops nothing, and the reopen truncates.
    fs::remove(numbered(LOG_BACKUPS), ec);
    for (std::size_t n = LOG_BACKUPS; n > 0; --n) fs::rename(numbered(n - 1), numbered(n), ec);
    helper_.open(file_.string(), true);
    size_ = 0;
  }
  fs::path file_;
  spdlog::details::file_helper helper_;
  std::size_t size_ = 0;
};

#ifdef _WIN32
using Socket = SOCKET;
void close_socket(Socket s) { ::closesocket(s); }
bool valid(Socket s) { return s != INVALID_SOCKET; }
Socket probe_socket() {
  // WSAStartup runs once per process; if it failed, every probe returns INVALID_SOCKET.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started ? ::socket(AF_INET, SOCK_STREAM, 0) : INVALID_SOCKET;
}
#else
using Socket = int;
void close_socket(Socket s) { ::close(s); }
bool valid(Socket s) { return s >= 0; }
Socket probe_socket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
#endif

// Binds and closes at once: the server binds the port itself a moment later.
bool bind_probe(unsigned short port, unsigned short* bound) {
  const Socket fd = probe_socket();
  if (!valid(fd)) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (ok) {
    socklen_t len = sizeof addr;
    ok = ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    *bound = ntohs(addr.sin_port);
  }
  close_socket(fd);
  return ok;
}

// Accepts every byte and keeps none; returning less would make curl abort the transfer.
std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

}  // namespace

fs::path data_folder() {
  fs::path dir;
  // An empty variable counts as unset.
  if (const char* v = std::getenv("VC_DATA_DIR"); v && *v) {
    dir = v;
  } else if (const char* local = std::getenv("LOCALAPPDATA"); local && *local) {
    dir = fs::path(local) / desktop::APP_NAME;
  } else {
    const char* home = std::getenv("HOME");
    // Without HOME the folder is made under the current directory.
    dir = fs::path(home ? home : ".") / ".local" / "share" / desktop::APP_NAME;
  }
  // create_directories throws on failure, which main reports and then exits.
  fs::create_directories(dir / "logs");
  return fs::absolute(dir);
}

void start_log(const fs::path& data_dir) {
  log::add_sink(std::make_shared<RotatingLog>(data_dir / "logs" / "app.log"));
  log::set_level(spdlog::level::info);
}

std::string installation_secret(const fs::path& data_dir) {
  const auto file = data_dir / "secret.key";
  if (!fs::exists(file)) {
    // Created exclusively with owner-only access: the secret signs every session.
    const auto secret = auth::base64url_encode(core::random_bytes(48));
    const auto tmp = data_dir / "secret.key.tmp";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << secret;
    }
    // Access is narrowed on the temporary file before the rename, so secret.key never exists with
    // wider access.
    fs::permissions(tmp, fs::perms::owner_read | fs::perms::owner_write);
    fs::rename(tmp, file);
  }
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // Trimmed, so a newline added by hand does not change the secret.
  return std::string(core::trim(text.str()));
}

std::optional<unsigned short> choose_port() {
  unsigned short bound = 0;
  // The preferred port first, then any the system gives.
  if (bind_probe(PREFERRED_PORT, &bound)) return bound;
  if (bind_probe(0, &bound)) return bound;
  return std::nullopt;
}

std::string base_address(unsigned short port) { return "http://127.0.0.1:" + std::to_string(port); }

std::vector<std::pair<std::string, std::string>> server_environment(const fs::path& data_dir,
                                                                    const std::string& secret,
                                                                    unsigned short port) {
  auto db = (data_dir / "clinic.db").string();
  for (auto& c : db)
    if (c == '\\') c = '/';
  const auto base = base_address(port);
  return {{"DATABASE_URL", "sqlite:///" + db},
          {"JWT_SECRET", secret},
          {"ENV", "desktop"},
          {"DESKTOP", "true"},
          {"DATA_DIR", data_dir.string()},
          {"PUBLIC_URL", base},
          {"PUBLIC_LINKS_ENABLED", "false"},
          {"CORS_ORIGINS", base},
          {"SEED_ON_START", "true"}};
}

void write_port_file(const fs::path& data_dir, unsigned short port) {
  std::ofstream(data_dir / "port.txt", std::ios::binary | std::ios::trunc) << port;
}

// Empty, non-numeric, zero or above 65535 gives nothing rather than a bad port.
std::optional<unsigned short> read_port_file(const fs::path& data_dir) {
  std::ifstream in(data_dir / "port.txt");
  long port = 0;
  if (!(in >> port) || port <= 0 || port > 65535) return std::nullopt;
  return static_cast<unsigned short>(port);
}

std::vector<std::string> window_arguments(const std::string& base, const fs::path& data_dir) {
  return {"--app=" + base + "/console/",
          "--user-data-dir=" + (data_dir / "window").string(),
          "--no-first-run",
          "--no-default-browser-check",
          "--disable-features=Translate,msEdgeSidebarV2",
          "--window-size=1366,860",
          std::string("--class=") + desktop::APP_NAME};
}

bool wait_for_health(const std::string& base) {
  const auto url = base + "/health";
  // Each try lasts at most 1 s, then 0.1 s passes, so the wait ends within about 20 to 220 s.
  for (int attempt = 0; attempt < 200; ++attempt) {
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Loopback requests bypass any configured proxy; NOSIGNAL keeps curl from using signals for
    // its timeout.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    long status = 0;
    // A failed transfer leaves status at 0, which counts as not yet healthy.
    if (curl_easy_perform(curl) == CURLE_OK)
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    if (status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace vc::launcher
