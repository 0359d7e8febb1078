/*
 * Reads and writes the clinic's profile, which is split between the clinics row (names, phones,
 * hours, chairs, address, rate list) and a single clinic_profile row holding a JSON data object,
 * the logo and the setup flag. Edits pass through check_clinic_fields; then the JSON data is
 * rewritten whole and the clinics row is updated. public_profile merges both for display, and
 * apply copies them into the process settings. First-run setup has two steps: prepare_setup checks
 * the wizard's body and hashes passwords without touching the store, then run_setup writes the
 * clinic, doctors and rate list and sets setup_complete last.
 */
#include "app/desktop/profile.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "app/auth/passwords.h"
#include "app/auth/tokens.h"
#include "app/auth/users.h"
#include "app/clinical/paediatric.h"
#include "app/core/clock.h"
#include "app/core/errors.h"
#include "app/core/ids.h"
#include "app/core/log.h"
#include "app/core/settings.h"
#include "app/core/text.h"
#include "app/money/rate_list.h"

namespace vc::desktop::profile {

namespace json = boost::json;
using core::Refusal;
using db::val;
namespace col = db::col;

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("vellumcrest.desktop"); }

// Limits in characters for free-text profile fields and for each list entry, plus the number of
// entries a list keeps.
constexpr std::size_t MAX_FIELD = 200;
constexpr std::size_t MAX_LIST_ITEM = 60;
constexpr std::size_t MAX_LIST_ITEMS = 12;

bool is_list_field(std::string_view f) { return f == "working_days" || f == "services"; }

std::string text_of(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v || !v->is_string()) return "";
  return std::string(v->as_string());
}

std::string trimmed(const json::object& o, std::string_view key) {
  return std::string(core::trim(text_of(o, key)));
}

std::string cut(std::string_view s, std::size_t n) { return core::first_chars(core::trim(s), n); }

// A profile field's value as stored.
json::value clean_field(std::string_view field, const json::value& v) {
  if (is_list_field(field)) {
    json::array out;
    if (v.is_array())
      for (const auto& item : v.as_array()) {
        if (!item.is_string()) continue;
        auto s = cut(item.as_string(), MAX_LIST_ITEM);
        if (s.empty()) continue;
        out.emplace_back(s);
        if (out.size() == MAX_LIST_ITEMS) break;
      }
    return out;
  }
  return json::string(v.is_string() ? cut(v.as_string(), MAX_FIELD) : std::string());
}

// Copy of the clinics row for this installation's clinic. exists stays false when there is no row,
// and chairs then keeps 1.
struct ClinicRow {
  bool exists = false;
  std::string name, legal_name, address, phone, whatsapp, open_time, close_time, rate_list_version;
  std::int64_t chairs = 1;
};

ClinicRow read_clinic(db::Unit& db) {
  ClinicRow c;
  auto r = db.query_one("SELECT * FROM clinics WHERE id = ?", {core::settings()->clinic_id});
  if (!r) return c;
  c.exists = true;
  c.name = r->str("name");
  c.legal_name = r->str("legal_name");
  c.address = r->str("address");
  c.phone = r->str("phone");
  c.whatsapp = r->str("whatsapp");
  c.open_time = r->str("open_time");
  c.close_time = r->str("close_time");
  c.chairs = r->i64("chairs");
  c.rate_list_version = r->str("rate_list_version");
  return c;
}

// Replaces the whole data column, so callers read the row, change the object and write it back.
void write_data(db::Unit& db, const json::object& data) {
  db::update(db, db::Scope::installation(), clinic_profile_table(), "clinic_id",
             core::settings()->clinic_id, {{"data", json::serialize(data)}});
}

// Checks only the HH:MM shape. Because both times are zero-padded, the string comparison in
// check_clinic_fields orders them as times, e.g. "09:30" < "18:00".
bool valid_hhmm(std::string_view t) {
  return t.size() == 5 && t[2] == ':' && std::isdigit(static_cast<unsigned char>(t[0])) &&
         std::isdigit(static_cast<unsigned char>(t[1])) &&
         std::isdigit(static_cast<unsigned char>(t[3])) &&
         std::isdigit(static_cast<unsigned char>(t[4]));
}

// The core fields the rules produce, before anything is written.
struct CoreFields {
  std::string name, legal_name, phone, whatsapp, open_time, close_time;
  std::int64_t chairs = 1;
};

