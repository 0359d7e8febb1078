// The process-wide configuration record, read once from the environment and .env.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vc::core {

// Built-in placeholders. Production refuses to start while they are in force.
inline constexpr const char* PLACEHOLDER_JWT_SECRET = "local-key-replace-it";
inline constexpr const char* PLACEHOLDER_ADMIN_PASSWORD = "pick-one-prior-to-going";

struct Settings {
  std::string database_url = "sqlite:///./vellumcrest-clinic.db";
  std::string jwt_secret = PLACEHOLDER_JWT_SECRET;
  std::string jwt_alg = "HS256";
  long long jwt_expire_minutes = 720;
  std::string cors_origins = "http://localhost:5173,http://localhost:5174";
  std::string clinic_id = "CLN-LOCAL";
  std::string clinic_name = "Your Dental Clinic";
  std::string clinic_legal_name;
  std::string clinic_name_hi;
  std::string clinic_area;
  std::string clinic_address_short;
  std::string clinic_phone_display;
  std::string clinic_email;
  std::string clinic_signoff;
  std::string clinic_address;
  std::string clinic_phone;
  std::string clinic_whatsapp;
  std::string clinic_timezone = "Asia/Kolkata";
  std::string clinic_open_time = "11:00";
  std::string clinic_close_time = "21:00";
  long long clinic_chairs = 1;
  std::string site_url;
  std::string review_url;
  std::string public_url;
  std::string rate_list_version = "default";
  bool seed_on_start = true;
  bool require_2fa = false;
  std::string admin_email = "owner@clinic.invalid";
  std::string admin_password = PLACEHOLDER_ADMIN_PASSWORD;
  std::string admin_name = "Clinic Owner";
  std::string razorpay_key_id;
  std::string razorpay_key_secret;
  std::string razorpay_webhook_secret;
  // Origin of the gateway's REST API; tests point it at a fake on 127.0.0.1.
  std::string razorpay_api_base = "https://api.razorpay.com";
  std::string env = "dev";
  bool desktop = false;
  std::string data_dir;
  std::string cloud_url = "https://cloud.vellumcrest.invalid";
  bool public_links_enabled = true;
  // Comma-separated peer addresses whose X-Forwarded-For is believed.
  std::string trusted_proxies;
  // Reader connections of the SQLite store.
  long long db_readers = 4;
  // How long a request waits for the database writer before answering 503.
  long long db_wait_ms = 10000;
  // Connections of the PostgreSQL store (readers and the writer together).
  long long db_pool = 10;
  // A request's whole head must arrive within this many seconds (counted from
  // its first byte, or from the connection for its first request), and its
  // body at no less than http_body_min_rate bytes a second after a grace of
  // the same length: a client that trickles is closed, not waited for.
  long long http_head_seconds = 10;
  long long http_body_min_rate = 1024;

  // The comma-separated settings split once when the record is installed, so
  // the request path never parses them.
  struct Lists {
    std::vector<std::string> cors_origins;
    std::vector<std::string> trusted_proxies;
  } lists;

  // data_dir, or the absolute ./vc-data; created (with parents) on every read.
  std::string data_path() const;
  // public_url, else site_url, with every trailing "/" removed.
  std::string patient_url() const;
  bool payments_enabled() const;
  // Configuration faults that must not reach a hosted deployment (env "prod").
  std::vector<std::string> production_problems() const;
  // cors_origins split at commas, trimmed, empty pieces dropped.
  std::vector<std::string> cors_origin_list() const;
  std::vector<std::string> trusted_proxy_list() const;
};

// A value that does not convert to its field's type; the message names the field.
struct SettingsError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

using EnvList = std::vector<std::pair<std::string, std::string>>;

// Fills a Settings from `environ` (wins) and the .env file at `dotenv` (may be
// missing). Names are matched without regard to case; unknown keys are ignored.
Settings load_settings(const EnvList& environ, const std::filesystem::path& dotenv);
// The process environment and ./.env.
Settings load_settings_from_process();

using SettingsPtr = std::shared_ptr<const Settings>;

// The record in force, as an immutable snapshot: hold it for the length of a
// piece of work. Installing a new record (the profile apply) never changes a
// snapshot already handed out.
SettingsPtr settings();
void install_settings(Settings s);
// Installs a copy of the record in force with `edit` applied.
void update_settings(const std::function<void(Settings&)>& edit);

// Splits at commas, trims each piece, drops empty pieces.
std::vector<std::string> split_list(const std::string& text);

}  // namespace vc::core
