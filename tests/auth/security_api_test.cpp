// A staff member's own account security against the real server: the
// password change and its rules, the second factor's enrolment, the second
// step of sign-in, recovery codes and switching the second factor off.
#include <gtest/gtest.h>

#include <cctype>
#include <set>

#include "app/auth/second_factor.h"
#include "app/auth/security.h"
#include "app/auth/throttle.h"
#include "app/auth/tokens.h"
#include "app/core/clock.h"
#include "tests/auth/helpers.h"
#include "tests/support/staff.h"
#include "tests/support/test_server.h"

namespace vc::auth {
namespace {

namespace json = boost::json;
using test::audit_rows;
using test::detail;
using test::HttpResult;
using test::StaffLogin;
using test::TestServer;

// T0 is a whole multiple of 30 seconds (1'781'000'010 = 30 × 59'366'667), so it sits exactly at
// the start of a TOTP step and each advance(30) lands on the start of the next step.
const core::DateTime T0 = core::DateTime(std::chrono::seconds(1'781'000'010));  // 2026-06-09

json::object login_body(const std::string& email, const std::string& password) {
  return {{"email", email}, {"password", password}};
}

// Each test starts with the wall clock pinned.
class Security : public test::SignInTest {
 protected:
  // The base sign-in setup runs first, then the clock is pinned, so everything the tests create is
  // stamped with T0.
  void SetUp() override {
    SignInTest::SetUp();
    core::set_test_now(T0);
  }
  // Moves the pinned clock forward and keeps now_ in step with it, so totp_at(secret, now_)
  // computes the same code the server expects.
  void advance(int seconds) {
    now_ += std::chrono::seconds(seconds);
    core::set_test_now(now_);
  }
  // Mirrors the server's pinned time; only advance() changes it.
  core::DateTime now_ = T0;
};

using PasswordChange = Security;
using SecondFactor = Security;

// The secret comes from /auth/2fa/start and the plaintext recovery codes from /auth/2fa/confirm;
// the server is expected to keep only digests of the codes, so this is the only copy a test can
// type back in.
struct Enrolled {
  std::string secret;
  std::vector<std::string> codes;
};

// Switches the second factor on for the signed-in user, as the console does.
Enrolled enrol(TestServer& server, const StaffLogin& who) {
  // EXPECT rather than ASSERT because a helper returning a value cannot use ASSERT; a failed start
  // still records the failure, and the .at() that follows then throws.
  auto started = server.post("/auth/2fa/start", json::object{}, who.auth());
  EXPECT_EQ(started.status, 200) << started.body;
  Enrolled e;
  e.secret = std::string(started.json().at("secret").as_string());
  // Confirms with the code for the current pinned time, which marks that step as used; tests that
  // later sign in with a TOTP code advance(30) first.
  auto confirmed = server.post(
      "/auth/2fa/confirm", json::object{{"code", totp_at(e.secret, core::now_utc())}}, who.auth());
  EXPECT_EQ(confirmed.status, 200) << confirmed.body;
  const auto answer = confirmed.json();
  for (const auto& c : answer.at("recovery_codes").as_array()) e.codes.emplace_back(c.as_string());
  return e;
}

std::string challenge_for(TestServer& server, const std::string& email,
                          const std::string& password) {
  // The password step must succeed with 200 but only hand out a challenge, not a session, once the
  // second factor is on.
  auto r = server.post("/auth/login", login_body(email, password));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json().at("mfa_required"), true);
  return std::string(r.json().at("challenge").as_string());
}

// Sent without an Authorization header, because the challenge alone identifies the half-finished
// sign-in.
HttpResult verify(TestServer& server, const std::string& challenge, const std::string& code) {
  return server.post("/auth/2fa/verify", json::object{{"challenge", challenge}, {"code", code}});
}

TEST_F(PasswordChange, EveryRefusalKeepsTheTemporaryPasswordAndTheChangeFreesTheAccount) {
  TestServer server;
  auto owner = test::sign_in(server, test::SEEDED_OWNER_EMAIL, test::SEEDED_OWNER_PASSWORD);
  const auto made =
      test::add_staff(server, owner, "front_desk", "priya.nair@clinic.test", "Priya Nair");
  auto desk = test::sign_in(server, made.email, made.temporary_password);
  // A freshly added staff account still on its temporary password is confined, so an ordinary
  // route is refused with 403.
  EXPECT_EQ(server.get("/patients", desk.auth()).status, 403);

  const auto change = [&](const std::string& current, const std::string& next) {
    return server.post("/auth/password",
                       json::object{{"current_password", current}, {"new_password", next}},
                       desk.auth());
  };

  // A wrong current password is refused and audited, even with a bad new one.
  auto r = change("not-the-temporary-one", "short");
  // 403 rather than 422: the current password is checked before the new one is judged, so the bad
  // "short" never gets its own refusal.
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_EQ(detail(r), "Current password is not correct");
  auto failed = audit_rows(server, "auth.password_change_failed");
  ASSERT_EQ(failed.size(), 1u);
  // The user both acts and is the subject of the audit row.
  EXPECT_EQ(failed[0].actor_id, made.id);
  EXPECT_EQ(failed[0].entity_id, made.id);
  EXPECT_TRUE(
      server.logs().contains("WARNING vellumcrest.clinic.auth: password change refused for " +
                             made.id + " from 127.0.0.1: wrong current password"));

  // Each case pairs a new password with the exact sentence the server must return; every one is
  // sent with the correct temporary password, so only the new-password rules can refuse it.
  struct Case {
    std::string name, next, sentence;
  } cases[] = {
      {"too short after trimming", "   abcdefghijk   ",
       "Use at least 12 characters. Length matters more than symbols."},
      {"guessable stem", "Welcome-to-the-jungle",
       "That contains one of the first things anyone would guess. Pick something unrelated to "
       "the clinic or to the word 'password'."},
      {"the clinic's name (Your Dental Clinic)", "all of YOUR base 1999",
       "Do not put the clinic's name in your password — it is the first thing anyone would try."},
      {"the e-mail address", "hi priya.nair 2026 ok",
       "Do not put your email address in your password."},
      {"the first name", "xx Priya xx 2026 ok", "Do not put your name in your password."},
      {"the temporary password again", made.temporary_password,
       "That is the password you are already using."},
  };
  for (const auto& c : cases) {
    r = change(made.temporary_password, c.next);
    EXPECT_EQ(r.status, 422) << c.name << ": " << r.body;
    EXPECT_EQ(detail(r), c.sentence) << c.name;
  }
  // After all six refusals the account is still forced to change its password, and no success was
  // audited.
  EXPECT_EQ(server.get("/auth/me", desk.auth()).json().at("must_change_password"), true);
  EXPECT_TRUE(audit_rows(server, "auth.password_changed").empty());

  // Blanks typed around the new password are part of it.
  const std::string mine = " lantern orbit 7731 ";
  r = change(made.temporary_password, mine);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json().at("ok"), true);
  // changed_at is the pinned clock, since nothing has advanced it in this test.
  EXPECT_EQ(r.json().at("changed_at"), json::value(core::iso_datetime(T0)));
  // The token already issued stays valid, and is no longer confined.
  EXPECT_EQ(server.get("/patients", desk.auth()).status, 200);
  // The same question asked under the /api prefix gives the same answer as /auth/me.
  EXPECT_EQ(server.get("/api/auth/me", desk.auth()).json().at("must_change_password"), false);
  ASSERT_EQ(audit_rows(server, "auth.password_changed").size(), 1u);
  {
    db::Unit db(server.app().store(), db::Mode::Read);
    auto row = db.query_one("SELECT * FROM user_security WHERE user_id = ?", {made.id});
    ASSERT_TRUE(row);
    EXPECT_EQ(row->opt_str("password_changed_at"), core::iso_datetime(T0));
  }
  // The temporary password stops working once the change succeeds.
  EXPECT_EQ(server.post("/auth/login", login_body(made.email, made.temporary_password)).status,
            401);
  // The trimmed form is refused, which shows the blanks around " lantern orbit 7731 " were stored
  // as part of the password.
  EXPECT_EQ(server.post("/auth/login", login_body(made.email, "lantern orbit 7731")).status, 401);
  test::sign_in(server, made.email, mine);
  // Neither password, nor a fragment of the new one, may appear anywhere in the server log.
  test::expect_not_logged(server, {made.temporary_password, mine, "lantern orbit"});
}

TEST_F(PasswordChange, TwoChangesRacingOnOneAccountLeaveOneWinner) {
  TestServer server;
  auto owner = test::sign_in(server, test::SEEDED_OWNER_EMAIL, test::SEEDED_OWNER_PASSWORD);
  const auto made = test::add_staff(server, owner, "dentist");
  auto dr = test::sign_in(server, made.email, made.temporary_password);
  const std::vector<std::string> picks = {"first quiet river 11", "second loud ocean 22"};
  std::vector<std::function<HttpResult()>> calls;
  for (const auto& p : picks)
    calls.push_back([&, p] {
      return server.post(
          "/auth/password",
          json::object{{"current_password", made.temporary_password}, {"new_password", p}},
          dr.auth());
    });
  // Both requests carry the same current password, so after the first change lands the second
  // one's current password no longer matches.
  const auto answers = test::at_once(calls);
  int won = 0;
  for (const auto& a : answers) {
    if (a.status == 200)
      ++won;
    else
      EXPECT_EQ(detail(a), "Current password is not correct") << a.body;
  }
  EXPECT_EQ(won, 1);
  // Exactly the winner's password opens the account.
  int opens = 0;
  for (std::size_t i = 0; i < picks.size(); ++i)
    opens += server.post("/auth/login", login_body(made.email, picks[i])).status == 200;
  EXPECT_EQ(opens, 1);
}

TEST_F(SecondFactor, EnrolmentMintsASecretAndConfirmsWithACode) {
  TestServer server;
  auto owner = test::sign_in(server, test::SEEDED_OWNER_EMAIL, test::SEEDED_OWNER_PASSWORD);
  auto status = server.get("/auth/2fa", owner.auth());
  ASSERT_EQ(status.status, 200) << status.body;
  // Before any setup the status reports the factor off, no enrolment time, no recovery codes and
  // no policy requirement.
  EXPECT_EQ(status.json(), json::parse(R"({"enabled": false, "enrolled_at": null,
      "recovery_codes_left": 0, "required_by_policy": false})"));

  // Confirming before any start has no secret to check against, so the server answers 409.
  auto r = server.post("/auth/2fa/confirm", json::object{{"code", "123456"}}, owner.auth());
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(detail(r), "Start the setup first — there is no secret to confirm.");

  r = server.post("/auth/2fa/start", json::object{}, owner.auth());
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string first(r.json().at("secret").as_string());
  // The secret is 32 characters long and is embedded verbatim in the otpauth URI, with the clinic
  // name as issuer and the account e-mail as label, both percent-encoded.
  EXPECT_EQ(first.size(), 32u);
  EXPECT_EQ(
      r.json().at("otpauth_uri"),
      json::value("otpauth://totp/Your%20Dental%20Clinic:owner%40test.clinic?secret=" + first +
                  "&issuer=Your%20Dental%20Clinic&algorithm=SHA1&digits=6&period=30"));
  EXPECT_EQ(r.json().at("digits"), 6);
  EXPECT_EQ(r.json().at("period"), 30);
  // Nothing is on yet.
  EXPECT_EQ(server.get("/auth/2fa", owner.auth()).json().at("enabled"), false);

  // A second start replaces the first secret.
  r = server.post("/auth/2fa/start", json::object{}, owner.auth());
  const std::string secret(r.json().at("secret").as_string());
  EXPECT_NE(secret, first);
  // A code made from the replaced secret is refused, so the second start really discarded the
  // first secret.
  r = server.post("/auth/2fa/confirm", json::object{{"code", totp_at(first, T0)}}, owner.auth());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(detail(r),
            "That code did not match. Check the phone's clock is set automatically, then try the "
            "next code.");
  // Five digits is refused as malformed (422) before any matching, whereas a well-formed wrong
  // code gets 400.
  r = server.post("/auth/2fa/confirm", json::object{{"code", "12345"}}, owner.auth());
  EXPECT_EQ(r.status, 422) << "a code is 6 to 8 characters";

  // The code of the step before still confirms (clock drift).
  r = server.post("/auth/2fa/confirm",
                  json::object{{"code", totp_at(secret, T0 - std::chrono::seconds(30))}},
                  owner.auth());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json().at("ok"), true);
  const auto confirmed = r.json();
  const auto& codes = confirmed.at("recovery_codes").as_array();
  ASSERT_EQ(codes.size(), 10u);
  status = server.get("/auth/2fa", owner.auth());
  EXPECT_EQ(status.json().at("enabled"), true);
  // enrolled_at is the pinned time of confirmation, not the time of the start.
  EXPECT_EQ(status.json().at("enrolled_at"), json::value(core::iso_datetime(T0)));
  EXPECT_EQ(status.json().at("recovery_codes_left"), 10);
  ASSERT_EQ(audit_rows(server, "auth.2fa_enabled").size(), 1u);

