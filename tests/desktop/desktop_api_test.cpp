// The desktop edition's routes on a fresh installation: the setup gate, the
// wizard, the profile, logo, doctors, sign-off, and the cloud account.
#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "app/clinical/paediatric.h"
#include "app/core/clock.h"
#include "app/core/settings.h"
#include "app/desktop/state_file.h"
#include "app/money/rate_list.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/staff.h"
#include "tests/support/test_server.h"

namespace vc::desktop {
namespace {

namespace json = boost::json;
using test::HeaderList;

// The explicit length of 16 keeps the embedded zero bytes; built from the literal alone, the
// string would end at the first zero. The logo test expects these exact bytes to be served back.
const std::string PNG("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

// A one-item rate list for setup. The access-rules test counts this single item, and an empty list
// is one of the refused wizard cases.
json::array ratelist() {
  return json::array{json::object{{"label", "Consultation"},
                                  {"category", "General"},
                                  {"treatment_type", "consultation"},
                                  {"price", 300}}};
}

// Builds a fresh, complete wizard body on every call, so each case can change its own copy. The
// first doctor's email has capitals and a trailing space on purpose: signing in later with the
// trimmed lower-case form shows that setup normalises it, and that doctor becomes the owner with
// owner_password. The second doctor gets no password here, so setup hands back a temporary one.
json::object setup_body() {
  return json::object{{"clinic", json::object{{"name", "Smile Dental Care Centre"},
                                              {"phone", "080 4000 1234"},
                                              {"whatsapp", "+91 98450-12345"},
                                              {"open_time", "10:00"},
                                              {"close_time", "20:00"},
                                              {"chairs", 3},
                                              {"area", "Indiranagar"},
                                              {"city", "Bengaluru"},
                                              {"address_line1", "12 MG Road"}}},
                      {"doctors", json::array{json::object{{"name", "Dr Meera Rao"},
                                                           {"email", "Meera@Smile.test "},
                                                           {"reg", "KA-1234"},
                                                           {"quals", "BDS, MDS"},
                                                           {"specialisation", "Endodontist"}},
                                              json::object{{"name", "Dr Arjun Shah"},
                                                           {"email", "arjun@smile.test"},
                                                           {"reg", "KA-5678"},
                                                           {"on_letterhead", false}}}},
                      {"owner_password", "owner-pass-123"},
                      {"ratelist", ratelist()}};
}

HeaderList bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

// Wraps data as a single "file" part, using the fixed boundary XyZ that upload() repeats in its
// Content-Type header; the two must match. The declared type is only the client's claim, and the
// logo test relies on the server judging the bytes instead.
std::string multipart(const std::string& data, const std::string& declared = "image/png") {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"logo.png\"\r\n"
         "Content-Type: " +
         declared + "\r\n\r\n" + data + "\r\n--XyZ--\r\n";
}

// Each test gets a fresh server running the desktop edition, with public links off and its own
// fake cloud, so nothing set up in one test carries into the next.
class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test::on_postgres()) GTEST_SKIP() << "the desktop edition runs on SQLite only";
    server = std::make_unique<test::TestServer>([this](core::Settings& s, AppOptions&) {
      s.env = "desktop";
      s.desktop = true;
      s.public_links_enabled = false;
      // The fake cloud member is declared before server, so it is constructed first and its url()
      // is ready when this settings callback runs.
      s.cloud_url = cloud.url();
    });
  }
  test::FakeCloud cloud;
  std::unique_ptr<test::TestServer> server;

