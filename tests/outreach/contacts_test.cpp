/*
 * Checks the outreach helpers on plain inputs, with no server or database. parse_contacts turns a
 * pasted block into numbered contacts and refusals, and mobile_of picks an Indian mobile out of
 * text. compose_for fills a broadcast for one patient in their language and adds an opt-out line.
 * ineligibility names the first reason a patient may not be messaged.
 */
#include <gtest/gtest.h>

#include "app/outreach/broadcasts.h"
#include "app/outreach/contacts.h"

namespace vc::outreach {
namespace {

TEST(ParseContacts, NamesAndNumbersInAnyOrderAndEveryRefusalByLine) {
  const auto paste = parse_contacts(
      "Meera Joshi, 9876543210\n"
      "\n"
      "  9876543210; Meera J  \n"
      "022 2345 6789\n"
      "Ravi Kumar    +91 98111 22233\n"
      "Sita 9811122234\n"
      "Asha Rao, 12345, Pune\n"
      "Kamla\t919811122235\tDevi\n"
      "Suresh, 9811122236, 9811122237\r\n"
      "A very long line that has no number at all and keeps going on and on and on\n");
  struct Want {
    int line;
    const char* phone;
    const char* name;
  } contacts[] = {{1, "9876543210", "Meera Joshi"}, {3, "9876543210", "Meera J"},
                  {5, "9811122233", "Ravi Kumar"},  {6, "9811122234", ""},
                  {8, "9811122235", "Kamla Devi"},  {9, "9811122236", "Suresh 9811122237"}};
  ASSERT_EQ(paste.contacts.size(), std::size(contacts));
  for (std::size_t i = 0; i < std::size(contacts); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(paste.contacts[i].line, contacts[i].line);
    EXPECT_EQ(paste.contacts[i].phone, contacts[i].phone);
    EXPECT_EQ(paste.contacts[i].name, contacts[i].name);
  }
  // Three lines are refused: a landline standing alone, a name with only a short digit run, and
  // text with no digits at all. The last is expected back cut to 60 characters.
  ASSERT_EQ(paste.refusals.size(), 3u);
  EXPECT_EQ(paste.refusals[0].line, 4);
  EXPECT_EQ(paste.refusals[0].reason, NO_MOBILE_ALONE);
  EXPECT_EQ(paste.refusals[0].text, "022 2345 6789");
  EXPECT_EQ(paste.refusals[1].line, 7);
  EXPECT_EQ(paste.refusals[1].reason, NO_MOBILE_AMONG);
  EXPECT_EQ(paste.refusals[2].line, 10);
  EXPECT_EQ(paste.refusals[2].reason, NO_MOBILE_ALONE);
  EXPECT_EQ(paste.refusals[2].text.size(), 60u);
  // lines counts the nine non-blank lines of the ten, not the highest line number.
  EXPECT_EQ(paste.lines, 9);
}

TEST(ParseContacts, OnlyIndianMobileNumbersCount) {
  struct Case {
    const char* text;
    const char* mobile;  // "" when none
  } cases[] = {{"9876543210", "9876543210"},
               {"+91 98765 43210", "9876543210"},
               {"919876543210", "9876543210"},
               {"5876543210", ""},
               {"09876543210", ""},
               {"98765 4321", ""},
               {"Meera", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A leading 91, with or without + and spaces, is stripped to leave ten digits. A ten-digit
    // number starting with 5, a leading 0 making eleven digits, and nine digits all give nullopt,
    // compared here as the empty string.
    EXPECT_EQ(mobile_of(c.text).value_or(""), c.mobile);
  }
}

TEST(ComposeBroadcast, FirstNameInPlaceAndTheOptOutLineInTheReadersLanguage) {
  Broadcast b;
  b.body_en = "Dear {name}, cleaning is half price this week. {name}, just reply.";
  b.body_hi = "प्रिय {name}, इस हफ़्ते सफ़ाई आधे दाम पर।";
  patients::Patient p;
  p.name = "Smt. Kamla Devi";
  // Every {name} is replaced, here by "Smt. Kamla" from "Smt. Kamla Devi". With no lang_pref the
  // English body is used, and the English opt-out line follows after a blank line.
  auto made = compose_for(b, p);
  EXPECT_EQ(made.text,
            "Dear Smt. Kamla, cleaning is half price this week. Smt. Kamla, just reply.\n\n"
            "Reply STOP and we will not send you offers again.");
  EXPECT_EQ(made.lang_used, "en");

  p.lang_pref = "hi";
  made = compose_for(b, p);
  EXPECT_EQ(made.text, "प्रिय Smt. Kamla, इस हफ़्ते सफ़ाई आधे दाम पर।\n\n" + std::string(OPT_OUT_HI));
  EXPECT_EQ(made.lang_used, "hi");

  b.body_hi.clear();  // no Hindi body: English for everyone
  made = compose_for(b, p);
  EXPECT_EQ(made.lang_used, "en");
  EXPECT_TRUE(made.text.ends_with(OPT_OUT_EN));
  // Only {name} is filled.
  b.body_en = "Hello {name} from {clinic_name}";
  // Other placeholders stay as written: the 33 characters are 6 for "Hello ", 10 for the name, 6
  // for " from " and 11 of the untouched placeholder.
  EXPECT_EQ(compose_for(b, p).text.substr(0, 33), "Hello Smt. Kamla from {clinic_nam");
}

TEST(Eligibility, TheFirstFailingTestGivesTheReason) {
  const auto with = [](auto edit) {
    patients::Patient p;
    p.phone = "9876543210";
    p.marketing_opt_in = true;
    edit(p);
    // Each edit below also breaks a later check, so the reason returned shows which check comes
    // first: erasure before phone, phone before consent, consent before the opt-in. An eligible
    // patient gives the empty string.
    return ineligibility(p);
  };
  EXPECT_EQ(with([](auto&) {}), "");
  EXPECT_EQ(with([](auto& p) {
              p.anonymised_at = "2026-08-01T10:00:00";
              p.phone.clear();
            }),
            "Record erased under a DPDP request");
  EXPECT_EQ(with([](auto& p) {
              p.phone.clear();
              p.consent_to_contact = false;
            }),
            "No mobile number on the record");
  EXPECT_EQ(with([](auto& p) { p.consent_to_contact = false; }),
            "Has asked not to be contacted at all");
  EXPECT_EQ(with([](auto& p) { p.marketing_opt_in = false; }),
            "Has not opted in to promotional messages");
}

}  // namespace
}  // namespace vc::outreach