// The name needs at least two characters and is capped at 120; an empty legal name falls back to
// the name. WhatsApp takes the digits given, else the phone's digits, and keeps the last 12, so
// "+91 98765 43210" gives 919876543210. Empty times keep the stored ones, so with none stored and
// none given, "" < "" fails and the closing-time refusal fires.
CoreFields check_clinic_fields(const json::object& f, const ClinicRow& stored) {
  CoreFields out;
  const auto name = trimmed(f, "name");
  if (core::utf8_length(name) < 2) throw Refusal(422, "Enter the clinic's name");
  out.name = core::first_chars(name, 120);
  auto legal = trimmed(f, "legal_name");
  out.legal_name = core::first_chars(legal.empty() ? name : legal, 160);
  out.phone = core::first_chars(trimmed(f, "phone"), 20);
  auto wa = core::digits_of(text_of(f, "whatsapp"));
  if (wa.empty()) wa = core::digits_of(out.phone);
  out.whatsapp = wa.size() > 12 ? wa.substr(wa.size() - 12) : wa;
  out.open_time = stored.open_time;
  out.close_time = stored.close_time;
  for (auto [key, target] :
       {std::pair{"open_time", &out.open_time}, std::pair{"close_time", &out.close_time}}) {
    const auto given = trimmed(f, key);
    if (given.empty()) continue;
    if (!valid_hhmm(given)) throw Refusal(422, "Opening hours must look like 10:00");
    *target = given;
  }
  if (!(out.open_time < out.close_time))
    throw Refusal(422, "Closing time must be after opening time");
  out.chairs = stored.exists ? stored.chairs : 1;
  // Chairs accepts a whole number of any JSON number kind. 3.0 gives 3; 2.5 is ignored, and so is
  // 1e12, which clamps to 1e9 and then no longer equals itself; a uint64 too large for int64 is
  // capped at 20. The result is clamped to 1..20, so -4 gives 1 and 50 gives 20.
  if (const auto* c = f.if_contains("chairs")) {
    std::optional<std::int64_t> n;
    if (c->is_int64()) n = c->as_int64();
    if (c->is_uint64()) n = static_cast<std::int64_t>(std::min<std::uint64_t>(c->as_uint64(), 20));
    if (c->is_double() && c->as_double() == static_cast<double>(static_cast<long long>(
                                                std::clamp(c->as_double(), -1e9, 1e9))))
      n = static_cast<std::int64_t>(c->as_double());
    if (n) out.chairs = *n;
  }
  out.chairs = std::clamp<std::int64_t>(out.chairs, 1, 20);
  return out;
}

// Nine random bytes written as three groups of six upper-case hex digits, joined by hyphens.
std::string temporary_password() {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (int group = 0; group < 3; ++group) {
    if (group) out += '-';
    for (unsigned char b : core::random_bytes(3)) {
      out += HEX[b >> 4];
      out += HEX[b & 15];
    }
  }
  return out;
}

json::object extras_of(const json::object& data, const std::string& user_id) {
  if (const auto* all = data.if_contains("doctor_extras"); all && all->is_object())
    if (const auto* e = all->as_object().if_contains(user_id); e && e->is_object())
      return e->as_object();
  return {};
}

// A missing or non-object doctor_extras is replaced by an empty object, and the pointer is fetched
// again after that assignment.
void store_extras(json::object& data, const std::string& user_id, const json::object& extras) {
  auto* all = data.if_contains("doctor_extras");
  if (!all || !all->is_object()) {
    data["doctor_extras"] = json::object{};
    all = data.if_contains("doctor_extras");
  }
  all->as_object()[user_id] = extras;
}

// For each key, a value in given wins over current, even one of the wrong type: given council 5
// with current "X" yields "". Strings are cut to 80 characters, and on_letterhead defaults to
// true.
json::object clean_extras(const json::object& given, const json::object& current) {
  const auto pick = [&](const char* key) -> const json::value* {
    if (const auto* v = given.if_contains(key)) return v;
    return current.if_contains(key);
  };
  json::object out;
  for (const char* key : {"specialisation", "council"}) {
    const auto* v = pick(key);
    out[key] = v && v->is_string() ? cut(v->as_string(), 80) : std::string();
  }
  const auto* ol = pick("on_letterhead");
  out["on_letterhead"] = ol && ol->is_bool() ? ol->as_bool() : true;
  return out;
}

}  // namespace

