/*
 * Exercises the token layer without a server: session and MFA-challenge tokens are HS256 JWTs
 * signed with the configured secret, and read_token hands back the subject only for the type asked
 * and only while the signature, shape and expiry all hold. The fixture installs test settings with
 * a known secret and pins the wall clock to T0, so iat and exp come out as exact numbers; TearDown
 * unpins it. Further tests cover strict base64url, token checks racing settings swaps, the 401
 * sentence each decoder gives, and the fixed JSON shape of TokenOut.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "app/auth/tokens.h"
#include "app/core/clock.h"
#include "app/core/settings.h"
#include "app/http/message.h"
#include "tests/support/test_server.h"

namespace vc::auth {
namespace {

namespace json = boost::json;
using namespace std::chrono;

// Installed as jwt_secret in SetUp and also passed straight to sign_jwt, so a hand-built token
// verifies exactly when it is signed with this value.
const std::string SECRET = "a-test-secret-that-is-long-enough-0123456789";
// The instant the clock is pinned to; iat and exp are compared with t0(), its raw tick count, so
// DateTime's count is read as seconds.
const core::DateTime T0 = sys_days{year{2026} / 3 / 14} + hours{9};

class Tokens : public ::testing::Test {
 protected:
  test::TempDir dir;
  // Settings go in before the clock is pinned, so every test starts from the same secret and the
  // same instant.
  void SetUp() override {
    auto s = test::test_settings(dir.path());
    s.jwt_secret = SECRET;
    core::install_settings(s);
    core::set_test_now(T0);
  }
  // Unpins the clock so that later tests see real time again.
  void TearDown() override { core::set_test_now(std::nullopt); }

  static std::int64_t t0() { return T0.time_since_epoch().count(); }
  static json::object hs256() { return {{"alg", "HS256"}, {"typ", "JWT"}}; }
  // Claims for hand-signed tokens: passing nullptr leaves typ out altogether, and exp defaults to
  // 600 seconds after t0().
  static json::object claims(const char* typ = "access", std::int64_t exp_in = 600) {
    json::object c{{"sub", "USR-ABC234"}, {"iat", t0()}, {"exp", t0() + exp_in}};
    if (typ) c["typ"] = typ;
    return c;
  }
  // Skips index dots to find the part, then decodes it; index 0 is the header, 1 the claims, and
  // the part ends at the next dot or the string's end.
  static json::object part(const std::string& token, int index) {
    std::size_t start = 0;
    for (int i = 0; i < index; ++i) start = token.find('.', start) + 1;
    auto text = base64url_decode(token.substr(start, token.find('.', start) - start));
    EXPECT_TRUE(text.has_value());
    return json::parse(*text).as_object();
  }
};

TEST_F(Tokens, SessionAndChallengeCarryTheirTypeAndLifetime) {
  const auto access = make_token("USR-ABC234");
  const auto mfa = make_mfa_challenge("USR-ABC234");
  // The header is compared as serialized text, so its key order (alg before typ) is fixed as well.
  EXPECT_EQ(json::serialize(part(access, 0)), R"({"alg":"HS256","typ":"JWT"})");
  const auto a = part(access, 1);
  EXPECT_EQ(a.at("sub"), "USR-ABC234");
  EXPECT_EQ(a.at("typ"), "access");
  EXPECT_EQ(a.at("iat").as_int64(), t0());
  // A session lives 720 minutes; a challenge lives 300 seconds.
  EXPECT_EQ(a.at("exp").as_int64(), t0() + 720 * 60);
  const auto m = part(mfa, 1);
  EXPECT_EQ(m.at("typ"), "mfa");
  EXPECT_EQ(m.at("exp").as_int64(), t0() + 300);

  EXPECT_EQ(read_token(access, TYP_ACCESS), "USR-ABC234");
  EXPECT_EQ(read_token(mfa, TYP_MFA), "USR-ABC234");
}

// Each token is read by both readers, and each case states which of the two must accept it.
TEST_F(Tokens, EachReaderTakesOnlyItsOwnType) {
  struct Case {
    std::string name;
    std::string token;
    bool as_access;
    bool as_mfa;
  } cases[] = {
      {"access", make_token("USR-ABC234"), true, false},
      {"challenge", make_mfa_challenge("USR-ABC234"), false, true},
      {"no typ counts as access", sign_jwt(hs256(), claims(nullptr), SECRET), true, false},
      {"unknown typ", sign_jwt(hs256(), claims("refresh"), SECRET), false, false},
      {"typ not a string",
       sign_jwt(
           hs256(),
           [] {
             auto c = claims();
             c["typ"] = 1;
             return c;
           }(),
           SECRET),
       false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_token(c.token, TYP_ACCESS).has_value(), c.as_access) << c.name;
    EXPECT_EQ(read_token(c.token, TYP_MFA).has_value(), c.as_mfa) << c.name;
  }
}

TEST_F(Tokens, TheSignatureIsStandardHs256AndFollowsTheSecret) {
  // Worked out independently of this code, so another verifier agrees.
  EXPECT_EQ(sign_jwt(hs256(), {{"sub", "USR-ABC234"}}, SECRET),
            "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJVU1ItQUJDMjM0In0."
            "KfVs1kWB6TU4RJSu3dNPShOkRi3yQkD8xgWhbIt2ymc");
  // Signing with a second secret and back on one thread keys each afresh.
  const auto other = sign_jwt(hs256(), {{"sub", "USR-ABC234"}}, "another-secret");
  EXPECT_NE(other, sign_jwt(hs256(), {{"sub", "USR-ABC234"}}, SECRET));
  EXPECT_TRUE(sign_jwt(hs256(), {{"sub", "USR-ABC234"}}, SECRET)
                  .ends_with(".KfVs1kWB6TU4RJSu3dNPShOkRi3yQkD8xgWhbIt2ymc"));
}

TEST_F(Tokens, ForgedMalformedAndForeignTokensAreRefused) {
  const auto good = make_token("USR-ABC234");
  // Position of the second dot; everything after it is the signature.
  const auto dot2 = good.rfind('.');
  // Swaps one character for A, or for B if it already was A, so the result always differs.
  auto flip = [](std::string s, std::size_t at) {
    s[at] = s[at] == 'A' ? 'B' : 'A';
    return s;
  };
  // A header saying alg none, the good token's claims, and an empty signature after the final dot.
  const auto unsigned_none = [&] {
    const auto none = base64url_encode(R"({"alg":"none","typ":"JWT"})");
    return none + good.substr(good.find('.'), dot2 - good.find('.')) + ".";
  }();
  struct Case {
    std::string name;
    std::string token;
  } cases[] = {
      {"alg none, no signature", unsigned_none},
      {"alg none, HS256 signature", sign_jwt({{"alg", "none"}}, claims(), SECRET)},
      {"alg HS512 header", sign_jwt({{"alg", "HS512"}, {"typ", "JWT"}}, claims(), SECRET)},
      {"alg missing", sign_jwt({{"typ", "JWT"}}, claims(), SECRET)},
      {"alg in lower case", sign_jwt({{"alg", "hs256"}}, claims(), SECRET)},
      {"another secret", sign_jwt(hs256(), claims(), "some-other-installation-secret")},
      {"signature tampered", flip(good, dot2 + 10)},
      {"signature truncated", good.substr(0, good.size() - 4)},
      {"signature last character re-spelled",
       [&] {
         // Its two unused low bits changed: the same bytes unless refused.
         const std::string alphabet =
             "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
         auto s = good;
         // XOR 1 picks the neighbouring alphabet entry, which differs only in the lowest of those
         // unused bits, so only a decoder that refuses non-zero unused bits can reject it.
         s.back() = alphabet[alphabet.find(s.back()) ^ 1];
         return s;
       }()},
      {"claims tampered", good.substr(0, good.find('.') + 1) +
                              base64url_encode(json::serialize(claims("access"))) +
                              good.substr(dot2)},
      {"empty", ""},
      {"one part", "abc"},
      {"two parts", "abc.def"},
      {"four parts", good + ".x"},
      {"padding", good + "="},
      {"not base64url", sign_jwt(hs256(), claims(), SECRET).replace(0, 1, "*")},
      {"header not JSON", base64url_encode("{alg") + good.substr(good.find('.'))},
      {"no exp", sign_jwt(hs256(), {{"sub", "USR-ABC234"}, {"typ", "access"}}, SECRET)},
      {"exp as text", sign_jwt(
                          hs256(),
                          [] {
                            auto c = claims();
                            c["exp"] = std::to_string(t0() + 600);
                            return c;
                          }(),
                          SECRET)},
      {"no sub", sign_jwt(
                     hs256(),
                     [] {
                       auto c = claims();
                       c.erase("sub");
                       return c;
                     }(),
                     SECRET)},
  };
  // Every case must fail under both readers; the check after the loop shows the untouched token
  // still passes, so each refusal comes from that case's change.
  for (const auto& c : cases) {
    EXPECT_FALSE(read_token(c.token, TYP_ACCESS).has_value()) << c.name;
    EXPECT_FALSE(read_token(c.token, TYP_MFA).has_value()) << c.name;
  }
  EXPECT_TRUE(read_token(good, TYP_ACCESS).has_value());
}

// Expiry is exclusive: one second before exp the token is read, and at exactly exp it is refused,
// for both lifetimes.
TEST_F(Tokens, ExpiryIsCheckedOnTheWallClock) {
  const auto access = make_token("USR-ABC234");
  const auto mfa = make_mfa_challenge("USR-ABC234");
  core::set_test_now(T0 + seconds{299});
  EXPECT_TRUE(read_token(mfa, TYP_MFA).has_value());
  core::set_test_now(T0 + seconds{300});
  EXPECT_FALSE(read_token(mfa, TYP_MFA).has_value());
  core::set_test_now(T0 + minutes{720} - seconds{1});
  EXPECT_TRUE(read_token(access, TYP_ACCESS).has_value());
  core::set_test_now(T0 + minutes{720});
  EXPECT_FALSE(read_token(access, TYP_ACCESS).has_value());
}

TEST_F(Tokens, ChangingTheSecretInvalidatesEveryToken) {
  const auto access = make_token("USR-ABC234");
  const auto fresh = make_token("USR-ABC234");
  ASSERT_TRUE(read_token(access, TYP_ACCESS).has_value());  // verified once already
  // After rotation even the token verified a moment ago is refused, so a result remembered from an
  // earlier check is not reused under the new secret.
  core::update_settings([&](core::Settings& s) { s.jwt_secret = SECRET + "-rotated"; });
  EXPECT_FALSE(read_token(access, TYP_ACCESS).has_value());
  EXPECT_FALSE(read_token(fresh, TYP_ACCESS).has_value());
  // A token once accepted is not read as another type either.
  core::update_settings([&](core::Settings& s) { s.jwt_secret = SECRET; });
  // With the first secret back, the token is valid again, but still only as a session.
  EXPECT_TRUE(read_token(access, TYP_ACCESS).has_value());
  EXPECT_FALSE(read_token(access, TYP_MFA).has_value());
}

// Saving settings (a rate list, the clinic profile) swaps the snapshot while
// requests check tokens; a check must hold the snapshot it reads the secret
// from, or it reads freed memory (AddressSanitizer reports it at once).
TEST_F(Tokens, ChecksRacingASettingsSwapStillVerify) {
  const auto token = make_token("USR-ABC234");
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t)
    readers.emplace_back([&, t] {
      // A token of its own per round, so each check verifies rather than hits the cache.
      for (int i = 0; !stop; ++i) {
        // t times 100000 keeps each thread's subjects apart, so no two reads anywhere share a
        // token.
        const auto mine = make_token("USR-" + std::to_string(t * 100000 + i));
        if (!read_token(mine, TYP_ACCESS) || !read_token(token, TYP_ACCESS)) ++refused;
      }
    });
  // Each swap changes only an unrelated field and the secret stays SECRET, so any refusal at all
  // counts as a failure.
  for (int i = 0; i < 2000; ++i)
    core::update_settings([&](core::Settings& s) { s.rate_list_version = std::to_string(i); });
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(refused, 0);
}

// Only HS256 is accepted: with another algorithm configured, making a token throws and reading
// refuses, and setting it back restores the same token.
TEST_F(Tokens, AnotherConfiguredAlgorithmIsRefusedRatherThanUsed) {
  const auto access = make_token("USR-ABC234");
  core::update_settings([&](core::Settings& s) { s.jwt_alg = "HS512"; });
  EXPECT_THROW(make_token("USR-ABC234"), std::runtime_error);
  EXPECT_THROW(make_mfa_challenge("USR-ABC234"), std::runtime_error);
  EXPECT_FALSE(read_token(access, TYP_ACCESS).has_value());
  core::update_settings([&](core::Settings& s) { s.jwt_alg = "HS256"; });
  EXPECT_TRUE(read_token(access, TYP_ACCESS).has_value());
}

TEST_F(Tokens, EachDecoderAnswers401WithItsOwnMessage) {
  const auto access = make_token("USR-ABC234");
  const auto mfa = make_mfa_challenge("USR-ABC234");
  EXPECT_EQ(decode_access_token(access), "USR-ABC234");
  EXPECT_EQ(decode_mfa_challenge(mfa), "USR-ABC234");
  struct Case {
    std::string name;
    std::function<std::string()> decode;
    std::string message;
  } cases[] = {
      {"challenge as session", [&] { return decode_access_token(mfa); }, INVALID_SESSION},
      {"garbage as session", [&] { return decode_access_token("x.y.z"); }, INVALID_SESSION},
      {"session as challenge", [&] { return decode_mfa_challenge(access); }, CHALLENGE_EXPIRED},
      {"garbage as challenge", [&] { return decode_mfa_challenge(""); }, CHALLENGE_EXPIRED},
  };
  for (const auto& c : cases) {
    try {
      c.decode();
      // Reached only if decode returned a value instead of throwing.
      ADD_FAILURE() << c.name << " was accepted";
    } catch (const http::HttpError& e) {
      EXPECT_EQ(e.status, 401) << c.name;
      EXPECT_EQ(std::string(e.detail.as_string()), c.message) << c.name;
    }
  }
}

TEST(Base64url, RoundTripsAndRefusesEverySecondSpelling) {
  using namespace std::string_literals;
  // Lengths 0 to 4 cover every remainder of division by 3, and the bytes include high values and
  // NUL.
  for (const auto& bytes : {""s, "f"s, "fo"s, "foo"s, "foob"s, "\xff\xfe\xfd"s, "\x00\x01"s}) {
    const auto text = base64url_encode(bytes);
    EXPECT_EQ(text.find_first_of("+/="), std::string::npos) << text;
    EXPECT_EQ(base64url_decode(text), bytes) << text;
  }
  // Two bytes give three characters, no padding, and the URL alphabet's minus and underscore in
  // place of plus and slash.
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
  struct Case {
    std::string name;
    std::string text;
  } refused[] = {
      {"padding", "Zg=="}, {"standard alphabet", "+/8"}, {"length 1 mod 4", "Zm9vY"},
      {"blank", "Zm 9v"},  {"unused bits set", "Zh"},    {"nul", std::string("Zg\0", 3)},
  };
  // Each of these has a valid-looking twin or cannot come from the encoder at all, and all must be
  // refused outright.
  for (const auto& c : refused) EXPECT_FALSE(base64url_decode(c.text).has_value()) << c.name;
}

// A default TokenOut still serializes all six keys in a fixed order, with empty strings, false,
// and null for the user and the count.
TEST(TokenOut, EveryFieldIsAlwaysPresent) {
  EXPECT_EQ(json::serialize(TokenOut{}.to_json()),
            R"({"token":"","user":null,"mfa_required":false,"challenge":"",)"
            R"("used_recovery_code":false,"recovery_codes_left":null})");
  TokenOut done;
  done.token = "t";
  done.user = json::object{{"id", "USR-1"}};
  // recovery_codes_left turns from null into a number once it is set.
  done.recovery_codes_left = 3;
  EXPECT_EQ(json::serialize(done.to_json()),
            R"({"token":"t","user":{"id":"USR-1"},"mfa_required":false,"challenge":"",)"
            R"("used_recovery_code":false,"recovery_codes_left":3})");
}

}  // namespace
}  // namespace vc::auth
