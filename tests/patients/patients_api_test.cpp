/*
 * End-to-end tests of the patient endpoints, run through a test server: registration, reading,
 * searching and editing. Each test checks the HTTP answer and also the stored rows, the audit log
 * and the messages table. The fixture signs in three staff roles and pins the test clock to a
 * fixed noon. Its helpers either write to the store directly (seed, message) or read it back past
 * the API (row, count, audit_detail, message_status). Every clock move must go through travel_to,
 * because it signs all three tokens again; TearDown unpins the clock.
 */
#include <gtest/gtest.h>

#include "app/auth/tokens.h"
#include "app/core/clock.h"
#include "app/core/ids.h"
#include "app/messaging/outbox.h"
#include "app/patients/tables.h"
#include "tests/support/staff.h"
#include "tests/support/test_server.h"

namespace vc::patients {
namespace {

namespace json = boost::json;
using test::StaffLogin;

core::Date d(const char* text) { return *core::parse_date(text); }

// Noon in India on that day.
core::DateTime ist_noon(const char* day) { return core::make_datetime(d(day), 6, 30); }

// A fresh server, store and set of staff per test, so counts such as "no patients" start from
// zero.
class PatientsApi : public ::testing::Test {
 protected:
  // Declared before the logins: members initialise in declaration order, and make_staff needs the
  // server to exist.
  test::TestServer server;
  StaffLogin owner = test::make_staff(server, "owner");
  StaffLogin dentist = test::make_staff(server, "dentist");
  StaffLogin desk = test::make_staff(server, "front_desk");

  // Dates that the server stamps, such as first_seen_at or weight_recorded_on, all come from this
  // pinned day unless a test travels.
  void SetUp() override { travel_to(ist_noon("2026-08-10")); }
  // Clears the pinned time so later code sees the real clock again.
  void TearDown() override { core::set_test_now(std::nullopt); }

  // Moves the clock; sessions are signed again so a year's jump keeps them valid.
  void travel_to(core::DateTime utc) {
    core::set_test_now(utc);
    // Re-signing all three after setting the time makes each token's signing time the new "now".
    // Without it, a jump such as 2026-08-10 to 2027-08-10 could leave the old tokens refused.
    for (auto* who : {&owner, &dentist, &desk}) who->token = auth::make_token(who->user.id);
  }

  // Keys in extra overwrite or add to the base. For example, asha({{"phone", "98765"}}) replaces
  // only the phone and keeps the name.
  static json::object asha(json::object extra = {}) {
    json::object body{{"name", "Asha Rao"}, {"phone", "9876543210"}};
    for (const auto& kv : extra) body[kv.key()] = kv.value();
    return body;
  }

  // A status other than 201 is recorded as a failure, but the body is still parsed and returned,
  // so the test carries on.
  json::object create(const StaffLogin& who, const json::object& body) {
    auto r = server.post("/patients", body, who.auth());
    EXPECT_EQ(r.status, 201) << r.body;
    return r.json().as_object();
  }

  // Reads the raw row past any role filtering, so tests can see fields the API hides from the
  // desk.
  db::Row row(const std::string& id) {
    db::Unit u(server.app().store(), db::Mode::Read);
    auto r = u.query_one("SELECT * FROM patients WHERE id = ?", {id});
    EXPECT_TRUE(r) << id;
    return *r;
  }

  // The SQL must name its single result column n; that column is what gets returned.
  std::int64_t count(const std::string& sql, const db::Params& params = {}) {
    db::Unit u(server.app().store(), db::Mode::Read);
    return u.query_one(sql, params)->i64("n");
  }

  // The audit detail of the latest row of that action.
  json::object audit_detail(const std::string& action) {
    db::Unit u(server.app().store(), db::Mode::Read);
    auto r = u.query_one("SELECT detail FROM audit_log WHERE action = ? ORDER BY at DESC LIMIT 1",
                         {action});
    EXPECT_TRUE(r) << action;
    return r ? json::parse(r->str("detail")).as_object() : json::object{};
  }

  // A patient straight into the store (another clinic, or an anonymised record).
  std::string seed(const std::string& clinic_id, const std::string& name, const std::string& phone,
                   bool active = true) {
    // p.id is never set here; the id returned below is the one insert_patient gives the record.
    Patient p;
    p.name = name;
    p.phone = phone;
    p.active = active;
    db::Unit u(server.app().store(), db::Mode::Write);
    // scope_of(clinic_id) lets a test place a patient in a clinic other than the server's own.
    insert_patient(u, test::scope_of(clinic_id), p);
    u.commit();
    return p.id;
  }