const db::Table& clinic_profile_table() {
  static const db::Table t{
      .name = "clinic_profile",
      // The logo is kept as base64 text: the store's values are text, numbers
      // and JSON on both dialects, and PostgreSQL text cannot hold raw bytes.
      .columns = {col::str("clinic_id").primary(), col::json("data").def("{}"), col::str("logo"),
                  col::str("logo_mime").def(""), col::boolean("setup_complete").def(val(false)),
                  col::datetime("updated_at").now()}};
  return t;
}

// Data that fails to parse or is not an object leaves an empty object, and an empty logo string
// counts as no logo.
ProfileRow read_row(db::Unit& db) {
  ProfileRow out;
  auto r = db::select_one(db, db::Scope::installation(), clinic_profile_table());
  if (!r) return out;
  out.exists = true;
  boost::system::error_code ec;
  auto data = json::parse(r->str("data"), ec);
  if (!ec && data.is_object()) out.data = std::move(data.as_object());
  if (auto logo = r->opt_str("logo"); logo && !logo->empty())
    out.logo = auth::base64url_decode(*logo);
  out.logo_mime = r->str("logo_mime");
  out.setup_complete = r->flag("setup_complete");
  out.updated_at = r->opt_str("updated_at").value_or("");
  return out;
}

// Inserts a default row when none exists, so later updates always have a row to change.
ProfileRow row(db::Unit& db) {
  auto r = read_row(db);
  if (r.exists) return r;
  db::insert(db, db::Scope::installation(), clinic_profile_table(), {{"data", "{}"}});
  return read_row(db);
}

bool is_setup_complete(db::Unit& db) {
  auto r = db::select_one(db, db::Scope::installation(), clinic_profile_table());
  return r && r->flag("setup_complete");
}

// Street parts are joined with commas, and state and pincode with a space: line1 "12 MG Road",
// city "Pune", state "MH" and pincode "411001" give "12 MG Road, Pune, MH 411001". Blank parts are
// skipped.
std::string full_address(const json::object& data) {
  const auto join = [&](std::initializer_list<const char*> keys, const char* sep) {
    std::string out;
    for (const char* k : keys) {
      const auto v = trimmed(data, k);
      if (v.empty()) continue;
      if (!out.empty()) out += sep;
      out += v;
    }
    return out;
  };
  const auto first = join({"address_line1", "address_line2", "area", "city"}, ", ");
  const auto second = join({"state", "pincode"}, " ");
  if (!first.empty() && !second.empty()) return first + ", " + second;
  return first.empty() ? second : first;
}

// Turns & into a space, splits on whitespace, and drops filler words case-insensitively unless
// that would leave none. It then upper-cases the first byte of the first two words left: "The
// Smile & Care Dental Clinic" keeps only Smile and gives "S". An empty name gives "VC".
std::string initials(std::string_view name) {
  std::string text(name);
  std::replace(text.begin(), text.end(), '&', ' ');
  std::vector<std::string> words, kept;
  std::string word;
  for (char c : text + " ") {
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word += c;
    }
  }
  if (words.empty()) return "VC";
  static const std::set<std::string> DROPPED = {"of",     "and",    "the",    "care",
                                                "center", "centre", "clinic", "dental"};
  for (const auto& w : words)
    if (!DROPPED.contains(core::ascii_lower(w))) kept.push_back(w);
  if (kept.empty()) kept = words;
  std::string out;
  for (std::size_t i = 0; i < kept.size() && i < 2; ++i)
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(kept[i][0])));
  return out;
}

