// The request's unit of work as routes meet it: opened at first use, on the
// writer only for routes that declare they write, committed once, and loud
// about every misuse.
#include <gtest/gtest.h>

#include <future>

#include "app/auth/users.h"
#include "app/core/audit.h"
#include "app/core/store.h"
#include "app/http/message.h"
#include "app/patients/tables.h"
#include "tests/support/staff.h"
#include "tests/support/test_server.h"

namespace vc {
namespace {

namespace json = boost::json;
using http::Access;
using http::Context;
using test::TestServer;

// Counts through a read unit of its own, apart from any request's unit. The table name is spliced
// into the SQL as given.
std::int64_t rows_in(TestServer& server, const std::string& table) {
  db::Unit u(server.app().store(), db::Mode::Read);
  return u.query_one("SELECT count(*) AS n FROM " + table)->i64("n");
}

// Records one audit row for the caller; what each probe does around it differs.
void note(Context& ctx, const char* action) { ctx.audit(action, "probe", ctx.param("id")); }

// Registers routes that each break, or keep, one rule of the request's unit of work; the fixture
// installs them through AppOptions::extra_routes.
void add_probes(http::Router& r) {
  // Declares it writes and records an audit row, but never commits; the expected answer is 500
  // with the row discarded.
  r.add({.method = "POST",
         .path = "/probe/forgets/{id}",
         .writes = true,
         .handler = [](Context& ctx) -> json::value {
           note(ctx, "probe.forgot");
           return json::object{{"ok", true}};
         }});
  // A GET without writes = true that still runs an INSERT; the expected answer is 500 with no row
  // kept.
  r.add({.method = "GET", .path = "/probe/sneaks/{id}", .handler = [](Context& ctx) -> json::value {
           ctx.db().exec(
               "INSERT INTO audit_log (id, action, at) VALUES ('AUD-SNEAK', 'x', "
               "'2026-01-01T00:00:00')");
           return json::object{{"ok", true}};
         }});
  // A GET that declares writes = true may write, and commits its one audit row.
  r.add({.method = "GET",
         .path = "/probe/records/{id}",
         .writes = true,
         .handler = [](Context& ctx) -> json::value {
           note(ctx, "probe.read_recorded");
           ctx.db().commit();
           return json::object{{"ok", true}};
         }});
  // Commits, then writes again in a new transaction that nothing commits; the expected answer is
  // 500, and only the committed row stays.
  r.add({.method = "POST",
         .path = "/probe/after-commit/{id}",
         .writes = true,
         .handler = [](Context& ctx) -> json::value {
           note(ctx, "probe.committed");
           ctx.db().commit();
           note(ctx, "probe.after");  // a second transaction nobody would commit
           return json::object{{"ok", true}};
         }});
  // Opens a second writer while the request holds one; this must be refused at once rather than
  // wait on its own lock.
  r.add({.method = "POST",
         .path = "/probe/nested/{id}",
         .writes = true,
         .handler = [](Context& ctx) -> json::value {
           note(ctx, "probe.outer");
           // The request's own unit already holds the writer through the note above, so this is
           // the second writer.
           db::Unit second(ctx.store(), db::Mode::Write);
           second.exec("DELETE FROM audit_log");
           second.commit();
           ctx.db().commit();
           return json::object{{"ok", true}};
         }});
  // The body schema requires "word", so the continuation can read it.
  r.add({.method = "POST",
         .path = "/probe/later/{id}",
         .writes = true,
         .body =
             [] {
               // A function-local static, so the pointer handed to the router stays valid for the
               // life of the process.
               static const http::Schema s{"LaterIn", {http::Field::string("word").required()}};
               return &s;
             }(),
         .handler = [](Context& ctx) -> json::value {
           // The continuation's answer becomes the response, as the test below shows, while this
           // handler returns nullptr.
           ctx.defer(0, [](Context& later) -> json::value {
             // A fresh context: same request, caller and input; its own unit.
             note(later, "probe.later");
             later.db().commit();
             return json::object{{"id", later.param("id")},
                                 {"word", later.body.str("word")},
                                 {"caller", later.caller().id}};
           });
           return nullptr;
         }});
  // A public route whose handler throws, so the error log line shows how a token in the path is
  // printed.
  r.add({.method = "GET",
         .path = "/public/probe/{token}",
         .access = Access::Public,
         .handler = [](Context&) -> json::value { throw std::runtime_error("probe fault"); }});
  // The role list carries its own refusal text, which is sent back as the 403 detail.
  r.add({.method = "GET",
         .path = "/probe/prescribe/{id}",
         .roles = http::Roles{{auth::OWNER, auth::DENTIST}, "Not permitted to prescribe"},
         .handler = [](Context&) -> json::value {
           return json::object{{"ok", true}};
         }});
  // Reads a query field the route never declared; no query schema is given, so the read must fail.
  r.add({.method = "GET",
         .path = "/probe/undeclared/{id}",
         .handler = [](Context& ctx) -> json::value { return json::string(ctx.query.str("q")); }});
}

// Each test gets a fresh server. db_wait_ms 300 bounds how long a writing request waits for the
// writer before answering 503.
class UnitOfWork : public ::testing::Test {
 protected:
  TestServer server{[](core::Settings& s, AppOptions& o) {
    // A short wait keeps the 503 tests quick.
    s.db_wait_ms = 300;
    o.extra_routes = add_probes;
  }};
  test::StaffLogin owner = test::make_staff(server, "owner");
  test::StaffLogin desk = test::make_staff(server, "front_desk");
};

// The audit count is taken before the call and checked after, so only this request's effect is
// measured.
TEST_F(UnitOfWork, AWriteThatWasNeverCommittedIsAFaultNotASuccess) {
  const auto audits = rows_in(server, "audit_log");
  auto r = server.post("/probe/forgets/X1", json::object{}, owner.auth());
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(r.body, R"({"detail":"Internal Server Error"})");
  EXPECT_TRUE(server.logs().contains(
      "ERROR vellumcrest.clinic: POST /probe/forgets/{id} wrote without committing; the write "
      "was discarded"));
  // Nothing of the uncommitted write remains.
  EXPECT_EQ(rows_in(server, "audit_log"), audits);
}

// A link's token is its password: a fault on a patient's page must not write
// it into the log.
TEST_F(UnitOfWork, AFaultIsLoggedWithTheLinkTokenMasked) {
  // Shaped like a link token, so the masking has a segment to hide.
  const std::string token = "Ab3dEf6hJk9mNp2qRs5tUv8wXy1zAb4d";
  // The same route is reached at the root and under /api, and both forms are masked.
  for (const std::string prefix : {"", "/api"}) {
    const auto r = server.get(prefix + "/public/probe/" + token);
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_TRUE(server.logs().contains("ERROR vellumcrest.clinic: Unhandled error on GET " +
                                       prefix + "/public/probe/***: probe fault"));
  }
  // The token appears in no log line at all.
  EXPECT_FALSE(server.logs().contains(token));
}

TEST(LoggablePath, TokenSegmentsAreMasked) {
  // Segments after a /public/<kind>/ prefix are masked, including every later segment as in the
  // portal case. A long token-like segment is masked anywhere in the path, while an id such as
  // PAT-ABC234 and "/public/clinic" are kept.
  const std::pair<const char*, const char*> cases[] = {
      {"/patients/PAT-ABC234", "/patients/PAT-ABC234"},
      {"/public/consent/Ab3dEf6hJk9mNp2qRs5tUv8wXy1zAb4d", "/public/consent/***"},
      {"/api/public/reschedule/x", "/api/public/reschedule/***"},
      {"/public/portal/abc/booking", "/public/portal/***/***"},
      {"/public/clinic", "/public/clinic"},
      {"/something/Ab3dEf6hJk9mNp2qRs5tUv8wXy1z", "/something/***"},  // a token anywhere
      {"/", "/"},
  };
  for (const auto& [path, shown] : cases) EXPECT_EQ(http::loggable_path(path), shown) << path;
}

TEST_F(UnitOfWork, ARouteWritesOnlyWhenItSaysSoWhateverItsMethod) {
  const auto audits = rows_in(server, "audit_log");
  // The undeclared write is refused and leaves the count as it was.
  EXPECT_EQ(server.get("/probe/sneaks/X1", owner.auth()).status, 500);
  EXPECT_EQ(rows_in(server, "audit_log"), audits);
  // A GET that declares it writes records what it must.
  EXPECT_EQ(server.get("/probe/records/X1", owner.auth()).status, 200);
  EXPECT_EQ(rows_in(server, "audit_log"), audits + 1);
}

// Commit followed by further use, and a second writer, both fail the request with 500.
TEST_F(UnitOfWork, UseAfterCommitAndASecondWriterAreRefusedAtOnce) {
  const auto audits = rows_in(server, "audit_log");
  // The 500 does not undo the part already committed: the count is one higher.
  EXPECT_EQ(server.post("/probe/after-commit/X1", json::object{}, owner.auth()).status, 500);
  EXPECT_EQ(rows_in(server, "audit_log"), audits + 1);  // the committed part only
  // Without the check this request would wait for itself forever.
  EXPECT_EQ(server.post("/probe/nested/X1", json::object{}, owner.auth()).status, 500);
  EXPECT_EQ(rows_in(server, "audit_log"), audits + 1);
}

// The holder takes the writer with an UPDATE that changes nothing. A writing request then waits
// the 300 ms db_wait_ms and answers 503 with retry-after 1.
TEST_F(UnitOfWork, AWriterHeldTooLongAnswers503AndOnlyWritersWait) {
  db::Unit holder(server.app().store(), db::Mode::Write);
  // The no-op UPDATE is enough to take the write lock; the holder keeps it until the rollback
  // below.
  holder.exec("UPDATE clinics SET name = name");
  auto r = server.post("/patients", json::object{{"name", "Asha"}, {"phone", "9876543210"}},
                       desk.auth());
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, R"({"detail":"The clinic's database is busy. Please try again in a moment."})");
  // The client is told to retry after one second.
  EXPECT_EQ(r.header("retry-after"), "1");
  // Sign-in checks and reads go on meanwhile.
  EXPECT_EQ(server.get("/patients?q=asha", desk.auth()).status, 200);
  // Releasing the writer lets the same POST through with 201.
  holder.rollback();
  EXPECT_EQ(
      server.post("/patients", json::object{{"name", "Asha"}, {"phone", "9876543210"}}, desk.auth())
          .status,
      201);
}

// The deferred step sees the path id, the body's word and the caller as the first handler did, and
// writes its audit row under the same actor.
TEST_F(UnitOfWork, AContinuationRunsWithAFreshContextOfTheSameRequest) {
  auto r = server.post("/probe/later/X7", json::object{{"word", "hello"}}, owner.auth());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), (json::object{{"id", "X7"}, {"word", "hello"}, {"caller", owner.user.id}}));
  // The security header shows the continuation's answer passed through the normal response path.
  EXPECT_EQ(r.header("x-content-type-options"), "nosniff");  // finished like any answer
  // The audit row carries the caller as actor and the path id as entity.
  db::Unit u(server.app().store(), db::Mode::Read);
  EXPECT_TRUE(
      u.query_one("SELECT 1 AS n FROM audit_log WHERE action = 'probe.later' AND "
                  "actor_id = ? AND entity_id = 'X7'",
                  {owner.user.id}));
}

