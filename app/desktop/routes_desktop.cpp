/*
 * Serves the desktop console's own routes: the pre-sign-in state, the public clinic card and logo,
 * cloud account login and signup, the one-time setup wizard, the clinic profile, doctors'
 * letterhead details, the rate list and the paediatric sign-off. Every route is registered as
 * public and relies on a check function (signed_in, owner, owner_or_setup or none) for access, and
 * owner_or_setup lets anyone through until setup is complete. Writing handlers change the database
 * through ctx.db(), audit, commit and then usually call profile::apply. Other files add parts of
 * the state answer through set_state_section, kept in a mutex-guarded map. SetupGate answers 409
 * for most paths until setup is done, then remembers that it is.
 */
#include <unistd.h>

#include <map>
#include <mutex>

#include "app/auth/access.h"
#include "app/auth/users.h"
#include "app/clinical/paediatric.h"
#include "app/core/log.h"
#include "app/core/settings.h"
#include "app/desktop/cloud.h"
#include "app/desktop/pairing.h"
#include "app/desktop/profile.h"
#include "app/desktop/routes.h"
#include "app/desktop/state_file.h"
#include "app/desktop/version.h"
#include "app/http/multipart.h"
#include "app/money/rate_list.h"

namespace vc::desktop {

namespace json = boost::json;
using http::Field;
using http::FieldType;

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("vellumcrest.desktop"); }

// Guards sections(); set_state_section writes under it and desktop_state copies the map under it.
std::mutex& sections_mutex() {
  static std::mutex m;
  return m;
}
// Section callbacks by key; a later registration with the same key replaces the earlier one.
std::map<std::string, StateSection>& sections() {
  static std::map<std::string, StateSection> s;
  return s;
}

// Reads the setup flag in its own read unit, released when the function returns.
bool setup_complete_now(http::Context& ctx) {
  db::Unit read(ctx.store(), db::Mode::Read);
  return profile::is_setup_complete(read);
}

