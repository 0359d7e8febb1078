// Shared by the messaging tests: a store with the outbox tables, settings that
// are put back afterwards, and a patient to write to.
#pragma once

#include <gtest/gtest.h>
#include <memory>
#include <string>

#include "app/core/settings.h"
#include "app/core/store.h"
#include "app/core/table.h"
#include "app/messaging/tables.h"
#include "app/patients/tables.h"
#include "tests/support/staff.h"
#include "tests/support/test_server.h"

namespace vc::messaging::test {

// Restores the process-wide settings when the test ends.
class SettingsGuard {
 public:
  SettingsGuard() : saved_(*core::settings()) {}
  ~SettingsGuard() { core::install_settings(saved_); }

 private:
  core::Settings saved_;
};

inline patients::Patient make_patient(const std::string& name = "Asha Rao",
                                      const std::string& lang = "en") {
  patients::Patient p;
  p.id = "PAT-ASHA22";
  p.clinic_id = "CLN-LOCAL";
  p.name = name;
  p.phone = "9876543210";
  p.lang_pref = lang;
  p.consent_to_contact = true;
  p.marketing_opt_in = true;
  return p;
}

// A temporary SQLite file holding the two messaging tables.
class StoreTest : public ::testing::Test {
 protected:
  vc::test::TempDir dir;
  SettingsGuard settings_guard;
  std::unique_ptr<db::Store> store =
      db::Store::open("sqlite:///" + (dir.path() / "msg.db").string(), {.readers = 2});

  void SetUp() override {
    db::Unit u(*store, db::Mode::Write);
    db::create_missing(u, {&message_templates_table(), &messages_table()});
    u.commit();
  }

  std::int64_t count(const std::string& sql, const db::Params& params = {}) {
    db::Unit u(*store, db::Mode::Read);
    return u.query_one(sql, params)->i64("n");
  }
};

}  // namespace vc::messaging::test