  {
    // Only digests are kept, and the confirming code's step is remembered.
    db::Unit db(server.app().store(), db::Mode::Read);
    const auto rows =
        db.query("SELECT * FROM recovery_codes WHERE user_id = ? ORDER BY id", {owner.user.id});
    ASSERT_EQ(rows.size(), 10u);
    std::set<std::string> stored;
    for (const auto& row : rows) {
      // Each recovery-code row has an id of 12 characters beginning "RCV-" and belongs to the
      // local clinic.
      EXPECT_EQ(row.str("id").substr(0, 4), "RCV-");
      EXPECT_EQ(row.str("id").size(), 12u);
      EXPECT_EQ(row.str("clinic_id"), "CLN-LOCAL");
      stored.insert(row.str("code_hash"));
    }
    // Every plaintext code handed out has its digest stored, and the plaintext itself is not a
    // stored column value the test relies on.
    for (const auto& c : codes) EXPECT_TRUE(stored.count(hash_recovery_code(c.as_string())));
    auto sec = db.query_one("SELECT * FROM user_security WHERE user_id = ?", {owner.user.id});
    // The remembered counter is the step of the code that confirmed, T0 − 30 s, i.e.
    // (1'781'000'010 − 30) / 30 = 59'366'666, one step before T0's own step.
    EXPECT_EQ(sec->i64("last_totp_counter"), (T0.time_since_epoch().count() - 30) / 30);
  }