  std::string message(const std::string& patient_id, const char* category, const char* status,
                      const char* slug = "birthday") {
    // Goes straight to the outbox, since no endpoint here creates messages.
    db::Unit u(server.app().store(), db::Mode::Write);
    messaging::NewMessage m;
    m.patient_id = patient_id;
    m.template_slug = slug;
    m.category = category;
    m.queued_for = "2026-08-10";
    // Added in the installation scope, then forced to the wanted status by SQL. This lets tests
    // put messages in states such as opened or marked_sent.
    const auto id = messaging::add_message(u, db::Scope::installation(), m).id;
    u.exec("UPDATE messages SET status = ? WHERE id = ?", {status, id});
    u.commit();
    return id;
  }

  std::string message_status(const std::string& id) {
    db::Unit u(server.app().store(), db::Mode::Read);
    return u.query_one("SELECT status FROM messages WHERE id = ?", {id})->str("status");
  }
};

// ---- registration ---------------------------------------------------------

TEST_F(PatientsApi, RegistrationStoresTheCleanedPhoneAndTheServersDates) {
  // Input cleaning: "+91 98765-43210" becomes 9876543210, a leading 91 is dropped from the alt
  // phone, " F " becomes "f", an unknown language falls back to "en", and 12.34 kg is kept as
  // 12.3.
  auto p = create(desk, asha({{"phone", "+91 98765-43210"},
                              {"alt_phone", "919812345678"},
                              {"gender", " F "},
                              {"lang_pref", "fr"},
                              {"weight_kg", 12.34},
                              {"marketing_opt_in", true},
                              {"source", "walk-in"},
                              {"area", "Baner"}}));
  EXPECT_EQ(p.at("phone"), "9876543210");
  EXPECT_EQ(p.at("alt_phone"), "9812345678");
  EXPECT_EQ(p.at("gender"), "f");
  EXPECT_EQ(p.at("lang_pref"), "en");
  EXPECT_DOUBLE_EQ(p.at("weight_kg").to_number<double>(), 12.3);
  // Both dates come from the server clock, not the body; the body sends neither.
  EXPECT_EQ(p.at("weight_recorded_on"), "2026-08-10");
  EXPECT_EQ(p.at("first_seen_at"), "2026-08-10T06:30:00");
  EXPECT_TRUE(p.at("active").as_bool());
  // With no dob and no stated age, there is no age to report.
  EXPECT_TRUE(p.at("age_today").is_null());
  EXPECT_FALSE(p.contains("duplicate_warning"));

  const auto id = std::string(p.at("id").as_string());
  EXPECT_TRUE(id.starts_with("PAT-")) << id;
  const auto stored = row(id);
  EXPECT_EQ(stored.str("clinic_id"), core::settings()->clinic_id);
  EXPECT_EQ(stored.str("created_by"), desk.user.id);
  // The stored anniversary_date equals the registration day.
  EXPECT_EQ(stored.str("anniversary_date"), "2026-08-10");
  EXPECT_EQ(stored.str("marketing_opt_in_at"), "2026-08-10T06:30:00");

  // The trail holds how the patient came, never who they are.
  EXPECT_EQ(json::serialize(audit_detail("patient.create")),
            R"({"source":"walk-in","area":"Baner"})");
}

// A value that cleans to nothing gets a plain string detail. A number that is present but not a
// 10-digit Indian mobile gets a field-level list with loc body.phone.
TEST_F(PatientsApi, RegistrationRefusesMissingAndForeignNumbersWithoutWritingAnything) {
  struct Case {
    const char* phone;
    int status;
    std::string answer;
  } cases[] = {
      {"n/a", 422, R"({"detail":"A mobile number is required"})"},
      {"", 422, R"({"detail":"A mobile number is required"})"},
      {"5876543210", 422,
       R"({"detail":[{"loc":["body","phone"],"msg":"Enter a 10-digit Indian mobile number","type":"value_error"}]})"},
      {"98765", 422,
       R"({"detail":[{"loc":["body","phone"],"msg":"Enter a 10-digit Indian mobile number","type":"value_error"}]})"},
  };
  for (const auto& c : cases) {
    auto r = server.post("/patients", asha({{"phone", c.phone}}), owner.auth());
    EXPECT_EQ(r.status, c.status) << c.phone;
    EXPECT_EQ(r.body, c.answer) << c.phone;
  }
  // An out-of-range weight is refused, and the error points at weight_kg.
  auto weight = server.post("/patients", asha({{"weight_kg", 251}}), owner.auth());
  EXPECT_EQ(weight.status, 422);
  EXPECT_EQ(weight.json().at("detail").at(0).at("loc"), json::parse(R"(["body","weight_kg"])"));

  // No refusal above writes a patient or an audit row.
  EXPECT_EQ(count("SELECT count(*) AS n FROM patients"), 0);
  EXPECT_EQ(count("SELECT count(*) AS n FROM audit_log WHERE action = 'patient.create'"), 0);
}

TEST_F(PatientsApi, ASecondPatientOnTheSameNumberIsRegisteredWithAWarning) {
  // Neither an anonymised record in this clinic nor another clinic's patient on the same number
  // counts as a duplicate, as the first create shows.
  seed(core::settings()->clinic_id, "Asha Former", "9876543210", false);  // anonymised
  seed("CLN-OTHER", "Asha Elsewhere", "9876543210");
  const auto first = create(desk, asha());
  EXPECT_FALSE(first.contains("duplicate_warning"));

  // "+91 9876543210" cleans to the same number, so the warning names the earlier active patient.
  // The new record is still created.
  const auto second = create(desk, asha({{"name", "Ravi Rao"}, {"phone", "+91 9876543210"}}));
  EXPECT_NE(second.at("id"), first.at("id"));
  EXPECT_EQ(second.at("duplicate_warning"),
            (json::object{{"id", first.at("id")}, {"name", "Asha Rao"}}));
  // The two seeded records plus the two created ones.
  EXPECT_EQ(count("SELECT count(*) AS n FROM patients WHERE phone = '9876543210'"), 4);
}

// The desk can neither send nor receive notes and medical_flags. The dentist and the owner can do
// both.
TEST_F(PatientsApi, TheFrontDeskNeitherSeesNorWritesClinicalFields) {
  const json::object clinical{{"notes", "Allergic to penicillin"},
                              {"medical_flags", json::object{{"diabetes", true}}}};
  const auto by_desk = create(desk, asha(clinical));
  EXPECT_FALSE(by_desk.contains("notes"));
  EXPECT_FALSE(by_desk.contains("medical_flags"));
  const auto desk_id = std::string(by_desk.at("id").as_string());
  // The clinical fields the desk sent are stored as their empty defaults, not as sent.
  EXPECT_EQ(row(desk_id).str("notes"), "");
  EXPECT_EQ(json::parse(row(desk_id).str("medical_flags")), json::object{});

  const auto by_dentist = create(dentist, asha(clinical));
  EXPECT_EQ(by_dentist.at("notes"), "Allergic to penicillin");
  EXPECT_EQ(by_dentist.at("medical_flags"), (json::object{{"diabetes", true}}));
  const auto dentist_id = std::string(by_dentist.at("id").as_string());

  // Reading and listing hide them from the desk; the owner sees them.
  for (const auto& path : {"/patients/" + dentist_id, "/api/patients/" + dentist_id}) {
    auto seen_by_desk = server.get(path, desk.auth()).json().as_object();
    EXPECT_FALSE(seen_by_desk.contains("notes")) << path;
    EXPECT_FALSE(seen_by_desk.contains("medical_flags")) << path;
    EXPECT_EQ(server.get(path, owner.auth()).json().at("notes"), "Allergic to penicillin");
  }
  const auto listing = server.get("/patients", desk.auth()).json();
  for (const auto& item : listing.at("items").as_array()) {
    EXPECT_FALSE(item.as_object().contains("notes"));
    EXPECT_FALSE(item.as_object().contains("medical_flags"));
  }
  const auto desks_for_owner = server.get("/patients/" + desk_id, owner.auth()).json();
  // The owner sees the desk's patient with the empty defaults, not the missing keys.
  EXPECT_EQ(desks_for_owner.at("medical_flags"), json::object{});
  EXPECT_EQ(desks_for_owner.at("notes"), "");

  // A desk patch of clinical fields is discarded, and the trail does not name them.
  auto r = server.patch(
      "/patients/" + dentist_id,
      json::object{{"notes", ""}, {"medical_flags", json::object{}}, {"area", "Aundh"}},
      desk.auth());
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(r.json().as_object().contains("notes"));
  // The desk's patch tried to clear these; the stored values survive, and only area changes.
  EXPECT_EQ(row(dentist_id).str("notes"), "Allergic to penicillin");
  EXPECT_EQ(json::parse(row(dentist_id).str("medical_flags")), (json::object{{"diabetes", true}}));
  EXPECT_EQ(row(dentist_id).str("area"), "Aundh");
  // The discarded clinical keys do not appear among the audited fields.
  EXPECT_EQ(audit_detail("patient.update").at("fields"), json::array{"area"});
}

// Worked example: dob 2016-02-29 gives 10 on 2026-08-10. In the non-leap 2027 it is still 10 on
// Feb 28 and becomes 11 on Mar 1. The stated 42, recorded on 2026-08-10, becomes 43 exactly a year
// later.
TEST_F(PatientsApi, AgesAreStampedWithTheServersDayAndReadOnAnyLaterDay) {
  const auto stated = create(desk, asha({{"age_years", 42}}));
  EXPECT_EQ(stated.at("age_recorded_on"), "2026-08-10");
  EXPECT_EQ(stated.at("age_today"), 42);
  const auto stated_id = std::string(stated.at("id").as_string());

  const auto both = create(desk, asha({{"dob", "2016-02-29"}, {"age_years", 42}}));
  // The dob wins: the stated age and its day are cleared in the same create.
  EXPECT_TRUE(both.at("age_years").is_null());  // a birth date clears a stated age
  EXPECT_TRUE(both.at("age_recorded_on").is_null());
  EXPECT_EQ(both.at("age_today"), 10);
  const auto dob_id = std::string(both.at("id").as_string());

  struct Case {
    const char* day;
    int stated_age;
    int dob_age;
  } days[] = {{"2027-02-28", 42, 10},
              {"2027-03-01", 42, 11},
              {"2027-08-09", 42, 11},
              {"2027-08-10", 43, 11}};
  for (const auto& c : days) {
    // Moving the clock alone changes age_today; nothing is written between these reads.
    travel_to(ist_noon(c.day));
    EXPECT_EQ(server.get("/patients/" + stated_id, desk.auth()).json().at("age_today"),
              c.stated_age)
        << c.day;
    EXPECT_EQ(server.get("/patients/" + dob_id, desk.auth()).json().at("age_today"), c.dob_age)
        << c.day;
  }

  // A year on, the stated age is told again: it is dated again.
  auto r = server.patch("/patients/" + stated_id, json::object{{"age_years", 43}}, desk.auth());
  // Sending age_years stamps the current day again, here 2027-08-10.
  EXPECT_EQ(r.json().at("age_recorded_on"), "2027-08-10");

  // Only age_years or dob re-stamp: an unrelated edit keeps the date.
  travel_to(ist_noon("2027-09-01"));
  r = server.patch("/patients/" + stated_id, json::object{{"area", "Baner"}}, desk.auth());
  EXPECT_EQ(r.json().at("age_recorded_on"), "2027-08-10");

  // A birth date sent later clears the stated age ...
  r = server.patch("/patients/" + stated_id, json::object{{"dob", "1984-09-02"}}, desk.auth());
  // 1984-09-02 read on 2027-09-01 is 42, one day short of the birthday.
  EXPECT_EQ(r.json().at("age_today"), 42);
  EXPECT_TRUE(r.json().at("age_years").is_null());
  EXPECT_TRUE(r.json().at("age_recorded_on").is_null());
  // ... and a stated age sent to a patient with a birth date leaves none.
  r = server.patch("/patients/" + stated_id, json::object{{"age_years", 50}}, desk.auth());
  // The stated 50 is dropped because a dob is stored, and age_today keeps following the dob.
  EXPECT_TRUE(r.json().at("age_years").is_null());
  EXPECT_TRUE(r.json().at("age_recorded_on").is_null());
  EXPECT_EQ(r.json().at("age_today"), 42);
}

// ---- reading --------------------------------------------------------------

TEST_F(PatientsApi, ReadingAPatientShowsTheirLatestMessagesOnly) {
  // Thirty-two messages, one minute apart, for one patient, plus one for another patient that must
  // not show up.
  const auto id = std::string(create(desk, asha()).at("id").as_string());
  const auto other = std::string(create(desk, asha({{"name", "Ravi"}})).at("id").as_string());
  std::vector<std::string> ids;
  for (int i = 0; i < 32; ++i) {
    travel_to(ist_noon("2026-08-10") + std::chrono::minutes(i));
    ids.push_back(message(id, "utility", "queued"));
  }
  message(other, "utility", "queued");
  {
    // Marking the newest message as sent checks that marked_sent_at is passed through to the
    // answer.
    db::Unit u(server.app().store(), db::Mode::Write);
    u.exec(
        "UPDATE messages SET status = 'marked_sent', marked_sent_at = '2026-08-10T07:00:00' "
        "WHERE id = ?",
        {ids.back()});
    u.commit();
  }

  auto r = server.get("/patients/" + id, desk.auth());
  ASSERT_EQ(r.status, 200) << r.body;
  const auto answer = r.json().as_object();
  EXPECT_EQ(answer.at("appointments"), json::array{});
  const auto& messages = answer.at("messages").as_array();
  // Only the latest 30 appear, newest first: ids[31], ids[30] … ids[2]. ids[0], ids[1] and the
  // other patient's message are left out.
  ASSERT_EQ(messages.size(), 30u);
  EXPECT_EQ(messages[0], (json::object{{"id", ids.back()},
                                       {"template_slug", "birthday"},
                                       {"status", "marked_sent"},
                                       {"queued_for", "2026-08-10"},
                                       {"marked_sent_at", "2026-08-10T07:00:00"}}));
  EXPECT_EQ(messages[1].at("id"), json::value(ids[30]));
  EXPECT_TRUE(messages[1].at("marked_sent_at").is_null());
  EXPECT_EQ(messages[29].at("id"), json::value(ids[2]));
}

// A patient of another clinic answers 404, the same as an id that does not exist.
TEST_F(PatientsApi, PatientsOfAnotherClinicAreNotFound) {
  const auto elsewhere = seed("CLN-OTHER", "Asha Elsewhere", "9876543210");
  const auto anonymised = seed(core::settings()->clinic_id, "Erased patient 7K3M", "", false);

  auto r = server.get("/patients/" + elsewhere, owner.auth());
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"detail":"Patient not found"})");
  r = server.patch("/patients/" + elsewhere, json::object{{"name", "Taken"}}, owner.auth());
  EXPECT_EQ(r.status, 404);
  // The refused patch left the other clinic's row untouched.
  EXPECT_EQ(row(elsewhere).str("name"), "Asha Elsewhere");
  EXPECT_EQ(server.get("/patients/PAT-NOSUCH", owner.auth()).status, 404);

