/*
 * Tests the annex builders, which turn aftercare sheets, warranty terms, a refusal record and a
 * consent record into JSON objects. Each object has a title, an optional summary, a "sections"
 * array of heading, text and items, and an optional signature. for_treatment resolves a treatment
 * slug to an aftercare sheet, maps some other slugs onto an existing sheet, and returns null when
 * there is none. build_aftercare and build_warranty give an empty optional for unknown keys. build
 * gathers whichever annexes produce something into one array in a fixed order, and the tests pin
 * English and Hindi wording exactly.
 */
#include <gtest/gtest.h>

#include "app/clinical/aftercare.h"
#include "app/clinical/annexes.h"

namespace vc::clinical::annexes {
namespace {

namespace json = boost::json;

// Collects each section's heading in order; at() throws if "sections" or a "heading" is missing,
// so a malformed annex fails the test instead of yielding a short list.
std::vector<std::string> headings(const json::object& annex) {
  std::vector<std::string> out;
  for (const auto& s : annex.at("sections").as_array())
    out.emplace_back(s.at("heading").as_string());
  return out;
}

TEST(Aftercare, EverySheetHasItsCountsInBothLanguages) {
  // Expected sizes of the do, do-not and call-us lists for each sheet, in that order; counts.at
  // throws for a sheet slug not listed here.
  const std::map<std::string, std::array<std::size_t, 3>> counts = {
      {"tooth-extraction", {5, 5, 4}},     {"root-canal-treatment", {5, 3, 4}},
      {"dental-implants", {5, 4, 4}},      {"dental-fillings", {4, 3, 4}},
      {"crowns-and-bridges", {4, 3, 4}},   {"teeth-cleaning-scaling", {4, 3, 3}},
      {"wisdom-tooth-removal", {5, 4, 5}}, {"teeth-whitening", {3, 3, 2}},
      {"braces-and-aligners", {5, 3, 3}},  {"gum-treatment", {4, 3, 3}}};
  // Checking the sizes first catches a sheet added to the table without expected counts here.
  ASSERT_EQ(aftercare::AFTERCARE.size(), counts.size());
  for (const auto& s : aftercare::AFTERCARE) {
    SCOPED_TRACE(s.slug);
    const auto& c = counts.at(s.slug);
    EXPECT_EQ(s.do_en.size(), c[0]);
    EXPECT_EQ(s.dont_en.size(), c[1]);
    EXPECT_EQ(s.call_en.size(), c[2]);
    // A Hindi list that drifts from the English one tells the patient something else.
    EXPECT_EQ(s.do_hi.size(), c[0]);
    EXPECT_EQ(s.dont_hi.size(), c[1]);
    EXPECT_EQ(s.call_hi.size(), c[2]);
  }
  // The numbers patients act on.
  const auto* extraction = aftercare::for_treatment("tooth-extraction");
  // Only the presence of the figure is checked, so the wording around it may change without
  // failing the test.
  EXPECT_NE(extraction->do_en.front().find("45 minutes"), std::string::npos);
  EXPECT_NE(extraction->call_en.front().find("two hours"), std::string::npos);
  const auto* wisdom = aftercare::for_treatment("wisdom-tooth-removal");
  EXPECT_NE(wisdom->do_en.at(1).find("first 6 hours"), std::string::npos);
  EXPECT_NE(wisdom->call_en.back().find("hospital"), std::string::npos);
  EXPECT_NE(aftercare::for_treatment("braces-and-aligners")->do_en.front().find("20 to 22 hours"),
            std::string::npos);
}

TEST(Aftercare, AliasesAndTreatmentsWithoutASheet) {
  // A treatment without its own sheet borrows another's, so the slug returned is the borrowed
  // sheet's, not the one asked for.
  EXPECT_EQ(aftercare::for_treatment("dentures")->slug, "crowns-and-bridges");
  EXPECT_EQ(aftercare::for_treatment("emergency-dental-care")->slug, "tooth-extraction");
  EXPECT_EQ(aftercare::for_treatment("kids-dentistry")->slug, "dental-fillings");
  // Both a treatment with no sheet and the empty slug give null rather than a fallback sheet.
  EXPECT_EQ(aftercare::for_treatment("consultation"), nullptr);
  EXPECT_EQ(aftercare::for_treatment(""), nullptr);
  const auto list = aftercare::available();
  ASSERT_EQ(list.size(), 10u);
  // braces-and-aligners is the alphabetically first of the ten slugs, and the test pins that it
  // leads the list.
  EXPECT_EQ(list.front().at("slug"), "braces-and-aligners");
}

TEST(Annexes, AftercareInHindiHasHindiHeadingsAndLists) {
  // An alias slug is accepted here too, and the title comes from the sheet it resolves to
  // (crowns-and-bridges).
  const auto en = build_aftercare("dentures", "en");
  ASSERT_TRUE(en);
  EXPECT_EQ(en->at("title"), "After a crown or bridge");
  EXPECT_EQ(headings(*en), (std::vector<std::string>{"Do", "Do not", "Call us if"}));
  // Aftercare annexes leave out the summary and signature keys entirely rather than sending them
  // empty.
  EXPECT_FALSE(en->contains("summary"));
  EXPECT_FALSE(en->contains("signature"));
  const auto hi = build_aftercare("tooth-extraction", "hi");
  EXPECT_EQ(hi->at("title"), "दाँत निकलवाने के बाद");
  EXPECT_EQ(headings(*hi), (std::vector<std::string>{"क्या करें", "क्या न करें", "इन हालात में हमें बुलाएँ"}));
  // The Hindi annex's first section lists the sheet's do_hi entries verbatim; the first item is
  // compared with the table's own string.
  EXPECT_EQ(hi->at("sections").at(0).at("items").at(0),
            json::value(aftercare::for_treatment("tooth-extraction")->do_hi.front()));
  // An unknown treatment gives an empty optional, so no annex is built.
  EXPECT_FALSE(build_aftercare("consultation", "en"));
}

TEST(Annexes, WarrantyAnnexKeepsItsBodyInEnglishAndEndsWithStatutoryRights) {
  // The years argument appears in the summary: 5 becomes "5 years from the date of fitting".
  const auto zirconia = build_warranty("zirconia", 5, "en");
  ASSERT_TRUE(zirconia);
  EXPECT_EQ(zirconia->at("summary"),
            "Covered against manufacturing defect for 5 years from the date of fitting. A valid "
            "claim costs you nothing.");
  EXPECT_EQ(headings(*zirconia),
            (std::vector<std::string>{"What this covers", "What this does not cover", "Conditions",
                                      "How to claim", "Your statutory rights"}));
  // Warranties ask for the patient's signature; refusals ask for "both", and consent copies carry
  // no signature key.
  EXPECT_EQ(zirconia->at("signature"), "patient");
  // No years are given for rct, yet its summary states one month, so that warranty carries its own
  // term.
  const auto rct = build_warranty("rct", std::nullopt, "hi");
  EXPECT_EQ(rct->at("title"), "रूट कैनाल उपचार — वारंटी की शर्तें");
  // With lang "hi" the summary is the Hindi text, a blank line, then the English text, so the two
  // halves are split at the first "\n\n". The section headings stay in English, as "Why" at index
  // 4 shows.
  const auto summary = std::string(rct->at("summary").as_string());
  EXPECT_EQ(summary.substr(0, summary.find("\n\n")),
            "अगर हमारी प्रक्रिया संबंधी चूक से इलाज विफल होता है, तो दोबारा इलाज नि:शुल्क किया "
            "जाएगा। यह कवर इलाज पूरा होने की तारीख़ से एक महीने तक है।");
  EXPECT_EQ(summary.substr(summary.find("\n\n") + 2),
            "If the treatment fails because of a procedural error on our part, re-treatment is "
            "carried out at no charge. This cover runs for one month from the date the treatment "
            "is completed.");
  EXPECT_EQ(headings(*rct).at(4), "Why");
  // Both warranties tested end with the same statutory-rights section.
  EXPECT_EQ(rct->at("sections").as_array().back().at("text"),
            "Nothing in these terms affects your rights under the Consumer Protection Act 2019 or "
            "any other law. This warranty is offered in addition to those rights, not instead of "
            "them.");
  // An unknown warranty key gives an empty optional even when years are supplied.
  EXPECT_FALSE(build_warranty("forever", 5, "en"));
}

TEST(Annexes, RefusalRecordsWhatWasAdvisedAndChosen) {
  // An empty reason is recorded as "Not stated." rather than left blank.
  auto r = build_refusal("Crown on 46", "Filling on 46", "");
  EXPECT_EQ(r.at("signature"), "both");
  const auto& s = r.at("sections").as_array();
  // Five sections: what was advised, what was agreed, the reason, a fixed six-item list, and one
  // more.
  ASSERT_EQ(s.size(), 5u);
  EXPECT_EQ(s.at(0).at("text"), "Crown on 46");
  // Single-line advice goes into "text", with "items" an empty array.
  EXPECT_EQ(s.at(0).at("items"), json::array{});
  EXPECT_EQ(s.at(1).at("text"), "Filling on 46");
  EXPECT_EQ(s.at(2).at("text"), "Not stated.");
  EXPECT_EQ(s.at(3).at("items").as_array().size(), 6u);
  // Multi-line advice is split into items on line breaks, blank lines are dropped and each item is
  // trimmed, leaving "text" empty; the reason is trimmed as well.
  r = build_refusal("Root canal on 36\n\n  Crown on 36 ", "Extraction", " Cost ");
  EXPECT_EQ(r.at("sections").at(0).at("items"), (json::array{"Root canal on 36", "Crown on 36"}));
  EXPECT_EQ(r.at("sections").at(0).at("text"), "");
  EXPECT_EQ(r.at("sections").at(2).at("text"), "Cost");
}

// agreed_at is stored as a UTC string, and the summary shows it in India time, UTC+5:30: 09:30
// becomes 3:00 PM, and 06:35 becomes 12:05 PM.
TEST(Annexes, ConsentCopyTellsTheMomentInIndianTime) {
  consent::ConsentRecord c;
  c.id = "CNS-AAAAAA";
  c.form_slug = "rct";
  c.form_version = 2;
  c.title_snapshot = "Root canal treatment";
  c.body_snapshot = "I agree to root canal treatment.";
  c.created_at = "2026-08-10T08:00:00";
  c.agreed = true;
  c.typed_name = "Asha Rao";
  struct Case {
    const char* agreed_at;  // UTC
    const char* summary;
  };
  for (const auto& k :
       {Case{"2026-08-10T09:30:00", "Agreed Mon, 10 Aug at 3:00 PM by Asha Rao."},
        // 20:00 UTC on a Monday is 1:30 the next morning in India.
        Case{"2026-08-10T20:00:00", "Agreed Tue, 11 Aug at 1:30 AM by Asha Rao."},
        Case{"2026-08-10T06:35:00", "Agreed Mon, 10 Aug at 12:05 PM by Asha Rao."}}) {
    // The same record is reused for every case, so only agreed_at changes between builds.
    c.agreed_at = k.agreed_at;
    const auto copy = build_consent_copy(c);
    EXPECT_EQ(copy.at("summary"), k.summary);
    // The meta block keeps the stored UTC string unchanged; only the summary is converted.
    EXPECT_EQ(copy.at("meta").at("agreed_at"), k.agreed_at);
  }
  // c still holds the last case's agreed_at, which is why the meta below shows 06:35.
  const auto copy = build_consent_copy(c);
  EXPECT_EQ(copy.at("title"), "Consent — Root canal treatment");
  EXPECT_EQ(copy.at("sections").at(0).at("text"), "I agree to root canal treatment.");
  EXPECT_EQ(copy.at("meta"), (json::object{{"form", "rct"},
                                           {"version", 2},
                                           {"agreed", true},
                                           {"agreed_at", "2026-08-10T06:35:00"},
                                           {"typed_name", "Asha Rao"},
                                           {"record_id", "CNS-AAAAAA"}}));
  EXPECT_FALSE(copy.contains("signature"));
  // Once the agreement and its time are cleared, the summary becomes the not-yet-agreed warning.
  c.agreed = false;
  c.agreed_at.reset();
  EXPECT_EQ(build_consent_copy(c).at("summary"),
            "NOT YET AGREED — this is a copy of the wording, not a signed consent.");
}

// The expected order is aftercare, warranty, refusal, then consent copy. The second call yields an
// empty array: its aftercare and warranty keys find nothing, the trimmed " Crown " equals "Crown"
// so no refusal is built, and no consent is given.
TEST(Annexes, BuildPutsTonightsSheetFirstAndSkipsWhatFindsNothing) {
  consent::ConsentRecord c;
  c.title_snapshot = "Extraction";
  // The consent record has only a title set, which is enough for a consent copy to be built.
  auto all = build({.lang = "en",
                    .aftercare_slug = "tooth-extraction",
                    .warranty_key = "filling",
                    .consent = c,
                    .advised = "Root canal",
                    .agreed = "Extraction"});
  std::vector<std::string> kinds;
  for (const auto& a : all) kinds.emplace_back(a.at("kind").as_string());
  EXPECT_EQ(kinds, (std::vector<std::string>{"aftercare", "warranty", "refusal", "consent_copy"}));
  all = build({.lang = "hi",
               .aftercare_slug = "consultation",
               .warranty_key = "forever",
               .advised = "Crown",
               .agreed = " Crown "});
  EXPECT_EQ(all, json::array{});
}

}  // namespace
}  // namespace vc::clinical::annexes