  // Returns the session token, or an empty string after recording a failure. A failed sign-in then
  // shows as a test failure, and later calls are simply refused instead of reading a missing
  // field.
  std::string sign_in(const std::string& email, const std::string& password) {
    auto r = server->post("/auth/login", json::object{{"email", email}, {"password", password}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? std::string(r.json().at("token").as_string()) : "";
  }
  // Sets the clinic up and answers the owner's token.
  std::string set_up() {
    auto r = server->post("/desktop/setup", setup_body());
    EXPECT_EQ(r.status, 200) << r.body;
    // The owner signs in with the first doctor's email in lower case, without the trailing space
    // sent in setup_body.
    return sign_in("meera@smile.test", "owner-pass-123");
  }
  // Copies the extra headers and appends the multipart Content-Type, whose boundary must match the
  // one multipart() writes.
  test::HttpResult upload(const std::string& path, const std::string& body,
                          const HeaderList& extra = {}) {
    auto headers = extra;
    headers.emplace_back("Content-Type", "multipart/form-data; boundary=XyZ");
    return server->request("POST", path, body, headers);
  }
};

// Before setup, the ordinary API routes, login and the OpenAPI document all answer 409
// setup_required. Health, desktop state and the console stay reachable, and the public clinic card
// sits in the 409 group until the wizard finishes.
TEST_F(Desktop, UntilSetupOnlyTheConsoleAndTheDesktopRoutesAnswer) {
  for (const char* path :
       {"/patients", "/api/patients", "/auth/me", "/rate-list", "/openapi.json"}) {
    SCOPED_TRACE(path);
    auto r = server->get(path);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.json(), (json::object{{"detail", "setup_required"}}));
  }
  EXPECT_EQ(server->post("/auth/login", json::object{{"email", "a@b.c"}, {"password", "x"}}).status,
            409);
  for (const char* path : {"/health", "/desktop/state", "/api/desktop/state", "/public/clinic"}) {
    SCOPED_TRACE(path);
    // Only the public card differs: 409 here, and 200 after the wizard has run, as checked below.
    EXPECT_EQ(server->get(path).status, path == std::string("/public/clinic") ? 409 : 200);
  }
  // Only 409 is ruled out; the console may answer with any other status.
  EXPECT_NE(server->get("/console/").status, 409);

  auto state = server->get("/desktop/state").json().as_object();
  EXPECT_EQ(state.at("setup_complete"), false);
  EXPECT_EQ(state.at("activated"), false);
  // With no cloud account connected, account is an empty object and activated is false.
  EXPECT_EQ(state.at("account"), json::object{});
  EXPECT_EQ(state.at("app").at("name"), "Vellumcrest Clinic");
  EXPECT_EQ(state.at("app").at("desktop"), true);
  EXPECT_EQ(state.at("clinic").at("name"), "");
  EXPECT_EQ(state.at("features").at("public_links"), false);
  EXPECT_EQ(state.at("lan").at("remote"), false);

  // No owner is seeded on the desktop edition: the wizard makes the first login.
  auto owner = set_up();
  EXPECT_EQ(server->get("/patients", bearer(owner)).status, 200);
  EXPECT_EQ(server->get("/public/clinic").status, 200);
  state = server->get("/desktop/state").json().as_object();
  EXPECT_EQ(state.at("setup_complete"), true);
  EXPECT_EQ(state.at("clinic").at("name"), "Smile Dental Care Centre");
  EXPECT_EQ(state.at("clinic").at("initials"), "S");
  EXPECT_EQ(state.at("clinic").at("city"), "Bengaluru");
}

TEST_F(Desktop, SetupMakesTheLoginsStoresTheClinicAndAppliesIt) {
  auto r = server->post("/desktop/setup", setup_body());
  ASSERT_EQ(r.status, 200) << r.body;
  const auto answer = r.json().as_object();
  EXPECT_EQ(answer.at("ok"), true);
  // The answer reports the rate-list version now held in settings.
  EXPECT_EQ(answer.at("rate_list_version"), json::value(core::settings()->rate_list_version));
  const auto& logins = answer.at("logins_created").as_array();
  // Only doctors other than the owner appear in logins_created; the owner's login uses the
  // password sent in the wizard.
  ASSERT_EQ(logins.size(), 1u);  // the second doctor only
  EXPECT_EQ(logins[0].at("email"), "arjun@smile.test");
  const std::string temp(logins[0].at("temp_password").as_string());
  // With i % 7 == 6, positions 6 and 13 must be dashes and the other 18 characters upper-case
  // hexadecimal digits. That gives three groups of six, 6+1+6+1+6 = 20.
  ASSERT_EQ(temp.size(), 20u);
  for (std::size_t i = 0; i < temp.size(); ++i)
    EXPECT_TRUE(i % 7 == 6 ? temp[i] == '-' : std::isxdigit(temp[i]) && !std::islower(temp[i]))
        << temp;

  // The second doctor must change the temporary password first.
  auto arjun = sign_in("arjun@smile.test", temp);
  // A 403 on patients while /auth/me still answers shows the temporary login is limited until its
  // password is changed.
  EXPECT_EQ(server->get("/patients", bearer(arjun)).status, 403);
  auto me = server->get("/auth/me", bearer(arjun));
  EXPECT_EQ(me.json().at("must_change_password"), true);
  EXPECT_EQ(me.json().at("role"), "dentist");

  auto owner = sign_in("meera@smile.test", "owner-pass-123");
  auto profile = server->get("/desktop/profile", bearer(owner)).json().as_object();
  EXPECT_EQ(profile.at("setup_complete"), true);
  EXPECT_EQ(profile.at("name"), "Smile Dental Care Centre");
  EXPECT_EQ(profile.at("legal_name"), "Smile Dental Care Centre");
  // Only the digits are stored: "+91 98450-12345" becomes "919845012345".
  EXPECT_EQ(profile.at("whatsapp"), "919845012345");
  EXPECT_EQ(profile.at("chairs"), 3);
  EXPECT_EQ(profile.at("address"), "12 MG Road, Indiranagar, Bengaluru");
  // Working days were not sent in the wizard, so they start as an empty list.
  EXPECT_EQ(profile.at("working_days"), json::array{});
  const auto& docs = profile.at("doctors").as_array();
  ASSERT_EQ(docs.size(), 2u);
  // Doctors come back in wizard order, the first as owner, with its specialisation exposed under
  // "role".
  EXPECT_EQ(docs[0].at("user_role"), "owner");
  EXPECT_EQ(docs[0].at("role"), "Endodontist");
  EXPECT_EQ(docs[0].at("quals"), "BDS, MDS");
  EXPECT_EQ(docs[1].at("on_letterhead"), false);

  const auto s = core::settings();
  EXPECT_EQ(s->clinic_name, "Smile Dental Care Centre");
  EXPECT_EQ(s->clinic_open_time, "10:00");
  EXPECT_EQ(s->clinic_chairs, 3);
  EXPECT_EQ(s->clinic_area, "Indiranagar");
  EXPECT_EQ(s->clinic_address_short, "12 MG Road, Indiranagar");
  // The sign-off joins both doctors' names with " & ", in wizard order.
  EXPECT_EQ(s->clinic_signoff, "Dr Meera Rao & Dr Arjun Shah");
  EXPECT_EQ(s->clinic_phone_display, "080 4000 1234");
  // The wizard's rate list is applied to the live rate list, not only stored.
  EXPECT_EQ(money::items().at(0).at("label"), "Consultation");

  // A second setup is refused, to anyone.
  r = server->post("/desktop/setup", setup_body());
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.json().at("detail"), "Sign in first");
  r = server->post("/desktop/setup", setup_body(), bearer(owner));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.json().at("detail"), "This clinic is already set up");
}

