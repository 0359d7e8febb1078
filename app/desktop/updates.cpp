/*
 * Keeps two answers from the cloud service in the state file and builds the console's view of them
 * from there. updates::check and reading::refresh each call the service, write the answer (or only
 * the error and the time) through state::update, then return the matching current(). current()
 * reads only the state file, so a failed call still yields the last stored answer. Notices are
 * marked new or not by comparing their ids with the reading_seen list, which refresh seeds on its
 * first success and mark_seen extends, both under state::lock. The small *_at helpers read a key
 * of the wanted JSON type and otherwise give an empty value, so missing or mistyped state never
 * throws.
 */
#include "app/desktop/updates.h"

#include <algorithm>

#include "app/core/clock.h"
#include "app/core/log.h"
#include "app/desktop/cloud.h"
#include "app/desktop/state_file.h"
#include "app/desktop/version.h"

namespace vc::desktop {

namespace json = boost::json;

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("vellumcrest.desktop"); }

// Returns a copy; a missing key or a value of another type gives an empty object, which the other
// readers then treat as having no keys.
json::object object_at(const json::object& o, const char* key) {
  if (const auto* v = o.if_contains(key); v && v->is_object()) return v->as_object();
  return {};
}

json::array array_at(const json::object& o, const char* key) {
  if (const auto* v = o.if_contains(key); v && v->is_array()) return v->as_array();
  return {};
}

std::string string_at(const json::object& o, const char* key) {
  if (const auto* v = o.if_contains(key); v && v->is_string()) return std::string(v->as_string());
  return "";
}

// Accepts both signed and unsigned integers, since Boost.JSON holds an integer too large for int64
// as uint64, which is cast here; a double, any other type or a missing key gives 0.
std::int64_t int_at(const json::object& o, const char* key) {
  if (const auto* v = o.if_contains(key)) {
    if (v->is_int64()) return v->as_int64();
    if (v->is_uint64()) return static_cast<std::int64_t>(v->as_uint64());
  }
  return 0;
}

// False for a missing key and for any non-boolean value, so a string "true" counts as false.
bool bool_at(const json::object& o, const char* key) {
  const auto* v = o.if_contains(key);
  return v && v->is_bool() && v->as_bool();
}

// Null when the notice is not an object or its id is missing or not an integer; such a notice can
// never be recorded as seen, so current() always marks it new.
std::optional<std::int64_t> notice_id(const json::value& notice) {
  if (!notice.is_object()) return std::nullopt;
  const auto* id = notice.as_object().if_contains("id");
  if (!id) return std::nullopt;
  if (id->is_int64()) return id->as_int64();
  if (id->is_uint64()) return static_cast<std::int64_t>(id->as_uint64());
  return std::nullopt;
}

// Entries that are not int64 are dropped; the rest keep their stored order, which is the order
// they were appended, and mark_seen trims from the front on that basis.
std::vector<std::int64_t> seen_ids(const json::object& st) {
  std::vector<std::int64_t> out;
  for (const auto& v : array_at(st, "reading_seen"))
    if (v.is_int64()) out.push_back(v.as_int64());
  return out;
}

// ISO 8601, read as UTC whatever offset it carries; nothing when unreadable.
std::optional<core::DateTime> published(const json::value& notice) {
  if (!notice.is_object()) return std::nullopt;
  const auto text = string_at(notice.as_object(), "published_at");
  std::string_view t = text;
  // A trailing Z is dropped so one parse covers times with and without it.
  if (t.ends_with('Z') || t.ends_with('z')) t.remove_suffix(1);
  // The sign search starts at offset 19, the length of a date with time to the second, so the
  // hyphens inside the date are never taken for an offset sign; anything before the sign is left
  // to parse_datetime.
  if (t.size() > 19) {
    const auto sign = t.find_first_of("+-", 19);
    if (sign != std::string_view::npos) t = t.substr(0, sign);
  }
  if (auto dt = core::parse_datetime(t)) return dt;
  // A date alone counts as that day's midnight.
  if (auto d = core::parse_date(t)) return core::at_midnight(*d);
  return std::nullopt;
}

}  // namespace

