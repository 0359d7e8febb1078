/*
 * Tests the settings loader and the Settings type. Values come from an environment list first and
 * a dotenv file second, with names matched without regard to case, and are converted to integers
 * and booleans; bad values raise errors that name the field. production_problems is checked
 * message by message and in rule order for a production configuration. The derived helpers, the
 * data folder, and the process-wide instance that install_settings and update_settings replace
 * each get their own tests.
 */
#include "app/core/settings.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vc::core {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// A fresh directory per test, removed afterwards.
class TempDir {
 public:
  // mkdtemp replaces the six X with unique characters and creates the folder, so parallel runs
  // never share one.
  TempDir() {
    std::string templ = (fs::temp_directory_path() / "vc-settings-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
  }
  // The error_code overload keeps removal failures from throwing out of a destructor.
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

  // The file is written in binary mode so that a \r\n in the text reaches the loader unchanged.
  fs::path write_dotenv(const std::string& text) const {
    fs::path p = path_ / ".env";
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }

 private:
  fs::path path_;
};

// Changes the working directory for one test and restores it.
class ScopedCwd {
 public:
  // The working directory is process-wide, so the saved path is restored in the destructor even
  // when an assertion ends the test early.
  explicit ScopedCwd(const fs::path& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

// Empty text means no dotenv file at all: the path names a file that is never created, so a test
// cannot pass an empty but existing file. The folder is removed on return, after load_settings has
// read it.
Settings load(const EnvList& env, const std::string& dotenv = "") {
  TempDir dir;
  return load_settings(env, dotenv.empty() ? dir.path() / "absent.env" : dir.write_dotenv(dotenv));
}

// ---------------------------------------------------------------------------
// Where values come from

struct SourceCase {
  // Suffix of the test name, used by the name generator below.
  const char* name;
  EnvList env;
  std::string dotenv;
  // Assertions run on the loaded settings.
  std::function<void(const Settings&)> check;
};

class SettingsSourceTest : public ::testing::TestWithParam<SourceCase> {};

TEST_P(SettingsSourceTest, Loads) {
  const auto& c = GetParam();
  Settings s = load(c.env, c.dotenv);
  c.check(s);
}

// The last argument names each instance after its case, so the names must be unique valid
// identifiers.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsSourceTest,
    ::testing::Values(
        SourceCase{"defaults_without_any_source",
                   {},
                   "",
                   [](const Settings& s) {
                     // These are the built-in defaults when neither source sets anything.
                     EXPECT_EQ(s.clinic_chairs, 1);
                     EXPECT_EQ(s.database_url, "sqlite:///./vellumcrest-clinic.db");
                     EXPECT_EQ(s.jwt_expire_minutes, 720);
                     EXPECT_TRUE(s.seed_on_start);
                     EXPECT_EQ(s.db_readers, 4);
                   }},
        SourceCase{"environment_beats_dotenv",
                   {{"CLINIC_CHAIRS", "2"}},
                   "CLINIC_CHAIRS=3\n",
                   [](const Settings& s) { EXPECT_EQ(s.clinic_chairs, 2); }},
        SourceCase{"dotenv_fills_what_environment_lacks",
                   {{"CLINIC_NAME", "From Env"}},
                   "CLINIC_CHAIRS=3\nCLINIC_NAME=From File\n",
                   [](const Settings& s) {
                     // Keys are merged one by one, so the file's chairs value survives while the
                     // environment's name wins.
                     EXPECT_EQ(s.clinic_chairs, 3);
                     EXPECT_EQ(s.clinic_name, "From Env");
                   }},
        SourceCase{"bad_dotenv_value_hidden_by_environment",
                   {{"CLINIC_CHAIRS", "2"}},
                   "CLINIC_CHAIRS=two\n",
                   [](const Settings& s) { EXPECT_EQ(s.clinic_chairs, 2); }},
        SourceCase{"empty_environment_value_still_wins",
                   {{"SITE_URL", ""}},
                   "SITE_URL=https://clinic.example\n",
                   [](const Settings& s) { EXPECT_EQ(s.site_url, ""); }},
        SourceCase{"names_match_without_case",
                   {{"clinic_chairs", "5"}, {"Jwt_Alg", "HS512"}},
                   "cLiNiC_aReA=Baner\n",
                   [](const Settings& s) {
                     // Environment keys in lower and mixed case, and a mixed-case dotenv key, all
                     // match their fields.
                     EXPECT_EQ(s.clinic_chairs, 5);
                     EXPECT_EQ(s.jwt_alg, "HS512");
                     EXPECT_EQ(s.clinic_area, "Baner");
                   }},
        SourceCase{"lower_case_environment_beats_upper_case_dotenv",
                   {{"clinic_name", "Env"}},
                   "CLINIC_NAME=File\n",
                   [](const Settings& s) { EXPECT_EQ(s.clinic_name, "Env"); }},
        SourceCase{"unknown_keys_ignored",
                   {{"NOT_A_SETTING", "x"}, {"PATH", "/usr/bin"}},
                   "SOMETHING_ELSE=two\nCLINIC_PHONE=9876543210\n",
                   [](const Settings& s) { EXPECT_EQ(s.clinic_phone, "9876543210"); }},
        SourceCase{"dotenv_syntax",
                   {},
                   "# a comment\n"
                   "\n"
                   "   \n"
                   "CLINIC_NAME=\"Smile Dental\"\n"
                   "CLINIC_AREA='Kothrud, Pune'\n"
                   "export CLINIC_EMAIL=desk@smile.example\n"
                   "  CLINIC_PHONE = 020 1234 \n"
                   "CLINIC_SIGNOFF=\"Team Smile\" \r\n"
                   "DATABASE_URL=postgresql://u:p@h/db?sslmode=require&x=1\n"
                   "#CLINIC_CHAIRS=9\n"
                   "CLINIC_ADDRESS\n"
                   "REVIEW_URL=\"unbalanced\n"
                   "RATE_LIST_VERSION=\n",
                   [](const Settings& s) {
                     // Both kinds of quote are stripped, export is skipped, and spaces around the
                     // name, the = and the value are trimmed.
                     EXPECT_EQ(s.clinic_name, "Smile Dental");
                     EXPECT_EQ(s.clinic_area, "Kothrud, Pune");
                     EXPECT_EQ(s.clinic_email, "desk@smile.example");
                     EXPECT_EQ(s.clinic_phone, "020 1234");
                     // Trailing spaces and the \r after a closing quote are dropped.
                     EXPECT_EQ(s.clinic_signoff, "Team Smile");
                     // Only the first "=" separates name from value.
                     EXPECT_EQ(s.database_url, "postgresql://u:p@h/db?sslmode=require&x=1");
                     // The commented line is ignored, so chairs keeps its default of 1.
                     EXPECT_EQ(s.clinic_chairs, 1);
                     // A line without = sets nothing.
                     EXPECT_EQ(s.clinic_address, "");
                     // An opening quote with no closing one is kept as part of the value.
                     EXPECT_EQ(s.review_url, "\"unbalanced");
                     // An empty value after = yields an empty string, not an error.
                     EXPECT_EQ(s.rate_list_version, "");
                   }},
        SourceCase{"quotes_inside_environment_values_are_kept",
                   {{"CLINIC_NAME", "\"Quoted\""}},
                   "",
                   [](const Settings& s) { EXPECT_EQ(s.clinic_name, "\"Quoted\""); }},
        SourceCase{"our_own_fields_load_the_same_way",
                   {{"DB_READERS", "8"}},
                   "TRUSTED_PROXIES=10.0.0.1, 10.0.0.2\n",
                   [](const Settings& s) {
                     EXPECT_EQ(s.db_readers, 8);
                     // trusted_proxy_list splits on commas and trims each item, as for any loaded
                     // list.
                     EXPECT_THAT(s.trusted_proxy_list(), ElementsAre("10.0.0.1", "10.0.0.2"));
                   }},
        SourceCase{"integers_from_decimal_text",
                   {{"CLINIC_CHAIRS", " 007 "}, {"JWT_EXPIRE_MINUTES", "-5"}, {"DB_READERS", "+3"}},
                   "",
                   [](const Settings& s) {
                     // Surrounding spaces, leading zeros and an explicit + sign are all accepted.
                     EXPECT_EQ(s.clinic_chairs, 7);
                     EXPECT_EQ(s.jwt_expire_minutes, -5);
                     EXPECT_EQ(s.db_readers, 3);
                   }}),
    [](const auto& info) { return std::string(info.param.name); });

// A dotenv path whose folder does not exist is treated as no file.
TEST(SettingsLoad, MissingDotenvFileIsNotAnError) {
  TempDir dir;
  Settings s = load_settings({{"CLINIC_CHAIRS", "4"}}, dir.path() / "nope" / ".env");
  EXPECT_EQ(s.clinic_chairs, 4);
}

// ---------------------------------------------------------------------------
// Conversions

struct BoolCase {
  const char* text;
  bool expected;
};

class SettingsBoolTest : public ::testing::TestWithParam<BoolCase> {};

TEST_P(SettingsBoolTest, Converts) {
  const auto& c = GetParam();
  // seed_on_start defaults to true and require_2fa to false, so both directions show.
  Settings s = load({{"SEED_ON_START", c.text}, {"REQUIRE_2FA", c.text}});
  EXPECT_EQ(s.seed_on_start, c.expected) << c.text;
  EXPECT_EQ(s.require_2fa, c.expected) << c.text;
}

// The accepted spellings ignore case: true, 1, yes and on, or false, 0, no and off.
INSTANTIATE_TEST_SUITE_P(
    Spellings, SettingsBoolTest,
    ::testing::Values(BoolCase{"true", true}, BoolCase{"TRUE", true}, BoolCase{"True", true},
                      BoolCase{"1", true}, BoolCase{"yes", true}, BoolCase{"YES", true},
                      BoolCase{"on", true}, BoolCase{"On", true}, BoolCase{"false", false},
                      BoolCase{"False", false}, BoolCase{"0", false}, BoolCase{"no", false},
                      BoolCase{"NO", false}, BoolCase{"off", false}, BoolCase{"OFF", false}));

struct BadValueCase {
  const char* key;
  const char* value;
  const char* message;
};

class SettingsBadValueTest : public ::testing::TestWithParam<BadValueCase> {};

// Each bad value is tried from the environment and then from the dotenv file, and both must give
// the same message.
TEST_P(SettingsBadValueTest, ThrowsNamingTheField) {
  const auto& c = GetParam();
  for (bool from_dotenv : {false, true}) {
    SCOPED_TRACE(from_dotenv ? "from .env" : "from environment");
    try {
      if (from_dotenv)
        load({}, std::string(c.key) + "=" + c.value + "\n");
      else
        load({{c.key, c.value}});
      // Reached only when load returned without throwing.
      ADD_FAILURE() << "no SettingsError for " << c.key << "=" << c.value;
    } catch (const SettingsError& e) {
      // The message names the field in lower case, whatever case the key used.
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// Integers are decimal only: fractions, trailing letters, hex and empty text fail as not integers,
// and a value beyond the field's range fails with its own message.
INSTANTIATE_TEST_SUITE_P(
    Values, SettingsBadValueTest,
    ::testing::Values(
        BadValueCase{"CLINIC_CHAIRS", "two", "clinic_chairs: value 'two' is not an integer"},
        BadValueCase{"clinic_chairs", "2.5", "clinic_chairs: value '2.5' is not an integer"},
        BadValueCase{"JWT_EXPIRE_MINUTES", "", "jwt_expire_minutes: value '' is not an integer"},
        BadValueCase{"DB_READERS", "4x", "db_readers: value '4x' is not an integer"},
        BadValueCase{"DB_READERS", "0x10", "db_readers: value '0x10' is not an integer"},
        BadValueCase{"CLINIC_CHAIRS", "99999999999999999999",
                     "clinic_chairs: value '99999999999999999999' is out of range"},
        BadValueCase{"SEED_ON_START", "maybe", "seed_on_start: value 'maybe' is not a boolean"},
        BadValueCase{"DESKTOP", "", "desktop: value '' is not a boolean"},
        BadValueCase{"PUBLIC_LINKS_ENABLED", "2",
                     "public_links_enabled: value '2' is not a boolean"}));

// ---------------------------------------------------------------------------
// production_problems

const char* const JWT_PLACEHOLDER_MSG =
    "JWT_SECRET is still a placeholder — every session token is forgeable.";
const char* const ADMIN_DEFAULT_MSG = "ADMIN_PASSWORD is still the shipped default.";
const char* const ADMIN_SHORT_MSG =
    "ADMIN_PASSWORD is under 12 characters. This guards patient records.";
// Full expected texts. Rules whose text varies are checked by prefix in separate tests.
const char* const SQLITE_MSG =
    "DATABASE_URL is SQLite. A container filesystem is ephemeral — a restart would take the "
    "patient records with it.";
const char* const SSLMODE_MSG = "DATABASE_URL has no sslmode — append ?sslmode=require.";
const char* const SITE_MSG = "SITE_URL is not HTTPS.";
const char* const PUBLIC_HTTP_MSG =
    "PUBLIC_URL is not HTTPS. Patient links must not be plain HTTP.";
const char* const PUBLIC_UNSET_FIRST_LINE =
    "PUBLIC_URL is not set. Consent and reschedule links would be built from SITE_URL,";

// A hosted configuration with nothing to complain about; cases change a few keys.
EnvList clean_prod() {
  // Every rule passes here: a 40-character secret, a long admin password, one HTTPS origin, a
  // PostgreSQL URL with sslmode, and HTTPS site and public URLs.
  return {
      {"ENV", "prod"},
      {"JWT_SECRET", std::string(40, 'k')},
      {"ADMIN_PASSWORD", "correct horse battery"},
      {"CORS_ORIGINS", "https://console.smile.example"},
      {"DATABASE_URL", "postgresql://u:p@db/clinic?sslmode=require"},
      {"SITE_URL", "https://smile.example"},
      {"PUBLIC_URL", "https://app.smile.example"},
  };
}

// Appending the overrides after the baseline lets each case break one rule while the others stay
// satisfied.
Settings prod_with(const EnvList& overrides) {
  EnvList env = clean_prod();
  env.insert(env.end(), overrides.begin(), overrides.end());  // later entries win
  return load(env);
}

// Returns line index of text, counted from 0, or a marker when there are fewer lines. For "a\nb",
// index 1 starts after the first newline, at 2, and gives "b"; for the last line, the npos length
// is clamped by substr.
std::string line(const std::string& text, std::size_t index) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < index; ++i) {
    start = text.find('\n', start);
    if (start == std::string::npos) return "<missing line>";
    ++start;
  }
  return text.substr(start, text.find('\n', start) - start);
}

// Counts newlines plus one, so a message without a newline is one line and a trailing newline
// would count one more, empty line.
std::size_t line_count(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

struct ProblemCase {
  const char* name;
  EnvList overrides;
  std::vector<std::string> expected;
};

class ProductionProblemsTest : public ::testing::TestWithParam<ProblemCase> {};

TEST_P(ProductionProblemsTest, ReportsExactly) {
  const auto& c = GetParam();
  // ElementsAreArray demands exactly these messages in this order, so an extra or reordered
  // problem fails.
  EXPECT_THAT(prod_with(c.overrides).production_problems(), ElementsAreArray(c.expected));
}

// At the boundaries, a secret of exactly 32 characters and an admin password of exactly 12 both
// pass. Placeholder words give only the placeholder message, not a length message as well.
// Loopback origins on plain HTTP are not reported; other plain HTTP origins are, each in list
// order. The database check goes by scheme: a SQLite path naming postgresql gives only the SQLite
// message, and other schemes are not checked.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProductionProblemsTest,
    ::testing::Values(
        ProblemCase{"clean", {}, {}},
        ProblemCase{"jwt_secret_of_32_characters", {{"JWT_SECRET", std::string(32, 'x')}}, {}},
        ProblemCase{"jwt_secret_word_secret_gives_only_placeholder",
                    {{"JWT_SECRET", "secret"}},
                    {JWT_PLACEHOLDER_MSG}},
        ProblemCase{"jwt_secret_changeme", {{"JWT_SECRET", "changeme"}}, {JWT_PLACEHOLDER_MSG}},
        ProblemCase{"jwt_secret_empty", {{"JWT_SECRET", ""}}, {JWT_PLACEHOLDER_MSG}},
        ProblemCase{
            "jwt_secret_builtin", {{"JWT_SECRET", PLACEHOLDER_JWT_SECRET}}, {JWT_PLACEHOLDER_MSG}},
        ProblemCase{"admin_password_builtin",
                    {{"ADMIN_PASSWORD", PLACEHOLDER_ADMIN_PASSWORD}},
                    {ADMIN_DEFAULT_MSG}},
        ProblemCase{"admin_password_admin", {{"ADMIN_PASSWORD", "admin"}}, {ADMIN_DEFAULT_MSG}},
        ProblemCase{
            "admin_password_password", {{"ADMIN_PASSWORD", "password"}}, {ADMIN_DEFAULT_MSG}},
        ProblemCase{"admin_password_empty", {{"ADMIN_PASSWORD", ""}}, {ADMIN_DEFAULT_MSG}},
        ProblemCase{
            "admin_password_11_characters", {{"ADMIN_PASSWORD", "abcdefghijk"}}, {ADMIN_SHORT_MSG}},
        ProblemCase{"admin_password_12_characters", {{"ADMIN_PASSWORD", "abcdefghijkl"}}, {}},
        ProblemCase{"two_problems_in_rule_order",
                    {{"ADMIN_PASSWORD", "admin"}, {"JWT_SECRET", "changeme"}},
                    {JWT_PLACEHOLDER_MSG, ADMIN_DEFAULT_MSG}},
        ProblemCase{"cors_empty", {{"CORS_ORIGINS", " , ,"}}, {"CORS_ORIGINS is empty."}},
        ProblemCase{"cors_star",
                    {{"CORS_ORIGINS", "https://a.example, *"}},
                    {"CORS_ORIGINS contains '*' — that opens patient data to every origin."}},
        ProblemCase{"cors_three_origins_one_plain_http",
                    {{"CORS_ORIGINS",
                      "http://localhost:5173,  http://console.smile.example  ,https://x.example"}},
                    {"CORS origin http://console.smile.example is plain HTTP."}},
        ProblemCase{"cors_each_plain_http_origin_in_order",
                    {{"CORS_ORIGINS", "http://b.example,http://127.0.0.1:9000,http://a.example"}},
                    {"CORS origin http://b.example is plain HTTP.",
                     "CORS origin http://a.example is plain HTTP."}},
        ProblemCase{"database_sqlite", {{"DATABASE_URL", "sqlite:///data/c.db"}}, {SQLITE_MSG}},
        ProblemCase{"database_sqlite_path_naming_postgresql_gives_only_sqlite",
                    {{"DATABASE_URL", "sqlite:///srv/postgresql/clinic.db"}},
                    {SQLITE_MSG}},
        ProblemCase{"database_postgres_without_sslmode",
                    {{"DATABASE_URL", "postgresql://u:p@db/clinic"}},
                    {SSLMODE_MSG}},
        ProblemCase{"database_other_scheme_unchecked", {{"DATABASE_URL", "mysql://db/clinic"}}, {}},
        ProblemCase{"site_url_empty", {{"SITE_URL", ""}}, {SITE_MSG}},
        ProblemCase{"site_url_plain_http", {{"SITE_URL", "http://smile.example"}}, {SITE_MSG}},
        ProblemCase{"public_url_plain_http",
                    {{"PUBLIC_URL", "http://app.smile.example"}},
                    {PUBLIC_HTTP_MSG}},
        ProblemCase{"all_three_razorpay_set",
                    {{"RAZORPAY_KEY_ID", "rzp_live_x"},
                     {"RAZORPAY_KEY_SECRET", "s"},
                     {"RAZORPAY_WEBHOOK_SECRET", "w"}},
                    {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProductionProblems, JwtSecretLengthMessageCarriesTheLength) {
  // 31 is one below the 32-character minimum.
  auto problems = prod_with({{"JWT_SECRET", std::string(31, 'x')}}).production_problems();
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_THAT(problems[0], StartsWith("JWT_SECRET is 31 characters. Use at least 32 ("));
  EXPECT_THAT(problems[0], ::testing::EndsWith(")."));
  // The whole message, advice included, is a single line.
  EXPECT_EQ(line_count(problems[0]), 1u);
}

TEST(ProductionProblems, LengthsCountCharactersNotBytes) {
  // 31 two-byte characters are 62 bytes but still too short.
  std::string secret;
  // Each é is two bytes in UTF-8, so the admin password's byte count passes 12 while its character
  // count falls short.
  for (int i = 0; i < 31; ++i) secret += "é";
  auto problems =
      prod_with({{"JWT_SECRET", secret}, {"ADMIN_PASSWORD", "ééééééééééé"}}).production_problems();
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_THAT(problems[0], StartsWith("JWT_SECRET is 31 characters."));
  EXPECT_EQ(problems[1], ADMIN_SHORT_MSG);
}

TEST(ProductionProblems, PublicUrlUnsetIsFourLinesWithIndentedTail) {
  // An empty PUBLIC_URL gives one four-line message, and every line after the first is indented by
  // four spaces.
  auto problems = prod_with({{"PUBLIC_URL", ""}}).production_problems();
  ASSERT_EQ(problems.size(), 1u);
  const std::string& m = problems[0];
  ASSERT_EQ(line_count(m), 4u) << m;
  EXPECT_EQ(line(m, 0), PUBLIC_UNSET_FIRST_LINE);
  EXPECT_EQ(line(m, 1),
            "    which serves the marketing site, not these pages - so every link sent to a");
  EXPECT_EQ(line(m, 2), "    patient would 404. Set it to this service's own public origin:");
  EXPECT_THAT(line(m, 3), StartsWith("    "));
  EXPECT_THAT(line(m, 3), HasSubstr("PUBLIC_URL"));
}

struct RazorpayCase {
  const char* name;
  const char* key_id;
  const char* key_secret;
  const char* webhook_secret;
  const char* first_line;  // nullptr: no message
};

class RazorpayTest : public ::testing::TestWithParam<RazorpayCase> {};

TEST_P(RazorpayTest, HalfConfiguredNamesTheUnsetOnes) {
  const auto& c = GetParam();
  // All three keys are overridden, the empty ones included, so each case sets the full
  // combination.
  Settings s = prod_with({{"RAZORPAY_KEY_ID", c.key_id},
                          {"RAZORPAY_KEY_SECRET", c.key_secret},
                          {"RAZORPAY_WEBHOOK_SECRET", c.webhook_secret}});
  auto problems = s.production_problems();
  // Setting none of the keys, or all three, gives no message.
  if (c.first_line == nullptr) {
    EXPECT_THAT(problems, IsEmpty());
    return;
  }
  ASSERT_EQ(problems.size(), 1u);
  const std::string& m = problems[0];
  ASSERT_EQ(line_count(m), 5u) << m;
  // The first line lists the unset keys in a fixed order: key id, key secret, webhook secret.
  EXPECT_EQ(line(m, 0), c.first_line);
  EXPECT_EQ(line(m, 1),
            "    Set all three or none. In particular, without RAZORPAY_WEBHOOK_SECRET patients "
            "can be");
  EXPECT_EQ(line(m, 2),
            "    charged while the authoritative record of it is refused, leaving the ledger "
            "dependent");
  EXPECT_EQ(line(m, 3), "    on the patient's browser completing a redirect.");
  // The fifth line must hold more than its four-space indent.
  EXPECT_GT(line(m, 4).size(), 4u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RazorpayTest,
    ::testing::Values(
        RazorpayCase{"none_set", "", "", "", nullptr},
        RazorpayCase{"all_set", "id", "secret", "hook", nullptr},
        RazorpayCase{"only_webhook_empty", "id", "secret", "",
                     "Razorpay is half-configured: RAZORPAY_WEBHOOK_SECRET unset."},
        RazorpayCase{"only_key_id_set", "id", "", "",
                     "Razorpay is half-configured: RAZORPAY_KEY_SECRET, RAZORPAY_WEBHOOK_SECRET "
                     "unset."},
        RazorpayCase{"only_webhook_set", "", "", "hook",
                     "Razorpay is half-configured: RAZORPAY_KEY_ID, RAZORPAY_KEY_SECRET unset."},
        RazorpayCase{"only_key_secret_empty", "id", "", "hook",
                     "Razorpay is half-configured: RAZORPAY_KEY_SECRET unset."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProductionProblems, ShippedDefaultsInProdReportEveryFaultInOrder) {
  // Only ENV is set, so every other value is a shipped default.
  auto problems = load({{"ENV", "prod"}}).production_problems();
  ASSERT_EQ(problems.size(), 5u);
  EXPECT_EQ(problems[0], JWT_PLACEHOLDER_MSG);
  EXPECT_EQ(problems[1], ADMIN_DEFAULT_MSG);
  // The default origins are loopback, so no CORS message.
  EXPECT_EQ(problems[2], SQLITE_MSG);
  EXPECT_EQ(problems[3], SITE_MSG);
  EXPECT_EQ(line(problems[4], 0), PUBLIC_UNSET_FIRST_LINE);
}

TEST(ProductionProblems, OnlyExactlyProdIsChecked) {
  // Only the exact string prod turns the checks on; case and surrounding spaces count.
  for (const char* env : {"dev", "desktop", "Prod", "PROD", " prod", ""}) {
    SCOPED_TRACE(env);
    Settings s;  // every placeholder in place
    s.env = env;
    // A half-set payment key and a wildcard origin would both be reported in prod.
    s.razorpay_key_id = "half";
    s.cors_origins = "*";
    EXPECT_THAT(s.production_problems(), IsEmpty());
  }
}

// ---------------------------------------------------------------------------
// Derived values

struct PatientUrlCase {
  const char* public_url;
  const char* site_url;
  const char* expected;
};

TEST(SettingsDerived, PatientUrl) {
  // PUBLIC_URL wins when it is set, SITE_URL is used otherwise, and trailing slashes are trimmed
  // after the choice. A PUBLIC_URL of "/" is non-empty, so it is chosen and then trims to an empty
  // result instead of falling back.
  const PatientUrlCase cases[] = {
      {"https://app.example/", "https://site.example", "https://app.example"},
      {"https://app.example/", "", "https://app.example"},
      {"https://app.example", "https://site.example/", "https://app.example"},
      {"", "https://site.example//", "https://site.example"},
      {"", "https://site.example", "https://site.example"},
      {"https://app.example///", "x", "https://app.example"},
      {"https://app.example/base/", "", "https://app.example/base"},
      {"", "", ""},
      {"/", "https://site.example", ""},
  };
  for (const auto& c : cases) {
    Settings s;
    s.public_url = c.public_url;
    s.site_url = c.site_url;
    EXPECT_EQ(s.patient_url(), c.expected) << c.public_url << " | " << c.site_url;
  }
}

TEST(SettingsDerived, PaymentsEnabledOnlyWithAllThree) {
  // Bits 1, 2 and 4 switch the key id, key secret and webhook secret, so only mask 7 sets all
  // three.
  for (int mask = 0; mask < 8; ++mask) {
    Settings s;
    s.razorpay_key_id = (mask & 1) ? "id" : "";
    s.razorpay_key_secret = (mask & 2) ? "secret" : "";
    s.razorpay_webhook_secret = (mask & 4) ? "hook" : "";
    EXPECT_EQ(s.payments_enabled(), mask == 7) << "mask " << mask;
  }
}

TEST(SettingsDerived, SplitList) {
  // Items are comma-separated, with spaces, tabs and newlines trimmed from each item and empty
  // items dropped; spaces inside an item stay.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"", {}},
      {" , ,, ", {}},
      {"a", {"a"}},
      {" a , ,b,, c ", {"a", "b", "c"}},
      {"\thttp://x:1\t,\n https://y ", {"http://x:1", "https://y"}},
      {"a b,c", {"a b", "c"}},
      {",a,", {"a"}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(split_list(text), expected) << text;
}

TEST(SettingsDerived, OriginAndProxyListsSplitTheirFields) {
  Settings s;
  // The defaults are two local origins and no proxies.
  EXPECT_THAT(s.cors_origin_list(), ElementsAre("http://localhost:5173", "http://localhost:5174"));
  EXPECT_THAT(s.trusted_proxy_list(), IsEmpty());
  s.cors_origins = " https://a.example ,, https://b.example";
  s.trusted_proxies = "10.0.0.1 ,::1";
  EXPECT_THAT(s.cors_origin_list(), ElementsAre("https://a.example", "https://b.example"));
  EXPECT_THAT(s.trusted_proxy_list(), ElementsAre("10.0.0.1", "::1"));
}

TEST(SettingsDerived, DataPathCreatesConfiguredFolder) {
  TempDir dir;
  Settings s;
  s.data_dir = (dir.path() / "a" / "b").string();
  // data_path creates any missing parent folders as well and returns the configured path
  // unchanged.
  EXPECT_EQ(s.data_path(), s.data_dir);
  EXPECT_TRUE(fs::is_directory(s.data_dir));
  // A later read finds it already there and still answers.
  EXPECT_EQ(s.data_path(), s.data_dir);
}

TEST(SettingsDerived, DataPathDefaultsToAbsoluteFolderInWorkingDirectory) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  Settings s;
  // With no data_dir set, the folder is vc-data under the working directory, made absolute and
  // created.
  fs::path p = s.data_path();
  EXPECT_TRUE(p.is_absolute());
  // Comparing canonical forms removes any symbolic links or relative parts from either path.
  EXPECT_EQ(fs::canonical(p), fs::canonical(dir.path()) / "vc-data");
  EXPECT_TRUE(fs::is_directory(p));
}

// ---------------------------------------------------------------------------
// Process-wide instance

TEST(SettingsInstance, InstallReplacesWhatLaterCallersReadAndNeverASnapshotHeld) {
  // A copy of the current settings, reinstalled at the end so that later tests see them.
  Settings saved = *settings();
  Settings mine;
  mine.clinic_name = "Installed Clinic";
  mine.clinic_chairs = 3;
  mine.trusted_proxies = "10.0.0.1, 10.0.0.2";
  install_settings(mine);
  // settings() hands out a pointer to a snapshot, and held keeps it.
  const auto held = settings();
  EXPECT_EQ(held->clinic_name, "Installed Clinic");
  // The installed snapshot already carries the trusted proxy list split into items.
  EXPECT_THAT(held->lists.trusted_proxies, ElementsAre("10.0.0.1", "10.0.0.2"));
  // The profile apply installs a changed copy: new readers see it, a request
  // already holding its snapshot keeps what it started with.
  update_settings([](Settings& s) { s.clinic_chairs = 4; });
  EXPECT_EQ(settings()->clinic_chairs, 4);
  EXPECT_EQ(settings()->clinic_name, "Installed Clinic");
  // held still points at the snapshot from before the update.
  EXPECT_EQ(held->clinic_chairs, 3);
  install_settings(saved);
  EXPECT_EQ(settings()->clinic_name, saved.clinic_name);
}

TEST(SettingsInstance, ProcessLoaderReadsDotenvInWorkingDirectory) {
  // The environment would beat the dotenv file, so the test proves nothing when the key is already
  // set in either case.
  if (std::getenv("CLINIC_LEGAL_NAME") != nullptr || std::getenv("clinic_legal_name") != nullptr)
    GTEST_SKIP() << "CLINIC_LEGAL_NAME is set in this environment";
  TempDir dir;
  dir.write_dotenv("CLINIC_LEGAL_NAME=Dotenv Legal Pvt Ltd\n");
  ScopedCwd cwd(dir.path());
  // Reads the .env file in the working directory set just above.
  EXPECT_EQ(load_settings_from_process().clinic_legal_name, "Dotenv Legal Pvt Ltd");
}

}  // namespace
}  // namespace vc::core
