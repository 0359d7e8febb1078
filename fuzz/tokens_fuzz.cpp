// Session tokens and second-factor challenges as a client sends them, and the
// base64url reading under them.
//
// Input: one byte choosing the token type, then the token.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "app/auth/tokens.h"
#include "app/core/log.h"
#include "fuzz/fuzz_support.h"

using namespace vc;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log::set_level(spdlog::level::off);
  core::install_settings(fuzz::scratch_settings());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const char* typ = in.byte() % 2 ? auth::TYP_MFA : auth::TYP_ACCESS;
  const auto token = in.rest();

  // One spelling per byte string: what decodes encodes back to the same text.
  if (const auto bytes = auth::base64url_decode(token))
    VC_FUZZ_CHECK(auth::base64url_encode(*bytes) == token);

  const auto sub = auth::read_token(token, typ);
  // Asked twice (the second answer comes from the cache), the same answer.
  VC_FUZZ_CHECK(auth::read_token(token, typ) == sub);
  if (sub) {
    // Only a token signed with this installation's secret is read: its first
    // two parts signed again give its signature.
    VC_FUZZ_CHECK(!sub->empty());
    const auto dot = token.rfind('.');
    VC_FUZZ_CHECK(dot != std::string_view::npos);
    const auto secret = core::settings()->jwt_secret;
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(token.data()), dot, mac, &len);
    VC_FUZZ_CHECK(auth::base64url_encode(std::string_view(reinterpret_cast<char*>(mac), len)) ==
                  token.substr(dot + 1));
  }
  return 0;
}
