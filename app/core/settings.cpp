/*
 * Builds the process-wide Settings from a .env file and the environment, converts each known
 * field's text to its member type, checks production readiness, and publishes one immutable
 * snapshot. load_settings gathers raw text by lower-cased name, with the environment overriding
 * the file, then assign converts only the winning values through the fields table of member
 * pointers. settings() reads the environment lazily on first use unless install_settings or
 * update_settings has already published a record; each of these stores a finalised copy whose list
 * fields are split once. Readers keep the shared_ptr they got, so a later install never changes a
 * snapshot already handed out.
 */
#include "app/core/settings.h"
#include "app/core/text.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

// The POSIX process environment, a null-terminated array of "name=value" strings walked by
// load_settings_from_process.
extern char** environ;

namespace vc::core {

namespace {

// Trims, then drops one leading '+' because std::from_chars rejects it; "+-5" keeps its '+' and so
// fails. Any leftover character ("12abc"), an empty text or a lone "+" is "not an integer", while
// digits that overflow long long, such as twenty nines, consume the whole text and report out of
// range.
long long to_integer(std::string_view field, const std::string& raw) {
  std::string_view text = trim(raw);
  if (text.size() > 1 && text.front() == '+' && text[1] != '-') text.remove_prefix(1);
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || end != text.data() + text.size() || ec == std::errc::invalid_argument)
    throw SettingsError(fmt::format("{}: value '{}' is not an integer", field, raw));
  if (ec == std::errc::result_out_of_range)
    throw SettingsError(fmt::format("{}: value '{}' is out of range", field, raw));
  return value;
}

// Case-insensitive after trimming, so " Yes " is true and "OFF" false; anything else, including an
// empty value, throws rather than falling back to a default.
bool to_boolean(std::string_view field, const std::string& raw) {
  std::string text = ascii_lower(trim(raw));
  if (text == "true" || text == "1" || text == "yes" || text == "on") return true;
  if (text == "false" || text == "0" || text == "no" || text == "off") return false;
  throw SettingsError(fmt::format("{}: value '{}' is not a boolean", field, raw));
}

using FieldRef = std::variant<std::string Settings::*, long long Settings::*, bool Settings::*>;

// Pairs a setting's lower-case key with a pointer to the Settings member it fills; the variant's
// alternative decides how the raw text is converted.
struct Field {
  const char* name;
  FieldRef ref;
};

// Every field that can be set from outside, under its lower-case name.
const std::vector<Field>& fields() {
  // Built once on first call. Each name must equal the lower-cased variable name, since
  // load_settings looks names up after lower-casing them, and a member left out here can only be
  // set in code.
  static const std::vector<Field> table = {
      {"database_url", &Settings::database_url},
      {"jwt_secret", &Settings::jwt_secret},
      {"jwt_alg", &Settings::jwt_alg},
      {"jwt_expire_minutes", &Settings::jwt_expire_minutes},
      {"cors_origins", &Settings::cors_origins},
      {"clinic_id", &Settings::clinic_id},
      {"clinic_name", &Settings::clinic_name},
      {"clinic_legal_name", &Settings::clinic_legal_name},
      {"clinic_name_hi", &Settings::clinic_name_hi},
      {"clinic_area", &Settings::clinic_area},
      {"clinic_address_short", &Settings::clinic_address_short},
      {"clinic_phone_display", &Settings::clinic_phone_display},
      {"clinic_email", &Settings::clinic_email},
      {"clinic_signoff", &Settings::clinic_signoff},
      {"clinic_address", &Settings::clinic_address},
      {"clinic_phone", &Settings::clinic_phone},
      {"clinic_whatsapp", &Settings::clinic_whatsapp},
      {"clinic_timezone", &Settings::clinic_timezone},
      {"clinic_open_time", &Settings::clinic_open_time},
      {"clinic_close_time", &Settings::clinic_close_time},
      {"clinic_chairs", &Settings::clinic_chairs},
      {"site_url", &Settings::site_url},
      {"review_url", &Settings::review_url},
      {"public_url", &Settings::public_url},
      {"rate_list_version", &Settings::rate_list_version},
      {"seed_on_start", &Settings::seed_on_start},
      {"require_2fa", &Settings::require_2fa},
      {"admin_email", &Settings::admin_email},
      {"admin_password", &Settings::admin_password},
      {"admin_name", &Settings::admin_name},
      {"razorpay_key_id", &Settings::razorpay_key_id},
      {"razorpay_key_secret", &Settings::razorpay_key_secret},
      {"razorpay_webhook_secret", &Settings::razorpay_webhook_secret},
      {"razorpay_api_base", &Settings::razorpay_api_base},
      {"env", &Settings::env},
      {"desktop", &Settings::desktop},
      {"data_dir", &Settings::data_dir},
      {"cloud_url", &Settings::cloud_url},
      {"public_links_enabled", &Settings::public_links_enabled},
      {"trusted_proxies", &Settings::trusted_proxies},
      {"db_readers", &Settings::db_readers},
      {"db_wait_ms", &Settings::db_wait_ms},
      {"db_pool", &Settings::db_pool},
      {"http_head_seconds", &Settings::http_head_seconds},
      {"http_body_min_rate", &Settings::http_body_min_rate},
  };
  return table;
}

// Dispatches on the member pointer's type: text is stored as given, while integers and booleans go
// through the strict converters, which throw SettingsError naming the field before the member is
// touched.
void assign(Settings& s, const Field& f, const std::string& raw) {
  std::visit(
      [&](auto member) {
        using T = std::remove_reference_t<decltype(s.*member)>;
        if constexpr (std::is_same_v<T, std::string>) {
          s.*member = raw;
        } else if constexpr (std::is_same_v<T, long long>) {
          s.*member = to_integer(f.name, raw);
        } else {
          s.*member = to_boolean(f.name, raw);
        }
      },
      f.ref);
}

// Strips one pair of matching outer quotes of either kind, so 'a b' becomes a b; mismatched ends
// or a lone quote are kept as written, and nothing inside is unescaped.
std::string unquote(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    return std::string(v.substr(1, v.size() - 2));
  return std::string(v);
}

// A missing or unreadable file contributes nothing.
void read_dotenv(const std::filesystem::path& path, std::map<std::string, std::string>& out) {
  std::ifstream in(path);
  if (!in) return;
  std::string line;
  while (std::getline(in, line)) {
    std::string_view text = trim(line);
    if (text.empty() || text.front() == '#') continue;
    // Skips a shell-style "export" prefix; seven is the length of "export" plus its space or tab.
    if (text.starts_with("export ") || text.starts_with("export\t")) text = trim(text.substr(7));
    auto eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = trim(text.substr(0, eq));
    if (name.empty()) continue;
    // Names are lower-cased to meet the fields table, and lines without '=' were skipped above.
    // The value is trimmed before unquoting, so spaces inside quotes survive, and a name repeated
    // later in the file replaces the earlier value.
    out[ascii_lower(name)] = unquote(trim(text.substr(eq + 1)));
  }
}

}  // namespace