json::array doctors(db::Unit& db) {
  const auto data = read_row(db).data;
  // Doctors made by one setup share a timestamp; their extras were stored in
  // the wizard's order, which breaks the tie.
  std::map<std::string, std::size_t, std::less<>> entered;
  // boost::json objects keep insertion order, and size() is read before the new entry is added, so
  // the first id gets 0, the next 1, and so on.
  if (const auto* all = data.if_contains("doctor_extras"); all && all->is_object())
    for (const auto& [id, _] : all->as_object()) entered.emplace(std::string(id), entered.size());
  auto rows = db.query(
      "SELECT * FROM users WHERE clinic_id = ? AND active = ? AND role IN (?, ?) "
      "ORDER BY created_at, id",
      {core::settings()->clinic_id, val(true), auth::OWNER, auth::DENTIST});
  // Users without extras sort after every user who has them.
  const auto place = [&](const db::Row& r) {
    auto it = entered.find(r.str("id"));
    return it == entered.end() ? entered.size() : it->second;
  };
  // The sort is stable, so rows tied on both keys keep the query's id order.
  std::stable_sort(rows.begin(), rows.end(), [&](const db::Row& a, const db::Row& b) {
    if (a.str("created_at") != b.str("created_at"))
      return a.str("created_at") < b.str("created_at");
    return place(a) < place(b);
  });
  json::array out;
  for (const auto& r : rows) {
    const auto id = r.str("id");
    // Cleaning against an empty given fills in defaults for users with no extras or only some of
    // them.
    const auto extras = clean_extras({}, extras_of(data, id));
    out.push_back(json::object{{"id", id},
                               {"name", r.str("name")},
                               {"quals", r.str("qualification")},
                               {"reg", r.str("registration_no")},
                               {"role", extras.at("specialisation")},
                               {"council", extras.at("council")},
                               {"on_letterhead", extras.at("on_letterhead")},
                               {"email", r.str("email")},
                               {"phone", r.str("phone")},
                               {"user_role", r.str("role")}});
  }
  return out;
}

// Ticks of the parsed updated_at since the epoch, or 0 when it is empty or does not parse.
std::int64_t logo_version(const ProfileRow& row) {
  auto dt = core::parse_datetime(row.updated_at);
  return dt ? static_cast<std::int64_t>(dt->time_since_epoch().count()) : 0;
}

json::object public_profile(db::Unit& db) {
  const auto p = read_row(db);
  const auto c = read_clinic(db);
  const auto snapshot = core::settings();
  const auto& s = *snapshot;
  json::object out;
  out["setup_complete"] = p.setup_complete;
  // The core fields come from the clinics row when it exists, otherwise from the settings.
  if (c.exists) {
    out["name"] = c.name;
    out["legal_name"] = c.legal_name;
    out["phone"] = c.phone;
    out["whatsapp"] = c.whatsapp;
    out["open_time"] = c.open_time;
    out["close_time"] = c.close_time;
    out["chairs"] = c.chairs;
  } else {
    out["name"] = s.clinic_name;
    out["legal_name"] = s.clinic_legal_name;
    out["phone"] = s.clinic_phone;
    out["whatsapp"] = s.clinic_whatsapp;
    out["open_time"] = s.clinic_open_time;
    out["close_time"] = s.clinic_close_time;
    out["chairs"] = s.clinic_chairs;
  }
  const auto addr = full_address(p.data);
  // The structured address wins. Without one, the clinics row's address is used, or the settings'
  // address when there is no row.
  out["address"] = addr.empty() ? (c.exists ? c.address : s.clinic_address) : addr;
  out["has_logo"] = p.logo.has_value();
  out["logo_url"] = p.logo ? "/desktop/logo" : "";
  out["logo_version"] = logo_version(p);
  out["rate_list_version"] =
      c.exists && !c.rate_list_version.empty() ? c.rate_list_version : std::string("default");
  out["doctors"] = doctors(db);
  for (auto f : PROFILE_FIELDS) {
    const auto* v = p.data.if_contains(f);
    // A missing field is cleaned from null, which gives an empty string or an empty list.
    out[f] = v ? clean_field(f, *v) : clean_field(f, nullptr);
  }
  const auto* paed = p.data.if_contains("paediatric");
  out["paediatric"] = paed && paed->is_object() ? *paed : json::object{};
  return out;
}