  // Once enabled, a new start is refused rather than silently replacing the secret.
  r = server.post("/auth/2fa/start", json::object{}, owner.auth());
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(detail(r),
            "Two-factor is already on. Turn it off first if you want to move it to a different "
            "phone.");
  // A second confirm is also refused with 409, even with a valid code.
  r = server.post("/auth/2fa/confirm", json::object{{"code", totp_at(secret, T0)}}, owner.auth());
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(detail(r), "Two-factor is already on");

  // Neither secret nor any of the ten recovery codes may appear in the log.
  std::vector<std::string> secrets = {first, secret};
  for (const auto& c : codes) secrets.emplace_back(c.as_string());
  test::expect_not_logged(server, secrets);
}

TEST_F(SecondFactor, SignInFinishesWithACodeOnceAndWithARecoveryCodeOnce) {
  TestServer server;
  auto owner = test::sign_in(server, test::SEEDED_OWNER_EMAIL, test::SEEDED_OWNER_PASSWORD);
  const auto e = enrol(server, owner);
  const auto challenge =
      challenge_for(server, test::SEEDED_OWNER_EMAIL, test::SEEDED_OWNER_PASSWORD);

  // The code that confirmed enrolment cannot sign in within its window.
  auto r = verify(server, challenge, totp_at(e.secret, T0));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(detail(r), "That code has already been used. Wait for the next one.");
  auto failures = audit_rows(server, "auth.2fa_failed");
  ASSERT_EQ(failures.size(), 1u);
  // The audit row names the reason, and the log line carries the user id and the client address.
  EXPECT_EQ(failures[0].detail.at("reason"), "replayed");
  EXPECT_TRUE(server.logs().contains("second factor failed (replayed) for " + owner.user.id +
                                     " from 127.0.0.1"));

  // Moving to the next step gives a code that has never been used.
  advance(30);
  const auto code = totp_at(e.secret, now_);
  // A blank between the halves is read past; the challenge survives a failure.
  r = verify(server, challenge, code.substr(0, 3) + " " + code.substr(3));
  ASSERT_EQ(r.status, 200) << r.body;
  auto out = r.json().as_object();
  EXPECT_EQ(out.at("mfa_required"), false);
  EXPECT_EQ(out.at("used_recovery_code"), false);
  // A TOTP sign-in leaves all ten recovery codes in place.
  EXPECT_EQ(out.at("recovery_codes_left"), 10);
  EXPECT_EQ(out.at("user").at("id"), json::value(owner.user.id));
  EXPECT_EQ(out.at("user").at("must_change_password"), false);
  const std::string token(out.at("token").as_string());
  EXPECT_EQ(server.get("/auth/me", {{"Authorization", "Bearer " + token}}).status, 200);
  auto logins = audit_rows(server, "auth.login");
  ASSERT_FALSE(logins.empty());
  // The last auth.login row records which factor finished the sign-in and how many recovery codes
  // remain.
  EXPECT_EQ(logins.back().detail.at("second_factor"), "totp");
  EXPECT_EQ(logins.back().detail.at("recovery_codes_left"), 10);

  // The same challenge can be reused, but this step's code is now spent.
  r = verify(server, challenge, code);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(detail(r), "That code has already been used. Wait for the next one.");
  r = verify(server, challenge, "000000");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(detail(r), "That code is not right.");

  // A recovery code typed in lower case, with a blank and without its hyphen.
  std::string typed;
  // The fourth code is lower-cased with every hyphen dropped, then a blank is inserted after its
  // fourth character.
  for (char c : e.codes[3])
    if (c != '-') typed.push_back(static_cast<char>(std::tolower(c)));
  typed.insert(4, " ");
  r = verify(server, challenge, typed);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json().at("used_recovery_code"), true);
  // Using one recovery code leaves 9 of 10, and this is logged as a warning with the count left.
  EXPECT_EQ(r.json().at("recovery_codes_left"), 9);
  EXPECT_TRUE(server.logs().contains("WARNING vellumcrest.clinic.auth: recovery code used for " +
                                     owner.user.id + " from 127.0.0.1 — 9 left"));
  EXPECT_EQ(audit_rows(server, "auth.login").back().detail.at("second_factor"), "recovery_code");
  {
    db::Unit db(server.app().store(), db::Mode::Read);
    auto used = db.query_one("SELECT * FROM recovery_codes WHERE code_hash = ?",
                             {hash_recovery_code(e.codes[3])});
    ASSERT_TRUE(used);
    // The used code's row is stamped with the pinned time and client address rather than deleted.
    EXPECT_EQ(used->opt_str("used_at"), core::iso_datetime(now_));
    EXPECT_EQ(used->str("used_ip"), "127.0.0.1");
  }
  // A spent recovery code is reported as simply not right, unlike a replayed TOTP code.
  r = verify(server, challenge, e.codes[3]);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(detail(r), "That code is not right.");
  EXPECT_EQ(server.get("/auth/2fa", owner.auth()).json().at("recovery_codes_left"), 9);

