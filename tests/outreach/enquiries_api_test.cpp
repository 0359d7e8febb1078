/*
 * Drives the public enquiry form and the staff enquiry endpoints through a test server. The form
 * answers the same 201 body whatever happens, so tests learn what was kept by counting or diffing
 * enquiry rows and by reading the server log. Three limiters in the auth namespace cap enquiries
 * per address, per phone and for the whole installation. They live outside any one server, so the
 * fixture clears them around each test and some tests clear them again between steps. Staff calls
 * use the desk login inherited from the diary fixture.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "app/auth/throttle.h"
#include "app/outreach/enquiries.h"
#include "tests/diary/diary_support.h"

namespace vc::outreach {
namespace {

namespace json = boost::json;

// Without this, counts left by one test's sends would be charged to the next.
void reset_limits() {
  auth::enquiry_ip_limit.reset();
  auth::enquiry_phone_limit.reset();
  auth::enquiry_global_limit.reset();
}

// A form that every check accepts; tests change one field at a time from it.
json::object form(const std::string& phone = "9876543210",
                  const std::string& name = "Meera Joshi") {
  return {{"name", name},
          {"phone", phone},
          {"treatment", "root-canal-treatment"},
          {"preferred", "morning"},
          {"message", "Tooth pain since Monday"},
          {"page", "/root-canal"},
          {"consent", true}};
}

class Enquiries : public test::DiaryFixture {
 protected:
  void SetUp() override {
    reset_limits();
    start();
  }
  void TearDown() override {
    reset_limits();
    DiaryFixture::TearDown();
  }

  // post_from sets the client address the limiters see. The default is the same for every call, so
  // those calls share one address allowance.
  test::HttpResult send(const json::object& body, const std::string& from = "127.0.0.1") {
    return server->post_from(from, "/public/enquiry", body);
  }

  std::int64_t stored() { return count("SELECT count(*) AS n FROM enquiries"); }

  std::set<std::string> ids() {
    std::set<std::string> out;
    db::Unit u(server->app().store(), db::Mode::Read);
    for (const auto& r : u.query("SELECT id FROM enquiries")) out.insert(r.str("id"));
    return out;
  }

  // The id of the enquiry the form stored (the clock stands still, so not by time).
  std::string enquiry(const std::string& phone, const std::string& name = "Meera Joshi") {
    const auto before = ids();
    // A 201 proves nothing, since refusals answer it too; only the new id in the set difference
    // shows that a row was stored.
    EXPECT_EQ(send(form(phone, name)).status, 201);
    for (const auto& id : ids())
      if (!before.contains(id)) return id;
    ADD_FAILURE() << "not stored: " << phone;
    return "";
  }
};

// There are ten cases, three of them kept. Each resets the limiters so ten sends from one address
// stay within its allowance. The phone advances only after a kept case (9876543210, then
// 9876543211, and so on), so each stored row has its own number.
TEST_F(Enquiries, EveryOutcomeAnswersTheSameBytesAndOnlyGoodOnesAreStored) {
  const std::string answer =
      R"({"message":"Thank you — we have your details. To confirm an appointment, message us on WhatsApp."})";
  const std::string hostile = "<img src=x onerror=alert(1)><script>alert('x')</script>";
  struct Case {
    const char* name;
    std::function<void(json::object&)> edit;
    bool kept;
  } cases[] = {
      {"valid", [](json::object&) {}, true},
      {"honeypot filled", [](json::object& f) { f["website"] = "http://spam.example"; }, false},
      {"honeypot of blanks is empty", [](json::object& f) { f["website"] = "   "; }, true},
      {"no consent", [](json::object& f) { f["consent"] = false; }, false},
      {"consent left out", [](json::object& f) { f.erase("consent"); }, false},
      {"nine-digit phone", [](json::object& f) { f["phone"] = "987654321"; }, false},
      {"fourteen digits", [](json::object& f) { f["phone"] = "98765432101234"; }, false},
      {"one-letter name", [](json::object& f) { f["name"] = " M "; }, false},
      {"no name", [](json::object& f) { f.erase("name"); }, false},
      {"hostile text",
       [&](json::object& f) {
         f["message"] = hostile;
         f["name"] = "<b>Meera</b>";
       },
       true},
  };
  int kept = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_limits();
    auto body = form("98765432" + std::to_string(10 + kept));
    c.edit(body);
    const auto r = send(body);
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(r.body, answer);
    if (c.kept) ++kept;
    // The running count shows that refusals store nothing, while the caller still sees 201 and the
    // same body.
    EXPECT_EQ(stored(), kept);
  }
  // Hostile text is kept as it came and answered as JSON text, never as markup.
  const auto list = server->get("/enquiries", desk.auth());
  bool found = false;
  const auto listed = list.json();
  for (const auto& item : listed.at("items").as_array())
    if (item.at("message") == json::value(hostile)) {
      found = true;
      EXPECT_EQ(item.at("name"), "<b>Meera</b>");
    }
  EXPECT_TRUE(found) << list.body;
  EXPECT_TRUE(server->logs().contains("enquiry: honeypot hit from "));
  // Neither names nor phone digits reach any log line, even for refused forms.
  for (const auto& line : server->logs().lines()) {
    EXPECT_EQ(line.find("Meera"), std::string::npos) << line;
    EXPECT_EQ(line.find("98765432"), std::string::npos) << line;
  }

  // Over-long fields are the request validation's, before any of that.
  auto body = form();
  body["name"] = std::string(81, 'a');
  EXPECT_EQ(send(body).status, 422);
}

TEST_F(Enquiries, WhatIsStoredIsCleanedAndTheAddressIsADigest) {
  auto body = form("+91 98765-43210");
  body["preferred"] = "Evening ";
  body["lang"] = "hi-IN";
  body["name"] = "  Meera Joshi  ";
  // request is used instead of send so that a User-Agent can be set; it is stored as sent.
  ASSERT_EQ(server
                ->request("POST", "/public/enquiry", json::serialize(body),
                          {{"Content-Type", "application/json"}, {"User-Agent", "Form/1.0"}})
                .status,
            201);
  auto e = row("SELECT * FROM enquiries");
  // The stored phone keeps only digits, so "+91 98765-43210" becomes the twelve digits
  // 919876543210. The band is trimmed and lowercased, and "hi-IN" keeps only its language part.
  EXPECT_EQ(e.str("phone"), "919876543210");
  EXPECT_EQ(e.str("preferred_band"), "evening");
  EXPECT_EQ(e.str("lang"), "hi");
  EXPECT_EQ(e.str("name"), "Meera Joshi");
  EXPECT_EQ(e.str("status"), "new");
  EXPECT_EQ(e.str("user_agent"), "Form/1.0");
  // consent_at is the fixed test clock, 12:00 IST written as 06:30.
  EXPECT_EQ(e.opt_str("consent_at"), "2026-08-10T06:30:00");
  // The address is kept only as a 32-character digest keyed with the jwt secret; the same address
  // under another key digests differently.
  EXPECT_EQ(e.str("ip_hash"), ip_digest(core::settings()->jwt_secret, "127.0.0.1"));
  EXPECT_EQ(e.str("ip_hash").size(), 32u);
  EXPECT_NE(ip_digest("another secret", "127.0.0.1"), e.str("ip_hash"));

  at(test::ist_noon("2026-08-10") + std::chrono::minutes(1));  // the newer one
  body = form("9876543211");
  // A band outside the known ones is stored as the empty string rather than refused.
  body["preferred"] = "tomorrow";
  send(body);
  EXPECT_EQ(
      row("SELECT preferred_band FROM enquiries WHERE phone = '9876543211'").str("preferred_band"),
      "");

  // The list answers newest first, so items[0] is the ten-digit 9876543211 and items[1] the
  // twelve-digit row.
  const auto list = server->get("/enquiries", desk.auth()).json();
  const auto& items = list.at("items").as_array();
  ASSERT_EQ(items.size(), 2u);
  // The twelve-digit number gets no link; the ten-digit one a bare chat link.
  EXPECT_EQ(items[1].at("wa_link"), "");
  EXPECT_EQ(items[0].at("wa_link"), "https://wa.me/919876543211");
  EXPECT_EQ(items[0].at("handled_at"), "");
}

TEST_F(Enquiries, TheSixthFromOneAddressIsDroppedAndUsesUpNothingElse) {
  // The installation's allowance stands seven short of its cap.
  for (int i = 0; i < 193; ++i) ASSERT_TRUE(auth::enquiry_global_limit.allow("all"));
  for (int i = 0; i < 5; ++i) enquiry("98765000" + std::to_string(10 + i));
  const auto answer = send(form("9876500099"), "127.0.0.2");  // from another address
  EXPECT_EQ(answer.status, 201);
  EXPECT_EQ(stored(), 6);

  const auto before = send(form("9876500020"), "127.0.0.1");
  EXPECT_EQ(before.status, 201);
  EXPECT_EQ(before.body, answer.body);
  EXPECT_EQ(stored(), 6) << "the sixth from one address is stored";
  EXPECT_TRUE(server->logs().contains("enquiry: address limit reached from "));
  // The log names only the last four digits of the phone.
  EXPECT_TRUE(server->logs().contains("for phone ending 0020"));

  // Neither its phone nor the installation counted it: the phone goes through
  // from elsewhere as the 200th of the day, and the 201st is refused.
  send(form("9876500020"), "127.0.0.3");
  EXPECT_EQ(stored(), 7);
  send(form("9876500021"), "127.0.0.4");
  EXPECT_EQ(stored(), 7);
  EXPECT_TRUE(server->logs().contains("enquiry: daily limit reached"));

  // An hour later the address may send again.
  auth::enquiry_global_limit.reset();
  core::advance_mono(3600);
  send(form("9876500022"), "127.0.0.1");
  EXPECT_EQ(stored(), 8);
}

TEST_F(Enquiries, OnePhoneIsTakenThreeTimesADayAndItsRefusalStillCountsForTheAddress) {
  // Three sends from three addresses use up the phone's daily allowance. The fourth differs only
  // by spaces, so it counts as the same phone.
  for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) send(form(), from);
  EXPECT_EQ(stored(), 3);
  send(form(" 98765 43210 "), "127.0.0.5");  // the same digits
  EXPECT_EQ(stored(), 3);
  EXPECT_TRUE(server->logs().contains("enquiry: phone limit reached"));
  // The refused one used one of 127.0.0.5's five.
  for (int i = 0; i < 5; ++i) send(form("98765111" + std::to_string(10 + i)), "127.0.0.5");
  EXPECT_EQ(stored(), 7);
}

TEST_F(Enquiries, BehindATrustedProxyTheRightMostUntrustedAddressIsCounted) {
  server.reset();
  server = std::make_unique<test::TestServer>(
      [](core::Settings& s, AppOptions&) { s.trusted_proxies = "127.0.0.1"; });
  desk = test::make_staff(*server, "front_desk");
  for (int i = 0; i < 6; ++i) {
    // The client may write anything on the left; the proxy appends what it saw.
    const std::string spoofed = "6.6.6." + std::to_string(i);
    server->post("/public/enquiry", form("98765222" + std::to_string(10 + i)),
                 {{"X-Forwarded-For", spoofed + ", 203.0.113.9"}});
  }
  EXPECT_EQ(stored(), 5);
  EXPECT_EQ(row("SELECT ip_hash FROM enquiries LIMIT 1").str("ip_hash"),
            ip_digest(core::settings()->jwt_secret, "203.0.113.9"));
  // A different right-most address has its own allowance, so this one is stored.
  server->post("/public/enquiry", form("9876522299"), {{"X-Forwarded-For", "203.0.113.10"}});
  EXPECT_EQ(stored(), 6);
}

TEST_F(Enquiries, StaffListMoveAndCountThem) {
  const auto a = enquiry("9876543210");
  const auto b = enquiry("9876543211");
  enquiry("9876543212");
  auto list = server->get("/enquiries", desk.auth()).json();
  EXPECT_EQ(list.at("items").as_array().size(), 3u);
  // counts lists all four statuses, zeros included.
  EXPECT_EQ(list.at("counts"),
            (json::object{{"closed", 0}, {"contacted", 0}, {"new", 3}, {"spam", 0}}));

  // The note is trimmed, and handled_by and handled_at record the caller and the fixed clock.
  auto r = server->post("/enquiries/" + a + "/status",
                        json::object{{"status", "closed"}, {"note", "  Called back, booked  "}},
                        desk.auth());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json().at("status"), "closed");
  EXPECT_EQ(r.json().at("staff_note"), "Called back, booked");
  EXPECT_EQ(r.json().at("handled_by"), json::value(desk.user.id));
  EXPECT_EQ(r.json().at("handled_at"), "2026-08-10T06:30:00");
  // Back to new, and an empty note clears the old one.
  r = server->post("/enquiries/" + a + "/status", json::object{{"status", "new"}}, desk.auth());
  EXPECT_EQ(r.json().at("staff_note"), "");
  server->post("/enquiries/" + b + "/status", json::object{{"status", "spam"}}, desk.auth());

  list = server->get("/enquiries?status=spam", desk.auth()).json();
  ASSERT_EQ(list.at("items").as_array().size(), 1u);
  EXPECT_EQ(list.at("items").at(0).at("id"), json::value(b));
  EXPECT_EQ(list.at("counts").at("new"), 2);
  EXPECT_EQ(list.at("counts").at("spam"), 1);
  // An empty status filter means no filter, not a match on an empty status.
  EXPECT_EQ(server->get("/enquiries?status=", desk.auth()).json().at("items").as_array().size(),
            3u);
  const auto audit = row("SELECT * FROM audit_log WHERE action = 'enquiry.closed'");
  EXPECT_EQ(audit.str("entity_type"), "enquiry");
  EXPECT_EQ(audit.str("entity_id"), a);
  // The audit detail carries no name from the enquiry.
  EXPECT_EQ(audit.str("detail").find("Meera"), std::string::npos);

  // Refusals, in their order, and they change nothing.
  r = server->post("/enquiries/ENQ-NOSUCH/status", json::object{{"status", "maybe"}}, desk.auth());
  // The status is checked before the id is looked up: an unknown status on an unknown enquiry
  // answers 422, and only a known status reaches the 404.
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.json().at("detail"), "Unknown status.");
  r = server->post("/enquiries/ENQ-NOSUCH/status", json::object{{"status", "closed"}}, desk.auth());
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.json().at("detail"), "No such enquiry.");
  // Staff of another clinic get an empty list rather than an error.
  auto stranger = test::make_staff(*server, "owner", "", "CLN-ELSEWHERE");
  EXPECT_EQ(server->get("/enquiries?status=", stranger.auth()).json().at("items").as_array().size(),
            0u);
  EXPECT_EQ(server->get("/enquiries").status, 401);
}

TEST_F(Enquiries, TheListAnswersAtMostTwoHundred) {
  {
    // Rows are written straight into the table, so neither the form nor its limiters are involved.
    db::Unit u(server->app().store(), db::Mode::Write);
    for (int i = 0; i < 205; ++i) {
      Enquiry e;
      e.name = "Someone";
      e.phone = "9876543210";
      e.created_at = "2026-08-10T06:30:00";
      db::insert(u, test::scope_of(core::settings()->clinic_id), enquiries_table(), e);
    }
    u.commit();
  }
  // A requested limit of 500 is cut to 200, and the default is 50. counts covers every row
  // whatever the limit.
  const auto r = server->get("/enquiries?limit=500", desk.auth());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json().at("items").as_array().size(), 200u);
  EXPECT_EQ(r.json().at("counts").at("new"), 205);
  EXPECT_EQ(server->get("/enquiries", desk.auth()).json().at("items").as_array().size(), 50u);
}

TEST_F(Enquiries, PromotingMakesOnePatientOrLinksTheActiveOneWithThatNumber) {
  // An inactive patient with the same number is not linked; promotion makes a new patient instead.
  const auto inactive = patient("Old Meera", [](auto& p) {
    p.phone = "9876543210";
    p.active = false;
  });
  const auto fresh = enquiry("9876543210");
  auto r = server->post("/enquiries/" + fresh + "/promote", json::object{}, desk.auth());
  ASSERT_EQ(r.status, 201) << r.body;
  auto out = r.json();
  EXPECT_EQ(out.at("created"), true);
  const std::string made(out.at("patient_id").as_string());
  EXPECT_NE(made, inactive);
  // Promotion moves the enquiry to contacted and links it to the patient.
  EXPECT_EQ(out.at("enquiry").at("status"), "contacted");
  EXPECT_EQ(out.at("enquiry").at("patient_id"), json::value(made));
  auto p = row("SELECT * FROM patients WHERE id = ?", {made});
  EXPECT_EQ(p.str("name"), "Meera Joshi");
  EXPECT_EQ(p.str("phone"), "9876543210");
  EXPECT_EQ(p.str("source"), "website");
  // The new patient may be contacted but is not opted in to promotions.
  EXPECT_TRUE(p.flag("consent_to_contact"));
  EXPECT_FALSE(p.flag("marketing_opt_in"));
  const auto audit = row("SELECT * FROM audit_log WHERE action = 'enquiry.promoted'");
  EXPECT_EQ(json::parse(audit.str("detail")), (json::object{{"patient_created", true}}));

  r = server->post("/enquiries/" + fresh + "/promote", json::object{}, desk.auth());
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.json().at("detail"), "Already added as a patient.");

  // The same number written the international way finds the patient just made.
  const auto again = enquiry("+91 98765 43210", "Meera J");
  // The enquiry stores 919876543210 while the patient holds 9876543210, yet the match finds that
  // patient. So created is false, and the count stays at two: the inactive patient and the one
  // made above.
  r = server->post("/enquiries/" + again + "/promote", json::object{}, desk.auth());
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.json().at("created"), false);
  EXPECT_EQ(r.json().at("patient_id"), json::value(made));
  EXPECT_EQ(count("SELECT count(*) AS n FROM patients"), 2);

  const auto spam = enquiry("9876543219");
  server->post("/enquiries/" + spam + "/status", json::object{{"status", "spam"}}, desk.auth());
  // A spam enquiry is refused with 409, and no patient is made.
  r = server->post("/enquiries/" + spam + "/promote", json::object{}, desk.auth());
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.json().at("detail"), "This enquiry is marked as spam.");
  r = server->post("/enquiries/ENQ-NOSUCH/promote", json::object{}, desk.auth());
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(count("SELECT count(*) AS n FROM patients"), 2);
}

TEST_F(Enquiries, TwoStaffPromotingAtOnceMakeOnePatient) {
  auto other = test::make_staff(*server, "dentist");
  // Each round sends two promotions of one enquiry from two threads. Exactly one creates the
  // patient and the other gets 409, so website patients grow by one per round.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    reset_limits();
    const auto id = enquiry("98765000" + std::to_string(10 + round));
    int statuses[2] = {0, 0};
    std::thread a([&] {
      statuses[0] =
          server->post("/enquiries/" + id + "/promote", json::object{}, desk.auth()).status;
    });
    std::thread b([&] {
      statuses[1] =
          server->post("/enquiries/" + id + "/promote", json::object{}, other.auth()).status;
    });
    a.join();
    b.join();
    EXPECT_EQ(std::min(statuses[0], statuses[1]), 201);
    EXPECT_EQ(std::max(statuses[0], statuses[1]), 409);
    EXPECT_EQ(count("SELECT count(*) AS n FROM patients WHERE source = 'website'"), round + 1);
  }
}

}  // namespace
}  // namespace vc::outreach
