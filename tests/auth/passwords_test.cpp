/*
 * Tests the password helpers: password_bytes trims input to at most 72 bytes, hash_password and
 * verify_password make and check bcrypt hashes, and password_problem returns the first rule a new
 * password breaks as a sentence for the user. The byte cut is checked directly first, then through
 * hashing, where a password and its cut form must verify against each other's hash. Verification
 * is also run against hashes from other bcrypt implementations and against non-bcrypt crypt
 * strings that must be refused. The rule cases fix both the sentence that comes back and the order
 * in which the rules are checked.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <thread>

#include "app/auth/passwords.h"

namespace vc::auth {
namespace {

// Hashing at cost 12 costs a good fraction of a second; the cut and the
// comparison do not depend on the cost, so most cases use the lowest.
constexpr int FAST = 4;

// One byte short of the cut, so any multi-byte character appended after it straddles byte 72.
const std::string A71(71, 'a');
const std::string A72(72, 'a');
// Two halves of different digits show whether bytes past 72 were kept: the cut keeps all forty 1s
// and the first 32 of the 2s.
const std::string DIGITS80 = std::string(40, '1') + std::string(40, '2');

TEST(PasswordBytes, CutsAt72BytesWithoutEndingInsideACharacter) {
  const std::string a69(69, 'a'), a70(70, 'a');
  const std::string e_acute = "\xC3\xA9";        // 2 bytes
  const std::string euro = "\xE2\x82\xAC";       // 3 bytes
  const std::string smile = "\xF0\x9F\x98\x80";  // 4 bytes
  // Lone lead bytes: the expected results keep a character's lead byte whenever its continuation
  // bytes fall past byte 72.
  const std::string lead2 = "\xC3", lead3 = "\xE2", lead4 = "\xF0";
  std::string euros23;
  // 23 euros fill 69 bytes, so a 24th euro occupies bytes 70 to 72 exactly.
  for (int i = 0; i < 23; ++i) euros23 += euro;
  struct Case {
    std::string name;
    std::string password;
    std::string expected;
  } cases[] = {
      {"empty", "", ""},
      {"short", "hunter2", "hunter2"},
      {"exactly 72", A72, A72},
      {"80 ascii", DIGITS80, DIGITS80.substr(0, 72)},
      {"71 + 2-byte: lead byte stays", A71 + e_acute, A71 + lead2},
      {"70 + 2-byte fits", a70 + e_acute, a70 + e_acute},
      {"70 + 3-byte: continuation dropped", a70 + euro, a70 + lead3},
      {"69 + 4-byte: two continuations dropped", a69 + smile, a69 + lead4},
      {"72 + more: ends on a full character", A72 + euro, A72},
      // The cut looks only at the last kept byte: a character that ends exactly
      // at byte 72 is still cut back to its lead byte.
      {"25 euros: the 72nd byte ends a character", euros23 + euro + euro, euros23 + lead3},
  };
  // Each failure is tagged with its case name, so the failing row shows in the output.
  for (const auto& c : cases) EXPECT_EQ(password_bytes(c.password), c.expected) << c.name;
}

TEST(Passwords, LongPasswordsAndTheirFirst72BytesVerifyEachOthersHash) {
  const auto cut = DIGITS80.substr(0, 72);
  // Hashing either form and verifying the other must succeed, since both reduce to the same 72
  // bytes before hashing.
  EXPECT_TRUE(verify_password(cut, hash_password(DIGITS80, FAST)));
  EXPECT_TRUE(verify_password(DIGITS80, hash_password(cut, FAST)));
  // The 72nd byte still counts.
  EXPECT_FALSE(verify_password(DIGITS80.substr(0, 71), hash_password(DIGITS80, FAST)));
}

TEST(Passwords, ACharacterStraddlingByte72IsCutToItsLeadByteBothWays) {
  const std::string e_acute = A71 + "\xC3\xA9";
  const auto h = hash_password(e_acute, FAST);
  EXPECT_TRUE(verify_password(e_acute, h));
  // The bare lead byte verifies because the hash was made from the cut form, which is the 71
  // letters plus that lead byte.
  EXPECT_TRUE(verify_password(A71 + "\xC3", h));
  // Another character with the same lead byte is indistinguishable after the cut...
  EXPECT_TRUE(verify_password(A71 + "\xC3\xA8", h));
  // ...but the lead byte itself is kept.
  EXPECT_FALSE(verify_password(A71, h));
}

TEST(Passwords, HashesAreCost12Bcrypt2bWithAFreshSalt) {
  // No cost argument, so this runs at the default, which the prefix check below expects to be 12.
  const auto a = hash_password("correct horse 42");
  const auto b = hash_password("correct horse 42");
  EXPECT_TRUE(a.starts_with("$2b$12$")) << a;
  // 60 characters: the 7-character prefix, 22 characters of salt and 31 of hash.
  EXPECT_EQ(a.size(), 60u);
  // Same password and same cost, yet different strings, so each call must draw its own salt.
  EXPECT_NE(a, b);
  EXPECT_TRUE(verify_password("correct horse 42", a));
  EXPECT_FALSE(verify_password("correct horse 43", a));
  EXPECT_FALSE(verify_password("", a));
}

TEST(Passwords, HashesMadeByOtherBcryptImplementationsVerify) {
  // Published bcrypt test vectors (OpenBSD / Openwall).
  const std::string uu = "CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW";
  // The 2a, 2b and 2y prefixes must all verify the same salt-and-hash body.
  for (const char* prefix : {"$2a$05$", "$2b$05$", "$2y$05$"}) {
    EXPECT_TRUE(verify_password("U*U", prefix + uu)) << prefix;
    EXPECT_FALSE(verify_password("U*V", prefix + uu)) << prefix;
  }
  // Another implementation's 72-byte cut agrees with ours.
  const std::string long_pw =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789chars after 72 are "
      "ignored";
  const std::string long_hash = "$2a$05$abcdefghijklmnopqrstuu5s2v8.iXieOjg/.AySBTTZIIVFJeBui";
  // The full text and its first 72 bytes both verify, so the bytes past 72 played no part in that
  // hash.
  EXPECT_TRUE(verify_password(long_pw, long_hash));
  EXPECT_TRUE(verify_password(long_pw.substr(0, 72), long_hash));
}

TEST(Passwords, AnythingButABcryptHashIsFalse) {
  // A valid hash serves as the base for the malformed cases, so each case differs from a good hash
  // in one way only.
  const std::string good = "$2b$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW";
  struct Case {
    std::string name;
    std::string hash;
  } cases[] = {
      {"empty", ""},
      // Genuine hashes of "U*U" that crypt() itself would accept: only bcrypt
      // may ever be run.
      {"des-crypt", "abCY/CHNnliwA"},
      {"md5-crypt", "$1$saltsalt$eCO9Xe85XuPs3sRCW8ErV1"},
      {"sha256-crypt", "$5$saltsalt$OMy5aWo4z28SrY9VJsycnRm.r3aGU2qS9f1uej2OER/"},
      {"sha512-crypt",
       "$6$saltsalt$Gyietdg4VSA4kbw1r9MQ8NoH4SzUJHgYu8xH9KHTcCsOXSDz/"
       "q8rT2Q.7TpFVRt0wLu3QHCmBZyrUH6EKsZ3./"},
      {"yescrypt", "$y$j9T$saltsaltsaltsalt$9GbtsnkdVxZkfuPGAxWhBtnc/NVDE2tH.e0OIVmZry6"},
      {"truncated", good.substr(0, 59)},
      {"one character too long", good + "e"},
      {"$2x$ variant", "$2x$" + good.substr(4)},
      {"cost not digits", "$2b$x5$" + good.substr(7)},
      {"failure token", "*0"},
      {"bad salt characters", "$2b$05$!!!!!!!!!!!!!!!!!!!!!!" + good.substr(29)},
  };
  for (const auto& c : cases) EXPECT_FALSE(verify_password("U*U", c.hash)) << c.name;
  // The same checks let the real hash through.
  EXPECT_TRUE(verify_password("U*U", good));
}

TEST(Passwords, ANulBytePasswordCannotBeHashedAndNeverVerifies) {
  const std::string with_nul("abc\0def", 7);
  // A password containing NUL is refused with std::invalid_argument rather than hashed.
  EXPECT_THROW(hash_password(with_nul, FAST), std::invalid_argument);
  // Verifying is false even against a hash of the part before the NUL.
  EXPECT_FALSE(verify_password(with_nul, hash_password("abc", FAST)));
}

TEST(PasswordRules, EachRuleInItsOrderWithItsSentence) {
  // The expected sentences are spelled out in full, so any change to the wording shown to users
  // fails this test.
  const std::string too_short = "Use at least 12 characters. Length matters more than symbols.";
  const std::string guessable =
      "That contains one of the first things anyone would guess. Pick something unrelated to the "
      "clinic or to the word 'password'.";
  const std::string clinic =
      "Do not put the clinic's name in your password — it is the first thing anyone would try.";
  const std::string mail = "Do not put your email address in your password.";
  const std::string named = "Do not put your name in your password.";
  const std::string too_long =
      "That is longer than 72 bytes, which is the most bcrypt can use. Shorten it.";
  // Two bytes per character: six of them plus six ASCII letters make 12 characters in 18 bytes,
  // while eleven of them make 22 bytes but only 11 characters.
  const std::string e_acute = "\xC3\xA9";
  struct Case {
    std::string name, password, clinic_name;
    std::optional<std::string> expected;
  } cases[] = {
      {"fine", "violet harbour lantern", "Your Dental Clinic", std::nullopt},
      {"11 characters", "abcdefghijk", "Your Dental Clinic", too_short},
      {"12 with blanks around, 11 without", " abcdefghijk ", "Your Dental Clinic", too_short},
      {"characters, not bytes: 12 fit",
       e_acute + e_acute + e_acute + e_acute + e_acute + e_acute + "zqvwxk", "Your Dental Clinic",
       std::nullopt},
      {"characters, not bytes: 11 of 2 bytes are short",
       e_acute + e_acute + e_acute + e_acute + e_acute + e_acute + e_acute + e_acute + e_acute +
           e_acute + e_acute,
       "Your Dental Clinic", too_short},
      {"stem anywhere, any case", "my-QWERTY-keyboard-song", "Your Dental Clinic", guessable},
      {"length is checked before stems", "password", "Your Dental Clinic", too_short},
      {"the product's own name", "i run vellumcrest daily", "Your Dental Clinic", guessable},
      {"Smile Dental Clinic leaves smile", "keep-a-SMILE-always", "Smile Dental Clinic", clinic},
      {"The Dental Clinic leaves dental", "mountain dental floss", "The Dental Clinic", clinic},
      {"The Dental Clinic: clinic alone is fine", "mountain clinic floss", "The Dental Clinic",
       std::nullopt},
      {"Your Dental Clinic leaves your", "is this your horse now", "Your Dental Clinic", clinic},
      {"clinic name matched over letters and digits only", "s.m.i.l.e and some more",
       "Smile Dental Clinic", clinic},
      {"e-mail mailbox", "xx-meera.rao-forever-xx", "Your Dental Clinic", mail},
      {"first name", "hello MEERA my friend", "Your Dental Clinic", named},
      {"73 bytes", std::string(73, 'k'), "Your Dental Clinic", too_long},
      {"72 bytes fine", std::string(72, 'k'), "Your Dental Clinic", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case passes the same email address and name; the mailbox and first-name cases match
    // against these, and only the clinic name varies from row to row.
    EXPECT_EQ(password_problem(c.password, "meera.rao@clinic.test", "Meera Rao", c.clinic_name),
              c.expected);
  }
  // Short pieces of a name or address are not held against anyone.
  EXPECT_EQ(password_problem("call ram at noon today", "ram@x.test", "Ram K", "Y"), std::nullopt);
}

}  // namespace
}  // namespace vc::auth
