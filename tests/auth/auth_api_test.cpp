/*
 * Exercises sign-in and the current-user gate over HTTP on a TestServer that adds three probe
 * routes, one per access level. Each probe echoes the caller's id and clinical flag, so only the
 * access level decides the status. Helpers read audit rows in the order written, seed a user's
 * security row, and scan every log line for secrets. login_throttle is one object for the whole
 * process, so the Auth fixture empties it around each test, and loops that build a new server per
 * case empty it again. The cases cover the answer's shape, identical failures, the address block
 * and the account delay, the second factor and its policy, bearer parsing, roles, the forced
 * password change, trust in X-Forwarded-For, and start-up seeding.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/auth/access.h"
#include "app/auth/routes.h"
#include "app/auth/throttle.h"
#include "app/auth/tokens.h"
#include "app/auth/users.h"
#include "app/core/clock.h"
#include "app/core/settings.h"
#include "tests/support/staff.h"
#include "tests/support/test_server.h"

namespace vc::auth {
namespace {

namespace json = boost::json;
using test::HeaderList;
using test::HttpResult;
using test::TestServer;

// The owner test_settings() seeds.
constexpr const char* OWNER_EMAIL = "owner@test.clinic";
constexpr const char* OWNER_PASSWORD = "owner-password-123";

// One handler behind three access levels, so a status difference can only come from the level.
void add_probes(http::Router& r) {
  const auto who = [](http::Context& ctx) -> json::value {
    return json::object{{"id", ctx.caller().id}, {"clinical", can_see_clinical(ctx.caller())}};
  };
  r.add({.method = "GET", .path = "/probe/staff", .access = http::Access::Staff, .handler = who});
  r.add({.method = "GET",
         .path = "/probe/clinical",
         .access = http::Access::Clinical,
         .handler = who});
  r.add({.method = "GET", .path = "/probe/owner", .access = http::Access::Owner, .handler = who});
}

// The tweak is captured by value because the returned configure function outlives this call.
TestServer::Configure configure(std::function<void(core::Settings&)> more = {}) {
  return [more](core::Settings& s, AppOptions& o) {
    o.extra_routes = add_probes;
    if (more) more(s);
  };
}

json::value credentials(const std::string& email, const std::string& password) {
  return json::object{{"email", email}, {"password", password}};
}

// Returns a marker that includes the body when there is no string detail, so a failed check prints
// the body instead of throwing from .at().
std::string detail(const HttpResult& r) {
  const auto v = r.json();
  if (!v.is_object() || !v.as_object().contains("detail") || !v.at("detail").is_string())
    return "<no detail: " + r.body + ">";
  return std::string(v.at("detail").as_string());
}

// Builds the Authorization header in the standard "Bearer <token>" form.
HeaderList bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

// The audit columns the tests compare, with detail parsed into a JSON object.
struct AuditRow {
  std::string actor_id, entity_type, entity_id, ip;
  json::object detail;
};

// Rows come back in insertion order by the physical row id, ctid on Postgres and rowid on SQLite.
// The detail column must hold a JSON object, since as_object() throws otherwise.
std::vector<AuditRow> audit_rows(TestServer& server, const std::string& action) {
  db::Unit db(server.app().store(), db::Mode::Read);
  std::vector<AuditRow> out;
  for (const auto& r :
       // In the order written: the clock is pinned, so times tie.
       db.query(std::string("SELECT * FROM audit_log WHERE action = ? ORDER BY ") +
                    (test::on_postgres() ? "ctid" : "rowid"),
                {action}))
    out.push_back({r.str("actor_id"), r.str("entity_type"), r.str("entity_id"), r.str("ip"),
                   json::parse(r.str("detail")).as_object()});
  return out;
}

// Inserts the user's security row at installation scope. A fixed TOTP secret is stored only when
// totp is on; otherwise the stored value is empty.
void set_security(TestServer& server, const std::string& user_id, bool totp, bool must_change) {
  db::Unit db(server.app().store(), db::Mode::Write);
  db::insert(db, db::Scope::installation(), user_security_table(),
             {{"user_id", user_id},
              {"totp_secret", totp ? "JBFHX9CSUMMI2IFV" : ""},
              {"totp_enabled", db::val(totp)},
              {"must_change_password", db::val(must_change)}});
  db.commit();
}

// Checks every log line against every secret and reports each line that holds one.
void expect_not_logged(TestServer& server, const std::vector<std::string>& secrets) {
  for (const auto& line : server.logs().lines())
    for (const auto& s : secrets)
      EXPECT_EQ(line.find(s), std::string::npos) << "secret in log line: " << line;
}

// The throttle is one per process: every test starts it empty.
class Auth : public ::testing::Test {
 protected:
  // Emptied before and after each test, so a failure count never carries over into another test.
  void SetUp() override { login_throttle.reset(); }
  void TearDown() override { login_throttle.reset(); }
};

using SignIn = Auth;
using CurrentUser = Auth;

// The email is given with blanks around it and in mixed case, so the match must trim it and ignore
// case.
TEST_F(SignIn, AnswersTheSessionTokenAndThePublicUser) {
  TestServer server(configure());
  // The address is wrapped in blanks and written partly in capitals.
  auto r = server.post("/auth/login", credentials("  OWNER@Test.Clinic ", OWNER_PASSWORD));
  ASSERT_EQ(r.status, 200) << r.body;
  const auto out = r.json().as_object();
  std::vector<std::string> keys;
  // boost::json::object keeps insertion order, so the list checks both the keys and their order.
  for (const auto& kv : out) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"token", "user", "mfa_required", "challenge",
                                            "used_recovery_code", "recovery_codes_left"}));
  EXPECT_EQ(out.at("mfa_required"), false);
  EXPECT_EQ(out.at("challenge"), "");
  EXPECT_EQ(out.at("used_recovery_code"), false);
  EXPECT_TRUE(out.at("recovery_codes_left").is_null());

  const auto& user = out.at("user").as_object();
  std::vector<std::string> user_keys;
  for (const auto& kv : user) user_keys.emplace_back(kv.key());
  EXPECT_EQ(user_keys,
            (std::vector<std::string>{"id", "name", "email", "role", "clinic_id", "qualification",
                                      "registration_no", "must_change_password"}));
  EXPECT_EQ(user.at("email"), OWNER_EMAIL);
  EXPECT_EQ(user.at("role"), "owner");
  EXPECT_EQ(user.at("clinic_id"), "CLN-LOCAL");
  EXPECT_EQ(user.at("qualification"), "BDS");
  EXPECT_EQ(user.at("registration_no"), "00001");
  EXPECT_EQ(user.at("must_change_password"), false);
  const std::string user_id(user.at("id").as_string());
  const std::string token(out.at("token").as_string());
  // Read as an access token, the session token yields the user's id.
  EXPECT_EQ(read_token(token, TYP_ACCESS), user_id);

  // The token opens /auth/me, at the root and under /api, with the same user.
  for (const char* path : {"/auth/me", "/api/auth/me"}) {
    auto me = server.get(path, bearer(token));
    EXPECT_EQ(me.status, 200) << path;
    EXPECT_EQ(me.json(), json::value(user)) << path;
  }

  db::Unit db(server.app().store(), db::Mode::Read);
  auto row = db.query_one("SELECT last_login_at, password_hash FROM users WHERE id = ?", {user_id});
  ASSERT_TRUE(row);
  EXPECT_FALSE(row->is_null("last_login_at"));
  const auto logins = audit_rows(server, "auth.login");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].actor_id, user_id);
  EXPECT_EQ(logins[0].entity_type, "user");
  EXPECT_EQ(logins[0].entity_id, user_id);
  EXPECT_EQ(logins[0].ip, "127.0.0.1");
  // The password, the issued token and the stored hash appear in no log line.
  expect_not_logged(server, {OWNER_PASSWORD, token, row->str("password_hash")});
}

TEST_F(SignIn, IsMountedUnderApiToo) {
  TestServer server(configure());
  EXPECT_EQ(server.post("/api/auth/login", credentials(OWNER_EMAIL, OWNER_PASSWORD)).status, 200);
}

// An empty body must name both missing fields.
TEST_F(SignIn, BothFieldsAreRequired) {
  TestServer server(configure());
  auto r = server.post("/auth/login", json::object{});
  // One error per missing field, in the schema's field order.
  ASSERT_EQ(r.status, 422);
  const auto errors = r.json().at("detail").as_array();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].at("loc"), json::parse(R"(["body","email"])"));
  EXPECT_EQ(errors[1].at("loc"), json::parse(R"(["body","password"])"));
}

// All three failures give the same 401 and detail. Only the audit row tells them apart, through
// entity_id and known_account; an inactive account counts as known even with the right password.
TEST_F(SignIn, WrongPasswordUnknownEmailAndInactiveAccountAllLookTheSame) {
  TestServer server(configure());
  auto dr = test::make_staff(server, "dentist", "dr.mehta@staff.test");
  auto gone = test::make_staff(server, "front_desk", "left.us@staff.test");
  {
    db::Unit db(server.app().store(), db::Mode::Write);
    db.exec("UPDATE users SET active = FALSE WHERE id = ?", {gone.user.id});
    db.commit();
  }
  struct Case {
    std::string name;
    std::string email;
    std::string password;
    bool known;
    std::string entity_id;
  } cases[] = {
      {"wrong password", "dr.mehta@staff.test", "not-the-password", true, dr.user.id},
      {"unknown e-mail", "nobody@staff.test", test::STAFF_PASSWORD, false, ""},
      {"inactive, right password", "left.us@staff.test", test::STAFF_PASSWORD, true, gone.user.id},
  };
  // The cases run in order, so the audit rows line up with them by index below.
  for (const auto& c : cases) {
    auto r = server.post("/auth/login", credentials(c.email, c.password));
    EXPECT_EQ(r.status, 401) << c.name;
    EXPECT_EQ(detail(r), "Incorrect email or password") << c.name;
    EXPECT_TRUE(server.logs().contains("WARNING vellumcrest.clinic.auth: failed login for '" +
                                       c.email + "' from 127.0.0.1"))
        << c.name;
  }
  const auto failed = audit_rows(server, "auth.login_failed");
  ASSERT_EQ(failed.size(), 3u);
  // The rows line up with the cases because audit_rows returns them in insertion order.
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(failed[i].actor_id, "");
    EXPECT_EQ(failed[i].entity_type, "user");
    EXPECT_EQ(failed[i].entity_id, cases[i].entity_id);
    EXPECT_EQ(failed[i].ip, "127.0.0.1");
    EXPECT_EQ(failed[i].detail.at("known_account"), cases[i].known);
    EXPECT_EQ(failed[i].detail.at("blocked"), false);
  }
  EXPECT_TRUE(audit_rows(server, "auth.login").empty());
  expect_not_logged(server, {"not-the-password", test::STAFF_PASSWORD, dr.user.password_hash});
}

// Nine failures on made-up accounts, then a tenth on a real one, all from 127.0.0.1. The tenth
// sets the block, and the eleventh is refused with 429 whatever it names. Moving the monotonic
// clock on by 900 seconds lifts the block.
TEST_F(SignIn, TheTenthFailureBlocksTheAddressAndTheEleventhAttemptIsRefused) {
  TestServer server(configure());
  auto dr = test::make_staff(server, "dentist");
  // Different accounts, so that no account delay slows the test down.
  for (int i = 1; i <= 9; ++i) {
    auto r = server.post("/auth/login", credentials("guess" + std::to_string(i) + "@x.test", "pw"));
    ASSERT_EQ(r.status, 401) << i;
  }
  EXPECT_FALSE(server.logs().contains("IP now blocked"));
  // The tenth failure from this address, on a real account.
  auto tenth = server.post("/auth/login", credentials(dr.user.email, "wrong"));
  EXPECT_EQ(tenth.status, 401);
  EXPECT_TRUE(server.logs().contains("WARNING vellumcrest.clinic.auth: failed login for '" +
                                     dr.user.email + "' from 127.0.0.1 — IP now blocked"));
  const auto failed = audit_rows(server, "auth.login_failed");
  ASSERT_EQ(failed.size(), 10u);
  // Only the tenth row carries blocked = true; failed[8] is the ninth failure.
  EXPECT_EQ(failed.back().detail.at("blocked"), true);
  EXPECT_EQ(failed[8].detail.at("blocked"), false);

  // Whatever account the next attempt names, even with the right password.
  auto eleventh = server.post("/auth/login", credentials(OWNER_EMAIL, OWNER_PASSWORD));
  // Refused even with the owner's right password.
  EXPECT_EQ(eleventh.status, 429);
  EXPECT_EQ(detail(eleventh),
            "Too many failed sign-in attempts. Try again in a few minutes, or use a different "
            "device if this is urgent.");
  // retry-after must be present and lie between 1 and 900 seconds.
  ASSERT_TRUE(eleventh.header("retry-after"));
  const int retry = std::stoi(*eleventh.header("retry-after"));
  EXPECT_GE(retry, 1);
  EXPECT_LE(retry, 900);
  EXPECT_TRUE(server.logs().contains(
      "WARNING vellumcrest.clinic.auth: login blocked: too many failures from 127.0.0.1"));
  // The refusal wrote nothing.
  EXPECT_EQ(audit_rows(server, "auth.login_failed").size(), 10u);
  EXPECT_TRUE(audit_rows(server, "auth.login").empty());

  // Moves the monotonic clock past the 900-second block, so the same sign-in now succeeds.
  core::advance_mono(900);
  EXPECT_EQ(server.post("/auth/login", credentials(OWNER_EMAIL, OWNER_PASSWORD)).status, 200);
}

TEST_F(SignIn, ACorrectPasswordClearsTheAddressAndTheAccount) {
  TestServer server(configure());
  auto dr = test::make_staff(server, "dentist");
  for (int i = 0; i < 5; ++i) login_throttle.record_failure("127.0.0.1", "other@x.test");
  for (int i = 0; i < 4; ++i) login_throttle.record_failure("198.51.100.7", dr.user.email);
  // Four failures on the account give a one-second delay.
  EXPECT_EQ(login_throttle.delay_for(dr.user.email), 1);  // the sign-in waits a second

  EXPECT_EQ(server.post("/auth/login", credentials(dr.user.email, test::STAFF_PASSWORD)).status,
            200);
  EXPECT_EQ(login_throttle.delay_for(dr.user.email), 0);
  // The address starts from one again: nine more failures do not block it.
  for (int i = 0; i < 9; ++i) EXPECT_FALSE(login_throttle.record_failure("127.0.0.1", "a@x.test"));
  EXPECT_TRUE(login_throttle.check("127.0.0.1").allowed);
}

// Each case builds its own server, since the policy is a setting. One failure is recorded first so
// that sizes() shows whether the slate was cleared: an enrolled account gets a challenge instead
// of a token and keeps both counts at one, a plain sign-in clears them, and policy without
// enrolment refuses with 403.
TEST_F(SignIn, TheSecondFactorAndThePolicyDecideWhatAPasswordOpens) {
  struct Case {
    std::string name;
    bool require_2fa;
    bool enrolled;
    int status;
  } cases[] = {
      {"plain sign-in", false, false, 200},
      {"enrolled: challenge", false, true, 200},
      {"policy, not enrolled: refused", true, false, 403},
      {"policy, enrolled: challenge", true, true, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The throttle outlives each server, so it is emptied at the start of every case.
    login_throttle.reset();
    // require_2fa is a setting, so each case needs a server built with its own value.
    TestServer server(configure([&](core::Settings& s) { s.require_2fa = c.require_2fa; }));
    auto dr = test::make_staff(server, "dentist");
    if (c.enrolled) set_security(server, dr.user.id, true, false);
    // One failure on record, so sizes() reads {1, 1} until a full sign-in clears it.
    login_throttle.record_failure("127.0.0.1", dr.user.email);

    auto r = server.post("/auth/login", credentials(dr.user.email, test::STAFF_PASSWORD));
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.status == 403) {
      EXPECT_EQ(detail(r),
                "Two-factor sign-in is required but this account has none set up. An owner must "
                "turn the requirement off long enough for you to enrol.");
      EXPECT_FALSE(r.json().as_object().contains("token"));
      EXPECT_TRUE(server.logs().contains("WARNING vellumcrest.clinic.auth: login refused for " +
                                         dr.user.id + ": 2FA required by policy, none enrolled"));
      const auto rows = audit_rows(server, "auth.login_blocked_no_2fa");
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0].actor_id, dr.user.id);
      EXPECT_EQ(rows[0].entity_id, dr.user.id);
      EXPECT_TRUE(audit_rows(server, "auth.login").empty());
      continue;
    }
    const auto out = r.json().as_object();
    // The challenge decodes to the user's id but is refused as an access token, and nothing signs
    // the user in yet.
    if (c.enrolled) {
      EXPECT_EQ(out.at("mfa_required"), true);
      EXPECT_EQ(out.at("token"), "");
      EXPECT_TRUE(out.at("user").is_null());
      EXPECT_TRUE(out.at("recovery_codes_left").is_null());
      EXPECT_EQ(decode_mfa_challenge(out.at("challenge").as_string()), dr.user.id);
      EXPECT_FALSE(read_token(out.at("challenge").as_string(), TYP_ACCESS).has_value());
      const auto rows = audit_rows(server, "auth.login_password_ok");
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0].actor_id, dr.user.id);
      EXPECT_TRUE(audit_rows(server, "auth.login").empty());
      // Not signed in yet: the slate is not cleared.
      EXPECT_EQ(login_throttle.sizes(), (std::pair<std::size_t, std::size_t>{1, 1}));
      expect_not_logged(server, {std::string(out.at("challenge").as_string())});
    } else {
      EXPECT_EQ(out.at("mfa_required"), false);
      EXPECT_EQ(read_token(out.at("token").as_string(), TYP_ACCESS), dr.user.id);
      EXPECT_EQ(login_throttle.sizes(), (std::pair<std::size_t, std::size_t>{0, 0}));
    }
  }
}

TEST_F(SignIn, TheAccountDelayWaitsOnATimerAndLeavesWorkersForOtherRequests) {
  // Each attempt comes "through a proxy" from its own address, so the address
  // block stays out of the way and only the account delay applies.
  TestServer server(configure([](core::Settings& s) { s.trusted_proxies = "127.0.0.1"; }));
  auto dr = test::make_staff(server, "dentist");
  auto desk = test::make_staff(server, "front_desk");
  // Four failures from one address set the account delay without blocking any address.
  for (int i = 0; i < 4; ++i) login_throttle.record_failure("198.51.100.1", dr.user.email);
  ASSERT_EQ(login_throttle.delay_for(dr.user.email), 1);

  using clock = std::chrono::steady_clock;
  // With four workers, twenty attempts that each held a worker through the delay would stall every
  // probe.
  constexpr int ATTEMPTS = 20;  // five times the test server's four workers
  std::atomic<int> pending{ATTEMPTS};
  std::mutex mutex;
  std::condition_variable done;
  std::vector<int> statuses(ATTEMPTS);
  std::vector<double> took(ATTEMPTS);
  std::vector<std::thread> attempts;
  for (int i = 0; i < ATTEMPTS; ++i) {
    // Each thread writes only its own slot in statuses and took, so these vectors need no lock.
    attempts.emplace_back([&, i] {
      const auto start = clock::now();
      auto r = server.post("/auth/login", credentials(dr.user.email, "a wrong guess"),
                           {{"X-Forwarded-For", "198.51.100." + std::to_string(10 + i)}});
      // Time from sending to answer, in seconds.
      took[i] = std::chrono::duration<double>(clock::now() - start).count();
      statuses[i] = r.status;
      // The decrement and notify happen under the mutex, so the waiter below cannot check the
      // predicate and then miss the wake-up.
      std::lock_guard lock(mutex);
      --pending;
      done.notify_all();
    });
  }

  // While the attempts wait and then queue for bcrypt, other staff are served.
  double slowest = 0;
  int probes_while_pending = 0;
  // Probes keep running until every attempt is answered.
  while (pending > 0) {
    for (const auto& [path, headers] : std::vector<std::pair<std::string, HeaderList>>{
             {"/health", {}}, {"/auth/me", bearer(desk.token)}}) {
      const auto start = clock::now();
      auto r = server.get(path, headers);
      const double s = std::chrono::duration<double>(clock::now() - start).count();
      EXPECT_EQ(r.status, 200) << path;
      // Only probes that finish while attempts are still pending count toward the timing checks.
      if (pending > 0) {
        slowest = std::max(slowest, s);
        ++probes_while_pending;
      }
    }
    // Paces the probes; wakes at once when the last attempt is answered.
    std::unique_lock lock(mutex);
    done.wait_for(lock, std::chrono::milliseconds(20), [&] { return pending == 0; });
  }
  // All threads are joined before their results are read.
  for (auto& t : attempts) t.join();

  for (int i = 0; i < ATTEMPTS; ++i) {
    EXPECT_EQ(statuses[i], 401) << i;
    // Each attempt waited out at least the one-second delay.
    EXPECT_GE(took[i], 1.0) << i;  // each one waited out the delay
  }
  // Enough probes ran during the delay for the timing check to mean something.
  EXPECT_GE(probes_while_pending, 10);
  EXPECT_LT(slowest, 0.5) << "over " << probes_while_pending << " probes";
  EXPECT_EQ(audit_rows(server, "auth.login_failed").size(), static_cast<std::size_t>(ATTEMPTS));
}

// Builds an expired token by pinning the clock 13 hours back while minting it, then restoring it.
// The cases show that the scheme is matched without regard to case, that one blank must separate
// it from the token, and that blanks around the token are trimmed. An MFA challenge or an expired
// token is invalid, while a valid token whose user is unknown or inactive gets its own message.
TEST_F(CurrentUser, ReadsTheBearerTokenAndRefusesEverythingElse) {
  TestServer server(configure());
  auto desk = test::make_staff(server, "front_desk");
  auto gone = test::make_staff(server, "dentist");
  {
    db::Unit db(server.app().store(), db::Mode::Write);
    db.exec("UPDATE users SET active = FALSE WHERE id = ?", {gone.user.id});
    db.commit();
  }
  // Minted 13 hours ago: the 12-hour session is over.
  core::set_test_now(core::now_utc() - std::chrono::hours(13));
  // Minted while the clock is pinned, so its expiry lies one hour in the past.
  const auto expired = make_token(desk.user.id);
  // Restores the real clock for every later request.
  core::set_test_now(std::nullopt);

  const std::string missing = "Missing bearer token";
  const std::string invalid = "Invalid or expired session";
  const std::string no_user = "User not found or inactive";
  // A missing, foreign or malformed scheme all read as "Missing bearer token".
  struct Case {
    std::string name;
    HeaderList headers;
    int status;
    std::string detail;
  } cases[] = {
      {"no header", {}, 401, missing},
      {"basic scheme", {{"Authorization", "Basic ZGVzazpwdw=="}}, 401, missing},
      {"token scheme", {{"Authorization", "Token " + desk.token}}, 401, missing},
      {"scheme alone", {{"Authorization", "Bearer"}}, 401, missing},
      {"no blank after the scheme", {{"Authorization", "Bearer" + desk.token}}, 401, missing},
      {"Bearer", {{"Authorization", "Bearer " + desk.token}}, 200, ""},
      {"BEARER in capitals", {{"Authorization", "BEARER " + desk.token}}, 200, ""},
      {"bearer in lower case", {{"Authorization", "bearer " + desk.token}}, 200, ""},
      {"blanks around the token", {{"Authorization", "Bearer    " + desk.token + "  "}}, 200, ""},
      {"garbage", {{"Authorization", "Bearer not.a.token"}}, 401, invalid},
      {"challenge as session",
       {{"Authorization", "Bearer " + make_mfa_challenge(desk.user.id)}},
       401,
       invalid},
      {"expired", {{"Authorization", "Bearer " + expired}}, 401, invalid},
      {"no such user", {{"Authorization", "Bearer " + make_token("USR-NOSUCH")}}, 401, no_user},
      {"deactivated user", {{"Authorization", "Bearer " + gone.token}}, 401, no_user},
  };
  // Each case is sent to the staff-level probe, so only the header decides the result.
  for (const auto& c : cases) {
    auto r = server.get("/probe/staff", c.headers);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.status == 200) {
      EXPECT_EQ(r.json().at("id").as_string(), desk.user.id) << c.name;
    } else {
      EXPECT_EQ(detail(r), c.detail) << c.name;
    }
  }
}

// Every role passes the staff level. The dentist and the owner pass the clinical level, and only
// the owner passes the owner level; the clinical flag follows the same line.
TEST_F(CurrentUser, RolesDecideWhoPassesEachAccessLevel) {
  TestServer server(configure());
  struct Case {
    std::string role;
    int staff, clinical, owner;
    bool sees_clinical;
  } cases[] = {
      {"front_desk", 200, 403, 403, false},
      {"dentist", 200, 200, 403, true},
      {"owner", 200, 200, 200, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.role);
    // Each role gets its own fresh account on the one server.
    auto who = test::make_staff(server, c.role);
    const std::pair<const char*, int> expected[] = {
        {"/probe/staff", c.staff}, {"/probe/clinical", c.clinical}, {"/probe/owner", c.owner}};
    for (const auto& [path, status] : expected) {
      auto r = server.get(path, who.auth());
      EXPECT_EQ(r.status, status) << path;
      if (status == 403) {
        EXPECT_EQ(detail(r), "Forbidden") << path;
      } else {
        EXPECT_EQ(r.json().at("id").as_string(), who.user.id) << path;
        EXPECT_EQ(r.json().at("clinical"), c.sees_clinical) << path;
      }
    }
  }
}

// With must_change_password set, every route except /auth/me and /auth/password answers 403 with
// the gate text. The password route gets past the gate, shown by the 422 its own body check gives.
// Another dentist without the flag is not affected, and sign-in still works and reports the flag.
TEST_F(CurrentUser, AForcedPasswordChangeConfinesTheTokenToThePasswordChange) {
  TestServer server(configure());
  auto temp = test::make_staff(server, "dentist");
  auto settled = test::make_staff(server, "dentist");
  // Sets must_change_password for one dentist only, without TOTP.
  set_security(server, temp.user.id, false, true);

  // The 403 detail every gated route must send back.
  const std::string gate =
      "Set your own password before using the console. Go to Security and change it.";
  struct Case {
    std::string path;
    int status;
  } cases[] = {
      {"/probe/staff", 403},  {"/api/probe/staff", 403}, {"/patients", 403},
      {"/api/patients", 403}, {"/probe/clinical", 403},  {"/auth/me", 200},
      {"/api/auth/me", 200},
  };
  for (const auto& c : cases) {
    auto r = server.get(c.path, temp.auth());
    EXPECT_EQ(r.status, c.status) << c.path << ": " << r.body;
    if (c.status == 403) {
      EXPECT_EQ(detail(r), gate) << c.path;
    }
  }
  // The password change is let through: it answers for its own body.
  for (const char* path : {"/auth/password", "/api/auth/password"}) {
    // An empty body: the 422 comes from the password route's own validation, so the gate let the
    // request through.
    auto r = server.post(path, json::object{}, temp.auth());
    EXPECT_EQ(r.status, 422) << path << ": " << r.body;
  }
  EXPECT_EQ(server.get("/auth/me", temp.auth()).json().at("must_change_password"), true);
  // Only the flagged account is confined.
  EXPECT_EQ(server.get("/probe/staff", settled.auth()).status, 200);

  // Signing in works as usual and says so.
  auto r = server.post("/auth/login", credentials(temp.user.email, test::STAFF_PASSWORD));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json().at("user").at("must_change_password"), true);
}

// X-Forwarded-For is read only when the peer is in the trusted list. Hops are then taken from the
// right, trusted ones are skipped, and the first untrusted hop is the client; if every hop is
// trusted, the peer address is used. The address chosen is the one logged, audited and counted by
// the throttle.
TEST_F(CurrentUser, ForwardedForIsBelievedOnlyFromATrustedProxy) {
  // trusted is a comma-separated list of proxy addresses, forwarded is the raw header, and
  // recorded is the address expected in the log and audit.
  struct Case {
    std::string name;
    std::string trusted;
    std::string forwarded;
    std::string recorded;
  } cases[] = {
      {"direct peer", "", "203.0.113.9", "127.0.0.1"},
      {"other proxy trusted", "10.1.1.1", "203.0.113.9", "127.0.0.1"},
      {"trusted proxy", "127.0.0.1", " 203.0.113.9 ", "203.0.113.9"},
      // The client may write anything in front; the proxy appends what it saw.
      {"spoofed left part", "127.0.0.1", "6.6.6.6, 203.0.113.9", "203.0.113.9"},
      {"chain of trusted proxies", "10.0.0.1, 127.0.0.1", "6.6.6.6, 203.0.113.9 , 10.0.0.1",
       "203.0.113.9"},
      {"untrusted hop is the client", "10.1.1.1, 127.0.0.1", " 203.0.113.9 , 10.0.0.1", "10.0.0.1"},
      {"only proxies", "127.0.0.1", "127.0.0.1", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    login_throttle.reset();
    // The trusted list is a setting, so each case gets its own server.
    TestServer server(configure([&](core::Settings& s) { s.trusted_proxies = c.trusted; }));
    auto r = server.post("/auth/login", credentials("nobody@x.test", "pw"),
                         {{"X-Forwarded-For", c.forwarded}});
    EXPECT_EQ(r.status, 401);
    EXPECT_TRUE(server.logs().contains("failed login for 'nobody@x.test' from " + c.recorded));
    const auto rows = audit_rows(server, "auth.login_failed");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].ip, c.recorded);
    // The throttle counts the same address.
    for (int i = 0; i < 9; ++i) login_throttle.record_failure(c.recorded, "x@x.test");
    // The request's failure plus these nine make ten against the recorded address, which blocks
    // that address.
    EXPECT_FALSE(login_throttle.check(c.recorded).allowed);
  }
}

// An existing users table without the password column makes seeding fail. startup() must then
// throw StartupError and leave clinics and users empty, so no partly seeded installation remains.
TEST(Startup, AFailedSeedingStepFailsStartUpAndKeepsNothing) {
  test::TempDir dir;
  auto s = test::test_settings(dir.path());
  core::install_settings(s);
  {
    // A users table from an older build, without the password column.
    auto store = db::Store::open(s.database_url, {.readers = 1});
    // One reader is enough to prepare the table; the store is closed before the App opens the same
    // database.
    db::Unit db(*store, db::Mode::Write);
    db.exec(
        "CREATE TABLE users (id VARCHAR PRIMARY KEY, clinic_id VARCHAR NOT NULL, name VARCHAR "
        "NOT NULL, email VARCHAR NOT NULL, role VARCHAR NOT NULL DEFAULT 'owner')");
    db.commit();
    // Closed so the App's own store is the only one open on the file.
    store->close();
  }
  App app;
  // The seeding failure surfaces as StartupError.
  EXPECT_THROW(app.startup(), StartupError);
  // The App's store can still be read after the failed start.
  db::Unit db(app.store(), db::Mode::Read);
  EXPECT_EQ(db.query_one("SELECT count(*) AS n FROM clinics")->i64("n"), 0);
  EXPECT_EQ(db.query_one("SELECT count(*) AS n FROM users")->i64("n"), 0);
}

// With seed_on_start on, one clinic and one user exist after start; with it off, neither does.
TEST(Startup, SeedingRunsOnlyWhenSwitchedOn) {
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on);
    // Each value gets its own server and database.
    TestServer server([&](core::Settings& s, AppOptions&) { s.seed_on_start = on; });
    db::Unit db(server.app().store(), db::Mode::Read);
    EXPECT_EQ(db.query_one("SELECT count(*) AS n FROM clinics")->i64("n"), on ? 1 : 0);
    EXPECT_EQ(db.query_one("SELECT count(*) AS n FROM users")->i64("n"), on ? 1 : 0);
  }
}

}  // namespace
}  // namespace vc::auth