  std::vector<std::string> secrets = {e.secret};
  secrets.insert(secrets.end(), e.codes.begin(), e.codes.end());
  test::expect_not_logged(server, secrets);
}

TEST_F(SecondFactor, TheChallengeAndTheSessionTokenAreNotInterchangeable) {
  TestServer server;
  auto owner = test::sign_in(server, test::SEEDED_OWNER_EMAIL, test::SEEDED_OWNER_PASSWORD);
  const auto e = enrol(server, owner);
  const auto challenge =
      challenge_for(server, test::SEEDED_OWNER_EMAIL, test::SEEDED_OWNER_PASSWORD);
  advance(30);
  const auto code = totp_at(e.secret, now_);

  // A session token offered as a challenge is treated like an expired attempt.
  auto r = verify(server, owner.token, code);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(detail(r), "That sign-in attempt expired. Start again.");
  // A challenge offered as a bearer token is not a session either.
  r = server.get("/auth/me", {{"Authorization", "Bearer " + challenge}});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(detail(r), "Invalid or expired session");
  r = verify(server, "not-a-token", code);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(detail(r), "That sign-in attempt expired. Start again.");

  // Five minutes and a second later the challenge is spent.
  advance(301);
  r = verify(server, challenge, totp_at(e.secret, now_));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(detail(r), "That sign-in attempt expired. Start again.");
  // Under /api too, with a fresh challenge.
  const auto fresh = challenge_for(server, test::SEEDED_OWNER_EMAIL, test::SEEDED_OWNER_PASSWORD);
  // The fresh challenge and the current step's code are both unused, so the /api-prefixed route
  // signs in.
  r = server.post("/api/auth/2fa/verify",
                  json::object{{"challenge", fresh}, {"code", totp_at(e.secret, now_)}});
  EXPECT_EQ(r.status, 200) << r.body;
}

