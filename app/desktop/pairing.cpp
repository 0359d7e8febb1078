/*
 * Keeps the list of PCs that asked to pair or were approved, as the devices array inside the state
 * file's lan object. Each change takes the state file's lock, reloads the list, drops expired
 * pending entries, edits it and writes the whole array back through save, which leaves the other
 * lan keys untouched. A requesting PC is given a random token once, and only its SHA-256 hex is
 * stored; later requests are matched by hashing the token from the cookie. The owner approves a
 * request by typing the six-character code shown on the other PC.
 */
#include "app/desktop/pairing.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "app/auth/tokens.h"
#include "app/core/errors.h"
#include "app/core/ids.h"
#include "app/core/log.h"
#include "app/core/text.h"
#include "app/desktop/state_file.h"
#include "app/money/bill_documents.h"

namespace vc::desktop::pairing {

namespace json = boost::json;

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("vellumcrest.lan"); }

std::string str_of(const json::object& o, const char* key) {
  if (const auto* v = o.if_contains(key); v && v->is_string()) return std::string(v->as_string());
  return "";
}

// Accepts both integer kinds of a JSON number; anything else, doubles included, counts as absent.
std::optional<std::int64_t> int_of(const json::object& o, const char* key) {
  if (const auto* v = o.if_contains(key)) {
    if (v->is_int64()) return v->as_int64();
    if (v->is_uint64()) return static_cast<std::int64_t>(v->as_uint64());
  }
  return std::nullopt;
}

json::object lan_of(const json::object& st) {
  if (const auto* v = st.if_contains("lan"); v && v->is_object()) return v->as_object();
  return {};
}

// Entries that are not objects or have no id are dropped. A missing created reads as 0, so a
// pending entry without one is pruned on the next read.
std::vector<Device> read_all(const json::object& st) {
  std::vector<Device> out;
  const auto lan = lan_of(st);
  const auto* list = lan.if_contains("devices");
  if (!list || !list->is_array()) return out;
  for (const auto& item : list->as_array()) {
    if (!item.is_object()) continue;
    const auto& o = item.as_object();
    Device d;
    d.id = str_of(o, "id");
    d.name = str_of(o, "name");
    d.ip = str_of(o, "ip");
    d.status = str_of(o, "status");
    d.code = str_of(o, "code");
    d.created = int_of(o, "created").value_or(0);
    d.token_hash = str_of(o, "token_hash");
    d.approved_at = int_of(o, "approved_at");
    d.last_seen = int_of(o, "last_seen");
    if (!d.id.empty()) out.push_back(std::move(d));
  }
  return out;
}

json::object stored(const Device& d) {
  json::object o{{"id", d.id},
                 {"name", d.name},
                 {"ip", d.ip},
                 {"status", d.status},
                 {"code", d.code},
                 {"created", d.created},
                 {"token_hash", d.token_hash}};
  if (d.approved_at) o["approved_at"] = *d.approved_at;
  if (d.last_seen) o["last_seen"] = *d.last_seen;
  return o;
}

// Pending entries older than PENDING_TTL_MS (15 minutes) are dropped: with created 0 and now
// 1,000,000, the age 1,000,000 exceeds 900,000 and the entry goes. Approved entries stay whatever
// their age.
std::vector<Device> pruned(std::vector<Device> list) {
  const auto now = state::now_ms();
  std::erase_if(list,
                [&](const Device& d) { return !d.approved() && now - d.created > PENDING_TTL_MS; });
  return list;
}

// Called with the state file's lock held.
void save(const std::vector<Device>& list) {
  auto lan = lan_of(state::load());
  json::array out;
  for (const auto& d : list) out.push_back(stored(d));
  lan["devices"] = std::move(out);
  state::update({{"lan", std::move(lan)}});
}

// Each kept byte picks the letter at b % 25. Rounds of 8 bytes are drawn until six characters are
// kept.
std::string random_code() {
  std::string code;
  while (code.size() < 6) {
    // 250 is the largest multiple of 25 under 256: no letter is favoured.
    for (unsigned char b : core::random_bytes(8))
      if (b < 250 && code.size() < 6) code += CODE_ALPHABET[b % CODE_ALPHABET.size()];
  }
  return code;
}

// DEV- followed by eight hex digits taken from four random bytes.
std::string new_device_id() {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string id = "DEV-";
  for (unsigned char b : core::random_bytes(4)) {
    id += HEX[b >> 4];
    id += HEX[b & 15];
  }
  return id;
}

// Counts code points, so a name is never cut inside a character.
std::string cut(std::string_view text, std::size_t max_chars) {
  // A byte of the form 10xxxxxx continues a character and is not counted, so the cut falls just
  // before the lead byte of character max_chars+1. With a limit of 2, "Zoë" gives "Zo".
  std::size_t chars = 0, i = 0;
  for (; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == max_chars) break;
    ++chars;
  }
  return std::string(text.substr(0, i));
}

}  // namespace

std::vector<Device> devices() { return pruned(read_all(state::load())); }

json::array public_devices() {
  json::array out;
  for (const auto& d : devices()) {
    out.push_back(
        json::object{{"id", d.id},
                     {"name", d.name},
                     {"ip", d.ip},
                     {"status", d.status},
                     {"created", d.created},
                     {"approved_at", d.approved_at ? json::value(*d.approved_at) : nullptr},
                     {"last_seen", d.last_seen ? json::value(*d.last_seen) : nullptr}});
  }
  return out;
}

