/*
 * Checks the default template catalogue and the store functions built on it. The catalogue tests
 * pin its order and categories, check that each Hindi body mirrors its English one, and check that
 * every placeholder has a source. SeedTest sets the clinic to CLN-LOCAL, runs seed_templates and
 * reads rows back in insertion order. CategoryRepairTest inserts rows with chosen categories and
 * compares the whole table before and after repair_template_categories.
 */
#include "app/messaging/templates.h"

#include <gtest/gtest.h>
#include <regex>
#include <set>

#include "app/core/log.h"
#include "app/messaging/render.h"
#include "tests/messaging/messaging_support.h"
#include "tests/support/log_capture.h"

namespace vc::messaging {
namespace {

// Same splitting as in the render tests: empty lines, and the piece after a final newline, are
// kept.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (auto nl = text.find('\n'); nl != std::string_view::npos; nl = text.find('\n', start)) {
    out.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  out.emplace_back(text.substr(start));
  return out;
}

// Collects placeholder names made of lowercase letters and underscores. Doubled braces are not
// excluded, so "{{x}}" would still count x.
std::set<std::string> placeholders(std::string_view text) {
  static const std::regex re(R"(\{([a-z_]+)\})");
  std::set<std::string> out;
  const std::string s(text);
  for (std::sregex_iterator it(s.begin(), s.end(), re), end; it != end; ++it) out.insert((*it)[1]);
  return out;
}

// The English clause names and their Hindi counterparts.
const std::map<std::string, std::string> HINDI_FORM = {{"clinic_name", "clinic_name_hi"},
                                                       {"reschedule_line", "reschedule_line_hi"},
                                                       {"reschedule_pick", "reschedule_pick_hi"},
                                                       {"phone_on", "phone_on_hi"},
                                                       {"phone_or", "phone_or_hi"}};

// Rewrites each English clause placeholder to its Hindi name. The search resumes after the
// inserted text, so a replacement is never scanned again.
std::string to_hindi_names(std::string line) {
  for (const auto& [en, hi] : HINDI_FORM) {
    const auto from = "{" + en + "}", to = "{" + hi + "}";
    for (auto at = line.find(from); at != std::string::npos; at = line.find(from, at + to.size()))
      line.replace(at, from.size(), to);
  }
  return line;
}

// Fourteen defaults in a fixed order; exactly three are marketing and every other one is utility.
// default_template returns a pointer into the catalogue itself (entry 9 for bill_issued), and null
// for a slug that is not there.
TEST(DefaultTemplates, FourteenInCatalogueOrderWithTheirCategories) {
  std::vector<std::string> slugs, marketing;
  for (const auto& t : DEFAULT_TEMPLATES) {
    slugs.emplace_back(t.slug);
    if (t.category == MARKETING)
      marketing.emplace_back(t.slug);
    else
      EXPECT_EQ(t.category, UTILITY) << t.slug;
  }
  EXPECT_EQ(slugs, (std::vector<std::string>{
                       "appointment_confirm", "appointment_reminder_24h", "appointment_reminder_2h",
                       "reschedule_offer", "review_request", "post_op_check", "recall_due",
                       "quotation_sent", "consent_request", "bill_issued", "instalment_reminder",
                       "payment_reminder", "birthday", "anniversary"}));
  EXPECT_EQ(marketing, (std::vector<std::string>{"review_request", "birthday", "anniversary"}));
  EXPECT_EQ(default_template("bill_issued"), &DEFAULT_TEMPLATES[9]);
  EXPECT_EQ(default_template("broadcast"), nullptr);
}

// The Hindi body must have the same number of lines, with blank lines in the same places. Both
// must open with the greeting, and the Hindi sign-off must equal the English one with its clause
// names swapped. The two bodies use the same placeholders once English clause names are mapped to
// their Hindi forms, and neither contains '\r' or '\t'.
TEST(DefaultTemplates, HindiBodiesMirrorTheEnglishOnes) {
  for (const auto& t : DEFAULT_TEMPLATES) {
    SCOPED_TRACE(std::string(t.slug));
    const auto en = split_lines(t.body_en), hi = split_lines(t.body_hi);
    ASSERT_EQ(en.size(), hi.size());
    for (std::size_t i = 0; i < en.size(); ++i) EXPECT_EQ(en[i].empty(), hi[i].empty()) << i;
    EXPECT_TRUE(en.front().starts_with("Namaste {name}, "));
    EXPECT_TRUE(hi.front().starts_with("नमस्ते {name}, "));
    EXPECT_TRUE(en.back().starts_with("— "));
    EXPECT_EQ(hi.back(), to_hindi_names(en.back()));
    std::set<std::string> expected;
    for (const auto& p : placeholders(t.body_en))
      expected.insert(HINDI_FORM.contains(p) ? HINDI_FORM.at(p) : p);
    EXPECT_EQ(placeholders(t.body_hi), expected);
    EXPECT_EQ(t.body_hi.find_first_of("\r\t"), std::string_view::npos);
    EXPECT_EQ(t.body_en.find_first_of("\r\t"), std::string_view::npos);
  }
}

// A placeholder is accounted for if rendering supplies it, if clinic_vars returns it, if the
// template declares it, or if its composer adds it. "name" must be the first declared variable.
TEST(DefaultTemplates, EveryPlaceholderHasASource) {
  // What rendering supplies itself, plus what each composer documents.
  std::set<std::string> built_in = {"name", "review_link", "site"};
  // Called without a link, only the keys are used here, not the values.
  for (const auto& [k, v] : clinic_vars()) built_in.insert(k);
  const std::map<std::string_view, std::set<std::string>> composer_extras = {
      {"appointment_confirm", {"treatment_clause"}}};
  for (const auto& t : DEFAULT_TEMPLATES) {
    SCOPED_TRACE(std::string(t.slug));
    std::set<std::string> known = built_in;
    for (const auto v : t.variables) known.emplace(v);
    if (composer_extras.contains(t.slug))
      known.insert(composer_extras.at(t.slug).begin(), composer_extras.at(t.slug).end());
    for (const auto& p : placeholders(std::string(t.body_en) + std::string(t.body_hi)))
      EXPECT_TRUE(known.contains(p)) << p;
    EXPECT_EQ(t.variables.front(), "name");
  }
}

class SeedTest : public test::StoreTest {
 protected:
  void SetUp() override {
    test::StoreTest::SetUp();
    // Seeding writes for the clinic in the current settings, so this makes CLN-LOCAL the clinic
    // the rows belong to.
    core::update_settings([&](core::Settings& s) { s.clinic_id = "CLN-LOCAL"; });
  }