  // Inactive records of the clinic are still found by id.
  EXPECT_EQ(server.get("/patients/" + anonymised, owner.auth()).json().at("active"), false);
  // Neither the refused patch nor the reads wrote an update audit.
  EXPECT_EQ(count("SELECT count(*) AS n FROM audit_log WHERE action = 'patient.update'"), 0);
}

TEST_F(PatientsApi, TheRegisterNeedsASignedInCaller) {
  // Without a token, both listing and creating are refused, and nothing is stored.
  EXPECT_EQ(server.get("/patients").status, 401);
  EXPECT_EQ(server.post("/patients", asha()).status, 401);
  EXPECT_EQ(count("SELECT count(*) AS n FROM patients"), 0);
}

// ---- searching ------------------------------------------------------------

TEST_F(PatientsApi, SearchAnswersTheCountAndOnePageOfTheClinicsActivePatients) {
  // Four patients share the default phone; Kiran has a different one.
  for (const char* name : {"Asha Rao", "Ravi Sharma", "Meera Asha", "Bina Iyer"})
    create(desk, asha({{"name", name}}));
  create(desk, asha({{"name", "Kiran"}, {"phone", "9123456780"}}));
  seed("CLN-OTHER", "Asha Elsewhere", "9876543210");
  seed(core::settings()->clinic_id, "Asha Former", "9876543210", false);

  const auto names = [&](const std::string& query, std::int64_t expected_total) {
    auto r = server.get("/api/patients" + query, desk.auth());
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json().at("total"), expected_total) << query;
    std::vector<std::string> out;
    const auto answer = r.json();
    for (const auto& p : answer.at("items").as_array()) out.emplace_back(p.at("name").as_string());
    return out;
  };
  using Names = std::vector<std::string>;
  EXPECT_EQ(names("?q=asha", 2), (Names{"Asha Rao", "Meera Asha"}));
  EXPECT_EQ(names("?q=%20ASHA%20", 2), (Names{"Asha Rao", "Meera Asha"}));
  // "456" appears in Kiran's phone but not in 9876543210.
  EXPECT_EQ(names("?q=456", 1), Names{"Kiran"});
  EXPECT_EQ(names("?q=43210", 4), (Names{"Asha Rao", "Bina Iyer", "Meera Asha", "Ravi Sharma"}));
  // Across all 5 active patients sorted by name (Asha Rao, Bina Iyer, Kiran, Meera Asha, Ravi
  // Sharma), offset 1 with limit 2 gives Bina Iyer and Kiran.
  EXPECT_EQ(names("?limit=2&offset=1", 5), (Names{"Bina Iyer", "Kiran"}));
  EXPECT_EQ(names("?q=nobody", 0), Names{});
  // Two and three letters, anywhere in the name, in any case; other
  // clinics' and anonymised patients never among them.
  EXPECT_EQ(names("?q=as", 2), (Names{"Asha Rao", "Meera Asha"}));
  EXPECT_EQ(names("?q=HA", 3), (Names{"Asha Rao", "Meera Asha", "Ravi Sharma"}));
  // "ra" matches Asha Rao, Kiran, Meera Asha and Ravi Sharma, total 4; skipping one gives Kiran
  // and Meera Asha.
  EXPECT_EQ(names("?q=rA&limit=2&offset=1", 4), (Names{"Kiran", "Meera Asha"}));
  EXPECT_EQ(names("?q=RAO", 1), Names{"Asha Rao"});
  EXPECT_EQ(names("?q=har", 1), Names{"Ravi Sharma"});
  EXPECT_EQ(names("?q=hra", 0), Names{});  // "h" and "r" are both there, never together

  // A limit of 201 and an 81-character query are both refused as invalid.
  EXPECT_EQ(server.get("/patients?limit=201", desk.auth()).status, 422);
  EXPECT_EQ(server.get("/patients?q=" + std::string(81, 'a'), desk.auth()).status, 422);
}

