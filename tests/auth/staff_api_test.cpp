// The owner's staff accounts against the real server. Every account here is
// made through POST /staff and signs in as a person would.
#include <gtest/gtest.h>

#include <iostream>
#include <regex>

#include "app/auth/second_factor.h"
#include "app/auth/throttle.h"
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

// Adds nothing to test::SignInTest; each test below builds its own TestServer locally instead of
// sharing one through the fixture.
class Staff : public test::SignInTest {};

// Signs in as the owner account the server seeds, the first actor in every test and the one that
// creates all the other staff.
StaffLogin seeded_owner(TestServer& server) {
  return test::sign_in(server, test::SEEDED_OWNER_EMAIL, test::SEEDED_OWNER_PASSWORD);
}

// Counts every user row, active or not, so a refused POST can be shown to have written nothing by
// comparing the count before and after.
std::int64_t count_users(TestServer& server) {
  db::Unit db(server.app().store(), db::Mode::Read);
  return db.query_one("SELECT count(*) AS n FROM users")->i64("n");
}

// Counts rows with role owner and active true; the last-owner tests check this number as well as
// the HTTP answers.
std::int64_t active_owners(TestServer& server) {
  db::Unit db(server.app().store(), db::Mode::Read);
  return db
      .query_one("SELECT count(*) AS n FROM users WHERE role = ? AND active = ?",
                 {std::string("owner"), db::val(true)})
      ->i64("n");
}

// PATCH /staff/{id} sent with the caller's auth headers; tests send only the fields they mean to
// change.
HttpResult patch_staff(TestServer& server, const StaffLogin& who, const std::string& id,
                       const json::object& body) {
  return server.patch("/staff/" + id, body, who.auth());
}

// Creates a front-desk account from padded, mixed-case input, then checks the answer's fields, the
// one-time temporary password, the log line, the audit row and the rule that a dentist needs a
// registration number.
TEST_F(Staff, AnOwnerAddsAccountsWithATemporaryPasswordShownOnce) {
  TestServer server;
  auto owner = seeded_owner(server);
  auto r = server.post("/staff",
                       json::object{{"name", "  Priya Nair "},
                                    {"email", " Priya.Nair@Clinic.TEST "},
                                    {"role", "front_desk"},
                                    {"phone", " 9876543210 "}},
                       owner.auth());
  // r.body is streamed so that a wrong status shows the server's answer.
  ASSERT_EQ(r.status, 201) << r.body;
  const auto out = r.json().as_object();
  std::vector<std::string> keys;
  // Keys are taken in the order the object holds them, so this comparison also fixes the order of
  // the response fields.
  for (const auto& kv : out) keys.emplace_back(kv.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "name", "email", "role", "phone", "qualification",
                                      "registration_no", "active", "last_login_at", "created_at",
                                      "two_factor", "must_change_password", "temporary_password"}));
  const std::string id(out.at("id").as_string());
  EXPECT_TRUE(std::regex_match(id, std::regex("USR-[2-9A-HJ-NP-Z]{6}"))) << id;
  EXPECT_EQ(out.at("name"), "Priya Nair");
  // The email is trimmed and lower-cased; name and phone are only trimmed.
  EXPECT_EQ(out.at("email"), "priya.nair@clinic.test");
  EXPECT_EQ(out.at("phone"), "9876543210");
  // An account that was given no registration number gets an empty string, not null.
  EXPECT_EQ(out.at("registration_no"), "");
  EXPECT_EQ(out.at("active"), true);
  EXPECT_TRUE(out.at("last_login_at").is_null());
  EXPECT_TRUE(out.at("created_at").is_string());
  EXPECT_EQ(out.at("two_factor"), false);
  EXPECT_EQ(out.at("must_change_password"), true);
  const std::string temporary(out.at("temporary_password").as_string());
  // Four groups of five from the same alphabet, joined by three hyphens: 23 characters, the length
  // the reset test checks.
  EXPECT_TRUE(std::regex_match(temporary, std::regex("([2-9A-HJ-NP-Z]{5}-){3}[2-9A-HJ-NP-Z]{5}")))
      << temporary;

  // The log line names the new id, its role and the owner who acted.
  EXPECT_TRUE(server.logs().contains("INFO vellumcrest.clinic.staff: staff account created: " + id +
                                     " (front_desk) by " + owner.user.id));
  const auto created = audit_rows(server, "staff.create");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].actor_id, owner.user.id);
  EXPECT_EQ(created[0].entity_type, "user");
  EXPECT_EQ(created[0].entity_id, id);
  // The audit detail carries only the role, not the name or email.
  EXPECT_EQ(created[0].detail, (json::object{{"role", "front_desk"}}));

  // Never stored or shown again: only its bcrypt hash is kept.
  {
    db::Unit db(server.app().store(), db::Mode::Read);
    const auto row = db.query_one("SELECT password_hash FROM users WHERE id = ?", {id});
    // A $2b$12$ prefix is a bcrypt hash of variant 2b at cost 12.
    EXPECT_TRUE(row->str("password_hash").starts_with("$2b$12$"));
  }
  const auto listed = server.get("/staff", owner.auth());
  // The whole list body is searched, so the temporary password appears in no field of any account
  // listed.
  EXPECT_EQ(listed.body.find(temporary), std::string::npos);

  // The role defaults to dentist, which needs a registration number.
  const auto before = count_users(server);
  // No role is sent; the 422 below shows the default is dentist, a role that needs a registration
  // number.
  r = server.post("/staff", json::object{{"name", "Dr Kiran"}, {"email", "kiran@clinic.test"}},
                  owner.auth());
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(detail(r),
            "A dental council registration number is required for anyone who prescribes — it is "
            "printed on every prescription they sign.");
  // An owner needs a registration number too, and one made only of spaces is trimmed to empty and
  // refused like a missing one.
  r = server.post("/staff",
                  json::object{{"name", "Dr Kiran"},
                               {"email", "kiran@clinic.test"},
                               {"role", "owner"},
                               {"registration_no", "   "}},
                  owner.auth());
  EXPECT_EQ(r.status, 422);
  // Neither refused request added a user row.
  EXPECT_EQ(count_users(server), before);
  r = server.post("/staff",
                  json::object{{"name", "Dr Kiran"},
                               {"email", "kiran@clinic.test"},
                               {"registration_no", " KA-4471 "},
                               {"qualification", "MDS"}},
                  owner.auth());
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.json().at("role"), "dentist");
  // Trimmed like the other text fields.
  EXPECT_EQ(r.json().at("registration_no"), "KA-4471");

  // Neither temporary password reached the server logs.
  test::expect_not_logged(server,
                          {temporary, std::string(r.json().at("temporary_password").as_string())});
}