std::string host_name() {
  // Zero-filled and given one byte less than its size, so the name stays NUL-terminated even if
  // gethostname truncates it; on failure the host name is sent as empty.
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// Returns the stored value unless the key is absent or null, in which case the fallback; a stored
// non-object comes back as is, which is why desktop_state still checks the type.
json::value stored_object(const json::object& state, const char* key, json::value fallback) {
  if (const auto* v = state.if_contains(key); v && !v->is_null()) return *v;
  return fallback;
}

// ---- cloud account -----------------------------------------------------------

// Activates this PC with the account's token and keeps the credential.
json::object connect(const std::string& token, const std::string& clinic_name) {
  // Activation authenticates with the account token as a bearer credential and reports this host,
  // the app version and the clinic name.
  cloud::Options o;
  o.auth = cloud::Auth::Bearer;
  o.bearer = token;
  o.body = json::object{
      {"hostname", host_name()}, {"app_version", APP_VERSION}, {"clinic_name", clinic_name}};
  const auto answer = cloud::call("POST", "/pms/activate", o);
  // A non-object answer reads as empty, so every field below comes back null and the token check
  // throws 502.
  const auto a = answer.is_object() ? answer.as_object() : json::object{};
  const auto field = [&](const char* key) -> json::value {
    if (const auto* v = a.if_contains(key)) return *v;
    return nullptr;
  };
  const auto device_token = field("device_token");
  // Without a non-empty device_token nothing is written to the state file.
  if (!device_token.is_string() || device_token.as_string().empty())
    throw cloud::CloudError(502, "Vellumcrest did not activate this computer.");
  auto account = field("account");
  if (!account.is_object()) account = json::object{};
  // All five keys go in one update, so the state file is rewritten once; a null device_id or
  // clinic_id removes that key as well.
  state::update(json::object{{"device_token", device_token},
                             {"device_id", field("device_id")},
                             {"account", account},
                             {"clinic_remote_id", field("clinic_id")},
                             {"latest_backup", field("latest_backup")}});
  // A null latest_backup removes the key; the state reads it back as null.
  return json::object{{"account", account},
                      {"new_clinic", field("new_clinic")},
                      {"latest_backup", field("latest_backup")}};
}

const http::Schema& login_body() {
  static const http::Schema s{
      "CloudLoginIn", {Field::string("email").required(), Field::string("password").required()}};
  return s;
}

json::value account_login(http::Context& ctx) {
  // The normalised email is what the cloud receives and what the fallback account below shows.
  const auto email = auth::normalise_email(ctx.body.str("email"));
  const auto answer =
      cloud::call("POST", "/auth/login",
                  {.body = json::object{{"email", email}, {"password", ctx.body.str("password")}},
                   .auth = cloud::Auth::None});
  const auto& a = answer.is_object() ? answer.as_object() : json::object{};
  const auto* token = a.if_contains("token");
  if (!token || !token->is_string())
    throw cloud::CloudError(502, "Vellumcrest did not sign this computer in.");
  std::string clinic_name;
  // The clinic name may come as user.clinic itself when it is a string, or as user.clinic.name;
  // otherwise it stays empty.
  if (const auto* user = a.if_contains("user"); user && user->is_object())
    if (const auto* c = user->as_object().if_contains("clinic"); c) {
      if (c->is_string()) clinic_name = std::string(c->as_string());
      if (c->is_object())
        if (const auto* n = c->as_object().if_contains("name"); n && n->is_string())
          clinic_name = std::string(n->as_string());
    }
  auto out = connect(std::string(token->as_string()), clinic_name);
  if (!out["account"].is_object() || out["account"].as_object().empty())
    out["account"] = json::object{{"email", email}};
  logger()->info("this PC is connected to the cloud account");
  return out;
}

const http::Schema& signup_body() {
  static const http::Schema s{"CloudSignupIn",
                              {Field::string("name").def(""), Field::string("email").def(""),
                               Field::string("password").def(""), Field::string("phone").def(""),
                               Field::string("clinic_name").def("")}};
  return s;
}

json::value account_signup(http::Context& ctx) {
  json::object sent;
  // All five fields are forwarded, each as the empty string when the request left it out, since
  // the schema defaults every one to "".
  for (const char* k : {"name", "email", "password", "phone", "clinic_name"})
    sent[k] = ctx.body.str(k);
  const auto answer = cloud::call("POST", "/pms/signup", {.body = sent, .auth = cloud::Auth::None});
  const auto* token = answer.is_object() ? answer.as_object().if_contains("token") : nullptr;
  if (!token || !token->is_string())
    throw cloud::CloudError(502, "Vellumcrest did not create the account.");
  auto out = connect(std::string(token->as_string()), ctx.body.str("clinic_name"));
  // As with login, an empty account in the answer becomes one holding the submitted email, while
  // the state file is unchanged.
  if (!out["account"].is_object() || out["account"].as_object().empty())
    out["account"] = json::object{{"email", ctx.body.str("email")}};
  logger()->info("a cloud account was created and this PC connected");
  return out;
}

// ---- state -------------------------------------------------------------------

json::value desktop_state(http::Context& ctx) {
  const auto st = state::load();
  // Requests on the LAN listener come from another PC; only those are matched to a pairing device
  // through their cookie.
  const bool remote = ctx.req.from_lan_listener;
  std::optional<pairing::Device> device;
  if (remote) device = pairing::device_for(pairing::cookie_token(ctx.req.header("cookie")));
  // A device counts as paired only once approved; a waiting device is not, and its code is shown
  // as pending_code.
  const bool paired = device && device->approved();
  db::Unit& db = ctx.db();
  const auto p = profile::read_row(db);
  const auto snapshot = core::settings();
  const auto& s = *snapshot;
  // The clinic name is withheld until setup is complete, while initials, area, city and logo are
  // sent either way.
  json::object clinic{{"name", p.setup_complete ? s.clinic_name : std::string()},
                      {"initials", profile::initials(s.clinic_name)},
                      {"logo_url", p.logo ? "/desktop/logo" : ""},
                      {"logo_version", profile::logo_version(p)},
                      {"area", s.clinic_area},
                      {"city", [&] {
                         const auto* c = p.data.if_contains("city");
                         return c && c->is_string() ? std::string(c->as_string()) : std::string();
                       }()}};
  // The cloud account is hidden from a remote PC that is not yet approved, and replaced by {} when
  // the stored value is not an object.
  json::value account = stored_object(st, "account", json::object{});
  if (!account.is_object() || (remote && !paired)) account = json::object{};
  // activated reports only whether a non-empty device token is stored; the token itself never
  // appears in the answer.
  const auto token = stored_object(st, "device_token", nullptr);
  json::object out{
      {"lan", json::object{{"remote", remote},
                           {"paired", paired},
                           {"device", device ? device->name : ""},
                           {"pending_code", device && !paired ? device->code : ""}}},
      {"app", json::object{{"name", APP_NAME}, {"version", APP_VERSION}, {"desktop", s.desktop}}},
      {"setup_complete", p.setup_complete},
      {"activated", token.is_string() && !token.as_string().empty()},
      {"account", account},
      {"clinic", clinic}};
  // The map is copied under the lock and the callbacks run outside it, so a slow section does not
  // hold up registration and a section that registers another does not deadlock on the
  // non-recursive mutex.
  std::map<std::string, StateSection> registered;
  {
    std::lock_guard lock(sections_mutex());
    registered = sections();
  }
  // Only these three keys are read; a key with no registered section answers {}, and any other
  // registered key is ignored.
  for (const char* key : {"update", "reading", "backup"}) {
    auto it = registered.find(key);
    out[key] = it != registered.end() ? it->second(ctx) : json::value(json::object{});
  }
  out["features"] = json::object{{"public_links", s.public_links_enabled},
                                 {"online_payments", s.payments_enabled()}};
  return out;
}

json::value public_clinic(http::Context& ctx) {
  // Unlike desktop_state, the clinic name is sent whether or not setup is complete.
  const auto p = profile::read_row(ctx.db());
  const auto snapshot = core::settings();
  const auto& s = *snapshot;
  return json::object{
      {"name", s.clinic_name},
      {"initials", profile::initials(s.clinic_name)},
      {"area", s.clinic_area},
      {"city",
       [&] {
         const auto* c = p.data.if_contains("city");
         return c && c->is_string() ? std::string(c->as_string()) : std::string();
       }()},
      {"address", s.clinic_address},
      {"phone", !s.clinic_phone_display.empty() ? s.clinic_phone_display : s.clinic_phone},
      {"whatsapp", s.clinic_whatsapp},
      {"logo_url", p.logo ? "/desktop/logo" : ""}};
}

json::value get_logo(http::Context& ctx) {
  const auto p = profile::read_row(ctx.db());
  if (!p.logo) throw http::HttpError(404, "No logo");
  // The stored bytes go out with their stored MIME type, or image/png when none is kept.
  auto r = http::Response::text(*p.logo, p.logo_mime.empty() ? "image/png" : p.logo_mime);
  // no-store makes the browser fetch the logo each time, so a replaced or deleted logo shows at
  // once.
  r.set_header("Cache-Control", "no-store");
  // The response is placed on the context; the returned null carries no body of its own.
  ctx.response = std::move(r);
  return nullptr;
}

// ---- setup -------------------------------------------------------------------

json::value setup_defaults(http::Context&) {
  // Offers the wizard the default catalogue and treatment types with the stored account and latest
  // backup, or {} and null when those are absent.
  const auto st = state::load();
  return json::object{{"catalogue", money::default_catalogue()},
                      {"treatment_types", money::treatment_types_json()},
                      {"account", stored_object(st, "account", json::object{})},
                      {"latest_backup", stored_object(st, "latest_backup", nullptr)}};
}

std::string uploaded_logo(http::Context& ctx) {
  const auto parts = http::form_parts(ctx.req);
  // Only the multipart part named file is read; other parts are ignored and a missing one fails
  // validation on body.file.
  const auto* file = http::find_part(parts, "file");
  if (!file) throw http::ValidationError("body", "file", "Field required", "missing");
  return std::string(file->data);
}

json::value setup_logo(http::Context& ctx) {
  // During setup the logo is saved and committed at once, apart from the wizard's main request.
  profile::save_logo(ctx.db(), uploaded_logo(ctx));
  ctx.db().commit();
  return json::object{{"ok", true}, {"logo_url", "/desktop/logo"}};
}

const http::Schema& setup_body() {
  // Every field has a default, so an empty request body passes the schema.
  static const http::Schema s{"SetupIn",
                              {Field::object("clinic").def(json::object{}),
                               Field::array("doctors", FieldType::Any).def(json::array{}),
                               Field::string("owner_password").def(""),
                               Field::array("ratelist", FieldType::Any).def(json::array{})}};
  return s;
}

json::value run_setup(http::Context& ctx) {
  // Setup runs once: a request after completion gets 409 before anything is prepared.
  if (setup_complete_now(ctx)) throw http::HttpError(409, profile::ALREADY_SET_UP);
  std::string account_email;
  // A connected account's email is passed to prepare_setup; when no account or email is stored it
  // gets an empty string.
  if (auto account = state::get("account"); account.is_object())
    if (const auto* e = account.as_object().if_contains("email"); e && e->is_string())
      account_email = std::string(e->as_string());
  // Hashing is slow: done before the writer is taken.
  const auto plan = profile::prepare_setup(ctx.body.values(), account_email);
  // The changes become visible only at the commit below, and profile::apply runs after it so it
  // works from committed data.
  auto result = profile::run_setup(ctx.db(), plan);
  // The audit entry records how many doctors the plan held.
  ctx.audit("desktop.setup", "clinic", ctx.settings().clinic_id,
            {{"doctors", static_cast<std::int64_t>(plan.doctors.size())}});
  ctx.db().commit();
  profile::apply(ctx.store());
  // The clinic card for the cloud account: only when this PC is connected,
  // and never a reason for setup to fail.
  try {
    const auto snapshot = core::settings();
    std::string city;
    if (const auto* c = plan.clinic.if_contains("city"); c && c->is_string())
      city = std::string(c->as_string());
    // Any exception is logged at info level and setup still answers ok, since the data is already
    // committed.
    cloud::call(
        "PATCH", "/pms/clinic",
        {.body = json::object{
             {"name", snapshot->clinic_name}, {"city", city}, {"phone", snapshot->clinic_phone}}});
  } catch (const std::exception& e) {
    logger()->info("clinic card not sent to the cloud service: {}", e.what());
  }
  return json::object{{"ok", true},
                      {"rate_list_version", result["rate_list_version"]},
                      {"logins_created", result["logins_created"]}};
}

// ---- profile -----------------------------------------------------------------

json::value get_profile(http::Context& ctx) { return profile::public_profile(ctx.db()); }

json::object raw_body(http::Context& ctx) {
  // An empty body parses as {}; anything that parses to a non-object is refused as not a
  // dictionary.
  const auto v = http::parse_json_body(ctx.req.body.empty() ? "{}" : ctx.req.body);
  if (!v.is_object())
    throw http::ValidationError("body", "body", "Input should be a valid dictionary", "dict_type");
  return v.as_object();
}

json::value patch_profile(http::Context& ctx) {
  profile::patch_profile(ctx.db(), raw_body(ctx));
  ctx.audit("desktop.profile", "clinic", ctx.settings().clinic_id);
  // Read in the same unit before the commit, so the answer includes the patched values.
  auto out = profile::public_profile(ctx.db());
  ctx.db().commit();
  profile::apply(ctx.store());
  return out;
}

json::value post_logo(http::Context& ctx) {
  profile::save_logo(ctx.db(), uploaded_logo(ctx));
  ctx.audit("desktop.logo", "clinic", ctx.settings().clinic_id);
  ctx.db().commit();
  return json::object{{"ok", true}};
}

json::value delete_logo(http::Context& ctx) {
  profile::delete_logo(ctx.db());
  ctx.audit("desktop.logo_delete", "clinic", ctx.settings().clinic_id);
  ctx.db().commit();
  return json::object{{"ok", true}};
}

const http::Schema& doctor_body() {
  // No field has a default, so handlers can tell a field that was sent from one that was not.
  static const http::Schema s{
      "DoctorPatchIn",
      {Field::string("quals"), Field::string("reg"), Field::string("specialisation"),
       Field::string("council"), Field::boolean("on_letterhead")}};
  return s;
}

json::value patch_doctor(http::Context& ctx) {
  json::object body;
  // Only the keys the request sent are copied, so the patch carries just the fields being changed.
  for (const char* k : {"quals", "reg", "specialisation", "council", "on_letterhead"})
    if (ctx.body.has(k)) body[k] = ctx.body.at(k);
  // ctx.scope() and the user_id path parameter pick the doctor; the refreshed doctor list is read
  // before the commit.
  profile::patch_doctor(ctx.db(), ctx.scope(), ctx.param("user_id"), body);
  ctx.audit("desktop.doctor", "user", ctx.param("user_id"));
  auto out = profile::doctors(ctx.db());
  ctx.db().commit();
  profile::apply(ctx.store());
  return out;
}

// ---- rate list ---------------------------------------------------------------

const http::Schema& ratelist_body() {
  static const http::Schema s{"RateListIn", {Field::array("items", FieldType::Object).required()}};
  return s;
}

json::value get_ratelist(http::Context& ctx) {
  // The items are those of the current version for this scope.
  const auto version = money::current_version(ctx.db(), ctx.scope());
  return json::object{{"version", version},
                      {"items", money::items(version)},
                      {"treatment_types", money::treatment_types_json()}};
}

json::value put_ratelist(http::Context& ctx) {
  // The schema requires items as an array of objects, so as_array cannot meet another type here.
  const auto& rows = ctx.body.at("items").as_array();
  // Each save makes a new version; the audit entry records its id and item count.
  const auto version = money::save_ratelist(ctx.db(), ctx.scope(), rows);
  ctx.audit("ratelist.save", "ratelist", version,
            {{"items", static_cast<std::int64_t>(money::items(version).size())}});
  ctx.db().commit();
  return json::object{{"version", version}, {"items", money::items(version)}};
}

// ---- paediatric sign-off -----------------------------------------------------

const http::Schema& paediatric_body() {
  static const http::Schema s{"PaediatricSignoffIn",
                              {Field::boolean("off"), Field::boolean("clear"),
                               Field::string("registration_no"), Field::boolean("confirm")}};
  return s;
}

json::value paediatric_signoff(http::Context& ctx) {
  json::object body;
  // Only the keys the request sent are forwarded, and the caller is passed along with them.
  for (const char* k : {"off", "clear", "registration_no", "confirm"})
    if (ctx.body.has(k)) body[k] = ctx.body.at(k);
  auto stored = profile::set_paediatric(ctx.db(), ctx.caller(), body);
  ctx.audit("desktop.paediatric_signoff", "clinic", ctx.settings().clinic_id);
  ctx.db().commit();
  profile::apply(ctx.store());
  // Read after commit and apply, so on and reviewed_by describe the sign-off now in force,
  // alongside what was stored.
  const auto in_force = clinical::paediatric::sign_off();
  return json::object{{"paediatric", stored},
                      {"on", clinical::paediatric::is_reviewed()},
                      {"reviewed_by", in_force.reviewed_by}};
}

}  // namespace