// Each case changes one field of a valid body and expects a 422 with its own message. After all of
// them the database must still hold no users and the default clinic name, so every check runs
// before anything is written.
TEST_F(Desktop, EveryRefusalOfTheWizardStoresNothing) {
  struct Case {
    const char* name;
    std::function<void(json::object&)> change;
    int status;
    std::string detail;
  };
  // Returns a reference into the body's doctors array, so a case can edit one doctor in place.
  const auto doctor = [](json::object& b, std::size_t i) -> json::object& {
    return b["doctors"].as_array()[i].as_object();
  };
  const std::vector<Case> cases = {
      {"no doctors", [](auto& b) { b["doctors"] = json::array{}; }, 422, "Add at least one doctor"},
      {"short password", [](auto& b) { b["owner_password"] = "1234567"; }, 422,
       "Your password is needed to create your login"},
      {"clinic name", [](auto& b) { b["clinic"].as_object()["name"] = " A "; }, 422,
       "Enter the clinic's name"},
      {"four-character hours", [](auto& b) { b["clinic"].as_object()["open_time"] = "9:00"; }, 422,
       "Opening hours must look like 10:00"},
      {"closing first", [](auto& b) { b["clinic"].as_object()["close_time"] = "09:00"; }, 422,
       "Closing time must be after opening time"},
      {"doctor name", [&](auto& b) { doctor(b, 1)["name"] = "X"; }, 422, "Doctor 2: enter a name"},
      {"doctor email", [&](auto& b) { doctor(b, 1)["email"] = "arjun"; }, 422,
       "Dr Arjun Shah: enter an email address for their login"},
      {"registration", [&](auto& b) { doctor(b, 0)["reg"] = " "; }, 422,
       "Dr Meera Rao: a dental council registration number is required — it is printed on "
       "every prescription"},
      {"same email twice", [&](auto& b) { doctor(b, 1)["email"] = "MEERA@smile.test"; }, 422,
       "meera@smile.test is used twice"},
      {"bad rate list", [](auto& b) { b["ratelist"] = json::array{}; }, 422,
       "The rate list needs at least one procedure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = setup_body();
    c.change(body);
    auto r = server->post("/desktop/setup", body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.json().at("detail"), json::value(c.detail));
  }
  EXPECT_EQ(server->get("/desktop/state").json().at("setup_complete"), false);
  db::Unit read(server->app().store(), db::Mode::Read);
  // No user rows and the clinic's default name show that no refused case wrote anything.
  EXPECT_EQ(read.query_one("SELECT count(*) AS n FROM users")->i64("n"), 0);
  EXPECT_EQ(read.query_one("SELECT name FROM clinics")->str("name"), "Your Dental Clinic");
}

// A login made before setup under the second doctor's email makes the whole setup fail with 409,
// and setup_complete stays false.
TEST_F(Desktop, AnEmailThatAlreadyHasALoginIsRefused) {
  test::make_staff(*server, "front_desk", "arjun@smile.test");
  auto r = server->post("/desktop/setup", setup_body());
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.json().at("detail"), "arjun@smile.test already has a login on this PC");
  EXPECT_EQ(server->get("/desktop/state").json().at("setup_complete"), false);
}

