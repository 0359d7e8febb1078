#include "app/desktop/profile.h"

#include <gtest/gtest.h>

namespace vc::desktop::profile {
namespace {

namespace json = boost::json;

TEST(Profile, InitialsSkipTheWordsEveryClinicHas) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Smile Dental Care Centre", "S"},
      {"The Dental Clinic", "TD"},
      {"rao & sons dental", "RS"},
      {"Centre of Dental Care", "CO"},
      {"   ", "VC"},
      {"", "VC"},
      {"Apollo White Dental", "AW"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(initials(name), want) << name;
}

TEST(Profile, FullAddressSkipsEmptyParts) {
  EXPECT_EQ(full_address(json::object{{"address_line1", " 12 MG Road "},
                                      {"area", "Indiranagar"},
                                      {"city", "Bengaluru"},
                                      {"state", "Karnataka"},
                                      {"pincode", "560038"}}),
            "12 MG Road, Indiranagar, Bengaluru, Karnataka 560038");
  EXPECT_EQ(full_address(json::object{{"pincode", "560038"}}), "560038");
  EXPECT_EQ(full_address(json::object{{"city", "Pune"}, {"address_line2", ""}}), "Pune");
  EXPECT_EQ(full_address(json::object{}), "");
}

TEST(Profile, ImageTypesComeFromTheBytes) {
  EXPECT_EQ(sniff_image_type(std::string("\x89PNG\r\n\x1a\n...", 11)), "image/png");
  EXPECT_EQ(sniff_image_type("\xFF\xD8\xFF\xDB"), "image/jpeg");
  EXPECT_EQ(sniff_image_type("RIFF\x10\0\0\0WEBPVP8 "), std::nullopt);  // cut at the NUL
  EXPECT_EQ(sniff_image_type(std::string("RIFF\x10\0\0\0WEBPVP8 ", 16)), "image/webp");
  EXPECT_EQ(sniff_image_type("GIF89a"), std::nullopt);
  EXPECT_EQ(sniff_image_type("<svg/>"), std::nullopt);
  EXPECT_EQ(sniff_image_type(""), std::nullopt);
}

}  // namespace
}  // namespace vc::desktop::profile