// ---- access rules ------------------------------------------------------------

void signed_in(http::Context& ctx) {
  // Any 401 from auth::current_user becomes the SIGN_IN_FIRST message; other errors pass through
  // unchanged.
  try {
    auth::current_user(ctx);
  } catch (const http::HttpError& e) {
    if (e.status == 401) throw http::HttpError(401, SIGN_IN_FIRST);
    throw;
  }
}

void owner(http::Context& ctx) {
  signed_in(ctx);
  // The owner test comes after sign-in, so an anonymous caller gets 401 and a signed-in non-owner
  // 403.
  if (ctx.caller().role != auth::OWNER) throw http::HttpError(403, OWNER_ONLY);
}

void owner_or_setup(http::Context& ctx) {
  // Before setup is complete anyone passes; afterwards only a signed-in owner does.
  if (!setup_complete_now(ctx)) return;
  owner(ctx);
}

void set_state_section(const std::string& key, StateSection section) {
  std::lock_guard lock(sections_mutex());
  // Replaces any section already registered under that key.
  sections()[key] = std::move(section);
}

void add_desktop_routes(http::Router& router) {
  using http::Access;
  // A null rule keeps the route's default check, and a tag already set is kept, so /public/clinic
  // stays tagged public; access control is left to the check functions.
  const auto add = [&](http::Route r, void (*rule)(http::Context&)) {
    r.access = Access::Public;
    if (rule) r.check = rule;
    if (r.tag.empty()) r.tag = "desktop";
    router.add(std::move(r));
  };
  // Three routes take no rule: the public card, the pre-sign-in state and the logo.
  add({.method = "GET",
       .path = "/public/clinic",
       .summary = "The clinic's card for patient pages",
       .tag = "public",
       .handler = public_clinic},
      nullptr);
  add({.method = "GET",
       .path = "/desktop/state",
       .summary = "What the console needs before anyone signs in",
       .handler = desktop_state},
      nullptr);
  add({.method = "GET",
       .path = "/desktop/logo",
       .summary = "The clinic's logo",
       .handler = get_logo},
      nullptr);
  // Account and setup routes use owner_or_setup, so they work without signing in until setup is
  // complete.
  add({.method = "POST",
       .path = "/desktop/account/login",
       .writes = true,
       .body = &login_body(),
       .summary = "Connect this PC to the clinic's cloud account",
       .handler = account_login},
      owner_or_setup);
  add({.method = "POST",
       .path = "/desktop/account/signup",
       .writes = true,
       .body = &signup_body(),
       .summary = "Create the cloud account and connect this PC",
       .handler = account_signup},
      owner_or_setup);
  add({.method = "GET",
       .path = "/desktop/setup/defaults",
       .summary = "Rate-list catalogue and account for the setup wizard",
       .handler = setup_defaults},
      owner_or_setup);
  add({.method = "POST",
       .path = "/desktop/setup/logo",
       .writes = true,
       .summary = "Upload the logo during setup (multipart, part `file`)",
       .handler = setup_logo},
      owner_or_setup);
  add({.method = "POST",
       .path = "/desktop/setup",
       .writes = true,
       .body = &setup_body(),
       .summary = "The one-time setup wizard",
       .handler = run_setup},
      owner_or_setup);
  // Reading the profile and the rate list needs any signed-in user; every change below it needs
  // the owner.
  add({.method = "GET",
       .path = "/desktop/profile",
       .summary = "The clinic profile",
       .handler = get_profile},
      signed_in);
  add({.method = "PATCH",
       .path = "/desktop/profile",
       .writes = true,
       .summary = "Change the clinic profile",
       .handler = patch_profile},
      owner);
  add({.method = "POST",
       .path = "/desktop/logo",
       .writes = true,
       .summary = "Replace the logo (multipart, part `file`)",
       .handler = post_logo},
      owner);
  add({.method = "DELETE",
       .path = "/desktop/logo",
       .writes = true,
       .summary = "Remove the logo",
       .handler = delete_logo},
      owner);
  add({.method = "PATCH",
       .path = "/desktop/doctors/{user_id}",
       .writes = true,
       .body = &doctor_body(),
       .summary = "A doctor's letterhead details",
       .handler = patch_doctor},
      owner);
  add({.method = "GET",
       .path = "/desktop/ratelist",
       .summary = "The current rate list with the treatment types, for the editor",
       .handler = get_ratelist},
      signed_in);
  add({.method = "PUT",
       .path = "/desktop/ratelist",
       .writes = true,
       .body = &ratelist_body(),
       .summary = "Save the rate list as a new version",
       .handler = put_ratelist},
      owner);
  add({.method = "POST",
       .path = "/desktop/paediatric-signoff",
       .writes = true,
       .body = &paediatric_body(),
       .summary = "Sign off, switch off or reset the dose table",
       .handler = paediatric_signoff},
      owner);
}