TEST_F(Staff, BadBodiesAndTakenAddressesAreRefusedWithTheirSentences) {
  TestServer server;
  auto owner = seeded_owner(server);
  // Each case breaks one field, and only the first entry of detail is checked, so further entries
  // may follow it.
  struct Case {
    std::string name;
    json::object body;
    std::string field, msg;
  } cases[] = {
      {"no at sign",
       {{"name", "Asha"}, {"email", "asha.clinic.test"}, {"role", "front_desk"}},
       "email",
       "That does not look like an email address"},
      {"no dot after the last at sign",
       {{"name", "Asha"}, {"email", "asha@x.y@clinic"}, {"role", "front_desk"}},
       "email",
       "That does not look like an email address"},
      {"too short once trimmed",
       {{"name", "Asha"}, {"email", " a@b "}, {"role", "front_desk"}},
       "email",
       "String should have at least 5 characters"},
      {"unknown role",
       {{"name", "Asha"}, {"email", "asha@clinic.test"}, {"role", "manager"}},
       "role",
       "Role must be one of: owner, dentist, front_desk"},
      {"name of one character",
       {{"name", " A "}, {"email", "asha@clinic.test"}, {"role", "front_desk"}},
       "name",
       "String should have at least 2 characters"},
  };
  for (const auto& c : cases) {
    auto r = server.post("/staff", c.body, owner.auth());
    ASSERT_EQ(r.status, 422) << c.name << ": " << r.body;
    const auto answer = r.json();
    // loc names the field as a two-element path, body followed by the field name.
    const auto& first = answer.at("detail").at(0);
    EXPECT_EQ(first.at("loc"), (json::array{"body", json::string(c.field)})) << c.name;
    EXPECT_EQ(first.at("msg"), json::value(c.msg)) << c.name;
  }

  const auto desk = test::add_staff(server, owner, "front_desk", "desk@clinic.test");
  auto r = server.post(
      "/staff",
      json::object{{"name", "Again"}, {"email", " DESK@clinic.test"}, {"role", "front_desk"}},
      owner.auth());
  EXPECT_EQ(r.status, 409);
  // The sentence quotes the stored, lower-cased address.
  EXPECT_EQ(detail(r), "desk@clinic.test already has an account");
  // The seeded owner's address belongs to an account too.
  r = server.post(
      "/staff",
      json::object{{"name", "Again"}, {"email", test::SEEDED_OWNER_EMAIL}, {"role", "front_desk"}},
      owner.auth());
  EXPECT_EQ(r.status, 409);

  // Deactivation keeps the row, so the address stays taken, and the sentence then points to
  // reactivating it.
  ASSERT_EQ(patch_staff(server, owner, desk.id, {{"active", false}}).status, 200);
  r = server.post(
      "/staff",
      json::object{{"name", "Again"}, {"email", "desk@clinic.test"}, {"role", "front_desk"}},
      owner.auth());
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(detail(r),
            "desk@clinic.test already has an account (deactivated — reactivate it instead)");

  // Only owners manage accounts.
  auto dentist = test::settled_staff(server, owner, "dentist");
  // Each owner-only route gets the same {} JSON body from a signed-in dentist, and every one must
  // answer 403 with Forbidden, whether or not it reads a body.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/staff"},
           {"POST", "/staff"},
           {"PATCH", "/staff/" + desk.id},
           {"POST", "/staff/" + desk.id + "/reset-password"},
           {"POST", "/staff/" + desk.id + "/clear-2fa"}}) {
    auto headers = dentist.auth();
    headers.emplace_back("Content-Type", "application/json");
    auto answer = server.request(method, path, "{}", headers);
    EXPECT_EQ(answer.status, 403) << method << " " << path;
    EXPECT_EQ(detail(answer), "Forbidden");
  }
}

