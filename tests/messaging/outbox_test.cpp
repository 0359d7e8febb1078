/*
 * Tests the outbox layer directly against a temporary SQLite store: the consent rule may_receive,
 * compose, which renders a template for a patient and stores the message, and
 * pull_queued_marketing, which withdraws waiting promotional messages. Both writers work inside
 * the caller's write Unit, and nothing persists until the caller commits. When the patient may not
 * receive a message, compose returns an empty result and stores nothing.
 */
#include "app/messaging/outbox.h"

#include <gtest/gtest.h>

#include "app/core/clock.h"
#include "app/messaging/render.h"
#include "app/messaging/wa_link.h"
#include "tests/messaging/messaging_support.h"
#include "tests/support/staff.h"

namespace vc::messaging {
namespace {

using test::make_patient;

// Builds a template with English and Hindi bodies using name and date placeholders; only slug and
// category vary.
MessageTemplate tpl(std::string slug, std::string category) {
  MessageTemplate t;
  t.id = "TPL-TEST22";
  t.clinic_id = "CLN-LOCAL";
  t.slug = std::move(slug);
  t.category = std::move(category);
  t.body_en = "Namaste {name}, see you {date}.";
  t.body_hi = "नमस्ते {name}, {date} को मिलते हैं।";
  return t;
}

// A utility message needs only contact consent; a marketing message needs both consent and the
// opt-in.
TEST(Consent, MessagesNeedContactConsentAndMarketingAlsoNeedsOptIn) {
  struct Case {
    bool consent, opt_in;
    const char* category;
    bool allowed;
  } cases[] = {
      {true, false, UTILITY, true},    {true, true, UTILITY, true},
      {false, true, UTILITY, false},   {false, false, UTILITY, false},
      {true, true, MARKETING, true},   {true, false, MARKETING, false},
      {false, true, MARKETING, false}, {false, false, MARKETING, false},
  };
  for (const auto& c : cases) {
    auto p = make_patient();
    p.consent_to_contact = c.consent;
    p.marketing_opt_in = c.opt_in;
    EXPECT_EQ(may_receive(p, c.category), c.allowed)
        << c.category << " consent=" << c.consent << " opt_in=" << c.opt_in;
  }
}

class OutboxTest : public test::StoreTest {
 protected:
  // Reads every stored row back through from_row, ordered by id, so tests compare what was saved.
  std::vector<Message> all_messages() {
    db::Unit u(*store, db::Mode::Read);
    std::vector<Message> out;
    for (const auto& r : u.query("SELECT * FROM messages ORDER BY id"))
      out.push_back(db::from_row<Message>(r));
    return out;
  }
};

TEST_F(OutboxTest, ComposeStoresASnapshotOfTextLinkCategoryAndLanguage) {
  auto p = make_patient("Smt. Kamla Devi", "hi");
  p.phone = "9812345678";
  Message made;
  {
    db::Unit u(*store, db::Mode::Write);
    auto m = compose(u, db::Scope::installation(), tpl("appointment_confirm", UTILITY), p,
                     {{"date", "Tue, 5 Aug"}},
                     {.related_type = "appointment", .related_id = "APT-XYZ234"});
    ASSERT_TRUE(m);
    made = *m;
    u.commit();
  }
  EXPECT_TRUE(made.id.starts_with("MSG-")) << made.id;
  // lang_pref "hi" selects the Hindi body, and the name is shortened: "Smt. Kamla Devi" appears as
  // "Smt. Kamla".
  EXPECT_EQ(made.rendered, "नमस्ते Smt. Kamla, Tue, 5 Aug को मिलते हैं।");
  EXPECT_EQ(made.lang_used, "hi");
  // The link is built from the phone and the final text.
  EXPECT_EQ(made.wa_link, wa_link("9812345678", made.rendered));
  EXPECT_EQ(made.status, QUEUED);
  // Without an explicit queued_for, the message is queued for today in IST.
  EXPECT_EQ(made.queued_for, core::iso_date(core::today_ist()));

  const auto rows = all_messages();
  ASSERT_EQ(rows.size(), 1u);
  const auto& row = rows[0];
  EXPECT_EQ(row.id, made.id);
  EXPECT_EQ(row.clinic_id, "CLN-LOCAL");
  EXPECT_EQ(row.patient_id, p.id);
  EXPECT_EQ(row.template_slug, "appointment_confirm");
  EXPECT_EQ(row.category, UTILITY);
  EXPECT_EQ(row.rendered, made.rendered);
  EXPECT_EQ(row.lang_used, "hi");
  EXPECT_EQ(row.wa_link, made.wa_link);
  EXPECT_EQ(row.status, QUEUED);
  EXPECT_EQ(row.related_type, "appointment");
  EXPECT_EQ(row.related_id, "APT-XYZ234");
  EXPECT_EQ(row.queued_for, made.queued_for);
  // A fresh message has not been opened, so opened_at is empty.
  EXPECT_FALSE(row.opened_at);
  EXPECT_EQ(row.created_at, made.created_at);
}

TEST_F(OutboxTest, FinishingTextIsPartOfTheMessageAndItsLink) {
  std::string seen_lang;
  db::Unit u(*store, db::Mode::Write);
  auto m = compose(u, db::Scope::installation(), tpl("appointment_reminder_24h", UTILITY),
                   make_patient("Asha", "hi"), {{"date", "कल"}}, {.queued_for = "2026-03-04"},
                   [&](std::string text, const std::string& lang) {
                     seen_lang = lang;
                     return text + "\n\nआने से पहले:\n• खाना खाकर आएँ";
                   });
  ASSERT_TRUE(m);
  EXPECT_EQ(seen_lang, "hi");
  EXPECT_TRUE(m->rendered.ends_with("\n\nआने से पहले:\n• खाना खाकर आएँ")) << m->rendered;
  EXPECT_EQ(m->wa_link, wa_link("9876543210", m->rendered));
  // A given queued_for replaces today's date.
  EXPECT_EQ(m->queued_for, "2026-03-04");
}

TEST_F(OutboxTest, NothingIsCreatedForAPatientWhoMayNotReceiveIt) {
  auto no_contact = make_patient();
  no_contact.consent_to_contact = false;
  auto no_opt_in = make_patient();
  no_opt_in.marketing_opt_in = false;
  {
    db::Unit u(*store, db::Mode::Write);
    // A refused compose returns empty and writes no row.
    EXPECT_FALSE(
        compose(u, db::Scope::installation(), tpl("appointment_confirm", UTILITY), no_contact));
    EXPECT_FALSE(compose(u, db::Scope::installation(), tpl("birthday", MARKETING), no_contact));
    EXPECT_FALSE(compose(u, db::Scope::installation(), tpl("birthday", MARKETING), no_opt_in));
    // Care messages never look at the marketing opt-in.
    EXPECT_TRUE(compose(u, db::Scope::installation(), tpl("recall_due", UTILITY), no_opt_in));
    u.commit();
  }
  const auto rows = all_messages();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].template_slug, "recall_due");
}