// The barrier releases both threads together so their setup calls overlap. Exactly one succeeds
// and the other gets 409. A user count of 2, the two doctors of one setup, shows the losing call
// created no logins.
TEST_F(Desktop, TwoWindowsRunningSetupAtOnceMakeOneClinic) {
  std::barrier start(2);
  std::vector<int> statuses(2);
  std::vector<std::thread> windows;
  for (int i = 0; i < 2; ++i)
    windows.emplace_back([&, i] {
      start.arrive_and_wait();
      statuses[i] = server->post("/desktop/setup", setup_body()).status;
    });
  for (auto& w : windows) w.join();
  // Sorting makes the check independent of which thread won.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{200, 409}));
  db::Unit read(server->app().store(), db::Mode::Read);
  EXPECT_EQ(read.query_one("SELECT count(*) AS n FROM users")->i64("n"), 2);
}

// Each owner-only route answers 401 "Sign in first" without a token and 403 for a front-desk
// login, setup included once it is done. Reading the profile and the rate list only needs any
// signed-in user.
TEST_F(Desktop, TheDesktopRoutesUseTheirOwnAccessRules) {
  auto owner = set_up();
  auto desk = test::make_staff(*server, "front_desk");
  const std::vector<std::tuple<std::string, std::string, std::string>> owner_only = {
      {"PATCH", "/desktop/profile", "{}"},
      {"PUT", "/desktop/ratelist", R"({"items": []})"},
      {"DELETE", "/desktop/logo", ""},
      {"POST", "/desktop/paediatric-signoff", R"({"off": true})"},
      {"POST", "/desktop/setup", "{}"},
      {"GET", "/desktop/setup/defaults", ""},
  };
  for (const auto& [method, path, body] : owner_only) {
    SCOPED_TRACE(method + " " + path);
    // The JSON Content-Type goes with every request, even an empty body, so the refusals come from
    // the access rules rather than from parsing the body.
    auto r = server->request(method, path, body, {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.json().at("detail"), "Sign in first");
    auto headers = desk.auth();
    headers.emplace_back("Content-Type", "application/json");
    r = server->request(method, path, body, headers);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.json().at("detail"), "Only the clinic owner can do this");
  }
  EXPECT_EQ(server->get("/desktop/profile", desk.auth()).status, 200);
  auto list = server->get("/desktop/ratelist", desk.auth());
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.json().at("items").as_array().size(), 1u);
  // The rate-list answer also carries the 17 treatment types, alongside the single item from
  // setup.
  EXPECT_EQ(list.json().at("treatment_types").as_array().size(), 17u);
  EXPECT_EQ(server->get("/desktop/ratelist").json().at("detail"), "Sign in first");
  EXPECT_EQ(server->get("/desktop/setup/defaults", bearer(owner)).status, 200);
}