// Adds three accounts and deactivates one, then checks that the list puts active accounts first,
// each group ordered by name.
TEST_F(Staff, TheListShowsActiveAccountsFirstThenByName) {
  TestServer server;
  auto owner = seeded_owner(server);
  const auto zara = test::add_staff(server, owner, "front_desk", "", "Zara Khan");
  const auto anil = test::add_staff(server, owner, "front_desk", "", "Anil Das");
  const auto bela = test::add_staff(server, owner, "dentist", "", "Bela Roy");
  ASSERT_EQ(patch_staff(server, owner, anil.id, {{"active", false}}).status, 200);
  const auto r = server.get("/api/staff", owner.auth());
  ASSERT_EQ(r.status, 200) << r.body;
  std::vector<std::string> names;
  const auto answer = r.json();
  for (const auto& s : answer.at("items").as_array()) names.emplace_back(s.at("name").as_string());
  // Anil Das comes first by name but is inactive, so it sorts last; the active three, the seeded
  // Clinic Owner among them, are in alphabetical order.
  EXPECT_EQ(names, (std::vector<std::string>{"Bela Roy", "Clinic Owner", "Zara Khan", "Anil Das"}));
  // roles lists the allowed roles in this fixed order.
  EXPECT_EQ(r.json().at("roles"), (json::array{"owner", "dentist", "front_desk"}));
}

