/*
 * Exercises message rendering. render picks the English or Hindi body of a MessageTemplate by the
 * patient's language preference, fills {placeholders} from built-in values, clinic settings and a
 * caller's JSON context, and reports the language it used. clinic_vars is checked for the clause
 * strings it derives from settings and a reschedule link. first_name, treatment_clause and
 * treatment_label are checked for their small text rules. Every test that changes settings holds a
 * SettingsGuard, and clinic() sets the full clinic profile that the expected strings assume.
 */
#include "app/messaging/render.h"

#include <gtest/gtest.h>

#include "app/messaging/templates.h"
#include "tests/messaging/messaging_support.h"

namespace vc::messaging {
namespace {

using test::make_patient;
using test::SettingsGuard;

// Builds a bare template with only a slug and the two bodies, so a test controls exactly what is
// rendered. An empty Hindi body is how the language cases force the English fallback.
MessageTemplate body(std::string en, std::string hi = "") {
  MessageTemplate t;
  t.slug = "probe";
  t.body_en = std::move(en);
  t.body_hi = std::move(hi);
  return t;
}

// Copies a shipped default into an owned MessageTemplate, so the tests render the catalogue
// wording itself rather than a hand-written copy of it.
MessageTemplate from_default(std::string_view slug) {
  const auto* d = default_template(slug);
  EXPECT_NE(d, nullptr) << slug;
  MessageTemplate t;
  t.slug = std::string(d->slug);
  t.category = std::string(d->category);
  t.body_en = std::string(d->body_en);
  t.body_hi = std::string(d->body_hi);
  return t;
}

// The raw and display phone differ (spaces against dashes), so the tests can tell which one a
// clause used. Public links are on, so reschedule clauses carry the link.
void clinic(core::Settings& s) {
  s.clinic_name = "Smile Dental";
  s.clinic_name_hi = "स्माइल डेंटल";
  s.clinic_area = "Indiranagar";
  s.clinic_address_short = "12 MG Road";
  s.clinic_phone = "080 4000 1234";
  s.clinic_phone_display = "080-4000-1234";
  s.clinic_signoff = "Dr. Rao and team";
  s.site_url = "https://smile.example";
  s.review_url = "https://g.page/r/smile";
  s.public_links_enabled = true;
}

// Splits on '\n' and keeps empty pieces, so blank lines keep their index: "a\n\nb" gives ["a", "",
// "b"] and "a\n" gives ["a", ""].
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (auto nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  out.push_back(text.substr(start));
  return out;
}

// The language is matched without regard to case ("HI" selects Hindi). An empty, English or
// unsupported preference ("ta") gets English, and so does a Hindi speaker whose template has no
// Hindi body; lang_used reports which body was actually sent.
TEST(Render, ChoosesTheBodyByThePatientsLanguage) {
  SettingsGuard guard;
  struct Case {
    std::string lang_pref, body_hi, text, lang_used;
  } cases[] = {
      {"hi", "नमस्ते {name}", "नमस्ते Asha", "hi"},
      {"HI", "नमस्ते {name}", "नमस्ते Asha", "hi"},
      {"hi", "", "Hello Asha", "en"},  // no Hindi version: English, and said so
      {"en", "नमस्ते {name}", "Hello Asha", "en"},
      {"", "नमस्ते {name}", "Hello Asha", "en"},
      {"ta", "नमस्ते {name}", "Hello Asha", "en"},
  };
  for (const auto& c : cases) {
    // {name} renders only the first word of the patient's full name, which is why both greetings
    // end with one word.
    const auto r = render(body("Hello {name}", c.body_hi), make_patient("Asha Rao", c.lang_pref));
    EXPECT_EQ(r.text, c.text) << c.lang_pref;
    EXPECT_EQ(r.lang_used, c.lang_used) << c.lang_pref;
  }
}

// {date} is not supplied and {nothing_here} is unknown, so both render as empty strings. The
// leading space and trailing newline pass through unchanged.
TEST(Render, PlaceholdersWithoutAValueRenderEmptyAndNothingIsTrimmed) {
  SettingsGuard guard;
  const auto p = make_patient();
  EXPECT_EQ(render(body(" Dear {name}, {date} at {nothing_here}.\n"), p).text,
            " Dear Asha,  at .\n");
  EXPECT_EQ(
      render(body("Dear {name}, {date}", "प्रिय {name}, {date}"), make_patient("Asha", "hi")).text,
      "प्रिय Asha, ");
  // An empty body renders to an empty text without error.
  EXPECT_EQ(render(body(""), p).text, "");
}

// "{{" and "}}" stand for single braces, and unmatched braces are copied as text. Traced:
// "{{{name}}}" is "{{" giving "{", then "{name}" giving the name, then "}}" giving "}", which
// produces "{Asha}". A context value is inserted once and never scanned again.
TEST(Render, BracesFollowTheDoubledBraceRuleAndValuesAreNotReparsed) {
  SettingsGuard guard;
  const auto p = make_patient();
  struct Case {
    std::string body, text;
  } cases[] = {
      {"{{literal}} {name}", "{literal} Asha"},
      {"{{{name}}}", "{Asha}"},
      {"a } b { c", "a } b { c"},  // stray braces never fail a message
      {"open {name", "open {name"},
      {"{x}", "{name}"},  // a value holding a placeholder is inserted verbatim
  };
  // Every case gets the same context, but only the "{x}" case refers to it.
  for (const auto& c : cases)
    EXPECT_EQ(render(body(c.body), p, {{"x", "{name}"}}).text, c.text) << c.body;
}

// An integer 1500 and a whole double 1500.0 both print as "1500", 12.5 prints as written, and null
// prints as nothing. Context keys that share a built-in name (clinic_name, name) replace the
// built-in value.
TEST(Render, CallerValuesArePlainTextAndWinOverBuiltInOnes) {
  SettingsGuard guard;
  core::update_settings(clinic);
  const auto p = make_patient();
  const boost::json::object ctx = {
      {"total", 1500},   {"rounded", 1500.0},         {"half", 12.5},
      {"none", nullptr}, {"clinic_name", "Branch 2"}, {"name", "Mrs. Rao"}};
  EXPECT_EQ(render(body("{total}|{rounded}|{half}|{none}|{clinic_name}|{name}"), p, ctx).text,
            "1500|1500|12.5||Branch 2|Mrs. Rao");
  // Built-in values come from the settings of the moment.
  EXPECT_EQ(render(body("{review_link} {site} {clinic_name}"), p).text,
            "https://g.page/r/smile https://smile.example Smile Dental");
}

// Each clause carries its own leading ", " or " on ", or its trailing newline, so a template can
// put it directly after text and it vanishes cleanly when empty. With nothing set, the name-like
// values fall back to "the clinic", the phone and address clauses go empty, and the reschedule
// line asks for a reply instead of a link.
TEST(Render, ClinicVariablesFillTheClausesOrFallBack) {
  SettingsGuard guard;
  const std::string link = "https://smile.example/reschedule/?t=abc";
  struct Case {
    std::string what;
    std::function<void(core::Settings&)> set;
    std::string link;
    Vars expected;
  } cases[] = {
      {"every detail present",
       clinic,
       link,
       {{"clinic_name", "Smile Dental"},
        {"clinic_name_hi", "स्माइल डेंटल"},
        {"clinic_phone", "080-4000-1234"},
        {"address_block", "12 MG Road\n"},
        {"phone_suffix", ", 080-4000-1234"},
        {"phone_on", " on 080-4000-1234"},
        {"phone_on_hi", " 080-4000-1234 पर"},
        {"phone_or", ", or call 080-4000-1234"},
        {"phone_or_hi", ", या 080-4000-1234 पर कॉल करें"},
        {"area_suffix", ", Indiranagar"},
        {"signoff", "Dr. Rao and team"},
        {"reschedule_line", "Need to change it? " + link},
        {"reschedule_line_hi", "समय बदलना हो तो: " + link},
        {"reschedule_pick", "You can pick a new time here: " + link + "\n"},
        {"reschedule_pick_hi", "नया समय यहाँ चुन सकते हैं: " + link + "\n"}}},
      {"nothing set",
       [](core::Settings& s) {
         // Resets every field and then clears the name explicitly, so the fallback is reached
         // whatever a default Settings holds.
         s = core::Settings{};
         s.clinic_name = "";
       },
       "",
       {{"clinic_name", "the clinic"},
        {"clinic_name_hi", "the clinic"},
        {"clinic_phone", ""},
        {"address_block", ""},
        {"phone_suffix", ""},
        {"phone_on", ""},
        {"phone_on_hi", ""},
        {"phone_or", ""},
        {"phone_or_hi", ""},
        {"area_suffix", ""},
        {"signoff", "the clinic"},
        {"reschedule_line", "Need to change it? Just reply to this message."},
        {"reschedule_line_hi", "समय बदलना हो तो यहीं जवाब दें।"},
        {"reschedule_pick", ""},
        {"reschedule_pick_hi", ""}}},
  };
  for (const auto& c : cases) {
    // Settings are global, so each case applies its own setup over whatever the previous case
    // left.
    core::update_settings(c.set);
    EXPECT_EQ(clinic_vars(c.link), c.expected) << c.what;
  }
}

// Starts each case from the full clinic() profile, removes one detail and checks one variable. The
// display phone falls back to the raw phone. The Hindi name and the sign-off fall back to the
// clinic name. With links off, or no link given, the reschedule clauses lose the link.
TEST(Render, ClinicVariableFallbacksOneByOne) {
  SettingsGuard guard;
  const std::string link = "https://smile.example/reschedule/?t=abc";
  struct Case {
    std::string what;
    std::function<void(core::Settings&)> change;
    std::string link, variable, value;
  } cases[] = {
      {"display phone empty", [](auto& s) { s.clinic_phone_display = ""; }, "", "phone_suffix",
       ", 080 4000 1234"},
      {"Hindi name empty", [](auto& s) { s.clinic_name_hi = ""; }, "", "clinic_name_hi",
       "Smile Dental"},
      {"sign-off empty", [](auto& s) { s.clinic_signoff = ""; }, "", "signoff", "Smile Dental"},
      {"public links off", [](auto& s) { s.public_links_enabled = false; }, link, "reschedule_line",
       "Need to change it? Just reply to this message."},
      {"public links off, Hindi", [](auto& s) { s.public_links_enabled = false; }, link,
       "reschedule_pick_hi", ""},
      {"no link given", [](auto&) {}, "", "reschedule_line_hi", "समय बदलना हो तो यहीं जवाब दें।"},
  };
  for (const auto& c : cases) {
    // Re-applied on every pass because the previous case's change persists in the global settings.
    core::update_settings(clinic);
    core::update_settings(c.change);
    EXPECT_EQ(clinic_vars(c.link).at(c.variable), c.value) << c.what;
  }
}

TEST(Render, DefaultTemplatesReadRightWithAndWithoutClinicDetails) {
  SettingsGuard guard;
  core::update_settings(clinic);
  const std::string link = "https://smile.example/reschedule/?t=abc";
  const auto asha = make_patient("Dr. Asha Rao");
  const boost::json::object confirm_ctx = {
      {"date", "Tue, 5 Aug"},
      {"time", "11:30 AM"},
      {"treatment", "root canal treatment"},
      {"treatment_clause", treatment_clause("root canal treatment", "en")},
      {"reschedule_link", link}};
  // Expected layout: a greeting sentence, a blank line, address_block with its own newline, the
  // reschedule line, a blank line, then the sign-off with the display phone.
  EXPECT_EQ(render(from_default("appointment_confirm"), asha, confirm_ctx).text,
            "Namaste Dr. Asha, your appointment at Smile Dental is confirmed for Tue, 5 Aug at "
            "11:30 AM for root canal treatment.\n"
            "\n"
            "12 MG Road\n"
            "Need to change it? " +
                link +
                "\n"
                "\n"
                "— Smile Dental, 080-4000-1234");

  // The Hindi render reuses the context with the Hindi treatment clause swapped in. Only the
  // structure and the clinic-derived lines are asserted.
  auto hi_ctx = confirm_ctx;
  hi_ctx["treatment_clause"] = treatment_clause("root canal treatment", "hi");
  const auto hi = render(from_default("appointment_confirm"), make_patient("Asha", "hi"), hi_ctx);
  EXPECT_EQ(hi.lang_used, "hi");
  const auto hl = lines_of(hi.text);
  // Six lines, the same shape as the English message: greeting, blank, address, reschedule, blank,
  // sign-off.
  ASSERT_EQ(hl.size(), 6u) << hi.text;
  EXPECT_TRUE(hl[0].starts_with("नमस्ते Asha, स्माइल डेंटल ")) << hl[0];
  EXPECT_NE(hl[0].find("11:30 AM के लिए (root canal treatment)"), std::string::npos) << hl[0];
  EXPECT_EQ(hl[2], "12 MG Road");
  EXPECT_EQ(hl[3], "समय बदलना हो तो: " + link);
  EXPECT_EQ(hl[5], "— स्माइल डेंटल, 080-4000-1234");

  // Without a phone, area or address the clauses disappear cleanly.
  core::update_settings([&](core::Settings& s) { s.clinic_phone = ""; });
  core::update_settings([&](core::Settings& s) { s.clinic_phone_display = ""; });
  core::update_settings([&](core::Settings& s) { s.clinic_address_short = ""; });
  core::update_settings([&](core::Settings& s) { s.clinic_area = ""; });
  // With the address empty, address_block drops its newline too, so the reschedule line moves up
  // to index 2.
  const auto confirm =
      lines_of(render(from_default("appointment_confirm"), asha, confirm_ctx).text);
  EXPECT_EQ(confirm[2], "Need to change it? " + link);
  // With no phone, the sign-off loses its ", phone" suffix entirely.
  EXPECT_EQ(confirm.back(), "— Smile Dental");
  const auto post_op =
      lines_of(render(from_default("post_op_check"), asha, {{"treatment", "extraction"}}).text);
  // phone_or is empty, so the sentence ends without offering a number.
  EXPECT_TRUE(post_op[2].ends_with("please call us.")) << post_op[2];
  const auto post_op_hi = lines_of(
      render(from_default("post_op_check"), make_patient("Asha", "hi"), {{"treatment", "x"}}).text);
  EXPECT_TRUE(post_op_hi[2].ends_with(" हमें कॉल करें।")) << post_op_hi[2];
  const auto recall =
      lines_of(render(from_default("recall_due"), asha, {{"reason", "a check-up"}}).text);
  EXPECT_EQ(recall[4], "Reply here to book.");

  // On the desktop a reminder never carries a link the patient cannot open.
  core::update_settings([&](core::Settings& s) { s.public_links_enabled = false; });
  // Although the context supplies reschedule_link, disabling public links makes the reminder use
  // the reply-only wording.
  const auto reminder =
      lines_of(render(from_default("appointment_reminder_24h"), asha,
                      {{"date", "Wed, 6 Aug"}, {"time", "5 PM"}, {"reschedule_link", link}})
                   .text);
  EXPECT_EQ(reminder[2], "Need to change it? Just reply to this message.");
  const auto offer =
      lines_of(render(from_default("reschedule_offer"), asha, {{"reschedule_link", link}}).text);
  EXPECT_EQ(offer[2], "Just reply with a day that works.");
}

// Takes the first word, treating tabs, newlines and non-breaking spaces as separators. If that
// word is a recognised honorific (any case, with or without dots: "Ms", "Smt.", "MRS..") the next
// word is kept too, joined by one space. "Prof." and "Drake" are not honorifics here, and an
// honorific alone stays as it is. Blank input gives "".
TEST(FirstName, HonorificsKeepTheNextWord) {
  struct Case {
    std::string full, first;
  } cases[] = {
      {"Dr. Asha Rao", "Dr. Asha"},
      {"Smt. Kamla Devi", "Smt. Kamla"},
      {"shri\tRam  Kumar", "shri Ram"},
      {"MRS.. Iyer", "MRS.. Iyer"},
      {"Ms Priya", "Ms Priya"},
      {"Dr", "Dr"},
      {"Mr.", "Mr."},
      {"Drake Ramoray", "Drake"},
      {"Prof. Anil Gupta", "Prof."},
      {"  asha   rao ", "asha"},
      {"Asha\u00a0Rao", "Asha"},  // a non-breaking space separates words too
      {"आशा राव", "आशा"},
      {"", ""},
      {" \n\t ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(first_name(c.full), c.first) << c.full;

  SettingsGuard guard;
  // An empty full name makes {name} render as nothing.
  EXPECT_EQ(render(body("[{name}]"), make_patient("")).text, "[]");
}

// Any language other than "hi" gets the English " for <label>". Hindi puts the label in
// parentheses after its own phrase. An empty label gives an empty clause, so the template sentence
// still reads.
TEST(TreatmentClause, EnglishHindiAndEmpty) {
  struct Case {
    std::string label, lang, clause;
  } cases[] = {
      {"crown", "en", " for crown"},
      {"crown", "hi", " के लिए (crown)"},
      {"crown", "", " for crown"},
      {"braces / aligners", "ta", " for braces / aligners"},
      {"", "en", ""},
      {"", "hi", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(treatment_clause(c.label, c.lang), c.clause) << c.lang;
}

// Rate-list slugs map to short patient-facing words, and an unknown or empty slug maps to "".
TEST(TreatmentLabels, SlugsOfTheRateListHaveTheirWords) {
  EXPECT_EQ(treatment_label("crowns-and-bridges"), "crown");
  EXPECT_EQ(treatment_label("dental-x-ray-opg"), "X-ray");
  EXPECT_EQ(treatment_label("kids-dentistry"), "check-up");
  EXPECT_EQ(treatment_label("no-such-treatment"), "");
  EXPECT_EQ(treatment_label(""), "");
}

}  // namespace
}  // namespace vc::messaging