// Short fragments must reflect the new name at once after a rename patch.
TEST_F(PatientsApi, ShortSearchesFollowRenames) {
  const auto id = create(desk, asha()).at("id").as_string();
  const auto total = [&](const char* q) {
    return server.get(std::string("/patients?q=") + q, desk.auth()).json().at("total");
  };
  ASSERT_EQ(total("rao"), 1);
  auto r = server.patch("/patients/" + std::string(id), json::object{{"name", "Uma Kulkarni"}},
                        desk.auth());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(total("rao"), 0);
  EXPECT_EQ(total("as"), 0);
  EXPECT_EQ(total("ulk"), 1);
  EXPECT_EQ(total("ni"), 1);
  // A patch that leaves the name alone leaves the search as it was.
  r = server.patch("/patients/" + std::string(id), json::object{{"area", "Aundh"}}, desk.auth());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(total("um"), 1);
}

// ---- editing --------------------------------------------------------------

TEST_F(PatientsApi, APatchChangesOnlyWhatItSendsAndNullChangesNothing) {
  // A null field is left as stored, yet it is still listed among the audited fields.
  const auto created = create(dentist, asha({{"email", "asha@example.in"},
                                             {"weight_kg", 60},
                                             {"notes", "Bruxism"},
                                             {"area", "Baner"}}));
  const auto id = std::string(created.at("id").as_string());
  const auto before = row(id);

  travel_to(ist_noon("2026-09-01"));
  auto r = server.patch("/patients/" + id,
                        json::object{{"name", nullptr},
                                     {"phone", nullptr},
                                     {"weight_kg", nullptr},
                                     {"notes", nullptr},
                                     {"medical_flags", nullptr},
                                     {"consent_to_contact", nullptr}},
                        dentist.auth());
  ASSERT_EQ(r.status, 200) << r.body;
  const auto after = row(id);
  // Every column is unchanged, including the dates that an applied weight or age would stamp
  // again.
  EXPECT_EQ(after.values(), before.values());
  EXPECT_EQ(audit_detail("patient.update").at("fields"),
            json::parse(R"(["consent_to_contact","medical_flags","name","notes","phone",
                            "weight_kg"])"));

  // One field sent: that field alone changes (and the weight's day with a weight).
  r = server.patch("/patients/" + id, json::object{{"weight_kg", 61.26}}, dentist.auth());
  // 61.26 is kept as 61.3, and weight_recorded_on moves to the new clock day. The other fields
  // stay as they were.
  EXPECT_DOUBLE_EQ(r.json().at("weight_kg").to_number<double>(), 61.3);
  EXPECT_EQ(r.json().at("weight_recorded_on"), "2026-09-01");
  EXPECT_EQ(r.json().at("email"), "asha@example.in");
  EXPECT_EQ(r.json().at("notes"), "Bruxism");
  EXPECT_EQ(r.json().at("area"), "Baner");

  // A name of one letter is allowed on a patch; a bad phone is refused whole.
  r = server.patch("/patients/" + id, json::object{{"name", "A"}, {"phone", "12345"}},
                   dentist.auth());
  // One invalid field fails the whole patch, so the valid one-letter name is not saved either.
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(row(id).str("name"), "Asha Rao");
  r = server.patch("/patients/" + id, json::object{{"name", "A"}}, dentist.auth());
  EXPECT_EQ(r.json().at("name"), "A");

  // A phone that cleans to nothing empties the stored one (only creation needs one).
  r = server.patch("/patients/" + id, json::object{{"phone", "-"}}, dentist.auth());
  // Creation needs a phone; a patch does not, so a phone that cleans to nothing empties it.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(row(id).str("phone"), "");
}

