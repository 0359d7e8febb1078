/*
 * Prepares a database file first, then starts a TestServer on it with seeding off, to check the
 * startup template-category check. A default slug stored under the wrong category is corrected in
 * place and logged. A template table without the expected columns makes the check log a skip at
 * debug level while the server still serves. Setup writes happen in an inner block, so that store
 * and unit are destroyed before the server opens the same URL.
 */
#include <gtest/gtest.h>

#include "app/core/log.h"
#include "app/messaging/tables.h"
#include "tests/support/staff.h"
#include "tests/support/test_server.h"

namespace vc::messaging {
namespace {

// Both the setup store and the server point at this URL, so the server sees exactly what setup
// wrote.
std::string db_url(const vc::test::TempDir& dir) { return vc::test::database_url(dir.path()); }

TEST(TemplateStartup, AMarketingTemplateFiledAsUtilityIsCorrectedWithSeedingOff) {
  vc::test::TempDir dir;
  {
    auto store = db::Store::open(db_url(dir));
    db::Unit u(*store, db::Mode::Write);
    db::create_missing(u, {&message_templates_table()});
    db::insert(u, vc::test::scope_of("CLN-LOCAL"), message_templates_table(),
               {{"id", "TPL-REVIEW"},
                {"slug", "review_request"},
                {"category", UTILITY},
                {"body_en", "Our own words, {name}"}});
    u.commit();
  }
  vc::test::TestServer server([&](core::Settings& s, AppOptions&) {
    s.database_url = db_url(dir);
    // Seeding is off, so only the category repair can touch the row.
    s.seed_on_start = false;
  });
  EXPECT_TRUE(server.logs().contains(
      "WARNING vellumcrest.clinic: template 'review_request' was categorised 'utility', "
      "correcting to 'marketing'"));
  EXPECT_TRUE(server.logs().contains("WARNING vellumcrest.clinic: corrected 1 template category"));

  db::Unit u(server.app().store(), db::Mode::Read);
  const auto row = u.query_one("SELECT * FROM message_templates WHERE id = ?", {"TPL-REVIEW"});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->str("category"), MARKETING);
  // Only the category is changed; the clinic's own body text stays.
  EXPECT_EQ(row->str("body_en"), "Our own words, {name}");
}

TEST(TemplateStartup, AnUnreadableTemplateTableIsSkippedAndStartGoesOn) {
  vc::test::TempDir dir;
  {
    auto store = db::Store::open(db_url(dir));
    db::Unit u(*store, db::Mode::Write);
    u.exec("CREATE TABLE message_templates (id VARCHAR NOT NULL PRIMARY KEY, slug VARCHAR)");
    u.commit();
  }
  // The skip message is logged at DEBUG, so the level is raised first. Restore sets it back to
  // info when the test ends, so later tests log as usual.
  log::set_level(spdlog::level::debug);
  struct Restore {
    ~Restore() { log::set_level(spdlog::level::info); }
  } restore;
  vc::test::TestServer server([&](core::Settings& s, AppOptions&) {
    s.database_url = db_url(dir);
    s.seed_on_start = false;
  });
  EXPECT_TRUE(server.logs().contains("DEBUG vellumcrest.clinic: template category check skipped"));
  EXPECT_EQ(server.get("/health").status, 200);
}

}  // namespace
}  // namespace vc::messaging
