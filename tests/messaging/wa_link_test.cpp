/*
 * Checks wa_number, which reduces a phone to the digits WhatsApp dials, and wa_link, which builds
 * the chat URL with the message percent-encoded as its text query.
 */
#include "app/messaging/wa_link.h"

#include <gtest/gtest.h>

namespace vc::messaging {
namespace {

// Turns each "%XY" into the byte with hex value XY and copies every other character as it is.
std::string decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Non-digits are dropped. A bare ten-digit number gets "91" in front, and a zero before "91" is
// removed. Other lengths, including an eleven-digit number starting with zero, keep their digits
// unchanged.
TEST(WaLink, PhoneNumbersAreNormalisedToWhatWhatsAppDials) {
  struct Case {
    std::string phone, number;
  } cases[] = {
      {"98765 43210", "919876543210"},      // ten digits with a blank
      {"+91 98765-43210", "919876543210"},  // already international
      {"919876543210", "919876543210"},
      {"0919876543210", "919876543210"},  // trunk zero before the country code
      {"09876543210", "09876543210"},     // eleven digits with a zero stay as they are
      {"(080) 4000-1234", "08040001234"},
      {"12345", "12345"},
      {"", ""},
      {"no digits", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wa_number(c.phone), c.number) << c.phone;
    EXPECT_EQ(wa_link(c.phone, "hi"), "https://wa.me/" + c.number + "?text=hi") << c.phone;
  }
}

// Each UTF-8 byte becomes its own %XX and a space becomes %20, not "+". Letters, digits, "/", "-",
// "_", "." and "~" are left as they are.
TEST(WaLink, TextIsPercentEncodedByteByByte) {
  EXPECT_EQ(
      wa_link("9876543210", "नमस्ते"),
      "https://wa.me/919876543210?text=%E0%A4%A8%E0%A4%AE%E0%A4%B8%E0%A5%8D%E0%A4%A4%E0%A5%87");
  EXPECT_EQ(wa_link("9876543210", "Namaste आशा,\nA+B & C=D? #1 50% 100/- ~_.-\r\n— x"),
            "https://wa.me/919876543210?text=Namaste%20%E0%A4%86%E0%A4%B6%E0%A4%BE%2C%0AA%2BB%20%26"
            "%20C%3DD%3F%20%231%2050%25%20100/-%20~_.-%0D%0A%E2%80%94%20x");
  EXPECT_EQ(wa_link("", ""), "https://wa.me/?text=");
}

TEST(WaLink, DecodingTheTextGivesBackTheMessage) {
  const std::string text =
      "नमस्ते Dr. Asha, {braces} \"quotes\" 'single' <b>&amp;</b>\n\n— स्माइल डेंटल, 080-4000-1234\t"
      "https://smile.example/reschedule/?t=Ab9&x=1";
  const auto link = wa_link("9876543210", text);
  const auto query = link.substr(link.find("?text=") + 6);
  // None of the characters that would break or split the query may appear raw.
  EXPECT_EQ(query.find_first_of(" +&=?#\n"), std::string::npos) << query;
  EXPECT_EQ(decode(query), text);
}

}  // namespace
}  // namespace vc::messaging