TEST_F(SecondFactor, TheSameCodeSentTwiceAtOnceSignsInOnce) {
  TestServer server;
  auto owner = test::sign_in(server, test::SEEDED_OWNER_EMAIL, test::SEEDED_OWNER_PASSWORD);
  const auto e = enrol(server, owner);
  const auto challenge =
      challenge_for(server, test::SEEDED_OWNER_EMAIL, test::SEEDED_OWNER_PASSWORD);
  // Each round moves to a new step, so its code is fresh; four copies of the same request go out
  // together, and exactly one must win while the other three see the replay message.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    advance(30);
    const auto code = totp_at(e.secret, now_);
    // All four lambdas capture code and challenge by reference; both outlive the at_once call in
    // this loop body.
    std::vector<std::function<HttpResult()>> calls(4,
                                                   [&] { return verify(server, challenge, code); });
    int signed_in = 0;
    for (const auto& a : test::at_once(calls)) {
      if (a.status == 200) {
        ++signed_in;
      } else {
        EXPECT_EQ(a.status, 400);
        EXPECT_EQ(detail(a), "That code has already been used. Wait for the next one.");
      }
    }
    EXPECT_EQ(signed_in, 1);
  }
  // A recovery code raced the same way is used once.
  std::vector<std::function<HttpResult()>> calls(
      4, [&] { return verify(server, challenge, e.codes[0]); });
  int signed_in = 0;
  for (const auto& a : test::at_once(calls)) signed_in += a.status == 200;
  EXPECT_EQ(signed_in, 1);
  EXPECT_EQ(server.get("/auth/2fa", owner.auth()).json().at("recovery_codes_left"), 9);
}