// A PATCH carries only the fields to change and the rest is kept from the stored profile. Changes
// reach settings, the public card and newly rendered messages at once.
TEST_F(Desktop, TheProfileIsEditedByTheOwnerAndAppliedAtOnce) {
  auto owner = set_up();
  auto r = server->patch("/desktop/profile",
                         json::object{{"phone_display", "080-4000-1234"},
                                      {"whatsapp", "+91 (0) 98450 12345 67"},
                                      {"working_days", json::array{"Mon", "", "Tue"}},
                                      {"name_hi", "स्माइल डेंटल"}},
                         bearer(owner));
  ASSERT_EQ(r.status, 200) << r.body;
  // "+91 (0) 98450 12345 67" holds fifteen digits, 910984501234567, and the stored value is the
  // last twelve of them, 984501234567.
  EXPECT_EQ(r.json().at("whatsapp"), "984501234567");
  // Blank entries in working_days are dropped.
  EXPECT_EQ(r.json().at("working_days"), (json::array{"Mon", "Tue"}));
  EXPECT_EQ(r.json().at("name"), "Smile Dental Care Centre");  // kept from the stored profile
  EXPECT_EQ(core::settings()->clinic_phone_display, "080-4000-1234");
  EXPECT_EQ(core::settings()->clinic_name_hi, "स्माइल डेंटल");
  auto card = server->get("/public/clinic").json();
  EXPECT_EQ(card.at("phone"), "080-4000-1234");
  EXPECT_EQ(card.at("whatsapp"), "984501234567");

  // A message rendered now carries the new display phone.
  auto patient = server->post(
      "/patients",
      json::object{{"name", "Asha Rao"}, {"phone", "9876543210"}, {"consent_to_contact", true}},
      bearer(owner));
  ASSERT_EQ(patient.status, 201) << patient.body;
  auto appt = server->post(
      "/appointments",
      json::object{{"patient_id", patient.json().at("id")}, {"starts_at", "2030-06-03T12:00:00"}},
      bearer(owner));
  ASSERT_EQ(appt.status, 201) << appt.body;
  {
    db::Unit read(server->app().store(), db::Mode::Read);
    auto msg = read.query_one("SELECT rendered FROM messages WHERE patient_id = ?",
                              {std::string(patient.json().at("id").as_string())});
    ASSERT_TRUE(msg);
    EXPECT_NE(msg->str("rendered").find("080-4000-1234"), std::string::npos)
        << msg->str("rendered");
  }

  // Each PATCH is checked against the stored profile. close_time "9:30" fails the format, and
  // open_time "21:00" fails because the stored closing time is 20:00. None is applied, so the
  // opening time stays 10:00.
  for (const auto& [field, value, detail] :
       std::vector<std::tuple<const char*, const char*, const char*>>{
           {"name", "", "Enter the clinic's name"},
           {"close_time", "9:30", "Opening hours must look like 10:00"},
           {"open_time", "21:00", "Closing time must be after opening time"}}) {
    SCOPED_TRACE(field);
    r = server->patch("/desktop/profile", json::object{{field, value}}, bearer(owner));
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(r.json().at("detail"), detail);
  }
  EXPECT_EQ(core::settings()->clinic_open_time, "10:00");
}

