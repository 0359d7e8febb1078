/*
 * Tests the second-factor helpers: TOTP codes against the RFC 6238 SHA-1 vectors, and verification
 * that accepts one 30-second step either side and returns the counter that matched. It also covers
 * new secrets, the otpauth enrolment URI, recovery codes stored as the SHA-256 hex of a normalised
 * form, and temporary passwords. The at helper turns Unix seconds into a DateTime, so each code is
 * computed for a fixed instant instead of the current time.
 */
#include <gtest/gtest.h>

#include <set>

#include "app/auth/second_factor.h"

namespace vc::auth {
namespace {

using core::DateTime;

DateTime at(std::int64_t unix_s) { return DateTime(std::chrono::seconds(unix_s)); }

// RFC 6238's SHA-1 key: the ASCII bytes "12345678901234567890".
constexpr const char* RFC_SECRET = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

TEST(Totp, TheRfc6238Sha1VectorsGiveTheirLastSixDigits) {
  struct Case {
    std::int64_t t;
    const char* code;
  } cases[] = {{59, "287082"},         {1111111109, "081804"}, {1111111111, "050471"},
               {1234567890, "005924"}, {2000000000, "279037"}, {20000000000, "353130"}};
  // Codes are compared as six-character strings, so leading zeros, as in 005924, must be kept.
  for (const auto& c : cases) EXPECT_EQ(totp_at(RFC_SECRET, at(c.t)), c.code) << c.t;
  // The secret is read leniently: blanks, lower case, missing padding.
  EXPECT_EQ(totp_at(" gezd gnbv gy3t qojq gezd gnbv gy3t qojq ", at(59)), "287082");
  // Characters outside base32 throw instead of giving a code.
  EXPECT_THROW(totp_at("not base32 at all!", at(59)), std::invalid_argument);
}

TEST(Totp, ACodeMatchesOneStepEitherSideAndGivesItsCounter) {
  const auto now = at(1'700'000'015);  // counter 56666667
  // 1'700'000'015 / 30 is 56666667 with remainder 5, so now sits 5 seconds into its step.
  const std::int64_t counter = 1'700'000'015 / 30;
  struct Case {
    std::string name;
    std::string code;
    std::optional<std::int64_t> expected;
  } cases[] = {
      {"this step", totp_at(RFC_SECRET, now), counter},
      {"previous step", totp_at(RFC_SECRET, at(1'700'000'015 - 30)), counter - 1},
      {"next step", totp_at(RFC_SECRET, at(1'700'000'015 + 30)), counter + 1},
      {"two steps back", totp_at(RFC_SECRET, at(1'700'000'015 - 60)), std::nullopt},
      {"two steps ahead", totp_at(RFC_SECRET, at(1'700'000'015 + 60)), std::nullopt},
      {"blank between the halves",
       totp_at(RFC_SECRET, now).substr(0, 3) + " " + totp_at(RFC_SECRET, now).substr(3), counter},
      {"blanks around", "  " + totp_at(RFC_SECRET, now) + " ", counter},
      {"five digits", totp_at(RFC_SECRET, now).substr(1), std::nullopt},
      {"seven digits", totp_at(RFC_SECRET, now) + "0", std::nullopt},
      {"letters", "12a456", std::nullopt},
      {"empty", "", std::nullopt},
  };
  // verify_totp gives the matched step's counter, not a bare yes or no, so each expected value is
  // a counter or nullopt.
  for (const auto& c : cases) EXPECT_EQ(verify_totp(RFC_SECRET, c.code, now), c.expected) << c.name;
  // An empty or unreadable secret yields nullopt here, where totp_at throws for one.
  EXPECT_EQ(verify_totp("", totp_at(RFC_SECRET, now), now), std::nullopt);
  EXPECT_EQ(verify_totp("!!!", totp_at(RFC_SECRET, now), now), std::nullopt);
}

TEST(Totp, NewSecretsAre32Base32CharactersAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    // 32 base32 characters carry 160 bits, which is 20 bytes of secret.
    const auto s = new_totp_secret();
    EXPECT_EQ(s.size(), 32u);
    EXPECT_EQ(s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos) << s;
    // Every new secret must also be readable by totp_at.
    EXPECT_EQ(totp_at(s, at(1'700'000'000)).size(), 6u);
    seen.insert(s);
  }
  // All twenty secrets are distinct.
  EXPECT_EQ(seen.size(), 20u);
}

TEST(Totp, TheOtpauthUriPercentEncodesIssuerAndAccount) {
  // The issuer appears twice, as the label prefix and as the issuer parameter, encoded the same
  // way; a space becomes %20, not +.
  EXPECT_EQ(otpauth_uri("ABC", "meera.rao@clinic.test", "Smile Dental & Care"),
            "otpauth://totp/Smile%20Dental%20%26%20Care:meera.rao%40clinic.test?secret=ABC&"
            "issuer=Smile%20Dental%20%26%20Care&algorithm=SHA1&digits=6&period=30");
  // "-._~/" stay; other bytes of UTF-8 are encoded one by one.
  EXPECT_EQ(otpauth_uri("S", "a-b_c~d/e", "D\xC3\xA9nt:"),
            "otpauth://totp/D%C3%A9nt%3A:a-b_c~d/e?secret=S&issuer=D%C3%A9nt%3A&algorithm=SHA1&"
            "digits=6&period=30");
}

TEST(RecoveryCodes, TenCodesOfTwoGroupsFromTheAlphabet) {
  const auto codes = new_recovery_codes();
  ASSERT_EQ(codes.size(), 10u);
  for (const auto& c : codes) {
    ASSERT_EQ(c.size(), 11u) << c;
    // Two groups of five around a hyphen at index 5.
    EXPECT_EQ(c[5], '-');
    for (std::size_t i = 0; i < c.size(); ++i) {
      if (i != 5) {
        EXPECT_NE(RECOVERY_ALPHABET.find(c[i]), std::string_view::npos) << c;
      }
    }
  }
  // The ten codes in one batch are distinct.
  EXPECT_EQ(std::set<std::string>(codes.begin(), codes.end()).size(), 10u);
}

TEST(RecoveryCodes, ARetypedCodeMatchesItsStoredDigestAndNothingElseDoes) {
  const std::string code = "ABCDE-FGHJK";
  const auto stored = hash_recovery_code(code);
  // 64 lowercase hex characters, the 32 bytes of a SHA-256 digest.
  EXPECT_EQ(stored.size(), 64u);
  EXPECT_EQ(stored.find_first_not_of("0123456789abcdef"), std::string::npos);
  // SHA-256 of "ABCDEFGHJK": the digest is of the normalised form.
  EXPECT_EQ(stored, "f57cbf1e3e471b25db4b8ad0844df41b2dae9c7d1944944d128e49294d412f66");
  // Case, blanks and separators are ignored: hyphen, space, underscore or nothing all reduce to
  // the same ten letters.
  for (const std::string typed :
       {"ABCDE-FGHJK", "abcde-fghjk", "abcde fghjk", "abcdefghjk", " AbCdE  fGhJk ", "ABCDE_FGHJK"})
    EXPECT_TRUE(recovery_code_matches(typed, stored)) << typed;
  // A different last letter, half a code, an empty string and an extra group all fail.
  for (const std::string other : {"ABCDE-FGHJM", "ABCDE", "", "ABCDE-FGHJK-2"})
    EXPECT_FALSE(recovery_code_matches(other, stored)) << other;
  // A missing or empty stored digest never matches.
  EXPECT_FALSE(recovery_code_matches(code, std::nullopt));
  EXPECT_FALSE(recovery_code_matches(code, ""));
  EXPECT_EQ(normalise_recovery_code("ab-01io-z9"), "ABZ9");
}

TEST(RecoveryCodes, ATemporaryPasswordIsFourGroupsOfFive) {
  for (int i = 0; i < 20; ++i) {
    const auto p = new_temporary_password();
    // 23 characters: four groups of five plus three hyphens at 5, 11 and 17.
    ASSERT_EQ(p.size(), 23u) << p;
    for (std::size_t i2 : {5u, 11u, 17u}) EXPECT_EQ(p[i2], '-') << p;
    EXPECT_EQ(p.find_first_of("01IO"), std::string::npos) << p;
  }
}

}  // namespace
}  // namespace vc::auth