void apply(db::Store& store) {
  ProfileRow p;
  ClinicRow c;
  json::array docs;
  {
    db::Unit unit(store, db::Mode::Read);
    p = read_row(unit);
    c = read_clinic(unit);
    docs = doctors(unit);
  }
  const auto& d = p.data;
  // Without a clinics row, only the values drawn from the JSON data and the doctors are copied.
  core::update_settings([&](core::Settings& s) {
    if (c.exists) {
      if (!c.name.empty()) s.clinic_name = c.name;
      s.clinic_legal_name = !c.legal_name.empty() ? c.legal_name : c.name;
      const auto addr = full_address(d);
      s.clinic_address = !addr.empty() ? addr : c.address;
      s.clinic_phone = c.phone;
      s.clinic_whatsapp = c.whatsapp;
      if (!c.open_time.empty()) s.clinic_open_time = c.open_time;
      if (!c.close_time.empty()) s.clinic_close_time = c.close_time;
      s.clinic_chairs = c.chairs > 0 ? c.chairs : 1;
      s.rate_list_version = c.rate_list_version.empty() ? "default" : c.rate_list_version;
    }
    const auto name_hi = text_of(d, "name_hi");
    // A blank name_hi clears the setting only when s.desktop is set; otherwise the old value
    // stays.
    if (!name_hi.empty())
      s.clinic_name_hi = name_hi;
    else if (s.desktop)
      s.clinic_name_hi = "";
    s.clinic_area = text_of(d, "area");
    std::string short_addr;
    for (const char* k : {"address_line1", "area"}) {
      const auto v = trimmed(d, k);
      if (v.empty()) continue;
      short_addr += (short_addr.empty() ? "" : ", ") + v;
    }
    s.clinic_address_short = short_addr;
    const auto display = text_of(d, "phone_display");
    s.clinic_phone_display = !display.empty() ? display : s.clinic_phone;
    s.clinic_email = text_of(d, "email");
    s.review_url = text_of(d, "review_url");
    s.site_url = text_of(d, "website");
    std::string signoff;
    // The first three doctors in doctors order are joined by " & ", so A, B, C, D give "A & B &
    // C". With no doctors it falls back to the clinic name just set, but only when a clinics row
    // exists.
    for (std::size_t i = 0; i < docs.size() && i < 3; ++i)
      signoff += (i ? " & " : "") + std::string(docs[i].at("name").as_string());
    s.clinic_signoff = !signoff.empty() ? signoff : (c.exists ? s.clinic_name : std::string());
  });
  const auto* paed = d.if_contains("paediatric");
  // An absent paediatric entry is passed on as an empty object.
  clinical::paediatric::set_sign_off(
      clinical::paediatric::sign_off_from_entry(paed ? *paed : json::value(json::object{})));
  money::restore_rate_lists(store);
}

// Recognises PNG, JPEG and WebP only by their leading signature bytes; WebP also needs the RIFF
// container tag at the start.
std::optional<std::string> sniff_image_type(std::string_view b) {
  if (b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8))
    return "image/png";
  if (b.size() >= 3 && b.substr(0, 3) == "\xFF\xD8\xFF") return "image/jpeg";
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return "image/webp";
  return std::nullopt;
}

void save_logo(db::Unit& db, const std::string& bytes) {
  // The type comes from the file's own bytes, never from what the sender
  // declared: the logo is served back to every browser with this type.
  const auto type = sniff_image_type(bytes);
  // The type is checked before the size, so a large file that is not an image gets the type
  // refusal.
  if (!type) throw Refusal(422, LOGO_TYPE_REFUSAL);
  if (bytes.size() > MAX_LOGO_BYTES) throw Refusal(422, LOGO_SIZE_REFUSAL);
  // Makes sure the row exists so the update has something to change. updated_at is set here, so
  // logo_version changes with each upload.
  row(db);
  db::update(db, db::Scope::installation(), clinic_profile_table(), "clinic_id",
             core::settings()->clinic_id,
             {{"logo", auth::base64url_encode(bytes)},
              {"logo_mime", *type},
              {"updated_at", core::iso_datetime(core::utcnow())}});
}

void delete_logo(db::Unit& db) {
  row(db);
  // updated_at is left as it was.
  db::update(db, db::Scope::installation(), clinic_profile_table(), "clinic_id",
             core::settings()->clinic_id, {{"logo", db::Value{}}, {"logo_mime", ""}});
}

// Every check runs before the first write, so a refused edit stops before anything is written
// here. Only profile fields present in the input overwrite stored ones, and the clinics address is
// rebuilt from the merged data.
void store_clinic_fields(db::Unit& db, const json::object& fields) {
  const auto stored = read_clinic(db);
  const auto core_fields = check_clinic_fields(fields, stored);
  auto p = row(db);
  for (auto f : PROFILE_FIELDS)
    if (const auto* v = fields.if_contains(f)) p.data[f] = clean_field(f, *v);
  write_data(db, p.data);
  db.exec(
      "UPDATE clinics SET name = ?, legal_name = ?, phone = ?, whatsapp = ?, open_time = ?, "
      "close_time = ?, chairs = ?, address = ? WHERE id = ?",
      {core_fields.name, core_fields.legal_name, core_fields.phone, core_fields.whatsapp,
       core_fields.open_time, core_fields.close_time, val(core_fields.chairs), full_address(p.data),
       core::settings()->clinic_id});
}