// The limit counts pending entries after pruning, so expired requests free their slots. The name
// is trimmed, cut to 40 characters and given a fallback when empty. The plain token leaves only in
// the returned Request.
Request request_pairing(std::string_view name, const std::string& address) {
  auto lock = state::lock();
  auto list = pruned(read_all(state::load()));
  const auto waiting =
      std::count_if(list.begin(), list.end(), [](const Device& d) { return !d.approved(); });
  if (static_cast<std::size_t>(waiting) >= MAX_PENDING) throw core::Refusal(429, TOO_MANY_WAITING);
  Request out;
  out.token = auth::base64url_encode(core::random_bytes(32));
  auto& d = out.device;
  d.id = new_device_id();
  d.name = cut(core::trim(name), 40);
  if (d.name.empty()) d.name = "Clinic PC";
  d.ip = address;
  d.status = "pending";
  d.code = random_code();
  d.created = state::now_ms();
  d.token_hash = money::sha256_hex(out.token);
  list.push_back(d);
  save(list);
  logger()->info("pairing requested by {} ({})", d.id, address);
  return out;
}

std::optional<Device> device_for(std::string_view token) {
  // An empty token never matches, so a request without the cookie finds no device. The hash
  // comparison checks equal lengths first and then runs in constant time.
  if (token.empty()) return std::nullopt;
  const auto hash = money::sha256_hex(token);
  for (const auto& d : devices())
    if (d.token_hash.size() == hash.size() &&
        CRYPTO_memcmp(d.token_hash.data(), hash.data(), hash.size()) == 0)
      return d;
  return std::nullopt;
}

void touch(const Device& device, const std::string& address) {
  const auto now = state::now_ms();
  // Checked first without the lock, so most requests from a recently seen PC write nothing. Last
  // seen at 100,000 ms, now 250,000 ms, same address: 150,000 < 300,000, so it returns.
  if (device.last_seen && now - *device.last_seen < SEEN_EVERY_MS && device.ip == address) return;
  auto lock = state::lock();
  auto list = pruned(read_all(state::load()));
  for (auto& d : list)
    if (d.id == device.id) {
      // Read again under the lock: a sighting never undoes an approval or a removal.
      if (d.last_seen && now - *d.last_seen < SEEN_EVERY_MS && d.ip == address) return;
      d.last_seen = now;
      d.ip = address;
      save(list);
      return;
    }
}

// Only a pending entry that has not expired can be approved.
void approve(const std::string& device_id, std::string_view code) {
  auto lock = state::lock();
  auto list = pruned(read_all(state::load()));
  const auto it = std::find_if(list.begin(), list.end(), [&](const Device& d) {
    return d.id == device_id && d.status == "pending";
  });
  if (it == list.end()) throw core::Refusal(404, GONE);
  std::string typed;
  // The typed code is trimmed, stripped of hyphens and spaces and upper-cased, so "ab3-c4 7"
  // becomes "AB3C47".
  for (char c : core::trim(code))
    if (c != '-' && c != ' ')
      typed += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (typed != it->code) throw core::Refusal(422, WRONG_CODE);
  const auto approved =
      std::count_if(list.begin(), list.end(), [](const Device& d) { return d.approved(); });
  // The limit counts devices already approved: with 14 approved the request passes and becomes the
  // fifteenth, while with 15 it is refused.
  if (static_cast<std::size_t>(approved) >= MAX_DEVICES) throw core::Refusal(422, FULL);
  it->status = "approved";
  it->approved_at = state::now_ms();
  save(list);
  logger()->info("{} approved", device_id);
}

void remove(const std::string& device_id) {
  auto lock = state::lock();
  // Works on the unpruned list, so a stored request past its expiry can still be removed instead
  // of being reported as missing.
  auto list = read_all(state::load());
  const auto before = list.size();
  std::erase_if(list, [&](const Device& d) { return d.id == device_id; });
  if (list.size() == before) throw core::Refusal(404, NO_SUCH_PC);
  save(list);
  logger()->info("{} removed", device_id);
}

std::string cookie_token(const std::optional<std::string>& header) {
  if (!header) return "";
  std::string_view rest = *header;
  // Walks the ;-separated pairs and trims each one. The first pair named exactly COOKIE wins:
  // "a=1; vc_device=XYZ" gives "XYZ".
  while (!rest.empty()) {
    const auto semi = rest.find(';');
    const auto pair = core::trim(rest.substr(0, semi));
    const auto eq = pair.find('=');
    if (eq != std::string_view::npos && core::trim(pair.substr(0, eq)) == COOKIE)
      return std::string(core::trim(pair.substr(eq + 1)));
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return "";
}

// Max-Age 157680000 seconds is 1825 days. HttpOnly keeps page scripts from reading the token,
// Secure limits it to HTTPS, and SameSite=Strict keeps it off cross-site requests.
std::string set_cookie(const std::string& token) {
  return std::string(COOKIE) + "=" + token + "; Max-Age=" + std::to_string(COOKIE_MAX_AGE) +
         "; Path=/; HttpOnly; Secure; SameSite=Strict";
}

}  // namespace vc::desktop::pairing