  void seed() {
    db::Unit u(*store, db::Mode::Write);
    seed_templates(u);
    u.commit();
  }

  // ORDER BY rowid returns rows in insertion order, which the tests compare against catalogue
  // order.
  std::vector<MessageTemplate> rows(const std::string& clinic = "CLN-LOCAL") {
    db::Unit u(*store, db::Mode::Read);
    std::vector<MessageTemplate> out;
    for (const auto& r :
         u.query("SELECT * FROM message_templates WHERE clinic_id = ? ORDER BY rowid", {clinic}))
      out.push_back(db::from_row<MessageTemplate>(r));
    return out;
  }
};

TEST_F(SeedTest, InsertsEveryDefaultInOrderAndLogs) {
  vc::test::LogCapture logs;
  seed();
  const auto got = rows();
  ASSERT_EQ(got.size(), DEFAULT_TEMPLATES.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    const auto& d = DEFAULT_TEMPLATES[i];
    SCOPED_TRACE(std::string(d.slug));
    EXPECT_TRUE(got[i].id.starts_with("TPL-"));
    EXPECT_EQ(got[i].slug, d.slug);
    EXPECT_EQ(got[i].category, d.category);
    EXPECT_EQ(got[i].body_en, d.body_en);
    EXPECT_EQ(got[i].body_hi, d.body_hi);
    EXPECT_EQ(got[i].variables, std::vector<std::string>(d.variables.begin(), d.variables.end()));
    EXPECT_EQ(got[i].channel, "whatsapp");
    // A freshly seeded row is a version 1, active WhatsApp template.
    EXPECT_EQ(got[i].version, 1);
    EXPECT_TRUE(got[i].active);
  }
  EXPECT_EQ(logs.count("INFO vellumcrest.clinic.seed: message templates ensured"), 1u);
}

// A second seed adds nothing, keeps every id, and leaves a clinic's edited body and its active
// flag alone; the "ensured" line is still logged once per run.
TEST_F(SeedTest, IsIdempotentAndNeverRewritesARow) {
  seed();
  const auto first = rows();
  {
    db::Unit u(*store, db::Mode::Write);
    u.exec("UPDATE message_templates SET body_en = ?, active = ? WHERE clinic_id = ? AND slug = ?",
           {"Our own birthday wishes, {name}.", db::val(false), "CLN-LOCAL", "birthday"});
    u.commit();
  }
  vc::test::LogCapture logs;
  seed();
  const auto second = rows();
  ASSERT_EQ(second.size(), first.size());
  for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(second[i].id, first[i].id);
  // Index 12 is birthday in catalogue order.
  EXPECT_EQ(second[12].body_en, "Our own birthday wishes, {name}.");
  EXPECT_FALSE(second[12].active);  // a clinic that switched it off keeps it off
  EXPECT_EQ(logs.count("message templates ensured"), 1u);
}

// Only the missing slug is inserted again, with the default body, and it lands last in rowid
// order.
TEST_F(SeedTest, ADeletedDefaultComesBack) {
  seed();
  {
    db::Unit u(*store, db::Mode::Write);
    u.exec("DELETE FROM message_templates WHERE clinic_id = ? AND slug = ?",
           {"CLN-LOCAL", "recall_due"});
    u.commit();
  }
  seed();
  const auto got = rows();
  ASSERT_EQ(got.size(), DEFAULT_TEMPLATES.size());
  EXPECT_EQ(got.back().slug, "recall_due");
  EXPECT_EQ(got.back().body_en, default_template("recall_due")->body_en);
}

// Another clinic's full set of rows does not count for CLN-LOCAL, so seeding still inserts all
// fourteen.
TEST_F(SeedTest, OnlyTheConfiguredClinicsRowsCount) {
  {
    db::Unit u(*store, db::Mode::Write);
    for (const auto& t : DEFAULT_TEMPLATES)
      insert_default_template(u, vc::test::scope_of("CLN-OTHER"), t);
    u.commit();
  }
  seed();
  EXPECT_EQ(rows().size(), DEFAULT_TEMPLATES.size());
  EXPECT_EQ(rows("CLN-OTHER").size(), DEFAULT_TEMPLATES.size());
}

// seed_templates does not commit. The unit is destroyed uncommitted here, so nothing is stored.
TEST_F(SeedTest, LeavesTheCommitToTheCaller) {
  {
    db::Unit u(*store, db::Mode::Write);
    seed_templates(u);
  }
  EXPECT_TRUE(rows().empty());
}

// active_template returns a row only when the slug exists, belongs to the given clinic's scope and
// is active.
TEST_F(SeedTest, ActiveTemplateLooksUpTheClinicsActiveRow) {
  seed();
  {
    db::Unit u(*store, db::Mode::Write);
    u.exec("UPDATE message_templates SET active = ? WHERE slug = ?", {db::val(false), "birthday"});
    u.commit();
  }
  db::Unit u(*store, db::Mode::Read);
  const auto confirm = active_template(u, vc::test::scope_of("CLN-LOCAL"), "appointment_confirm");
  ASSERT_TRUE(confirm);
  EXPECT_EQ(confirm->body_en, default_template("appointment_confirm")->body_en);
  EXPECT_FALSE(active_template(u, vc::test::scope_of("CLN-LOCAL"), "birthday"));
  EXPECT_FALSE(active_template(u, vc::test::scope_of("CLN-OTHER"), "appointment_confirm"));
  EXPECT_FALSE(active_template(u, vc::test::scope_of("CLN-LOCAL"), "no_such_template"));
}

class CategoryRepairTest : public test::StoreTest {
 protected:
  void add(const std::string& id, const std::string& clinic, const std::string& slug,
           const std::string& category, const std::string& body) {
    db::Unit u(*store, db::Mode::Write);
    db::insert(u, vc::test::scope_of(clinic), message_templates_table(),
               {{"id", id},
                {"slug", slug},
                {"category", category},
                {"body_en", body},
                {"updated_at", "2025-01-02T03:04:05"}});
    u.commit();
  }
  int repair() {
    db::Unit u(*store, db::Mode::Write);
    const int n = repair_template_categories(u);
    u.commit();
    return n;
  }
  // Keyed by id with category, body and updated_at, so a single comparison catches any column that
  // changed.
  std::map<std::string, std::tuple<std::string, std::string, std::string>> table() {
    db::Unit u(*store, db::Mode::Read);
    std::map<std::string, std::tuple<std::string, std::string, std::string>> out;
    for (const auto& r : u.query("SELECT * FROM message_templates"))
      out[r.str("id")] = {r.str("category"), r.str("body_en"), r.str("updated_at")};
    return out;
  }
};

// Only slugs from the catalogue are repaired, in any clinic. An empty category counts as wrong, a
// correct row is left alone, and the clinic's own "diwali_offer" is ignored. The expected warnings
// list CLN-LOCAL rows by slug, then CLN-OTHER, followed by one total.
TEST_F(CategoryRepairTest, PutsBackTheDefaultCategoryAndNothingElse) {
  add("TPL-A", "CLN-LOCAL", "review_request", UTILITY, "Please review us, {name}");
  add("TPL-B", "CLN-OTHER", "birthday", UTILITY, "edited birthday");
  add("TPL-C", "CLN-LOCAL", "bill_issued", MARKETING, "edited bill");
  add("TPL-D", "CLN-LOCAL", "appointment_confirm", UTILITY, "fine as it is");
  add("TPL-E", "CLN-LOCAL", "diwali_offer", UTILITY, "a clinic's own template");
  add("TPL-F", "CLN-LOCAL", "anniversary", "", "empty category");
  auto expected = table();
  std::get<0>(expected["TPL-A"]) = MARKETING;
  std::get<0>(expected["TPL-B"]) = MARKETING;
  std::get<0>(expected["TPL-C"]) = UTILITY;
  std::get<0>(expected["TPL-F"]) = MARKETING;

  vc::test::LogCapture logs;
  EXPECT_EQ(repair(), 4);
  EXPECT_EQ(table(), expected);
  std::vector<std::string> warnings;
  for (const auto& l : logs.lines())
    if (l.find(" WARNING vellumcrest.clinic: ") != std::string::npos)
      warnings.push_back(l.substr(l.find("vellumcrest.clinic: ") + 20));
  EXPECT_EQ(warnings,
            (std::vector<std::string>{
                "template 'anniversary' was categorised '', correcting to 'marketing'",
                "template 'bill_issued' was categorised 'marketing', correcting to 'utility'",
                "template 'review_request' was categorised 'utility', correcting to 'marketing'",
                "template 'birthday' was categorised 'utility', correcting to 'marketing'",
                "corrected 4 template categories"}));

  logs.clear();
  // Once everything is corrected, a second run returns 0 and logs nothing at all.
  EXPECT_EQ(repair(), 0);
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(CategoryRepairTest, OneCorrectionIsReportedInTheSingular) {
  add("TPL-A", "CLN-LOCAL", "review_request", UTILITY, "x");
  vc::test::LogCapture logs;
  EXPECT_EQ(repair(), 1);
  EXPECT_EQ(logs.count("WARNING vellumcrest.clinic: corrected 1 template category"), 1u);
  // No line may contain "categories", so the plural wording is used only for counts other than
  // one.
  EXPECT_EQ(logs.count("categories"), 0u);
}

}  // namespace
}  // namespace vc::messaging