// Built on the first call as a function-local static, which C++ initialises once even across
// threads, and returned by reference afterwards.
const json::array& changelog() {
  static const json::array notes = [] {
    const auto release = [](const char* version, std::initializer_list<const char*> notes) {
      json::array list;
      for (const auto* n : notes) list.push_back(json::string(n));
      return json::object{{"version", version}, {"notes", std::move(list)}};
    };
    return json::array{
        release("1.3.0", {"Reading: National Dental Commission notices in the console, new "
                          "ones marked until someone at the clinic opens them.",
                          "Reading: the Benchwell and Weekly Molargram publications, listed "
                          "with links to each issue.",
                          "A banner on every screen when a new notice arrives."}),
        release("1.2.0", {"Treatment plans by phase, with estimates from the rate list.",
                          "Visit notes, written on the day and added to afterwards.",
                          "Stock: consumables received, used, counted and written off.",
                          "The patient page: a patient's own record through a link.",
                          "The Today screen: the day's visits, messages and money at a glance.",
                          "The clinic's logo on the sign-in screen."}),
        release(
            "1.1.0",
            {"Examination charting tooth by tooth.", "Procedure forms for the common treatments.",
             "Habits recorded with the examination.",
             "A message to a visiting consultant, composed from the examination.",
             "The diary by chair and by doctor.",
             "Network access: other PCs at the clinic pair once and share the records.",
             "The day book with the cash tally and the day's closing.",
             "Expenses, recorded and summarised by month.",
             "Instalment plans for a bill's balance, with reminders.",
             "A new look for the console.", "Fixes to printing and to the message queue."}),
        release("1.0.2", {"Backups resume after the internet connection comes back.",
                          "Bills print the clinic's address in full.",
                          "Faster search in a large patient register."}),
        release("1.0.1", {"A prescription can be issued after a chart warning was read."}),
        release("1.0.0", {"The first release."}),
    };
  }();
  return notes;
}

namespace updates {

// Before any successful check, latest falls back to the running version and update_available reads
// false. size_mb keeps whatever JSON type the service sent, with a missing or null value shown as
// an empty string.
json::object current() {
  const auto st = state::load();
  const auto info = object_at(st, "update_info");
  auto latest = string_at(info, "latest");
  if (latest.empty()) latest = APP_VERSION;
  json::value size = "";
  if (const auto* v = info.if_contains("size_mb"); v && !v->is_null()) size = *v;
  return json::object{{"current", APP_VERSION},
                      {"latest", latest},
                      {"update_available", bool_at(info, "update_available")},
                      {"mandatory", bool_at(info, "mandatory")},
                      {"url", string_at(info, "url")},
                      {"size_mb", size},
                      {"notes_since", array_at(info, "notes_since")},
                      {"checked_at", int_at(st, "update_checked_at")},
                      {"error", string_at(st, "update_error")}};
}

// Sends the running version with no authentication. A success replaces update_info wholesale and
// clears update_error by storing null; a cloud::CloudError keeps the previous update_info but
// records the error and the time, so current() shows the old answer beside the error. Exceptions
// of other types are not caught here and reach the caller.
json::object check() {
  try {
    const auto answer =
        cloud::call("GET", std::string("/pms/releases/latest?current=") + APP_VERSION,
                    {.auth = cloud::Auth::None});
    // A non-object answer is stored as an empty object, so current() then reports no update rather
    // than a stale one.
    state::update({{"update_info", answer.is_object() ? answer : json::object{}},
                   {"update_checked_at", state::now_ms()},
                   {"update_error", nullptr}});
  } catch (const cloud::CloudError& e) {
    logger()->info("update check failed: {}", e.detail);
    state::update({{"update_error", e.detail}, {"update_checked_at", state::now_ms()}});
  }
  return current();
}

}  // namespace updates

