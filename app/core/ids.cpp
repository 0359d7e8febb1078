#include "app/core/ids.h"

#include <algorithm>
#include <climits>
#include <stdexcept>

#include <openssl/rand.h>

namespace vc::core {

namespace {

constexpr std::string_view TOKEN_ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

static_assert(ID_ALPHABET.size() == 32, "a byte masked to 5 bits must index the id alphabet");
static_assert(TOKEN_ALPHABET.size() == 62);

// Bytes at or above this are redrawn, so every token character is equally likely.
constexpr unsigned TOKEN_LIMIT = 256 - 256 % TOKEN_ALPHABET.size();

}  // namespace

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t done = 0;
  while (done < n) {
    int chunk = static_cast<int>(std::min<std::size_t>(n - done, INT_MAX));
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), chunk) != 1)
      throw std::runtime_error("the secure random source failed");
    done += static_cast<std::size_t>(chunk);
  }
  return out;
}

std::string new_id(std::string_view prefix, std::size_t length) {
  std::string out;
  out.reserve(prefix.size() + 1 + length);
  out.append(prefix);
  out.push_back('-');
  for (unsigned char b : random_bytes(length)) out.push_back(ID_ALPHABET[b & 31]);
  return out;
}

std::string new_token(std::size_t length) {
  std::string out;
  out.reserve(length);
  while (out.size() < length) {
    // About 3% of bytes are rejected; a little headroom usually finishes in one draw.
    for (unsigned char b : random_bytes(length - out.size() + 8)) {
      if (b >= TOKEN_LIMIT) continue;
      out.push_back(TOKEN_ALPHABET[b % TOKEN_ALPHABET.size()]);
      if (out.size() == length) break;
    }
  }
  return out;
}

}  // namespace vc::core
