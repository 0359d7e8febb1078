// Building a rate-list version from the owner's rows, and reading versions
// back: custom codes, inherited fields, refusals, fallbacks.
#include <gtest/gtest.h>

#include <fstream>

#include "app/core/clock.h"
#include "app/core/settings.h"
#include "app/money/rate_list.h"
#include "tests/support/test_server.h"

namespace vc::money {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

// Each test gets a private data folder and the default version. Process-wide settings are
// snapshotted at construction and reinstalled in TearDown, and any shipped-catalogue override is
// removed there too.
class RateListFiles : public ::testing::Test {
 protected:
  vc::test::TempDir dir;
  core::Settings saved = *core::settings();

  void SetUp() override {
    core::update_settings([&](core::Settings& s) {
      s.data_dir = (dir.path() / "data").string();
      s.rate_list_version = "default";
    });
    // Clears versions cached by earlier tests, so reads here come from this test's folder.
    clear_cache();
  }
  void TearDown() override {
    core::install_settings(saved);
    set_shipped_catalogue(std::nullopt);
  }

  // Builds a minimal one-item version document whose only varying values are the version name and
  // the VC001 price.
  static json::object doc(const std::string& version, std::int64_t price) {
    return json::object{{"version", version},
                        {"currency", "INR"},
                        {"items", json::array{json::object{{"code", "VC001"},
                                                           {"treatment_slug", "consultation"},
                                                           {"category", "Visits"},
                                                           {"label", "Visit"},
                                                           {"labelHi", ""},
                                                           {"price", price},
                                                           {"custom", false}}}}};
  }
};

std::vector<std::string> codes_of(const BuiltVersion& b) {
  std::vector<std::string> out;
  for (const auto& i : b.document.at("items").as_array())
    out.emplace_back(i.at("code").as_string());
  return out;
}

// New custom codes continue after the highest CUS number submitted. CUS009 is dropped for its
// blank label but still counts, so the new rows get CUS010 and CUS011. With no CUS codes present,
// numbering starts at CUS001.
TEST_F(RateListFiles, CustomCodesContinueFromTheHighestSubmitted) {
  auto b = build_version(json::array{
      json::object{{"code", "VC001"}, {"label", "Visit"}, {"price", 300}},
      json::object{{"code", "CUS004"}, {"label", "Mouth guard"}, {"price", 1500}},
      json::object{{"label", "Tooth jewel"}, {"price", 2000}},
      json::object{{"code", "CUS009"}, {"label", " "}, {"price", 1}},  // dropped, still counted
      json::object{{"label", "Second new"}, {"price", 10}}});
  EXPECT_EQ(codes_of(b), (std::vector<std::string>{"VC001", "CUS004", "CUS010", "CUS011"}));
  EXPECT_EQ(b.document.at("items").as_array()[2].at("custom"), true);
  EXPECT_EQ(b.document.at("items").as_array()[0].at("custom"), false);
  b = build_version(json::array{json::object{{"label", "First"}, {"price", 1}}});
  EXPECT_EQ(codes_of(b), (std::vector<std::string>{"CUS001"}));
  EXPECT_EQ(b.document.at("currency"), "INR");
  EXPECT_EQ(b.document.at("version"), json::value(b.version));
}

// The coded row inherits the shipped catalogue's slug and category. Labels are trimmed. An unknown
// slug becomes other and Other. Prices round half to even, so 5200.5 gives 5200 and the string
// "3.5" gives 4. Overlong labels are cut to 120 characters and categories to 60.
TEST_F(RateListFiles, RowsTakeWhatTheyLackFromTheShippedCatalogue) {
  const auto shipped = *item("VC011", DEFAULT_VERSION);
  auto b = build_version(
      json::array{json::object{{"code", "VC011"}, {"label", "  Crown  "}, {"price", 5200.5}},
                  json::object{{"label", "Odd"}, {"price", "3.5"}, {"treatment_slug", "astrology"}},
                  json::object{{"label", std::string(130, 'x')},
                               {"price", 0},
                               {"category", std::string(70, 'c')},
                               {"labelHi", "  मुकुट "}}});
  const auto& items = b.document.at("items").as_array();
  EXPECT_EQ(items[0].at("treatment_slug"), shipped.at("treatment_slug"));
  EXPECT_EQ(items[0].at("category"), shipped.at("category"));
  EXPECT_EQ(items[0].at("label"), "Crown");
  EXPECT_EQ(items[0].at("price"), 5200);  // an exact half goes to the even rupee
  EXPECT_EQ(items[1].at("treatment_slug"), "other");
  EXPECT_EQ(items[1].at("category"), "Other");
  EXPECT_EQ(items[1].at("price"), 4);
  EXPECT_EQ(items[2].at("label").as_string().size(), 120u);
  EXPECT_EQ(items[2].at("category").as_string().size(), 60u);
  EXPECT_EQ(items[2].at("labelHi"), "मुकुट");
}

TEST_F(RateListFiles, RefusalsNameTheRow) {
  // Blank-label rows are dropped before the emptiness check, so an all-blank list counts as empty.
  // A missing, empty, non-numeric or boolean price asks for a price. -1 and 10,000,001 are out of
  // range. Codes are trimmed before the duplicate check.
  const std::vector<std::pair<json::array, std::string>> cases = {
      {{json::object{{"label", ""}, {"price", 1}}}, "The rate list needs at least one procedure"},
      {{}, "The rate list needs at least one procedure"},
      {{json::object{{"label", "Crown"}}}, "Enter a price for “Crown”"},
      {{json::object{{"label", "Crown"}, {"price", ""}}}, "Enter a price for “Crown”"},
      {{json::object{{"label", "Crown"}, {"price", "abc"}}}, "Enter a price for “Crown”"},
      {{json::object{{"label", "Crown"}, {"price", true}}}, "Enter a price for “Crown”"},
      {{json::object{{"label", "Crown"}, {"price", -1}}}, "Price for “Crown” is out of range"},
      {{json::object{{"label", "Crown"}, {"price", 10'000'001}}},
       "Price for “Crown” is out of range"},
      {{json::object{{"label", "A"}, {"price", 1}, {"code", "VC001"}},
        json::object{{"label", "B"}, {"price", 1}, {"code", " VC001 "}}},
       "Procedure code VC001 appears twice"},
  };
  for (const auto& [rows, message] : cases) {
    SCOPED_TRACE(message);
    try {
      build_version(rows);
      ADD_FAILURE() << "accepted";
    } catch (const RateListRefusal& e) {
      EXPECT_EQ(e.what(), message);
    }
  }
}

TEST_F(RateListFiles, AMissingOrDamagedVersionIsReadAsTheCurrentOne) {
  // A version file is written only once; the second write returns false and leaves the 111 price.
  ASSERT_TRUE(write_version("20260101-100000", doc("20260101-100000", 111)));
  EXPECT_FALSE(write_version("20260101-100000", doc("20260101-100000", 999)));  // never rewritten
  core::update_settings([](core::Settings& s) { s.rate_list_version = "20260101-100000"; });
  clear_cache();
  EXPECT_EQ(price("VC001"), 111);
  // An unknown version is answered by the current one.
  EXPECT_EQ(price("VC001", "20250101-000000"), 111);  // gone: the current version answers

  // Truncated JSON makes the current version unreadable, so reads fall back to the shipped
  // default.
  std::ofstream(ratelist_folder() / "ratelist_20260101-100000.json") << "{\"version\": \"2026";
  clear_cache();
  EXPECT_EQ(price("VC001"), *price("VC001", DEFAULT_VERSION));  // damaged current: default

  // Version names with path characters or spaces are refused as not found, and the message quotes
  // the bad name.
  EXPECT_THROW(load("../../etc/passwd"), RateListNotFound);
  try {
    load("a b");
  } catch (const RateListNotFound& e) {
    EXPECT_STREQ(e.what(), "Bad rate list version 'a b'");
  }
}

// Files use one-space indents per level, keep non-ASCII text unescaped and parse back to the same
// document.
TEST_F(RateListFiles, FilesArePrettyUtf8WithOneBlankIndents) {
  auto d = doc("20260101-100000", 5);
  d["items"].as_array()[0].as_object()["labelHi"] = "जाँच";
  ASSERT_TRUE(write_version("20260101-100000", d));
  std::ifstream in(ratelist_folder() / "ratelist_20260101-100000.json");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text.rfind("{\n \"version\": \"20260101-100000\",\n \"currency\": \"INR\",\n "
                       "\"items\": [\n  {\n   \"code\": \"VC001\",",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("\"labelHi\": \"जाँच\""), std::string::npos);
  EXPECT_EQ(json::parse(text), json::value(d));
  // Nothing half-written is left beside it.
  for (const auto& f : fs::directory_iterator(ratelist_folder()))
    EXPECT_EQ(f.path().extension(), ".json") << f.path();
}

// A malformed shipped catalogue raises RateListError saying it is damaged; a missing one also
// raises RateListError.
TEST_F(RateListFiles, ADamagedShippedCatalogueIsAClearError) {
  const auto bad = dir.path() / "default_ratelist.json";
  std::ofstream(bad) << "[1, 2";
  set_shipped_catalogue(bad);
  try {
    load(DEFAULT_VERSION);
    ADD_FAILURE() << "loaded";
  } catch (const RateListError& e) {
    EXPECT_NE(std::string(e.what()).find("is damaged"), std::string::npos) << e.what();
  }
  set_shipped_catalogue(dir.path() / "missing.json");
  EXPECT_THROW(load(DEFAULT_VERSION), RateListError);
}

// The shipped catalogue has at least 30 rows. The listed codes keep fixed treatment slugs, and
// every row has a recognised slug and custom set to false.
TEST(ShippedCatalogue, CodesKeepTheirMeaningAndEveryRowIsValid) {
  const auto items = default_catalogue();
  ASSERT_GE(items.size(), 30u);
  const std::map<std::string, std::string> meaning = {{"VC011", "crowns-and-bridges"},
                                                      {"VC012", "crowns-and-bridges"},
                                                      {"VC013", "crowns-and-bridges"},
                                                      {"VC005", "dental-implants"},
                                                      {"VC024", "veneers-and-smile-design"},
                                                      {"VC026", "dentures"},
                                                      {"VC030", "dentures"},
                                                      {"VC008", "braces-and-aligners"},
                                                      {"VC010", "braces-and-aligners"}};
  for (const auto& [code, slug] : meaning) {
    auto it = item(code, DEFAULT_VERSION);
    ASSERT_TRUE(it) << code;
    EXPECT_EQ(it->at("treatment_slug"), json::value(slug)) << code;
  }
  for (const auto& i : items) {
    const auto& o = i.as_object();
    EXPECT_TRUE(is_treatment_slug(o.at("treatment_slug").as_string())) << o.at("code");
    EXPECT_EQ(o.at("custom"), false);
  }
}

}  // namespace
}  // namespace vc::money