// ---- setup gate --------------------------------------------------------------

std::optional<http::Response> SetupGate::check(const http::Request& req, db::Store& store) {
  // Once setup has been seen complete, this flag short-circuits every later request without
  // touching the database; the release store below pairs with this acquire.
  if (complete_.load(std::memory_order_acquire)) return std::nullopt;
  // Paths are compared without the API prefix; the root, the console, its static files, health and
  // every /desktop/ route stay reachable so setup can be done.
  const auto path = http::without_api_prefix(req.path);
  // A path shorter than p yields a shorter substr, so the comparison fails rather than reading
  // past the end.
  const auto starts = [&](std::string_view p) { return path.substr(0, p.size()) == p; };
  if (path == "/" || starts("/console") || starts("/media") || starts("/public.css") ||
      starts("/public-brand.js") || starts("/health") || starts("/desktop/"))
    return std::nullopt;
  {
    // Checked in a read unit that closes before the 409 is built.
    db::Unit read(store, db::Mode::Read);
    if (profile::is_setup_complete(read)) {
      complete_.store(true, std::memory_order_release);
      return std::nullopt;
    }
  }
  // Any other path before setup gets 409 with the code setup_required.
  return http::error_response(http::HttpError(409, "setup_required"));
}

}  // namespace vc::desktop