void patch_profile(db::Unit& db, const json::object& body) {
  // The current public view is the base, so fields missing from body keep their values: a body
  // with only phone keeps the name, hours and chairs.
  auto merged = public_profile(db);
  for (const auto& [k, v] : body) merged[k] = v;
  store_clinic_fields(db, merged);
}

void patch_doctor(db::Unit& db, const db::Scope& scope, const std::string& user_id,
                  const json::object& body) {
  // The lookup runs within the given scope, so a user outside it is reported as not found.
  auto user = db::select_one(db, scope, auth::users_table(), "id = ?", {user_id});
  if (!user) throw Refusal(404, DOCTOR_NOT_FOUND);
  db::Values changes;
  // Qualification and registration change only when they are sent as strings. Extras merge through
  // clean_extras, so omitted keys keep their stored values.
  if (const auto* q = body.if_contains("quals"); q && q->is_string())
    changes.emplace_back("qualification", cut(q->as_string(), 120));
  if (const auto* r = body.if_contains("reg"); r && r->is_string())
    changes.emplace_back("registration_no", cut(r->as_string(), 40));
  if (!changes.empty()) db::update(db, scope, auth::users_table(), "id", user_id, changes);
  auto p = row(db);
  store_extras(p.data, user_id, clean_extras(body, extras_of(p.data, user_id)));
  write_data(db, p.data);
}

json::object set_paediatric(db::Unit& db, const auth::User& caller, const json::object& body) {
  // The PC's own calendar day: the owner signs where they sit.
  const auto today = [] {
    const auto t = std::time(nullptr);
    std::tm local{};
    localtime_r(&t, &local);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
    return std::string(buf);
  }();
  const auto flag = [&](const char* key) {
    const auto* v = body.if_contains(key);
    return v && v->is_bool() && v->as_bool();
  };
  json::object stored;
  // off takes priority over clear, and clear stores an empty object. Otherwise a sign-off needs a
  // non-empty registration number, from the body or else the caller's own, and confirm set to
  // true.
  if (flag("off")) {
    stored = {{"off", true}, {"by_user", caller.id}, {"on", today}};
  } else if (flag("clear")) {
    stored = {};
  } else {
    std::string reg = caller.registration_no;
    if (const auto* r = body.if_contains("registration_no"); r && r->is_string())
      reg = std::string(r->as_string());
    reg = std::string(core::trim(reg));
    if (reg.empty() || !flag("confirm"))
      throw Refusal(422, "Enter your registration number and tick the confirmation");
    stored = {{"reviewed_by", reg}, {"reviewed_on", today}, {"by_user", caller.id}};
  }
  auto p = row(db);
  p.data["paediatric"] = stored;
  write_data(db, p.data);
  return stored;
}

