// Small readers shared by the staff and account-security API tests.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "app/core/store.h"
#include "tests/support/test_server.h"

namespace vc::test {

// The {"detail": sentence} of a refusal, or a marker naming what came instead.
inline std::string detail(const HttpResult& r) {
  const auto v = r.json();
  if (!v.is_object() || !v.as_object().contains("detail") || !v.at("detail").is_string())
    return "<no detail: " + r.body + ">";
  return std::string(v.at("detail").as_string());
}

struct AuditRow {
  std::string actor_id, entity_type, entity_id, ip;
  boost::json::object detail;
};

inline std::vector<AuditRow> audit_rows(TestServer& server, const std::string& action) {
  db::Unit db(server.app().store(), db::Mode::Read);
  std::vector<AuditRow> out;
  // In the order written: the clock may be pinned, so times tie.
  for (const auto& r : db.query(std::string("SELECT * FROM audit_log WHERE action = ? ORDER BY ") +
                                    (on_postgres() ? "ctid" : "rowid"),
                                {action}))
    out.push_back({r.str("actor_id"), r.str("entity_type"), r.str("entity_id"), r.str("ip"),
                   boost::json::parse(r.str("detail")).as_object()});
  return out;
}

inline void expect_not_logged(TestServer& server, const std::vector<std::string>& secrets) {
  for (const auto& line : server.logs().lines())
    for (const auto& s : secrets)
      if (!s.empty()) {
        EXPECT_EQ(line.find(s), std::string::npos) << "secret in log line: " << line;
      }
}

// Runs every request on its own thread, released together, and gives the
// answers in the order given.
inline std::vector<HttpResult> at_once(const std::vector<std::function<HttpResult()>>& calls) {
  std::vector<HttpResult> out(calls.size());
  std::latch go(static_cast<std::ptrdiff_t>(calls.size()));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < calls.size(); ++i)
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      out[i] = calls[i]();
    });
  for (auto& t : threads) t.join();
  return out;
}

}  // namespace vc::test
