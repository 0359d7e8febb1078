// The API test fixture: the real server on port 0 with its own temporary
// folder and database, spoken to over HTTP.
#pragma once

#include <gtest/gtest.h>
#include <boost/json.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/core/settings.h"
#include "tests/support/log_capture.h"

namespace vc::test {

struct HttpResult {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;

  std::optional<std::string> header(std::string_view name) const;
  boost::json::value json() const;  // parses the body; fails the test when it is not JSON
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A fresh temporary folder, removed when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Settings for a test: the folder's database (database_url) and a data
// folder inside `dir`, dev env.
core::Settings test_settings(const std::filesystem::path& dir);

// The API suite runs on SQLite, or on PostgreSQL when VC_TEST_POSTGRES names
// the state file of a test cluster (tests/support/pg_cluster.sh; ctest's
// `postgres` fixture starts one, and a test binary run by hand starts its own).
bool on_postgres();
// The database of a test folder: a SQLite file inside it, or a PostgreSQL
// database made for it on first use and dropped with the folder.
std::string database_url(const std::filesystem::path& dir);
void drop_database_of(const std::filesystem::path& dir);

class TestServer {
 public:
  using Configure = std::function<void(core::Settings&, AppOptions&)>;
  // Installs settings (after `configure`), runs start-up and serves on port 0.
  explicit TestServer(const Configure& configure = {});
  ~TestServer();

  unsigned short port() const { return port_; }
  std::string url(const std::string& path) const;
  App& app() { return *app_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  LogCapture& logs() { return logs_; }

  HttpResult request(const std::string& method, const std::string& path,
                     const std::string& body = "", const HeaderList& headers = {});
  HttpResult get(const std::string& path, const HeaderList& headers = {});
  HttpResult post(const std::string& path, const boost::json::value& body,
                  const HeaderList& headers = {});
  HttpResult patch(const std::string& path, const boost::json::value& body,
                   const HeaderList& headers = {});
  HttpResult del(const std::string& path, const HeaderList& headers = {});
  // A POST sent from another loopback address (127.0.0.2, ...), so the server
  // sees a different caller.
  HttpResult post_from(const std::string& local_address, const std::string& path,
                       const boost::json::value& body, const HeaderList& headers = {});

 private:
  TempDir dir_;
  LogCapture logs_;
  std::unique_ptr<App> app_;
  unsigned short port_ = 0;
};

// One HTTP request with libcurl (no proxy, 30 s timeout), from `local_address`
// when one is given.
HttpResult http_request(const std::string& method, const std::string& url,
                        const std::string& body = "", const HeaderList& headers = {},
                        const std::string& local_address = "");

// For HTTPS to the clinic-network listener: trust only this certificate file
// (the server's self-signed one), and send from this local address (another
// 127.0.0.x stands in for another PC).
struct ClientOptions {
  std::string ca_file;
  std::string local_ip;
};
HttpResult http_request(const std::string& method, const std::string& url, const std::string& body,
                        const HeaderList& headers, const ClientOptions& options);

// The same request sent from `n` threads at once; the answers in no order.
std::vector<HttpResult> at_once(int n, const std::function<HttpResult()>& send);

// Of the answers to one raced request: exactly one is `won` (200 unless told),
// and every other is `refused` with exactly `detail`.
void expect_one_winner(const std::vector<HttpResult>& answers, int refused,
                       const std::string& detail, int won = 200);

}  // namespace vc::test