TEST_F(Desktop, TheLogoIsCheckedByItsOwnBytesAndServedBack) {
  // Before setup, this wizard route takes the logo without a token.
  auto r = upload("/desktop/setup/logo", multipart(PNG));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), (json::object{{"ok", true}, {"logo_url", "/desktop/logo"}}));
  auto logo = server->get("/desktop/logo");
  EXPECT_EQ(logo.status, 200);
  EXPECT_EQ(logo.body, PNG);
  EXPECT_EQ(logo.header("content-type"), "image/png");
  // no-store keeps a replaced logo from being served out of a cache.
  EXPECT_EQ(logo.header("cache-control"), "no-store");

  // Three refusals: a GIF; text declared as PNG, which fails because the declared type is not
  // trusted; and a valid PNG start followed by 2,097,152 more bytes, over 2 MB counted as 2 × 1024
  // × 1024.
  const struct {
    const char* name;
    std::string body;
    std::string detail;
  } refused[] = {
      {"a GIF", multipart("GIF89a....", "image/gif"), "Logo must be a PNG, JPG or WebP image"},
      {"text called a PNG", multipart("<svg onload=alert(1)>", "image/png"),
       "Logo must be a PNG, JPG or WebP image"},
      {"over 2 MB", multipart(PNG + std::string(2097152, 'x')), "Logo must be under 2 MB"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    r = upload("/desktop/setup/logo", c.body);
    EXPECT_EQ(r.status, 422) << r.body;
    EXPECT_EQ(r.json().at("detail"), json::value(c.detail));
  }
  // A refused upload leaves the previous logo in place.
  EXPECT_EQ(server->get("/desktop/logo").body, PNG);  // the old logo stays

  // The clock is fixed so logo_version can be compared across the delete and the re-upload. It
  // moves on five minutes before the re-upload.
  core::set_test_now(core::make_datetime(core::Date{std::chrono::year(2030) / 1 / 2}, 10, 0));
  auto owner = set_up();
  const auto version = server->get("/desktop/state").json().at("clinic").at("logo_version");
  EXPECT_EQ(server->del("/desktop/logo", bearer(owner)).status, 200);
  auto none = server->get("/desktop/logo");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.json().at("detail"), "No logo");
  auto state = server->get("/desktop/state").json();
  // Deleting the logo clears logo_url but leaves logo_version unchanged.
  EXPECT_EQ(state.at("clinic").at("logo_version"), version);
  EXPECT_EQ(state.at("clinic").at("logo_url"), "");

  // The explicit length of 8 keeps every byte. The upload declares application/octet-stream, yet
  // the logo is served as image/jpeg, judged from these bytes.
  const std::string jpeg("\xFF\xD8\xFF\xE0rest", 8);
  core::set_test_now(core::make_datetime(core::Date{std::chrono::year(2030) / 1 / 2}, 10, 5));
  // After setup, uploads go through the owner-only /desktop/logo route, whose answer carries only
  // ok.
  r = upload("/desktop/logo", multipart(jpeg, "application/octet-stream"), bearer(owner));
  EXPECT_EQ(r.json(), (json::object{{"ok", true}}));
  EXPECT_EQ(server->get("/desktop/logo").header("content-type"), "image/jpeg");
  EXPECT_NE(server->get("/desktop/state").json().at("clinic").at("logo_version"), version);
  // Clearing the fixed clock lets later code run on real time.
  core::set_test_now(std::nullopt);
}

// A doctor in another clinic is "not found" rather than forbidden. For the owner's own record,
// sent values are trimmed and fields left out keep their stored values. The answer is the whole
// doctors list.
TEST_F(Desktop, ADoctorsLetterheadDetailsAreChangedOnlyInTheirClinic) {
  auto owner = set_up();
  auto elsewhere = test::make_staff(*server, "dentist", "", "CLN-ELSEWHERE");
  auto r = server->patch("/desktop/doctors/" + elsewhere.user.id, json::object{{"reg", "X"}},
                         bearer(owner));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.json().at("detail"), "Doctor not found");

  const auto docs = server->get("/desktop/profile", bearer(owner)).json().at("doctors");
  const std::string meera(docs.at(0).at("id").as_string());
  r = server->patch("/desktop/doctors/" + meera,
                    json::object{{"reg", "  KA-9999  "}, {"council", "Karnataka State"}},
                    bearer(owner));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json().at(0).at("reg"), "KA-9999");
  EXPECT_EQ(r.json().at(0).at("council"), "Karnataka State");
  EXPECT_EQ(r.json().at(0).at("role"), "Endodontist");  // left out, so kept
  EXPECT_EQ(r.json().at(0).at("quals"), "BDS, MDS");
}

// Signing off needs the confirmation, and with confirm alone the owner's own registration number
// from setup is used. "off" switches the dose table off, so it no longer counts as reviewed.
// "clear" empties the clinic's paediatric settings and returns the reviewer to SHIPPED_BY.
TEST_F(Desktop, TheOwnerSignsOffSwitchesOffAndResetsTheDoseTable) {
  auto owner = set_up();
  auto r = server->post("/desktop/paediatric-signoff", json::object{}, bearer(owner));
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.json().at("detail"), "Enter your registration number and tick the confirmation");

  r = server->post("/desktop/paediatric-signoff", json::object{{"confirm", true}}, bearer(owner));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json().at("on"), true);
  EXPECT_EQ(r.json().at("reviewed_by"), "KA-1234");  // the owner's own number
  EXPECT_EQ(r.json().at("paediatric").at("reviewed_by"), "KA-1234");

  r = server->post("/desktop/paediatric-signoff", json::object{{"off", true}}, bearer(owner));
  EXPECT_EQ(r.json().at("on"), false);
  EXPECT_EQ(r.json().at("paediatric").at("off"), true);
  EXPECT_FALSE(clinical::paediatric::is_reviewed());

  r = server->post("/desktop/paediatric-signoff", json::object{{"clear", true}}, bearer(owner));
  EXPECT_EQ(r.json().at("paediatric"), json::object{});
  EXPECT_EQ(r.json().at("reviewed_by"), clinical::paediatric::SHIPPED_BY);
}

