/*
 * Draws ids and link tokens from OpenSSL's random generator, with a test queue ahead of new_id.
 * force_next_ids fills the queue under a mutex and sets an atomic flag; new_id checks the flag
 * without locking and pops from the queue only while the flag is set.
 */
#include "app/core/ids.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <deque>
#include <mutex>
#include <optional>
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

std::mutex forced_mutex;
std::deque<std::string> forced_ids;

std::atomic<bool> any_forced{false};

std::optional<std::string> next_forced_id() {
  if (!any_forced.load(std::memory_order_relaxed)) return std::nullopt;
  std::lock_guard lock(forced_mutex);
  // The flag stays set only if an id remains after this pop: with two queued it stays true, with
  // one it clears.
  any_forced = !forced_ids.empty() && forced_ids.size() > 1;
  if (forced_ids.empty()) return std::nullopt;
  auto id = std::move(forced_ids.front());
  forced_ids.pop_front();
  return id;
}

}  // namespace

void force_next_ids(std::vector<std::string> ids) {
  std::lock_guard lock(forced_mutex);
  forced_ids.assign(std::make_move_iterator(ids.begin()), std::make_move_iterator(ids.end()));
  any_forced = !forced_ids.empty();
}

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t done = 0;
  while (done < n) {
    // RAND_bytes takes an int count, so requests larger than INT_MAX are drawn in chunks.
    int chunk = static_cast<int>(std::min<std::size_t>(n - done, INT_MAX));
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), chunk) != 1)
      throw std::runtime_error("the secure random source failed");
    done += static_cast<std::size_t>(chunk);
  }
  return out;
}

std::string new_id(std::string_view prefix, std::size_t length) {
  if (auto forced = next_forced_id()) return *forced;
  std::string out;
  out.reserve(prefix.size() + 1 + length);
  out.append(prefix);
  out.push_back('-');
  // Masking to five bits maps each byte onto the 32-character alphabet with equal odds; a forced
  // id ignores both prefix and length.
  for (unsigned char b : random_bytes(length)) out.push_back(ID_ALPHABET[b & 31]);
  return out;
}

std::string new_token(std::size_t length) {
  std::string out;
  out.reserve(length);
  while (out.size() < length) {
    // About 3% of bytes are rejected; a little headroom usually finishes in one draw.
    for (unsigned char b : random_bytes(length - out.size() + 8)) {
      // TOKEN_LIMIT is 248, four whole rounds of 62; bytes 248 to 255 would favour the first eight
      // characters, so they are skipped.
      if (b >= TOKEN_LIMIT) continue;
      out.push_back(TOKEN_ALPHABET[b % TOKEN_ALPHABET.size()]);
      if (out.size() == length) break;
    }
  }
  return out;
}

}  // namespace vc::core
