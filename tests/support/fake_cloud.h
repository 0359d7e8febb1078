// A stand-in for the maker's cloud service on 127.0.0.1: records every request
// it receives and answers what the test told it to (errors, unreadable JSON,
// slow answers, redirects), or a plausible default for the account calls.
#pragma once

#include <boost/json.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/http/message.h"
#include "app/http/transport.h"

namespace vc::test {

struct CloudReceived {
  std::string method;
  std::string target;  // path and query
  http::Headers headers;
  std::string body;
  std::optional<std::string> header(std::string_view name) const;
  boost::json::value json() const;
};

struct CloudReply {
  int status = 200;
  std::string body = "{}";
  std::string content_type = "application/json";
  double delay_seconds = 0;   // answered this much later, without holding a thread
  std::string redirect_to{};  // a 302 to this address
};

// A backup the fake service holds: what the PC uploaded.
struct StoredBackup {
  std::string id;
  std::string bytes;                          // the file part, as received
  std::map<std::string, std::string> fields;  // sha256, stats, app_version
  std::string filename;
};

// Besides the replies set with on(), the service keeps backups: POST
// /pms/backups stores the upload, GET /pms/backups lists them (newest first),
// GET /pms/backups/{id}/download answers the file, or a 302 to
// /files/{id} when downloads are redirected. A reply set with on() for the
// exact path wins over all of these.
class FakeCloud {
 public:
  FakeCloud();
  ~FakeCloud();
  std::string url(const std::string& path = "") const;

  // What "METHOD /path" answers from now on (query strings are ignored).
  void on(const std::string& method, const std::string& path, CloudReply reply);
  // Forgets the reply set for "METHOD /path".
  void off(const std::string& method, const std::string& path);
  std::vector<CloudReceived> received() const;
  // The requests to "METHOD /path", in order.
  std::vector<CloudReceived> received(const std::string& method, const std::string& path) const;

  std::vector<StoredBackup> backups() const;
  // Replaces a stored backup's bytes (a damaged or foreign file).
  void set_backup_bytes(const std::string& id, std::string bytes);
  // Adds a backup as if another PC had uploaded it; returns its id.
  std::string add_backup(std::string bytes);
  void redirect_downloads(bool on);

 private:
  http::Response answer(http::Request& req);
  mutable std::mutex mutex_;
  std::map<std::string, CloudReply> replies_;
  std::vector<StoredBackup> backups_;
  bool redirect_downloads_ = false;
  std::optional<http::Response> backup_answer(const http::Request& req);
  std::vector<CloudReceived> received_;
  std::unique_ptr<http::Server> server_;
  unsigned short port_ = 0;
};

}  // namespace vc::test