namespace reading {

// Each notice is copied with a new flag, true unless its id is in reading_seen. Example: notices
// with ids 5, 6 and one with no id, against reading_seen [5], give new false, true, true and
// unseen 2. Entries that are not objects are left out of the list entirely.
json::object current() {
  const auto st = state::load();
  const auto feed = object_at(st, "reading");
  const auto seen = seen_ids(st);
  json::array notices;
  std::int64_t unseen = 0;
  for (const auto& n : array_at(feed, "notices")) {
    if (!n.is_object()) continue;
    auto copy = n.as_object();
    const auto id = notice_id(n);
    const bool fresh = !id || std::find(seen.begin(), seen.end(), *id) == seen.end();
    copy["new"] = fresh;
    unseen += fresh ? 1 : 0;
    notices.push_back(std::move(copy));
  }
  const auto publications = object_at(feed, "publications");
  return json::object{{"available", bool_at(feed, "available")},
                      {"notices", std::move(notices)},
                      {"unseen", unseen},
                      {"benchwell", array_at(publications, "benchwell")},
                      {"weekly_molargram", array_at(publications, "weekly_molargram")},
                      {"checked_at", int_at(st, "reading_checked_at")},
                      {"error", string_at(st, "reading_error")}};
}

// latest is the first new notice in feed order, cut down to five keys, each null when the notice
// lacks it; with nothing new it stays null. The loop relies on every notice being an object with a
// boolean new, which current() guarantees.
json::object summary() {
  const auto now = current();
  json::value latest = nullptr;
  for (const auto& n : now.at("notices").as_array()) {
    const auto& o = n.as_object();
    if (!o.at("new").as_bool()) continue;
    json::object pick;
    for (const char* key : {"id", "title", "kind", "source", "url"})
      pick[key] = o.contains(key) ? o.at(key) : json::value(nullptr);
    latest = std::move(pick);
    break;
  }
  return json::object{{"unseen", now.at("unseen")}, {"latest", latest}};
}

json::object refresh() {
  json::value feed;
  try {
    // A failed fetch records only the error and the time, and the old feed stays as it was.
    feed = cloud::call("GET", "/pms/feed");
  } catch (const cloud::CloudError& e) {
    logger()->info("reading feed not refreshed: {}", e.detail);
    state::update({{"reading_error", e.detail}, {"reading_checked_at", state::now_ms()}});
    return current();
  }
  if (!feed.is_object()) feed = json::object{};
  {
    // Held from the reading_seen check to the write, so another holder of state::lock such as
    // mark_seen cannot write between them.
    auto lock = state::lock();
    json::object changes{
        {"reading", feed}, {"reading_checked_at", state::now_ms()}, {"reading_error", nullptr}};
    // reading_seen is absent only before the first successful refresh; the seed is written even
    // when empty, so this runs once. Example with FIRST_RUN_NEW_DAYS of 7: a notice published
    // three days ago stays new, while one from ten days ago or with an unreadable date is recorded
    // as seen.
    if (!state::load().contains("reading_seen")) {
      // A new installation is not greeted with a month of old circulars.
      const auto cutoff = core::now_utc() - std::chrono::days(FIRST_RUN_NEW_DAYS);
      json::array old;
      for (const auto& n : array_at(feed.as_object(), "notices")) {
        const auto id = notice_id(n);
        // Notices without an id cannot be recorded, so they stay new.
        if (!id) continue;
        const auto at = published(n);
        if (!at || *at < cutoff) old.push_back(*id);
      }
      changes["reading_seen"] = std::move(old);
    }
    state::update(changes);
  }
  return current();
}

// Only ids present in the stored feed are accepted: unknown ids in the request are ignored, and no
// ids at all means every listed one.
json::object mark_seen(const std::optional<std::vector<std::int64_t>>& ids) {
  {
    auto lock = state::lock();
    const auto st = state::load();
    std::vector<std::int64_t> listed;
    for (const auto& n : array_at(object_at(st, "reading"), "notices"))
      if (auto id = notice_id(n)) listed.push_back(*id);
    std::vector<std::int64_t> candidates;
    if (!ids) {
      candidates = listed;
    } else {
      for (auto id : *ids)
        if (std::find(listed.begin(), listed.end(), id) != listed.end()) candidates.push_back(id);
    }
    auto seen = seen_ids(st);
    for (auto id : candidates)
      if (std::find(seen.begin(), seen.end(), id) == seen.end()) seen.push_back(id);
    // Keeps the newest SEEN_KEEP (400) ids by dropping from the front, where the earliest marked
    // ones sit; example: 405 ids lose their first 5.
    if (seen.size() > SEEN_KEEP) seen.erase(seen.begin(), seen.end() - SEEN_KEEP);
    json::array out(seen.begin(), seen.end());
    state::update({{"reading_seen", std::move(out)}});
  }
  return current();
}

}  // namespace reading

}  // namespace vc::desktop
