/*
 * Runs the patient portal end to end against a TestServer. Staff issue one link per patient, the
 * public token routes serve a read-only view and take booking requests, and staff then accept or
 * decline those requests. PortalApi fixes the clock at noon IST on 2026-08-10 and sets up a
 * one-chair clinic, and its helpers wrap the issue, open and request calls. BookingRequestsApi
 * builds on it with a patient whose link is already issued. The global login throttle is reset
 * both before and after each test, because unknown tokens and staff sign-ins from one address
 * share its counter.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/auth/throttle.h"
#include "app/core/ids.h"
#include "app/money/tables.h"
#include "tests/diary/diary_support.h"

namespace vc::portal {
namespace {

namespace json = boost::json;

// The exact body every unusable token must get. The test compares serialized bytes, so any change
// to the wording has to be made here too.
constexpr const char* DEAD =
    "This link is no longer valid. Please call the clinic on 9811100000 and we will send a new "
    "one.";

class PortalApi : public test::DiaryFixture {
 protected:
  void SetUp() override {
    // Reset before the server exists, so that failures counted by an earlier test cannot turn this
    // test's first lookups into 429s.
    auth::login_throttle.reset();
    // All dates follow from this fixed clock. For example, a 90-day link issued 2026-08-10 expires
    // 2026-11-08 (21 days left in August, plus 30, plus 31, plus 8).
    core::set_test_now(test::ist_noon("2026-08-10"));
    server = std::make_unique<test::TestServer>([&](core::Settings& s, AppOptions&) {
      s.public_url = "https://clinic.example.test/";
      s.clinic_phone = "9811100000";
      // A single chair makes any two overlapping appointments clash, which the accept tests rely
      // on.
      s.clinic_chairs = 1;
    });
    // Every staff route below uses this user's auth header.
    desk = test::make_staff(*server, "front_desk");
  }
  void TearDown() override {
    auth::login_throttle.reset();
    DiaryFixture::TearDown();
  }

  // Issues a link and returns its token.
  std::string issue(const std::string& patient_id, int days = 90) {
    auto r = server->post("/portal-links/" + patient_id, json::object{{"days", days}}, desk.auth());
    EXPECT_EQ(r.status, 201) << r.body;
    const std::string url(r.json().at("url").as_string());
    // The token is whatever follows the public URL prefix. If the URL is built any other way, the
    // prefix check fails and the returned token means nothing.
    const std::string prefix = "https://clinic.example.test/portal/?t=";
    EXPECT_EQ(url.substr(0, prefix.size()), prefix);
    return url.substr(prefix.size());
  }

  // Public routes take no auth header. The token in the path is the only credential.
  test::HttpResult open(const std::string& token) { return server->get("/public/portal/" + token); }
  test::HttpResult ask(const std::string& token, const json::object& body) {
    return server->post("/public/portal/" + token + "/request", body);
  }
  // Reads the counter straight from the table, so it also sees views the API never reports.
  std::int64_t views(const std::string& token) {
    return row("SELECT view_count FROM portal_tokens WHERE token = ?", {token}).i64("view_count");
  }
  // The bill has one item priced at the total, so an unpaid bill's balance equals `total`.
  std::string bill_for(const std::string& patient_id, std::int64_t total) {
    auto r = server->post(
        "/bills",
        json::object{
            {"patient_id", patient_id},
            {"items", json::array{json::object{{"label", "Cleaning"}, {"unit_price", total}}}}},
        desk.auth());
    EXPECT_EQ(r.status, 201) << r.body;
    return std::string(r.json().at("id").as_string());
  }
};

TEST_F(PortalApi, TheViewShowsThePatientsOwnRecordAndNothingPrivateOrOfAnyoneElse) {
  const auto asha = patient("Asha Rao", [](patients::Patient& p) {
    p.phone = "9876543210";
    p.email = "asha.private@example.test";
    p.address = "14 Secret Lane, Indiranagar";
    p.notes = "Anxious about needles";
    p.medical_flags = json::object{{"blood_thinners", true}};
    p.dob = "1990-04-01";
  });
  const auto ravi = patient("Ravi Menon", [](patients::Patient& p) { p.phone = "9123456789"; });
  // Relative to noon on 2026-08-10, the first visit is upcoming and the second is past.
  const auto asha_next = visit(asha, "2026-08-12T11:00:00", "scheduled", "root-canal-treatment");
  visit(asha, "2026-08-01T11:00:00", "completed", "scaling");
  const auto ravi_visit = visit(ravi, "2026-08-13T12:00:00", "scheduled", "extraction");
  const auto asha_bill = bill_for(asha, 1500);
  const auto ravi_bill = bill_for(ravi, 9900);
  const auto token = issue(asha);
  // A second live link for another patient, so the view must pick out one patient's records, not
  // just the only ones there are.
  issue(ravi);

  auto r = open(token);
  ASSERT_EQ(r.status, 200) << r.body;
  const auto v = r.json().as_object();
  EXPECT_EQ(v.at("greeting_name"), "Asha");
  EXPECT_EQ(v.at("lang"), "en");
  EXPECT_EQ(v.at("needs_age"), false);
  EXPECT_EQ(v.at("link_expires_on"), "2026-11-08");
  EXPECT_EQ(v.at("clinic").at("phone"), "9811100000");
  ASSERT_EQ(v.at("upcoming").as_array().size(), 1u);
  const auto& next = v.at("upcoming").as_array()[0];
  EXPECT_EQ(next.at("id"), json::value(asha_next));
  // Weekday, day and month, with the hour in 12-hour form and minutes left out when they are zero.
  EXPECT_EQ(next.at("when"), "Wed, 12 Aug, 11 AM");
  // The slug's hyphens become spaces.
  EXPECT_EQ(next.at("treatment"), "root canal treatment");
  ASSERT_EQ(v.at("past").as_array().size(), 1u);
  EXPECT_EQ(v.at("past").as_array()[0].at("treatment"), "scaling");
  ASSERT_EQ(v.at("bills").as_array().size(), 1u);
  EXPECT_EQ(v.at("bills").as_array()[0].at("id"), json::value(asha_bill));
  // Indian rupee formatting with a thousands separator. The raw number is checked alongside it.
  EXPECT_EQ(v.at("bills").as_array()[0].at("balance"), "₹1,500");
  EXPECT_EQ(v.at("bills").as_array()[0].at("balance_raw"), 1500);

  // Exactly the listed fields: nothing of the record beyond them.
  std::vector<std::string> keys;
  // boost::json::object keeps insertion order, so this checks the order of the fields as well as
  // their names.
  for (const auto& kv : v) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"clinic", "greeting_name", "lang", "link_expires_on",
                                            "needs_age", "upcoming", "past", "bills", "consents",
                                            "prescriptions", "requests"}));
  // Searches the raw body. "Rao" catches the surname, since the greeting must carry only the first
  // name.
  for (const std::string& secret : std::vector<std::string>{
           "9876543210", "asha.private@example.test", "Secret Lane", "Anxious", "blood_thinners",
           "1990-04-01", "Ravi", ravi, ravi_visit, ravi_bill, "9123456789", "Rao"})
    EXPECT_EQ(r.body.find(secret), std::string::npos) << secret << " leaked: " << r.body;
}

TEST_F(PortalApi, ReplacedRevokedExpiredAndUnknownTokensAllGetTheSameDeadAnswer) {
  const auto asha = patient("Asha Rao");
  const auto first = issue(asha);
  // Issuing again revokes the earlier link with a fixed reason instead of leaving two live links.
  const auto second = issue(asha);  // replaces the first
  EXPECT_EQ(
      row("SELECT revoke_reason FROM portal_tokens WHERE token = ?", {first}).str("revoke_reason"),
      "Replaced by a new link");
  ASSERT_EQ(open(second).status, 200);

  const auto ravi = patient("Ravi Menon");
  // A one-day link still opens on the day it was issued.
  const auto short_lived = issue(ravi, 1);
  ASSERT_EQ(open(short_lived).status, 200);

  const auto gone = patient("Gita Iyer");
  const auto anonymised = issue(gone);
  {
    db::Unit u(server->app().store(), db::Mode::Write);
    // Anonymises the patient directly in the database and bypasses the API, so the link row stays
    // unrevoked. The portal must refuse it anyway.
    u.exec("UPDATE patients SET anonymised_at = ? WHERE id = ?", {"2026-08-10T06:00:00", gone});
    u.commit();
  }

  auto r = server->post("/portal-links/" + asha + "/revoke",
                        json::object{{"reason", "  lost phone "}}, desk.auth());
  ASSERT_EQ(r.status, 200) << r.body;
  // Only `second` counts. `first` was already revoked by the reissue.
  EXPECT_EQ(r.json(), (json::object{{"ok", true}, {"revoked", 1}}));
  EXPECT_EQ(
      row("SELECT revoke_reason FROM portal_tokens WHERE token = ?", {second}).str("revoke_reason"),
      "lost phone");
  EXPECT_EQ(server->get("/portal-links/" + asha, desk.auth()).json(),
            (json::object{{"active", false}}));

  // Moves the clock on a full day, which takes the one-day link past its expiry.
  at(test::ist_noon("2026-08-11"));  // 24 hours on: the one-day link has run out
  // A fresh 48-character token that was never issued.
  const auto never = core::new_token(48);
  // Replaced, revoked, expired, anonymised and unknown tokens must be indistinguishable: same
  // status, same body.
  for (const auto& t : {first, second, short_lived, anonymised, never}) {
    auto dead = open(t);
    EXPECT_EQ(dead.status, 404) << t;
    EXPECT_EQ(dead.body, json::serialize(json::object{{"detail", DEAD}})) << t;
  }
  // The anonymised patient's link row itself was never revoked.
  EXPECT_TRUE(row("SELECT revoked_at FROM portal_tokens WHERE token = ?", {anonymised})
                  .is_null("revoked_at"));
  // Only the never-issued token counted against the address.
  EXPECT_EQ(auth::login_throttle.sizes().first, 1u);

  // Revoking an expired, unrevoked link still revokes it.
  r = server->post("/portal-links/" + ravi + "/revoke", json::object{}, desk.auth());
  // `ravi`'s link expired without being revoked, and revoking it still counts it.
  EXPECT_EQ(r.json(), (json::object{{"ok", true}, {"revoked", 1}}));
  // With nothing left to revoke, a second call is a 404 rather than a no-op success.
  r = server->post("/portal-links/" + ravi + "/revoke", json::object{}, desk.auth());
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.json().at("detail"), "No active link for this patient");
}

TEST_F(PortalApi, UnknownTokensBlockTheAddressButRevokedOnesDoNot) {
  const auto asha = patient("Asha Rao");
  const auto revoked = issue(asha);
  issue(asha);
  // Fifteen lookups of a revoked token never reach the limit, because known-but-dead tokens are
  // not counted.
  for (int i = 0; i < 15; ++i) ASSERT_EQ(open(revoked).status, 404);
  // Ten unknown tokens pass as 404s. The eleventh below is refused, so the limit lets ten failures
  // through.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(open(core::new_token(48)).status, 404);
  auto r = open(core::new_token(48));
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.json().at("detail"), "Too many attempts. Try again shortly.");
  // Retry-After must be present and a positive number of seconds.
  ASSERT_TRUE(r.header("retry-after"));
  EXPECT_GT(std::stoi(*r.header("retry-after")), 0);
  // The same counter guards staff sign-in from that address.
  r = server->post("/auth/login", json::object{{"email", "x@example.test"}, {"password", "y"}});
  EXPECT_EQ(r.status, 429);
}

// Clinic limits traced from noon on 2026-08-10: 11:30 that day is past, and 2026-11-08T12:00:00 is
// exactly 90 days on and allowed, while one second later is not. Hours are half-open, so 11:00 and
// 20:59 pass while 10:59 and 21:00 fail. Three pending requests fill the allowance and the fourth
// gets 409.
TEST_F(PortalApi, BookingRequestsKeepToTheClinicsLimits) {
  const auto asha = patient("Asha Rao");
  const auto token = issue(asha);
  struct Case {
    const char* when;
    int status;
    const char* detail;
  };
  const Case cases[] = {
      {"2026-08-10T11:30:00", 422, "Please choose a time in the future."},
      {"2026-11-08T12:00:01", 422, "Please choose a time within the next 90 days."},
      {"2026-08-12T21:00:00", 422, "We are open 11:00 to 21:00, seven days a week."},
      {"2026-08-12T10:59:00", 422, "We are open 11:00 to 21:00, seven days a week."},
      {"2026-08-12T11:00:00", 201, nullptr},
      {"2026-08-13T20:59:00", 201, nullptr},
      {"2026-11-08T12:00:00", 201, nullptr},
      {"2026-08-14T12:00:00", 409,
       "You already have requests waiting for us to confirm. Please call 9811100000 if something "
       "has changed."},
  };
  std::string first_id;
  for (const auto& c : cases) {
    // The padded note is stored trimmed, as checked after the loop.
    auto r = ask(token, json::object{{"requested_for", c.when}, {"note", "  tooth ache  "}});
    EXPECT_EQ(r.status, c.status) << c.when << " " << r.body;
    if (c.detail) {
      EXPECT_EQ(r.json().at("detail"), c.detail) << c.when;
    }
    // Keeps the first accepted request so that it can be withdrawn later.
    if (r.status == 201 && first_id.empty()) first_id = std::string(r.json().at("id").as_string());
  }
  EXPECT_EQ(row("SELECT note FROM booking_requests WHERE id = ?", {first_id}).str("note"),
            "tooth ache");
  // A note over 300 characters fails validation before anything is stored.
  EXPECT_EQ(ask(token, json::object{{"requested_for", "2026-08-14T12:00:00"},
                                    {"note", std::string(301, 'x')}})
                .status,
            422);

  // Withdrawing one makes room for another; only the patient's own pending ones can go.
  auto r = server->post("/public/portal/" + token + "/request/" + first_id + "/withdraw",
                        json::object{});
  ASSERT_EQ(r.status, 200) << r.body;
  r = server->post("/public/portal/" + token + "/request/" + first_id + "/withdraw",
                   json::object{});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.json().at("detail"), "No such request");
  // With one request withdrawn, a new one fits under the pending limit again.
  EXPECT_EQ(ask(token, json::object{{"requested_for", "2026-08-14T12:00:00"}}).status, 201);
  // Three requests, a withdrawal and one more request; refusals do not count.
  EXPECT_EQ(views(token), 5);

  const auto silent =
      patient("Ravi Menon", [](patients::Patient& p) { p.consent_to_contact = false; });
  // A patient who refused contact cannot book at all, even though the time is valid.
  r = ask(issue(silent), json::object{{"requested_for", "2026-08-12T12:00:00"}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.json().at("detail"),
            "We do not have your permission to contact you, so we cannot confirm a booking. "
            "Please call 9811100000.");
}

TEST_F(PortalApi, AStatedAgeIsKeptOnlyWhenThePatientHasNone) {
  const auto no_age = patient("Asha Rao");
  const auto with_dob = patient("Ravi Menon", [](patients::Patient& p) { p.dob = "1980-01-01"; });
  // `stored` is true only for the patient with no date of birth. That patient is also the only one
  // the view asks for an age.
  for (const auto& [id, stored] : {std::pair{no_age, true}, std::pair{with_dob, false}}) {
    const auto token = issue(id);
    EXPECT_EQ(open(token).json().at("needs_age"), stored);
    auto r = ask(token, json::object{{"requested_for", "2026-08-12T12:00:00"}, {"age_years", 34}});
    ASSERT_EQ(r.status, 201) << r.body;
    const auto p = row("SELECT age_years, age_recorded_on FROM patients WHERE id = ?", {id});
    // The stated age is written only when the record has neither an age nor a date of birth, and
    // only then is an audit entry added.
    EXPECT_EQ(p.opt_i64("age_years"), stored ? std::optional<std::int64_t>(34) : std::nullopt);
    EXPECT_EQ(count("SELECT count(*) AS n FROM audit_log WHERE action = ? AND entity_id = ?",
                    {"patient.age_self_reported", id}),
              stored ? 1 : 0);
  }
  // An age of 121 fails validation.
  EXPECT_EQ(
      ask(issue(no_age), json::object{{"requested_for", "2026-08-12T12:00:00"}, {"age_years", 121}})
          .status,
      422);
}

// ---- booking requests, staff side ------------------------------------------------

class BookingRequestsApi : public PortalApi {
 protected:
  // Set in SetUp, so each test starts with one patient and a live token.
  std::string asha, token;
  void SetUp() override {
    PortalApi::SetUp();
    asha = patient("Asha Rao");
    token = issue(asha);
  }
  // Every request asks for scaling, so the accepted appointment's treatment can be checked.
  std::string request(const std::string& when, const std::string& note = "") {
    auto r =
        ask(token,
            json::object{{"requested_for", when}, {"treatment_slug", "scaling"}, {"note", note}});
    EXPECT_EQ(r.status, 201) << r.body;
    return std::string(r.json().at("id").as_string());
  }
  // An empty body accepts the requested time as it stands. `starts_at` and `duration_min` in the
  // body override it.
  test::HttpResult accept(const std::string& id, const json::object& body = {}) {
    return server->post("/booking-requests/" + id + "/accept", body, desk.auth());
  }
  test::HttpResult decline(const std::string& id, const std::string& reason) {
    return server->post("/booking-requests/" + id + "/decline", json::object{{"reason", reason}},
                        desk.auth());
  }
};

TEST_F(BookingRequestsApi, AcceptingBooksThroughTheDiaryAndQueuesTheConfirmation) {
  const auto id = request("2026-08-12T12:00:00", "left side hurts");
  auto r = accept(id);
  ASSERT_EQ(r.status, 200) << r.body;
  const auto appt = std::string(r.json().at("appointment_id").as_string());
  const auto a = row("SELECT * FROM appointments WHERE id = ?", {appt});
  EXPECT_EQ(a.str("starts_at"), "2026-08-12T12:00:00");
  // Accepting without naming a dentist books the appointment under the staff user who accepts.
  EXPECT_EQ(a.str("dentist_id"), desk.user.id);
  EXPECT_EQ(a.str("treatment_slug"), "scaling");
  // The notes carry the request id, which the concurrency test later matches with LIKE.
  EXPECT_EQ(a.str("notes"), "From portal request " + id + " — left side hurts");
  EXPECT_EQ(a.str("reschedule_token").size(), 32u);
  const auto message = std::string(r.json().at("confirmation_message_id").as_string());
  // The confirmation message is queued against the new appointment.
  EXPECT_EQ(
      count("SELECT count(*) AS n FROM messages WHERE id = ? AND related_id = ?", {message, appt}),
      1);
  const auto q = row("SELECT * FROM booking_requests WHERE id = ?", {id});
  EXPECT_EQ(q.str("status"), "accepted");
  EXPECT_EQ(q.str("appointment_id"), appt);

  // A second accept is refused with 409 and does not book again.
  r = accept(id);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.json().at("detail"), "This request is already accepted");

  // An explicit time books that time; a clash in the only chair is refused and leaves it pending.
  const auto moved = request("2026-08-13T12:00:00");
  // The time given by staff replaces the time the patient asked for.
  r = accept(moved, {{"starts_at", "2026-08-13T15:00:00"}, {"duration_min", 45}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(row("SELECT starts_at FROM appointments WHERE id = ?",
                {std::string(r.json().at("appointment_id").as_string())})
                .str("starts_at"),
            "2026-08-13T15:00:00");
  // 12:15 overlaps the 12:00 appointment in the only chair. The 409 names the clashing appointment
  // and leaves the request pending, so it can be accepted later at another time.
  const auto clash = request("2026-08-12T12:15:00");
  r = accept(clash);
  EXPECT_EQ(r.status, 409);
  EXPECT_NE(std::string(r.json().at("detail").as_string()).find("clashes with " + appt),
            std::string::npos)
      << r.body;
  EXPECT_EQ(row("SELECT status FROM booking_requests WHERE id = ?", {clash}).str("status"),
            "pending");
  // A time that is not in ISO format is refused with its own message.
  EXPECT_EQ(accept(clash, {{"starts_at", "12 August"}}).json().at("detail"),
            "starts_at must be ISO format");
}

TEST_F(BookingRequestsApi, ADeclineReasonReachesThePatientAndTheListCountsPending) {
  const auto a = request("2026-08-12T12:00:00");
  const auto b = request("2026-08-12T11:00:00");
  // A reason of only spaces counts as empty and is refused. A real reason is stored trimmed.
  EXPECT_EQ(decline(a, "   ").status, 422);
  ASSERT_EQ(decline(a, "  The dentist is away that day. ").status, 200);
  EXPECT_EQ(decline(a, "again").json().at("detail"), "This request is already declined");

  // The patient's view lists both requests and shows the decline reason.
  const auto portal = open(token).json().at("requests").as_array();
  ASSERT_EQ(portal.size(), 2u);
  for (const auto& item : portal)
    if (item.at("id") == json::value(a)) {
      EXPECT_EQ(item.at("status"), "declined");
      EXPECT_EQ(item.at("decline_reason"), "The dentist is away that day.");
    }

  // The status filter narrows `items`, but `pending` counts across all statuses.
  auto list = server->get("/booking-requests?status=declined", desk.auth()).json();
  EXPECT_EQ(list.at("pending"), 1);
  ASSERT_EQ(list.at("items").as_array().size(), 1u);
  const auto& item = list.at("items").as_array()[0];
  EXPECT_EQ(item.at("id"), json::value(a));
  EXPECT_EQ(item.at("patient").at("name"), "Asha Rao");
  // An empty status means no filter. Items are ordered by requested time, so `b` at 11:00 comes
  // before `a` at 12:00.
  list = server->get("/booking-requests?status=", desk.auth()).json();
  ASSERT_EQ(list.at("items").as_array().size(), 2u);
  EXPECT_EQ(list.at("items").as_array()[0].at("id"), json::value(b));  // earliest wanted time first
}

TEST_F(BookingRequestsApi, ConcurrentStaffHandlingARequestHaveExactlyOneWinner) {
  for (const bool both_accept : {true, false}) {
    SCOPED_TRACE(both_accept ? "accept vs accept" : "accept vs decline");
    // Each round uses a different day, so the first round's appointment cannot clash with the
    // second in the one chair.
    const auto id = request(both_accept ? "2026-08-14T12:00:00" : "2026-08-15T12:00:00");
    std::atomic<int> ok{0}, conflict{0};
    std::vector<std::thread> staff;
    // Six staff race on one request. In the mixed round, even-numbered threads accept and
    // odd-numbered ones decline.
    for (int i = 0; i < 6; ++i)
      staff.emplace_back([&, i] {
        const auto r = (both_accept || i % 2 == 0) ? accept(id) : decline(id, "No slot");
        if (r.status == 200) ++ok;
        if (r.status == 409) ++conflict;
      });
    for (auto& t : staff) t.join();
    // Exactly one thread wins, and the other five get 409 rather than any other error.
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(conflict, 5);
    const auto q = row("SELECT * FROM booking_requests WHERE id = ?", {id});
    // The diary agrees with the request: one appointment when accepted, none when declined.
    EXPECT_EQ(count("SELECT count(*) AS n FROM appointments WHERE notes LIKE ?",
                    {"From portal request " + id + "%"}),
              q.str("status") == "accepted" ? 1 : 0);
  }
}

}  // namespace
}  // namespace vc::portal
