// PostgreSQL for the tests that only that dialect has.
#pragma once

#include <string>

#include "tests/support/test_server.h"

namespace vc::test {

// The shared test cluster's own database, and another database on it.
std::string postgres_admin_url();
std::string postgres_url(const std::string& database);

// A cluster of the test's own, for faults that would disturb every other test
// on the shared one. Started at construction, removed at destruction.
class OwnCluster {
 public:
  OwnCluster();
  ~OwnCluster();
  OwnCluster(const OwnCluster&) = delete;
  OwnCluster& operator=(const OwnCluster&) = delete;
  std::string url() const { return url_; }  // its `postgres` database
  void halt();                              // the server stops; its files stay
  void resume();                            // and starts again
  void restart();                           // every connection is cut

 private:
  TempDir dir_;
  std::string state_;
  std::string url_;
};

}  // namespace vc::test
