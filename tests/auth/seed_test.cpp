/*
 * Tests for first-boot seeding, run against a fresh store without the HTTP server. The fixture
 * installs clinic and owner settings, opens the store and creates the missing tables, then each
 * test runs the seed in a write unit and reads back clinics, users, user_security and
 * message_templates. Settings are changed between runs with core::update_settings to show which
 * ones the seed reads and when it refuses to make the owner.
 */
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/auth/passwords.h"
#include "app/auth/seed.h"
#include "app/auth/users.h"
#include "app/core/record.h"
#include "app/core/settings.h"
#include "app/seed.h"
#include "tests/support/log_capture.h"
#include "tests/support/staff.h"
#include "tests/support/test_server.h"

namespace vc::auth {
namespace {

class Seeding : public ::testing::Test {
 protected:
  // The temporary directory holds the database named by the test settings and is used for the
  // whole test.
  test::TempDir dir;
  test::LogCapture logs;
  std::unique_ptr<db::Store> store;

  void SetUp() override {
    auto s = test::test_settings(dir.path());
    s.clinic_id = "CLN-SMILE";
    s.clinic_name = "Smile Dental";
    s.clinic_legal_name = "Smile Dental LLP";
    s.clinic_address = "12 MG Road, Pune";
    s.clinic_phone = "02012345678";
    s.clinic_whatsapp = "9876543210";
    s.clinic_open_time = "10:00";
    s.clinic_close_time = "20:00";
    s.clinic_chairs = 3;
    s.rate_list_version = "2025-07";
    s.admin_name = "Dr Asha Rao";
    // Padded and mixed-case on purpose: the stored e-mail is expected trimmed and lower-cased,
    // while the log shows it as configured.
    s.admin_email = "  Asha.Rao@Smile.TEST ";
    s.admin_password = "a-real-owner-password";
    core::install_settings(s);
    // The tables must exist before any seed runs, so they are created and committed here in their
    // own unit.
    store = db::Store::open(s.database_url, {.readers = 2});
    db::Unit u(*store, db::Mode::Write);
    db::create_missing(u, data_model());
    u.commit();
  }

  // Runs the seed in its own write unit that is not committed here; when the seed throws, nothing
  // it staged stays, as the production-placeholder case checks.
  void run_seed() {
    db::Unit u(*store, db::Mode::Write);
    vc::seed(u);
  }
  // The table name is spliced into the SQL text; every caller here passes a fixed table name.
  std::int64_t count(const std::string& table) {
    db::Unit u(*store, db::Mode::Read);
    return u.query_one("SELECT count(*) AS n FROM " + table)->i64("n");
  }
  std::vector<db::Row> users() {
    db::Unit u(*store, db::Mode::Read);
    return u.query("SELECT * FROM users ORDER BY id");
  }
};

TEST_F(Seeding, AFreshDatabaseGetsTheClinicAndItsOwner) {
  run_seed();
  db::Unit u(*store, db::Mode::Read);
  auto clinic = u.query_one("SELECT * FROM clinics WHERE id = ?", {"CLN-SMILE"});
  ASSERT_TRUE(clinic);
  EXPECT_EQ(clinic->str("name"), "Smile Dental");
  EXPECT_EQ(clinic->str("legal_name"), "Smile Dental LLP");
  EXPECT_EQ(clinic->str("address"), "12 MG Road, Pune");
  EXPECT_EQ(clinic->str("phone"), "02012345678");
  EXPECT_EQ(clinic->str("whatsapp"), "9876543210");
  EXPECT_EQ(clinic->str("timezone"), "Asia/Kolkata");
  EXPECT_EQ(clinic->str("open_time"), "10:00");
  EXPECT_EQ(clinic->str("close_time"), "20:00");
  EXPECT_EQ(clinic->i64("chairs"), 3);
  EXPECT_EQ(clinic->str("rate_list_version"), "2025-07");

  const auto rows = users();
  ASSERT_EQ(rows.size(), 1u);
  const auto owner = db::from_row<User>(rows[0]);
  EXPECT_TRUE(owner.id.starts_with("USR-")) << owner.id;
  EXPECT_EQ(owner.id.size(), 10u);
  EXPECT_EQ(owner.clinic_id, "CLN-SMILE");
  EXPECT_EQ(owner.name, "Dr Asha Rao");
  EXPECT_EQ(owner.email, "asha.rao@smile.test");  // trimmed and lower-cased
  EXPECT_EQ(owner.role, "owner");
  EXPECT_EQ(owner.qualification, "BDS");
  EXPECT_EQ(owner.registration_no, "00001");
  EXPECT_TRUE(owner.active);
  EXPECT_FALSE(owner.last_login_at.has_value());
  // The "$2b$12$" prefix is the bcrypt format with cost 12, and the configured password verifies
  // against it.
  EXPECT_TRUE(owner.password_hash.starts_with("$2b$12$"));
  EXPECT_TRUE(verify_password("a-real-owner-password", owner.password_hash));
  // No security row: no forced password change.
  EXPECT_EQ(count("user_security"), 0);

  EXPECT_TRUE(logs.contains("INFO vellumcrest.clinic.seed: seeded clinic CLN-SMILE"));
  // The address as configured, blanks and capitals included.
  EXPECT_TRUE(logs.contains("INFO vellumcrest.clinic.seed: seeded owner   Asha.Rao@Smile.TEST "));
  // Neither the plaintext password nor its hash may show up in any log line.
  EXPECT_EQ(logs.count("a-real-owner-password"), 0u);
  EXPECT_EQ(logs.count(owner.password_hash), 0u);
}

TEST_F(Seeding, ASecondRunInsertsNothingAndChangesNothing) {
  run_seed();
  const auto before = users();
  const auto templates = count("message_templates");
  logs.clear();
  // Changing the owner e-mail and the clinic name before the second run shows that an existing
  // database ignores both: the user row is unchanged field for field and the clinic keeps its
  // first name.
  core::update_settings([&](core::Settings& s) { s.admin_email = "someone.else@smile.test"; });
  core::update_settings([&](core::Settings& s) { s.clinic_name = "Renamed"; });
  run_seed();
  EXPECT_EQ(count("clinics"), 1);
  const auto after = users();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].values(), before[0].values());
  EXPECT_EQ(count("message_templates"), templates);
  // No "seeded" line at all means the second run inserted nothing.
  EXPECT_EQ(logs.count("seeded"), 0u);
  db::Unit u(*store, db::Mode::Read);
  EXPECT_EQ(u.query_one("SELECT name FROM clinics")->str("name"), "Smile Dental");
}