// The fields are recorded sorted: sent as pincode, area, email, audited as area, email, pincode.
TEST_F(PatientsApi, TheAuditOfAnEditNamesTheFieldsSentInOrder) {
  const auto id = std::string(create(owner, asha()).at("id").as_string());
  server.patch("/patients/" + id,
               json::object{{"pincode", "411045"}, {"area", "Baner"}, {"email", "a@b.in"}},
               owner.auth());
  const auto detail = audit_detail("patient.update");
  EXPECT_EQ(json::serialize(detail), R"({"fields":["area","email","pincode"]})");
}

TEST_F(PatientsApi, OptingOutWithdrawsQueuedPromotionsOnly) {
  const auto id = std::string(create(desk, asha()).at("id").as_string());
  // Creating without marketing_opt_in leaves no agreement time.
  EXPECT_TRUE(row(id).is_null("marketing_opt_in_at"));

  // Never opted in: sending false withdraws nothing.
  const auto early = message(id, "marketing", "queued");
  // Sending false to a patient who never opted in leaves their queued marketing message alone.
  auto r = server.patch("/patients/" + id, json::object{{"marketing_opt_in", false}}, desk.auth());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(message_status(early), "queued");

  travel_to(ist_noon("2026-08-11"));
  server.patch("/patients/" + id, json::object{{"marketing_opt_in", true}}, desk.auth());
  // The agreement time is taken when the opt-in is first set.
  EXPECT_EQ(row(id).str("marketing_opt_in_at"), "2026-08-11T06:30:00");
  // Sending true again keeps the original agreement time.
  travel_to(ist_noon("2026-08-12"));
  server.patch("/patients/" + id, json::object{{"marketing_opt_in", true}}, desk.auth());
  EXPECT_EQ(row(id).str("marketing_opt_in_at"), "2026-08-11T06:30:00");

  const auto other = std::string(create(desk, asha({{"name", "Ravi"}})).at("id").as_string());
  struct Msg {
    std::string id;
    const char* expected;
  } messages[] = {
      {message(id, "marketing", "queued"), "skipped"},
      {message(id, "marketing", "opened"), "skipped"},
      {message(id, "marketing", "marked_sent"), "marked_sent"},
      {message(id, "utility", "queued"), "queued"},
      {message(other, "marketing", "queued"), "queued"},
  };
  // Opting out skips this patient's marketing messages that are queued or opened. Marked-sent
  // ones, utility messages and other patients' messages stay as they were, and the agreement time
  // is cleared.
  r = server.patch("/patients/" + id, json::object{{"marketing_opt_in", false}}, desk.auth());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json().at("marketing_opt_in"), false);
  EXPECT_TRUE(row(id).is_null("marketing_opt_in_at"));
  for (const auto& m : messages) EXPECT_EQ(message_status(m.id), m.expected) << m.id;
  // The message queued before the opt-in is now skipped as well.
  EXPECT_EQ(message_status(early), "skipped");
}

}  // namespace
}  // namespace vc::patients