// Splits on commas and trims each piece, dropping empty ones: "a, ,b," gives {"a","b"} and an
// empty text gives an empty list. There is no quoting, so a comma can never be part of an item.
std::vector<std::string> split_list(const std::string& text) {
  std::vector<std::string> out;
  std::string_view rest = text;
  while (true) {
    auto comma = rest.find(',');
    std::string_view piece = trim(rest.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

// An empty data_dir means "vc-data" under the current working directory at the time of the call.
// The directory is created when absent, and create_directories throws if it cannot be.
std::string Settings::data_path() const {
  std::filesystem::path dir =
      data_dir.empty() ? std::filesystem::absolute("vc-data") : std::filesystem::path(data_dir);
  std::filesystem::create_directories(dir);
  return dir.string();
}

// Patient-facing links use public_url when set, else site_url, with every trailing slash removed
// so callers can append a path: a base ending in "//" loses both slashes.
std::string Settings::patient_url() const {
  std::string base = public_url.empty() ? site_url : public_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// Payments count as enabled only when all three keys are non-empty; a partial set leaves them off,
// which production_problems reports.
bool Settings::payments_enabled() const {
  return !razorpay_key_id.empty() && !razorpay_key_secret.empty() &&
         !razorpay_webhook_secret.empty();
}

std::vector<std::string> Settings::cors_origin_list() const { return split_list(cors_origins); }

std::vector<std::string> Settings::trusted_proxy_list() const {
  return split_list(trusted_proxies);
}

// Returns readable problem lines, always empty outside env "prod". Most settings add at most one
// line, but each plain-HTTP CORS origin adds its own.
std::vector<std::string> Settings::production_problems() const {
  std::vector<std::string> out;
  if (env != "prod") return out;

  // The length check sits in the else branch, so a placeholder secret reports one problem, not
  // two; length is whatever utf8_length counts, not bytes.
  if (jwt_secret == PLACEHOLDER_JWT_SECRET || jwt_secret.empty() || jwt_secret == "changeme" ||
      jwt_secret == "secret") {
    out.emplace_back("JWT_SECRET is still a placeholder — every session token is forgeable.");
  } else if (auto n = utf8_length(jwt_secret); n < 32) {
    out.push_back(fmt::format(
        "JWT_SECRET is {} characters. Use at least 32 (generate one with `openssl rand -hex 32`).",
        n));
  }

  if (admin_password == PLACEHOLDER_ADMIN_PASSWORD || admin_password.empty() ||
      admin_password == "admin" || admin_password == "password") {
    out.emplace_back("ADMIN_PASSWORD is still the shipped default.");
  } else if (utf8_length(admin_password) < 12) {
    out.emplace_back("ADMIN_PASSWORD is under 12 characters. This guards patient records.");
  }

  const auto origins = cors_origin_list();
  if (origins.empty()) out.emplace_back("CORS_ORIGINS is empty.");
  if (std::find(origins.begin(), origins.end(), "*") != origins.end())
    out.emplace_back("CORS_ORIGINS contains '*' — that opens patient data to every origin.");
  for (const auto& o : origins) {
    if (o.starts_with("http://") && o.find("localhost") == std::string::npos &&
        o.find("127.0.0.1") == std::string::npos)
      out.push_back(fmt::format("CORS origin {} is plain HTTP.", o));
  }

  // The sslmode check runs only for URLs containing "postgresql" and is satisfied by any sslmode
  // value.
  if (database_url.starts_with("sqlite")) {
    out.emplace_back(
        "DATABASE_URL is SQLite. A container filesystem is ephemeral — a restart would take the "
        "patient records with it.");
  } else if (database_url.find("postgresql") != std::string::npos &&
             database_url.find("sslmode=") == std::string::npos) {
    out.emplace_back("DATABASE_URL has no sslmode — append ?sslmode=require.");
  }

  if (!site_url.starts_with("https://")) out.emplace_back("SITE_URL is not HTTPS.");

  if (public_url.empty()) {
    out.emplace_back(
        "PUBLIC_URL is not set. Consent and reschedule links would be built from SITE_URL,\n"
        "    which serves the marketing site, not these pages - so every link sent to a\n"
        "    patient would 404. Set it to this service's own public origin:\n"
        "    e.g. PUBLIC_URL=https://app.example.com in the container environment "
        "(docker run -e, compose `environment:`, or the hosting platform's variables).");
  } else if (!public_url.starts_with("https://")) {
    out.emplace_back("PUBLIC_URL is not HTTPS. Patient links must not be plain HTTP.");
  }

  // Alphabetical by variable name, which is also declaration order.
  const std::pair<const char*, const std::string*> razorpay[] = {
      {"RAZORPAY_KEY_ID", &razorpay_key_id},
      {"RAZORPAY_KEY_SECRET", &razorpay_key_secret},
      {"RAZORPAY_WEBHOOK_SECRET", &razorpay_webhook_secret},
  };
  std::vector<std::string> unset;
  for (const auto& [name, value] : razorpay)
    if (value->empty()) unset.emplace_back(name);
  // Reported only when one or two of the three are empty: all three empty means payments are off,
  // which is allowed.
  if (!unset.empty() && unset.size() < std::size(razorpay)) {
    out.push_back(fmt::format(
        "Razorpay is half-configured: {} unset.\n"
        "    Set all three or none. In particular, without RAZORPAY_WEBHOOK_SECRET patients can "
        "be\n"
        "    charged while the authoritative record of it is refused, leaving the ledger "
        "dependent\n"
        "    on the patient's browser completing a redirect.\n"
        "    Set them together in the container environment (docker run -e, compose "
        "`environment:`, or the hosting platform's variables).",
        fmt::join(unset, ", ")));
  }

  return out;
}

// Unknown names in either source are ignored, and any field absent from both keeps its Settings
// default.
Settings load_settings(const EnvList& environ_list, const std::filesystem::path& dotenv) {
  // Resolve every name to its winning raw text first, so a bad value in .env that the
  // environment overrides never stops the process.
  std::map<std::string, std::string> raw;
  read_dotenv(dotenv, raw);
  // Applied after the file so the environment wins. Names are lower-cased, so DATABASE_URL and
  // database_url are the same key, and when both spellings are set the later entry in the list
  // wins.
  for (const auto& [name, value] : environ_list) raw[ascii_lower(name)] = value;

  Settings s;
  for (const auto& f : fields()) {
    auto it = raw.find(f.name);
    if (it != raw.end()) assign(s, f, it->second);
  }
  return s;
}

// Splits each entry at its first '=', so values may contain '='; entries without one are skipped.
// The .env path is relative to the current working directory.
Settings load_settings_from_process() {
  EnvList list;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    list.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return load_settings(list, ".env");
}

namespace {

std::mutex install_mutex;
// Holds the published snapshot. Readers load it without the mutex; writers store under
// install_mutex, so an install never interleaves with the lazy first load.
std::atomic<SettingsPtr> instance;

// Precomputes the split lists once per snapshot so readers need not re-split the comma-separated
// text on every use.
SettingsPtr finalised(Settings s) {
  s.lists.cors_origins = s.cors_origin_list();
  s.lists.trusted_proxies = s.trusted_proxy_list();
  return std::make_shared<const Settings>(std::move(s));
}

}  // namespace

// Read lazily so a program that installs its own record never touches the environment.
SettingsPtr settings() {
  if (auto current = instance.load(std::memory_order_acquire)) return current;
  std::lock_guard lock(install_mutex);
  // Checked again under the mutex because another thread may have loaded or installed settings
  // meanwhile, so the environment is read at most once here.
  if (!instance.load()) instance.store(finalised(load_settings_from_process()));
  return instance.load();
}

void install_settings(Settings s) {
  std::lock_guard lock(install_mutex);
  instance.store(finalised(std::move(s)), std::memory_order_release);
}

// Copy-on-write: edit works on a copy of the current snapshot, or of freshly loaded settings when
// none was published, and the result replaces it. The mutex is held while edit runs, so edit must
// not call install_settings or update_settings, nor settings() while no snapshot exists.
void update_settings(const std::function<void(Settings&)>& edit) {
  std::lock_guard lock(install_mutex);
  auto current = instance.load();
  Settings copy = current ? *current : load_settings_from_process();
  edit(copy);
  instance.store(finalised(std::move(copy)), std::memory_order_release);
}

}  // namespace vc::core