TEST_F(Seeding, ThePlaceholderPasswordIsRefusedOnlyInProductionAndNothingIsKept) {
  struct Case {
    std::string env;
    bool refused;
  } cases[] = {{"prod", true}, {"dev", false}, {"staging", false}};
  // Each case starts from empty users, clinics and message_templates, so every run is a first
  // boot.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env);
    {
      db::Unit u(*store, db::Mode::Write);
      u.exec("DELETE FROM users");
      u.exec("DELETE FROM clinics");
      u.exec("DELETE FROM message_templates");
      u.commit();
    }
    core::update_settings([&](core::Settings& s) { s.env = c.env; });
    core::update_settings(
        [&](core::Settings& s) { s.admin_password = core::PLACEHOLDER_ADMIN_PASSWORD; });
    if (c.refused) {
      // If the seed throws anything other than SeedError, the exception escapes and fails the
      // test.
      try {
        run_seed();
        ADD_FAILURE() << "seeded an owner with the placeholder password";
      } catch (const SeedError& e) {
        EXPECT_STREQ(e.what(),
                     "ADMIN_PASSWORD is still the default. Set a real one in the app settings "
                     "before first boot — refusing to seed an owner account in prod.");
      }
      // One unit of work: the clinic row staged before the refusal went too.
      EXPECT_EQ(count("clinics"), 0);
      // No rows of any kind survive the refusal, only the clinic row would otherwise have been
      // written before it.
      EXPECT_EQ(count("users"), 0);
      EXPECT_EQ(count("message_templates"), 0);
    } else {
      run_seed();
      EXPECT_EQ(count("users"), 1);
    }
  }
}

TEST_F(Seeding, NoOwnerWhenAnyAccountExistsEvenInAnotherClinic) {
  {
    db::Unit u(*store, db::Mode::Write);
    // The existing user belongs to a different clinic and is inactive; its mere presence still
    // stops the owner from being made.
    db::insert(u, test::scope_of("CLN-ELSEWHERE"), users_table(),
               {{"id", "USR-OTHER2"},
                {"name", "Someone"},
                {"email", "someone@elsewhere.test"},
                {"role", "front_desk"},
                {"active", db::val(false)}});
    u.commit();
  }
  run_seed();
  const auto rows = users();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].str("id"), "USR-OTHER2");
  // The configured clinic is still seeded; only the owner is skipped.
  EXPECT_EQ(count("clinics"), 1);
  EXPECT_FALSE(logs.contains("seeded owner"));
}

TEST_F(Seeding, TheDesktopEditionSeedsNoOwnerButEverythingElse) {
  core::update_settings([&](core::Settings& s) { s.desktop = true; });
  // Even the placeholder in prod does not matter: no owner is made at all.
  core::update_settings([&](core::Settings& s) { s.env = "prod"; });
  core::update_settings(
      [&](core::Settings& s) { s.admin_password = core::PLACEHOLDER_ADMIN_PASSWORD; });
  run_seed();
  EXPECT_EQ(count("users"), 0);
  EXPECT_EQ(count("clinics"), 1);
  // Without an owner the clinic row and the message templates are still seeded.
  EXPECT_GT(count("message_templates"), 0);
}

}  // namespace
}  // namespace vc::auth
