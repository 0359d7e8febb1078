/*
 * Runs the application in-process for API tests and talks to it through libcurl. TestServer builds
 * settings inside its own TempDir, which means an SQLite file or a per-folder PostgreSQL database
 * from database_url. It lets the caller adjust them, installs them and serves on a free port of
 * 127.0.0.1. get, post, patch and del all reach that port through http_request, which reports
 * failures with ADD_FAILURE instead of throwing. TempDir's destructor drops the folder's database
 * before deleting the folder.
 */
#include "tests/support/test_server.h"

#include <curl/curl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "app/http/message.h"

namespace vc::test {

std::optional<std::string> HttpResult::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (http::iequals(k, name)) return v;
  return std::nullopt;
}

boost::json::value HttpResult::json() const {
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  // A parse error marks the test failed but still returns whatever parse produced, so the caller
  // goes on.
  if (ec) ADD_FAILURE() << "not JSON (status " << status << "): " << body;
  return v;
}

TempDir::TempDir() {
  static std::atomic<int> counter{0};
  std::random_device rd;
  // Process id, a per-process atomic counter and a random number keep folders apart across
  // processes and instances, e.g. vc-test-4321-0-<random>.
  path_ = std::filesystem::temp_directory_path() /
          ("vc-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
           std::to_string(rd()));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  // The database is dropped before the files go. The error_code overload keeps a failed removal
  // from throwing out of the destructor.
  drop_database_of(path_);
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

core::Settings test_settings(const std::filesystem::path& dir) {
  core::Settings s;
  s.database_url = database_url(dir);
  s.data_dir = (dir / "data").string();
  // These must match SEEDED_OWNER_EMAIL and SEEDED_OWNER_PASSWORD in staff.h.
  s.admin_email = "owner@test.clinic";
  s.admin_password = "owner-password-123";
  return s;
}

TestServer::TestServer(const Configure& configure) {
  auto s = test_settings(dir_.path());
  AppOptions options;
  options.limits.worker_threads = 4;
  options.limits.io_threads = 1;
  // configure runs after the defaults and before install_settings, so it can override either. Port
  // 0 lets serve pick a free port and return it.
  if (configure) configure(s, options);
  core::install_settings(s);
  app_ = std::make_unique<App>(options);
  app_->startup();
  port_ = app_->serve("127.0.0.1", 0);
}

TestServer::~TestServer() {
  // stop runs only when app_ was built.
  if (app_) app_->stop();
}

std::string TestServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

HttpResult TestServer::request(const std::string& method, const std::string& path,
                               const std::string& body, const HeaderList& headers) {
  return http_request(method, url(path), body, headers);
}

HttpResult TestServer::get(const std::string& path, const HeaderList& headers) {
  return request("GET", path, "", headers);
}

namespace {
HeaderList with_json(HeaderList headers) {
  // Content-Type is appended after the caller's headers; the list is taken by value, so the
  // caller's copy is untouched.
  headers.emplace_back("Content-Type", "application/json");
  return headers;
}
}  // namespace

HttpResult TestServer::post(const std::string& path, const boost::json::value& body,
                            const HeaderList& headers) {
  return request("POST", path, boost::json::serialize(body), with_json(headers));
}

HttpResult TestServer::post_from(const std::string& local_address, const std::string& path,
                                 const boost::json::value& body, const HeaderList& headers) {
  // Unlike post, this calls http_request directly so the connection can come from local_address.
  return http_request("POST", url(path), boost::json::serialize(body), with_json(headers),
                      local_address);
}

HttpResult TestServer::patch(const std::string& path, const boost::json::value& body,
                             const HeaderList& headers) {
  return request("PATCH", path, boost::json::serialize(body), with_json(headers));
}

HttpResult TestServer::del(const std::string& path, const HeaderList& headers) {
  return request("DELETE", path, "", headers);
}

namespace {

size_t on_body(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  // Returning size * n tells libcurl every byte was taken; any other count aborts the transfer.
  return size * n;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* result = static_cast<HttpResult*>(user);
  std::string line(data, size * n);
  // libcurl hands over each head line, status lines included. Clearing on each status line keeps
  // only the final response's headers.
  if (line.starts_with("HTTP/")) result->headers.clear();  // a 100 Continue came first
  const auto colon = line.find(':');
  if (colon != std::string::npos) {
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    result->headers.emplace_back(http::lower(line.substr(0, colon)), value);
  }
  return size * n;
}

// With VC_CAPTURE_REQUESTS naming a folder, every request's bytes as sent are
// written there, a file each: the fuzz corpus is seeded from them.
int on_debug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  // Only outgoing header and body bytes are kept; incoming data and informational text are
  // ignored.
  if (type == CURLINFO_HEADER_OUT || type == CURLINFO_DATA_OUT)
    static_cast<std::string*>(user)->append(data, size);
  return 0;
}

void keep_capture(const std::string& bytes) {
  static std::atomic<int> counter{0};
  const char* dir = std::getenv("VC_CAPTURE_REQUESTS");
  // Files are named pid-counter.http, and the atomic counter keeps names distinct across threads.
  std::ofstream out(std::filesystem::path(dir) /
                        (std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".http"),
                    std::ios::binary);
  out << bytes;
}

struct CurlGlobal {
  // Constructed as a static inside http_request: global init runs on the first request and cleanup
  // at process exit.
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  ~CurlGlobal() { curl_global_cleanup(); }
};

}  // namespace

HttpResult http_request(const std::string& method, const std::string& url, const std::string& body,
                        const HeaderList& headers, const std::string& local_address) {
  // This overload adds no CA file, so no TLS verification options are set.
  return http_request(method, url, body, headers,
                      ClientOptions{.ca_file = "", .local_ip = local_address});
}

HttpResult http_request(const std::string& method, const std::string& url, const std::string& body,
                        const HeaderList& headers, const ClientOptions& options) {
  static CurlGlobal global;
  HttpResult result;
  CURL* curl = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& [k, v] : headers) list = curl_slist_append(list, (k + ": " + v).c_str());
  // An empty Expect header stops libcurl from sending Expect: 100-continue, so bodies go out
  // without waiting for an interim answer.
  list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // "*" bypasses any proxy from the environment for every host.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  // Keeps libcurl from using signals, which is unsafe with several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  const auto bind_to = "host!" + options.local_ip;
  if (!options.local_ip.empty()) curl_easy_setopt(curl, CURLOPT_INTERFACE, bind_to.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &result);
  if (!options.ca_file.empty()) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, options.ca_file.c_str());
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  }
  // HEAD uses NOBODY; a GET without a body keeps libcurl's default. Anything else gets its method
  // and an explicit body size, so the body is sent byte for byte.
  if (method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (method != "GET" || !body.empty()) {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  std::string sent;
  const bool capture = std::getenv("VC_CAPTURE_REQUESTS") != nullptr;
  if (capture) {
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, on_debug);
    curl_easy_setopt(curl, CURLOPT_DEBUGDATA, &sent);
  }
  const auto rc = curl_easy_perform(curl);
  // The capture is written even when the transfer failed.
  if (capture) keep_capture(sent);
  if (rc == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    result.status = static_cast<int>(status);
  } else {
    ADD_FAILURE() << method << " " << url << " failed: " << curl_easy_strerror(rc);
  }
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return result;
}

}  // namespace vc::test