// The front desk is refused with the route's own text; the owner passes.
TEST_F(UnitOfWork, ARouteCarriesItsOwnRoleRefusal) {
  auto r = server.get("/probe/prescribe/X1", desk.auth());
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, R"({"detail":"Not permitted to prescribe"})");
  EXPECT_EQ(server.get("/probe/prescribe/X1", owner.auth()).status, 200);
}

// The 500 and the log line both come from reading "q" without a declared query schema.
TEST_F(UnitOfWork, ReadingInputTheSchemaDoesNotDeclareIsAFault) {
  EXPECT_EQ(server.get("/probe/undeclared/X1?q=1", owner.auth()).status, 500);
  EXPECT_TRUE(server.logs().contains("input 'q' is not declared by the route"));
}

TEST_F(UnitOfWork, AuthenticationDoesNotTakeTheWriter) {
  // A writing route whose handler never needs the database holds no writer:
  // the refusal of a bad body comes while another request holds it.
  db::Unit holder(server.app().store(), db::Mode::Write);
  holder.exec("UPDATE clinics SET name = name");
  // The body lacks the required phone, so validation answers 422 before the handler would take the
  // writer, even while the holder blocks writes.
  auto r = server.post("/patients", json::object{{"name", "Asha"}}, desk.auth());
  EXPECT_EQ(r.status, 422) << r.body;
}

}  // namespace
}  // namespace vc