TEST_F(SecondFactor, WrongCodesCountAgainstTheAddressUntilItIsBlocked) {
  TestServer server;
  auto owner = test::sign_in(server, test::SEEDED_OWNER_EMAIL, test::SEEDED_OWNER_PASSWORD);
  enrol(server, owner);
  const auto challenge =
      challenge_for(server, test::SEEDED_OWNER_EMAIL, test::SEEDED_OWNER_PASSWORD);
  // Every wrong code costs one failure against the client address and writes one audit row.
  for (int i = 0; i < LoginThrottle::IP_MAX_FAILURES; ++i)
    EXPECT_EQ(verify(server, challenge, "000000").status, 400);
  EXPECT_EQ(audit_rows(server, "auth.2fa_failed").size(),
            static_cast<std::size_t>(LoginThrottle::IP_MAX_FAILURES));
  // One more attempt past the limit is throttled with 429 instead of being checked.
  auto r = verify(server, challenge, "000000");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(detail(r), "Too many attempts. Try again in a few minutes.");
  // A missing Retry-After header becomes 0 and fails the lower bound; otherwise the wait must be
  // between 1 and 900 seconds.
  const auto retry = std::stoi(r.header("retry-after").value_or("0"));
  EXPECT_GE(retry, 1);
  EXPECT_LE(retry, 900);
}