TEST_F(Staff, NobodyLocksTheClinicOutOfItsAccounts) {
  TestServer server;
  auto owner = seeded_owner(server);
  // A second active owner exists, so the refusals below come from the rules about one's own
  // account and not from the last-owner guard.
  auto second = test::settled_staff(server, owner, "owner");
  // Checks that a patch is refused with 409 and exactly the given sentence.
  const auto refused = [&](const StaffLogin& who, const std::string& id, json::object body,
                           const std::string& sentence) {
    auto r = patch_staff(server, who, id, body);
    EXPECT_EQ(r.status, 409) << json::serialize(body) << ": " << r.body;
    EXPECT_EQ(detail(r), sentence);
  };
  refused(owner, owner.user.id, {{"active", false}},
          "You cannot deactivate your own account — you would be locked out.");
  refused(owner, owner.user.id, {{"role", "dentist"}},
          "You cannot change your own role away from owner.");
  // The name sent with the forbidden role change is not applied either; /auth/me below still shows
  // the old name.
  refused(second, second.user.id, {{"role", "front_desk"}, {"name", "Renamed"}},
          "You cannot change your own role away from owner.");
  // No refused patch left an audit row.
  EXPECT_TRUE(audit_rows(server, "staff.update").empty());
  EXPECT_EQ(server.get("/auth/me", second.auth()).json().at("name"), "Staff owner");
  // The same role is no change, and one's own name may change.
  auto r =
      patch_staff(server, owner, owner.user.id, {{"role", "owner"}, {"name", " Dr Meera Rao "}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json().at("name"), "Dr Meera Rao");

  // With two active owners either may demote the other.
  r = patch_staff(server, second, owner.user.id,
                  {{"role", "dentist"}, {"phone", " 98 "}, {"qualification", nullptr}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json().at("role"), "dentist");
  EXPECT_EQ(r.json().at("phone"), "98");
  EXPECT_EQ(r.json().at("qualification"), "BDS");
  const auto updates = audit_rows(server, "staff.update");
  // Two updates so far: the earlier rename and this demotion.
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[1].actor_id, second.user.id);
  EXPECT_EQ(updates[1].entity_id, owner.user.id);
  // fields lists the keys that were sent, in alphabetical order, qualification included though its
  // null left it unchanged; role and active give the state after the change.
  EXPECT_EQ(updates[1].detail,
            (json::object{{"fields", json::array{"phone", "qualification", "role"}},
                          {"role", "dentist"},
                          {"active", true}}));
  // The demoted owner's token already issued no longer manages staff.
  EXPECT_EQ(server.get("/staff", owner.auth()).status, 403);
  // Only the second owner is still an active owner.
  EXPECT_EQ(active_owners(server), 1);

  EXPECT_EQ(patch_staff(server, second, "USR-NOPE99", {{"name", "Nobody"}}).status, 404);
  // Even an empty body gets the 404 and its own sentence for an unknown id.
  EXPECT_EQ(detail(patch_staff(server, second, "USR-NOPE99", {})), "No such account");
}

// Follows one account from front desk to dentist and through a deactivation, checking the rule
// about the registration number at each step.
TEST_F(Staff, APrescriberNeedsARegistrationNumberWheneverTheAccountIsActive) {
  TestServer server;
  auto owner = seeded_owner(server);
  const auto desk = test::add_staff(server, owner, "front_desk");
  const std::string rule =
      "A dental council registration number is required for anyone who prescribes — it is "
      "printed on every prescription they sign.";
  // A role change alone is refused; the same change sent with a number passes.
  auto r = patch_staff(server, owner, desk.id, {{"role", "dentist"}});
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(detail(r), rule);
  r = patch_staff(server, owner, desk.id, {{"role", "dentist"}, {"registration_no", "DL-9"}});
  ASSERT_EQ(r.status, 200) << r.body;
  // A blank value is trimmed to empty and refused while the account is active.
  r = patch_staff(server, owner, desk.id, {{"registration_no", " "}});
  EXPECT_EQ(r.status, 422);
  // An inactive account may be left without one, but cannot come back so.
  ASSERT_EQ(patch_staff(server, owner, desk.id, {{"active", false}}).status, 200);
  ASSERT_EQ(patch_staff(server, owner, desk.id, {{"registration_no", ""}}).status, 200);
  // Reactivating alone fails because the stored number is now empty; sending one in the same patch
  // succeeds.
  r = patch_staff(server, owner, desk.id, {{"active", true}});
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(detail(r), rule);
  r = patch_staff(server, owner, desk.id, {{"active", true}, {"registration_no", "DL-10"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json().at("active"), true);
}

// Holds on to one dentist token while its role, its active flag and its password are changed, and
// checks that each change governs that same token at once.
TEST_F(Staff, RoleChangesDeactivationAndResetsReachTokensAlreadyIssued) {
  TestServer server;
  auto owner = seeded_owner(server);
  auto dr = test::settled_staff(server, owner, "dentist");
  // Every worker thread has seen (and cached) the token before each change.
  const auto warm = [&] {
    for (int i = 0; i < 12; ++i) server.get("/auth/me", dr.auth());
  };
  warm();
  EXPECT_EQ(server.get("/staff", dr.auth()).status, 403);
  // Right after the promotion the same token can open the staff list.
  ASSERT_EQ(patch_staff(server, owner, dr.user.id, {{"role", "owner"}}).status, 200);
  EXPECT_EQ(server.get("/staff", dr.auth()).status, 200);
  warm();
  ASSERT_EQ(patch_staff(server, owner, dr.user.id, {{"role", "front_desk"}}).status, 200);
  EXPECT_EQ(server.get("/staff", dr.auth()).status, 403);
  EXPECT_EQ(server.get("/auth/me", dr.auth()).json().at("role"), "front_desk");

  warm();
  // Each request on the old token is then refused with 401 and the same sentence, asked repeatedly
  // so that an answer from any remembered copy would show.
  ASSERT_EQ(patch_staff(server, owner, dr.user.id, {{"active", false}}).status, 200);
  for (int i = 0; i < 6; ++i) {
    auto r = server.get("/auth/me", dr.auth());
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(detail(r), "User not found or inactive");
  }
  // The account's own password is also refused while it is inactive.
  EXPECT_EQ(server
                .post("/auth/login",
                      json::object{{"email", dr.user.email}, {"password", "steady gazelle 8472"}})
                .status,
            401);
  // Reactivation makes the same token work again without a new sign-in.
  ASSERT_EQ(patch_staff(server, owner, dr.user.id, {{"active", true}}).status, 200);
  warm();
  EXPECT_EQ(server.get("/patients", dr.auth()).status, 200);

  // A reset confines the token already issued to the password change.
  auto r = server.post("/staff/" + dr.user.id + "/reset-password", json::object{}, owner.auth());
  ASSERT_EQ(r.status, 200) << r.body;
  // false because this dentist has never set up a second factor.
  EXPECT_EQ(r.json().at("two_factor_still_on"), false);
  const std::string temporary(r.json().at("temporary_password").as_string());
  // 23 characters is four groups of five plus three hyphens.
  EXPECT_EQ(temporary.size(), 23u);
  for (int i = 0; i < 6; ++i) {
    r = server.get("/patients", dr.auth());
    // 403 with the instruction rather than 401: the token still names the user, but allows only
    // the password change.
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(detail(r),
              "Set your own password before using the console. Go to Security and change it.");
  }
  EXPECT_EQ(server.get("/auth/me", dr.auth()).json().at("must_change_password"), true);
  // The reset replaced the old password, which no longer signs in.
  EXPECT_EQ(server
                .post("/auth/login",
                      json::object{{"email", dr.user.email}, {"password", "steady gazelle 8472"}})
                .status,
            401);
  auto fresh = test::sign_in(server, dr.user.email, temporary);
  EXPECT_TRUE(server.logs().contains("WARNING vellumcrest.clinic.staff: password reset for " +
                                     dr.user.id + " by " + owner.user.id));
  ASSERT_EQ(audit_rows(server, "staff.password_reset").size(), 1u);
  // Neither the temporary nor the old password appears in the logs.
  test::expect_not_logged(server, {temporary, "steady gazelle 8472"});
}

TEST_F(Staff, ClearingASecondFactorIsALastResortForSomeoneElse) {
  // Pins the clock so that totp_at below gives the code the server expects at that same instant.
  core::set_test_now(core::DateTime(std::chrono::seconds(1'781'000'010)));
  TestServer server;
  auto owner = seeded_owner(server);
  auto dr = test::settled_staff(server, owner, "dentist");

  // An owner cannot clear their own second factor here; the sentence sends them to Security, where
  // the password is asked for.
  auto r = server.post("/staff/" + owner.user.id + "/clear-2fa", json::object{}, owner.auth());
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(detail(r),
            "Turn your own two-factor off from Security, where it asks for your password.");
  r = server.post("/staff/" + dr.user.id + "/clear-2fa", json::object{}, owner.auth());
  EXPECT_EQ(r.status, 409);
  // Clearing is refused when there is nothing to clear.
  EXPECT_EQ(detail(r), "That account has no second factor");
  EXPECT_EQ(server.post("/staff/USR-NOPE99/clear-2fa", json::object{}, owner.auth()).status, 404);

  // start hands back the secret, and confirming with the current code turns the second factor on.
  auto started = server.post("/auth/2fa/start", json::object{}, dr.auth());
  const std::string secret(started.json().at("secret").as_string());
  r = server.post("/auth/2fa/confirm", json::object{{"code", totp_at(secret, core::now_utc())}},
                  dr.auth());
  ASSERT_EQ(r.status, 200) << r.body;
  // The owner's list now shows two_factor true for the dentist.
  const auto listed = server.get("/staff", owner.auth()).json().at("items").as_array();
  for (const auto& s : listed) {
    if (s.at("id") == json::value(dr.user.id)) {
      EXPECT_EQ(s.at("two_factor"), true);
    }
  }

  // A reset leaves the second factor alone, and says so.
  r = server.post("/staff/" + dr.user.id + "/reset-password", json::object{}, owner.auth());
  // The reset answer says the second factor is still on, and signing in with the temporary
  // password then asks for the second step.
  EXPECT_EQ(r.json().at("two_factor_still_on"), true);
  const std::string temporary(r.json().at("temporary_password").as_string());
  EXPECT_EQ(
      server.post("/auth/login", json::object{{"email", dr.user.email}, {"password", temporary}})
          .json()
          .at("mfa_required"),
      true);

  r = server.post("/staff/" + dr.user.id + "/clear-2fa", json::object{}, owner.auth());
  ASSERT_EQ(r.status, 200) << r.body;
  // The body is exactly {"ok": true}.
  EXPECT_EQ(r.json(), json::parse(R"({"ok": true})"));
  EXPECT_TRUE(server.logs().contains("WARNING vellumcrest.clinic.staff: 2FA cleared for " +
                                     dr.user.id + " by owner " + owner.user.id));
  ASSERT_EQ(audit_rows(server, "staff.2fa_cleared").size(), 1u);
  {
    db::Unit db(server.app().store(), db::Mode::Read);
    // Clearing deletes every recovery code and leaves an empty secret, not a null.
    EXPECT_EQ(db.query("SELECT id FROM recovery_codes WHERE user_id = ?", {dr.user.id}).size(), 0u);
    EXPECT_EQ(db.query_one("SELECT totp_secret FROM user_security WHERE user_id = ?", {dr.user.id})
                  ->str("totp_secret"),
              "");
  }
  // Signing in is one step again (and still confined to the password change).
  auto in = test::sign_in(server, dr.user.email, temporary);
  // must_change_password from the reset still holds after the second factor is cleared.
  EXPECT_EQ(server.get("/auth/me", in.auth()).json().at("must_change_password"), true);
  // The TOTP secret is kept out of the logs as well.
  test::expect_not_logged(server, {secret, temporary});
}

// Two owners acting on each other at the same moment: whatever the order,
// the clinic keeps exactly one active owner.
TEST_F(Staff, TwoOwnersDeactivatingOrDemotingEachOtherAtOnceLeaveOneActiveOwner) {
  TestServer server;
  auto a = seeded_owner(server);
  // b is a second active owner that has signed in, so either owner may act on the other.
  auto b = test::settled_staff(server, a, "owner");
  const json::object off{{"active", false}}, demote{{"role", "dentist"}};
  struct Round {
    std::string name;
    json::object a_does, b_does;
  } rounds[] = {
      {"both deactivate", off, off},
      {"both demote", demote, demote},
      {"one deactivates, the other demotes", off, demote},
  };
  // Counts 409 answers across all rounds; it is printed, not asserted, because whether both
  // requests reach the guard depends on timing.
  int races_seen = 0;
  for (int repeat = 0; repeat < 3; ++repeat)
    for (const auto& round : rounds) {
      SCOPED_TRACE(round.name + " #" + std::to_string(repeat));
      // The code below reads answers[0] as a's request and answers[1] as b's.
      const auto answers = test::at_once({
          [&] { return patch_staff(server, a, b.user.id, round.a_does); },
          [&] { return patch_staff(server, b, a.user.id, round.b_does); },
      });
      int won = 0;
      for (const auto& r : answers) {
        if (r.status == 200) {
          ++won;
        } else if (r.status == 409) {
          // Both passed the access check before either wrote: the guard decided.
          ++races_seen;
          EXPECT_TRUE(detail(r) == "This is the last active owner." ||
                      detail(r).starts_with("This is the last active owner. Make someone else"))
              << r.body;
        } else {
          // The other's change landed before this request was let in.
          EXPECT_TRUE(r.status == 401 || r.status == 403) << r.status << " " << r.body;
        }
      }
      // Exactly one of the two changes lands in every round, whatever the mix of actions.
      EXPECT_EQ(won, 1);
      ASSERT_EQ(active_owners(server), 1);
      // The winner restores the other for the next round.
      const bool a_won = answers[0].status == 200;
      const auto& winner = a_won ? a : b;
      const auto& loser = a_won ? b : a;
      // Restoring role and active in one patch undoes any of the three actions, so the next round
      // starts again from two active owners.
      ASSERT_EQ(
          patch_staff(server, winner, loser.user.id, {{"role", "owner"}, {"active", true}}).status,
          200);
      ASSERT_EQ(active_owners(server), 2);
    }
  // 9 rounds is three repeats of the three kinds of round.
  std::cout << "[          ] both requests reached the guard in " << races_seen << " of 9 rounds\n";
}

}  // namespace
}  // namespace vc::auth