// Connecting forwards the email trimmed and lower-cased and signs in to the cloud with no
// Authorization header. It then activates with the user token the cloud returned. The device token
// and remote clinic id go into the state file, but the password does not.
TEST_F(Desktop, ConnectingToTheCloudAccountKeepsTheCredentialAndUsesItsEmail) {
  auto r = server->post("/desktop/account/login",
                        json::object{{"email", " Owner@Cloud.TEST "}, {"password", "cloud-pw"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json().at("account").at("email"), "owner@cloud.test");
  EXPECT_EQ(r.json().at("new_clinic"), true);
  EXPECT_EQ(r.json().at("latest_backup"), nullptr);
  const auto login = cloud.received("POST", "/auth/login");
  ASSERT_EQ(login.size(), 1u);
  EXPECT_EQ(login[0].json(),
            (json::object{{"email", "owner@cloud.test"}, {"password", "cloud-pw"}}));
  EXPECT_FALSE(login[0].header("authorization"));
  const auto activate = cloud.received("POST", "/pms/activate");
  ASSERT_EQ(activate.size(), 1u);
  EXPECT_EQ(activate[0].header("authorization"), "Bearer cloud-user-token");
  EXPECT_EQ(activate[0].json().at("clinic_name"), "Smile Dental");

  const auto st = state::load();
  EXPECT_EQ(st.at("device_token"), "dev-token-1");
  EXPECT_EQ(st.at("clinic_remote_id"), "RC-9");
  // The pretty-printed state is searched for the password text to show it was not kept.
  EXPECT_EQ(state::pretty(st).find("cloud-pw"), std::string::npos);
  EXPECT_EQ(server->get("/desktop/state").json().at("activated"), true);

  // The owner's login is the cloud account's e-mail, and the clinic card goes up.
  auto body = setup_body();
  ASSERT_EQ(server->post("/desktop/setup", body).status, 200);
  sign_in("owner@cloud.test", "owner-pass-123");
  const auto card = cloud.received("PATCH", "/pms/clinic");
  ASSERT_EQ(card.size(), 1u);
  EXPECT_EQ(card[0].header("authorization"), "Device dev-token-1");
  EXPECT_EQ(card[0].json(), (json::object{{"name", "Smile Dental Care Centre"},
                                          {"city", "Bengaluru"},
                                          {"phone", "080 4000 1234"}}));
}

// A cloud error with a JSON detail keeps its status and detail. A 500 with a non-JSON body becomes
// 502 with that status's reason phrase. An unreachable cloud becomes 502 with the connection
// message, and the state file stays empty.
TEST_F(Desktop, CloudFailuresBecomeTheRoutesAnswer) {
  cloud.on("POST", "/auth/login",
           {.status = 401, .body = R"({"detail": "Wrong email or password"})"});
  auto r = server->post("/desktop/account/login",
                        json::object{{"email", "a@b.test"}, {"password", "x"}});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.json().at("detail"), "Wrong email or password");

  cloud.on("POST", "/pms/signup", {.status = 500, .body = "oops", .content_type = "text/html"});
  r = server->post("/desktop/account/signup", json::object{{"email", "a@b.test"}});
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.json().at("detail"), "Internal Server Error");
  // Fields missing from the signup request are forwarded as empty strings.
  EXPECT_EQ(cloud.received("POST", "/pms/signup")[0].json(), (json::object{{"name", ""},
                                                                           {"email", "a@b.test"},
                                                                           {"password", ""},
                                                                           {"phone", ""},
                                                                           {"clinic_name", ""}}));

  // Nothing answers on port 1 of the loopback address, so the request cannot connect.
  core::update_settings([](core::Settings& s) { s.cloud_url = "http://127.0.0.1:1"; });
  r = server->post("/desktop/account/login",
                   json::object{{"email", "a@b.test"}, {"password", "x"}});
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.json().at("detail"), "Can't reach Vellumcrest — check the internet connection.");
  EXPECT_TRUE(state::load().empty());
  // Setup itself needs no network, connected or not.
  EXPECT_EQ(server->post("/desktop/setup", setup_body()).status, 200);
}

}  // namespace
}  // namespace vc::desktop