TEST_F(SecondFactor, NewRecoveryCodesReplaceTheOldAndDisablingClearsEverything) {
  TestServer server;
  auto owner = test::sign_in(server, test::SEEDED_OWNER_EMAIL, test::SEEDED_OWNER_PASSWORD);
  const auto e = enrol(server, owner);
  const auto with_password = [&](const char* path, const std::string& password) {
    return server.post(path, json::object{{"current_password", password}}, owner.auth());
  };

  // Regenerating recovery codes needs the current password, like disabling does.
  auto r = with_password("/auth/2fa/recovery-codes", "wrong password here");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(detail(r), "Current password is not correct");
  r = with_password("/auth/2fa/recovery-codes", test::SEEDED_OWNER_PASSWORD);
  ASSERT_EQ(r.status, 200) << r.body;
  std::vector<std::string> fresh;
  const auto answer = r.json();
  for (const auto& c : answer.at("recovery_codes").as_array()) fresh.emplace_back(c.as_string());
  ASSERT_EQ(fresh.size(), 10u);
  ASSERT_EQ(audit_rows(server, "auth.recovery_codes_regenerated").size(), 1u);

  auto challenge = challenge_for(server, test::SEEDED_OWNER_EMAIL, test::SEEDED_OWNER_PASSWORD);
  // Every old code is refused after regeneration, so the whole previous set was replaced, not
  // added to.
  for (const auto& old : e.codes) EXPECT_EQ(verify(server, challenge, old).status, 400) << old;
  // The ten refusals above count against the address, so the throttle is cleared to make sure the
  // next answer reflects the code, not a 429.
  login_throttle.reset();
  EXPECT_EQ(verify(server, challenge, fresh[0]).status, 200);

  r = with_password("/auth/2fa/disable", "wrong password here");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(detail(r), "Current password is not correct");
  EXPECT_TRUE(audit_rows(server, "auth.2fa_disabled").empty());
  r = with_password("/auth/2fa/disable", test::SEEDED_OWNER_PASSWORD);
  ASSERT_EQ(r.status, 200) << r.body;
  // Disabling answers with a fixed body confirming the factor is off.
  EXPECT_EQ(r.json(), json::parse(R"({"ok": true, "enabled": false})"));
  ASSERT_EQ(audit_rows(server, "auth.2fa_disabled").size(), 1u);
  {
    db::Unit db(server.app().store(), db::Mode::Read);
    auto sec = db.query_one("SELECT * FROM user_security WHERE user_id = ?", {owner.user.id});
    // Disabling clears the secret, the enabled flag and the confirmation time, resets the
    // last-used counter to 0 and deletes every recovery code row.
    EXPECT_EQ(sec->str("totp_secret"), "");
    EXPECT_EQ(sec->flag("totp_enabled"), false);
    EXPECT_TRUE(sec->is_null("totp_confirmed_at"));
    EXPECT_EQ(sec->i64("last_totp_counter"), 0);
    EXPECT_EQ(db.query("SELECT id FROM recovery_codes WHERE user_id = ?", {owner.user.id}).size(),
              0u);
  }
  // A challenge minted before still reads, but there is no factor to check.
  r = verify(server, challenge, totp_at(e.secret, now_));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(detail(r), "Two-factor is not enabled on this account.");
  // Off already: the password is still checked, then nothing changes.
  EXPECT_EQ(with_password("/auth/2fa/disable", "wrong password here").status, 403);
  r = with_password("/auth/2fa/disable", test::SEEDED_OWNER_PASSWORD);
  EXPECT_EQ(r.json(), json::parse(R"({"ok": true, "enabled": false})"));
  // The repeat disable succeeds with the same body but writes no second audit row.
  EXPECT_EQ(audit_rows(server, "auth.2fa_disabled").size(), 1u);
  r = with_password("/auth/2fa/recovery-codes", test::SEEDED_OWNER_PASSWORD);
  // Without the factor on, recovery codes cannot be regenerated.
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(detail(r), "Recovery codes only exist alongside two-factor.");
  // Signing in is one step again.
  EXPECT_EQ(
      server.post("/auth/login", login_body(test::SEEDED_OWNER_EMAIL, test::SEEDED_OWNER_PASSWORD))
          .json()
          .at("mfa_required"),
      false);
}

TEST_F(SecondFactor, APolicyThatRequiresItKeepsItOn) {
  TestServer server;
  auto owner = test::sign_in(server, test::SEEDED_OWNER_EMAIL, test::SEEDED_OWNER_PASSWORD);
  enrol(server, owner);
  // The policy switched on after enrolment (signing in first needs it off).
  core::update_settings([](core::Settings& s) { s.require_2fa = true; });
  // The status reports the policy requirement alongside the user's own state.
  EXPECT_EQ(server.get("/auth/2fa", owner.auth()).json().at("required_by_policy"), true);
  auto r =
      server.post("/auth/2fa/disable",
                  json::object{{"current_password", test::SEEDED_OWNER_PASSWORD}}, owner.auth());
  // Disabling under a requiring policy is refused even with the correct password, and the factor
  // stays enabled.
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(detail(r),
            "Two-factor is required by policy and cannot be switched off. Move it to a new phone "
            "instead, or change the policy first.");
  EXPECT_EQ(server.get("/auth/2fa", owner.auth()).json().at("enabled"), true);
}

}  // namespace
}  // namespace vc::auth