class PullMarketingTest : public OutboxTest {
 protected:
  const patients::Patient patient = make_patient();

  void SetUp() override {
    OutboxTest::SetUp();
    db::Unit u(*store, db::Mode::Write);
    // Four marketing rows for the patient in different states, two utility rows, and the same
    // template for another patient and for another clinic.
    const struct {
      const char *id, *clinic, *patient, *category, *status;
    } rows[] = {
        {"MSG-M1", "CLN-LOCAL", "PAT-ASHA22", MARKETING, QUEUED},
        {"MSG-M2", "CLN-LOCAL", "PAT-ASHA22", MARKETING, OPENED},
        {"MSG-M3", "CLN-LOCAL", "PAT-ASHA22", MARKETING, MARKED_SENT},
        {"MSG-M4", "CLN-LOCAL", "PAT-ASHA22", MARKETING, CANCELLED},
        {"MSG-U1", "CLN-LOCAL", "PAT-ASHA22", UTILITY, QUEUED},
        {"MSG-U2", "CLN-LOCAL", "PAT-ASHA22", UTILITY, OPENED},
        {"MSG-P2", "CLN-LOCAL", "PAT-OTHER2", MARKETING, QUEUED},
        {"MSG-C2", "CLN-OTHER", "PAT-ASHA22", MARKETING, QUEUED},
    };
    // Each row is inserted under its own clinic's scope, so one shares the patient id but not the
    // clinic.
    for (const auto& r : rows)
      db::insert(u, vc::test::scope_of(r.clinic), messages_table(),
                 {{"id", r.id},
                  {"patient_id", r.patient},
                  {"template_slug", "birthday"},
                  {"category", r.category},
                  {"status", r.status}});
    u.commit();
  }

  // Snapshot of each message's status and skip reason, keyed by id.
  std::map<std::string, std::pair<std::string, std::string>> states() {
    std::map<std::string, std::pair<std::string, std::string>> out;
    for (const auto& m : all_messages()) out[m.id] = {m.status, m.skipped_reason};
    return out;
  }
};

TEST_F(PullMarketingTest, WithdrawsOnlyWaitingMarketingOfThatPatient) {
  const auto before = states();
  {
    db::Unit u(*store, db::Mode::Write);
    // Only the queued and opened marketing rows, M1 and M2, are withdrawn: sent or cancelled ones
    // stay, and so do utility rows, other patients and other clinics.
    EXPECT_EQ(pull_queued_marketing(u, vc::test::scope_of(patient.clinic_id), patient), 2);
    u.commit();
  }
  auto expected = before;
  expected["MSG-M1"] = {SKIPPED, "Patient opted out of promotional messages"};
  expected["MSG-M2"] = {SKIPPED, "Patient opted out of promotional messages"};
  EXPECT_EQ(states(), expected);

  db::Unit u(*store, db::Mode::Write);
  // A second pull finds nothing left to withdraw.
  EXPECT_EQ(pull_queued_marketing(u, vc::test::scope_of(patient.clinic_id), patient), 0);
}

TEST_F(PullMarketingTest, TheCallersRollbackUndoesTheWithdrawal) {
  const auto before = states();
  {
    db::Unit u(*store, db::Mode::Write);
    EXPECT_EQ(pull_queued_marketing(u, vc::test::scope_of(patient.clinic_id), patient), 2);
    // The opt-in change fails afterwards: the caller never commits.
  }
  EXPECT_EQ(states(), before);
}

}  // namespace
}  // namespace vc::messaging