// Nothing is written here, so a refusal leaves the store untouched and every password is hashed
// before run_setup begins writing.
SetupPlan prepare_setup(const json::object& body, const std::string& account_email) {
  SetupPlan plan;
  const auto* clinic = body.if_contains("clinic");
  if (clinic && clinic->is_object()) plan.clinic = clinic->as_object();
  const auto* docs = body.if_contains("doctors");
  if (!docs || !docs->is_array() || docs->as_array().empty())
    throw Refusal(422, "Add at least one doctor");
  const auto password = text_of(body, "owner_password");
  // The length is counted in bytes.
  if (password.size() < 8) throw Refusal(422, "Your password is needed to create your login");
  const auto* rl = body.if_contains("ratelist");
  if (rl && rl->is_array()) plan.ratelist = rl->as_array();
  // The clinic fields are checked against the shipped defaults here and again
  // against the stored row in run_setup.
  ClinicRow defaults;
  defaults.open_time = core::settings()->clinic_open_time;
  defaults.close_time = core::settings()->clinic_close_time;
  check_clinic_fields(plan.clinic, defaults);

  std::set<std::string> seen;
  int n = 0;
  for (const auto& item : docs->as_array()) {
    ++n;
    // A non-object entry becomes empty and then fails the name check; n still counts it.
    const auto d = item.is_object() ? item.as_object() : json::object{};
    SetupPlan::Doctor doc;
    const auto name = trimmed(d, "name");
    if (core::utf8_length(name) < 2)
      throw Refusal(422, "Doctor " + std::to_string(n) + ": enter a name");
    doc.name = core::first_chars(name, 120);
    // The first doctor uses the account's email when one is given; the others use their own.
    // Either way the email is normalised and must contain '@'.
    doc.email = auth::normalise_email(n == 1 && !account_email.empty() ? account_email
                                                                       : text_of(d, "email"));
    if (doc.email.find('@') == std::string::npos)
      throw Refusal(422, name + ": enter an email address for their login");
    doc.reg = core::first_chars(trimmed(d, "reg"), 40);
    if (doc.reg.empty())
      throw Refusal(422, name +
                             ": a dental council registration number is required — it is "
                             "printed on every prescription");
    if (!seen.insert(doc.email).second) throw Refusal(422, doc.email + " is used twice");
    const auto* owner = d.if_contains("owner");
    // The first doctor is always an owner; the others become owners only when owner is true.
    doc.role =
        n == 1 || (owner && owner->is_bool() && owner->as_bool()) ? auth::OWNER : auth::DENTIST;
    doc.phone = core::first_chars(trimmed(d, "phone"), 20);
    doc.quals = core::first_chars(trimmed(d, "quals"), 120);
    doc.specialisation = cut(text_of(d, "specialisation"), 80);
    doc.council = cut(text_of(d, "council"), 80);
    if (const auto* ol = d.if_contains("on_letterhead"); ol && ol->is_bool())
      doc.on_letterhead = ol->as_bool();
    plan.doctors.push_back(std::move(doc));
  }
  // The first doctor's hash comes from owner_password and that doctor gets no temporary password;
  // each other doctor gets a fresh one.
  for (auto& doc : plan.doctors) {
    if (&doc != &plan.doctors.front()) doc.temp_password = temporary_password();
    doc.password_hash =
        auth::hash_password(&doc == &plan.doctors.front() ? password : doc.temp_password);
  }
  return plan;
}

json::object run_setup(db::Unit& db, const SetupPlan& plan) {
  // Refused with 409 once setup_complete is set.
  if (is_setup_complete(db)) throw Refusal(409, ALREADY_SET_UP);
  // The clinic fields are checked again, this time against the stored clinics row, and written
  // before the email check.
  store_clinic_fields(db, plan.clinic);
  // Every email is checked before any user is inserted.
  for (const auto& doc : plan.doctors)
    if (auth::find_user_by_email(db, doc.email))
      throw Refusal(409, doc.email + " already has a login on this PC");

  const auto scope = db::Scope::installation();
  auto p = row(db);
  json::array logins;
  for (const auto& doc : plan.doctors) {
    const auto id = db::insert(db, scope, auth::users_table(),
                               {{"name", doc.name},
                                {"email", doc.email},
                                {"role", doc.role},
                                {"phone", doc.phone},
                                {"qualification", doc.quals},
                                {"registration_no", doc.reg},
                                {"password_hash", doc.password_hash},
                                {"active", val(true)}});
    // Only doctors with a temporary password are flagged to change it and listed in
    // logins_created, so the owner's own password is never returned.
    if (!doc.temp_password.empty()) {
      db::insert(db, scope, auth::user_security_table(),
                 {{"user_id", id}, {"must_change_password", val(true)}});
      logins.push_back(json::object{
          {"name", doc.name}, {"email", doc.email}, {"temp_password", doc.temp_password}});
    }
    // Extras are stored under each new id in the wizard's order, and doctors reads that order
    // back.
    store_extras(p.data, id,
                 json::object{{"specialisation", doc.specialisation},
                              {"council", doc.council},
                              {"on_letterhead", doc.on_letterhead}});
  }
  write_data(db, p.data);
  const auto version = money::save_ratelist(db, scope, plan.ratelist);
  // setup_complete is set last, after the users, extras and rate list are written.
  db::update(db, scope, clinic_profile_table(), "clinic_id", scope.clinic_id(),
             {{"setup_complete", val(true)}});
  logger()->info("setup complete: {} doctor(s), rate list {}", plan.doctors.size(), version);
  return json::object{{"rate_list_version", version}, {"logins_created", logins}};
}

}  // namespace vc::desktop::profile
