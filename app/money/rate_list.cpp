/*
 * Loads, caches, builds and saves rate-list versions, each a JSON file in the rate-list folder,
 * with the shipped catalogue standing in under the name "default". A load checks the name, looks
 * in a cache keyed by file path, then reads and validates the file; a missing or damaged file
 * falls back to the current version and then to "default". Saving builds a document from the
 * owner's rows, claims a time-stamped name by creating its file exclusively, copies it into
 * ratelist_files, and points the clinic row and the process setting at it. Database copies are
 * written back to disk at start-up and when another server's version is followed. The cache is
 * cleared after every such change, so later loads re-read.
 */
#include "app/money/rate_list.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "app/core/clock.h"
#include "app/core/ids.h"
#include "app/core/log.h"
#include "app/core/record.h"
#include "app/core/settings.h"
#include "app/core/source_dir.h"
#include "app/core/text.h"
#include "app/money/money.h"
#include "app/money/tables.h"

namespace vc::money {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("vellumcrest.clinic.ratelist"); }

// ---- documents --------------------------------------------------------------

// [A-Za-z0-9._-]{1,40}: a name that can only ever be a file in the folder.
bool valid_version_name(std::string_view v) {
  // The name ends up inside "ratelist_<name>.json" with no slash possible, so it always names one
  // file in the folder; for example "20260805-101500-2" has 17 characters and passes.
  if (v.empty() || v.size() > 40) return false;
  return std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

void check_version_name(std::string_view v) {
  // A bad name is refused as a 404, so a request naming nonsense reads as an unknown version.
  if (v != DEFAULT_VERSION && !valid_version_name(v))
    throw RateListNotFound("Bad rate list version '" + std::string(v) + "'");
}

// Why a document cannot serve as a rate list (a hand-edited or truncated
// file), or nothing when it can.
std::optional<std::string> document_problem(const json::value& doc) {
  // Checks run in order and the first problem is returned as a readable reason for the log.
  if (!doc.is_object()) return "it is not a JSON object";
  const auto* items = doc.as_object().if_contains("items");
  if (!items || !items->is_array()) return "it has no list of items";
  std::set<std::string, std::less<>> codes;
  std::size_t n = 0;
  for (const auto& it : items->as_array()) {
    ++n;
    // Positions are counted from 1, so the third entry is reported as "item 3".
    const auto where = "item " + std::to_string(n);
    if (!it.is_object()) return where + " is not an object";
    const auto& o = it.as_object();
    const auto* code = o.if_contains("code");
    if (!code || !code->is_string() || code->as_string().empty()) return where + " has no code";
    for (const char* key : {"treatment_slug", "label"})
      if (const auto* v = o.if_contains(key); !v || !v->is_string())
        return where + " has no " + key;
    const auto* p = o.if_contains("price");
    // The price must already be a JSON integer: a stored 1500.0 is refused here, though row_price
    // would round it when building.
    if (!p || !p->is_int64() || p->as_int64() < 0 || p->as_int64() > MAX_AMOUNT)
      return where + " (" + std::string(code->as_string()) + ") has no whole price in range";
    // Duplicates are found by a failed insert, after the field checks, so an entry with a bad
    // price reports the price first.
    if (!codes.insert(std::string(code->as_string())).second)
      return "code " + std::string(code->as_string()) + " appears twice";
  }
  return std::nullopt;
}

// Only documents that passed document_problem arrive here, so each item has a unique string code
// and no emplace is dropped.
std::shared_ptr<const RateList> indexed(json::object document) {
  auto list = std::make_shared<RateList>();
  list->document = std::move(document);
  const auto& items = list->items();
  for (std::size_t i = 0; i < items.size(); ++i)
    list->by_code.emplace(std::string(items[i].as_object().at("code").as_string()), i);
  return list;
}

// Pretty-printed with one blank per level, UTF-8 written as itself.
void pretty(std::string& out, const json::value& v, int depth) {
  // Keys sit one blank deeper than their closing bracket: at depth 0 keys start at column 1 and
  // the brace closes at column 0.
  const std::string pad(depth + 1, ' '), close(depth, ' ');
  // Empty objects and arrays fall through to the last branch and print as {} or [].
  if (v.is_object() && !v.as_object().empty()) {
    out += "{\n";
    bool first = true;
    for (const auto& [k, val] : v.as_object()) {
      // Keys go through json::string so their quoting and escaping match the serialized values.
      out += (first ? "" : ",\n") + pad + json::serialize(json::string(k)) + ": ";
      pretty(out, val, depth + 1);
      first = false;
    }
    out += "\n" + close + "}";
  } else if (v.is_array() && !v.as_array().empty()) {
    out += "[\n";
    bool first = true;
    for (const auto& val : v.as_array()) {
      out += (first ? "" : ",\n") + pad;
      pretty(out, val, depth + 1);
      first = false;
    }
    out += "\n" + close + "]";
  } else {
    out += json::serialize(v);
  }
}

std::string document_text(const json::object& doc) {
  std::string out;
  pretty(out, doc, 0);
  return out + "\n";
}

// ---- files ------------------------------------------------------------------

fs::path version_file(const std::string& version) {
  // For example version "20260805-101500" becomes ratelists/ratelist_20260805-101500.json.
  return ratelist_folder() / ("ratelist_" + version + ".json");
}

struct FileRead {
  std::optional<json::object> document;
  std::string problem;  // why there is no document ("" when the file is absent)
};

FileRead read_document(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Any open failure, permissions included, reads as an absent file: no document and an empty
  // problem.
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  boost::system::error_code ec;
  auto doc = json::parse(text.str(), ec);
  if (ec) return {std::nullopt, "it is not valid JSON (" + ec.message() + ")"};
  if (auto problem = document_problem(doc)) return {std::nullopt, *problem};
  return {std::move(doc.as_object()), ""};
}

void fsync_folder(const fs::path& folder) {
  // Syncing the folder makes a new directory entry from link or rename last through a crash; a
  // folder that cannot be opened is skipped.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Writes `text` to a temporary file beside `target` and flushes it to disk.
fs::path write_temporary(const fs::path& target, const std::string& text) {
  // A hidden name with a token, in the target's own folder, so the later link or rename stays on
  // one filesystem.
  const auto tmp =
      target.parent_path() / ("." + target.filename().string() + "." + core::new_token(8) + ".tmp");
  // O_EXCL keeps an existing file of the same name from being overwritten.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + tmp.string() + ": " + strerror(errno));
  std::size_t done = 0;
  bool ok = true;
  while (ok && done < text.size()) {
    const auto n = ::write(fd, text.data() + done, text.size() - done);
    // An interrupted write is retried; any other negative or zero result ends the loop as a
    // failure.
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  // Data reaches the disk before the file is linked under its real name, so the name never points
  // at unflushed bytes.
  ok = ok && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) {
    // The temporary file is removed before throwing, so failures leave no stray file.
    fs::remove(tmp);
    throw std::runtime_error("cannot write " + tmp.string());
  }
  return tmp;
}

std::mutex file_mutex;  // name checks and creation within this process

// Creates `target` holding `text` only if no such file exists, all or nothing:
// a reader never sees a half-written version. Returns false when it exists.
bool create_exclusively(const fs::path& target, const std::string& text) {
  // The temporary file is written before taking the mutex, so slow disk writes do not block other
  // creators.
  fs::create_directories(target.parent_path());
  const auto tmp = write_temporary(target, text);
  std::lock_guard lock(file_mutex);
  // A hard link fails when the name is taken, which makes the check and the
  // creation one step even against another process; a folder that cannot
  // hold links falls back to a checked rename.
  bool created;
  if (::link(tmp.c_str(), target.c_str()) == 0) {
    created = true;
    fs::remove(tmp);
  } else if (errno == EEXIST) {
    created = false;
    fs::remove(tmp);
  } else if (fs::exists(target)) {
    created = false;
    fs::remove(tmp);
  } else {
    fs::rename(tmp, target);
    created = true;
  }
  // Only an added name needs the folder synced.
  if (created) fsync_folder(target.parent_path());
  return created;
}

// Replaces a damaged file with a whole new one (rename is atomic).
void replace_file(const fs::path& target, const std::string& text) {
  const auto tmp = write_temporary(target, text);
  std::lock_guard lock(file_mutex);
  // Rename replaces the old file whole, so a reader sees either the old text or the new.
  fs::rename(tmp, target);
  fsync_folder(target.parent_path());
}

// ---- cache ------------------------------------------------------------------

class Cache {
 public:
  std::shared_ptr<const RateList> get(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : it->second;
  }
  void put(const std::string& key, std::shared_ptr<const RateList> list) {
    std::lock_guard lock(mutex_);
    // A key already present keeps its first list and its place, so eviction follows first
    // insertion, not use; the seventeenth distinct key evicts the oldest of 16.
    if (!entries_.emplace(key, std::move(list)).second) return;
    order_.push_back(key);
    while (order_.size() > CACHED_VERSIONS) {
      entries_.erase(order_.front());
      order_.pop_front();
    }
  }
  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
    order_.clear();
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const RateList>> entries_;
  std::deque<std::string> order_;
};

Cache& cache() {
  // Built on first use and shared by every thread, guarded by its own mutex.
  static Cache c;
  return c;
}

std::mutex shipped_mutex;
// Read and written only under shipped_mutex.
std::optional<fs::path> shipped_override;

std::shared_ptr<const RateList> load_shipped() {
  const auto path = shipped_catalogue();
  auto read = read_document(path);
  if (read.document) return indexed(std::move(*read.document));
  // An empty problem means the file could not be opened at all.
  if (read.problem.empty()) throw RateListError("Rate list default not found");
  throw RateListError("The shipped rate list " + path.string() + " is damaged: " + read.problem);
}

std::shared_ptr<const RateList> load_uncached(const std::string& version) {
  if (version == DEFAULT_VERSION) return load_shipped();
  const auto path = version_file(version);
  auto read = read_document(path);
  if (read.document) {
    const auto* named = read.document->if_contains("version");
    // The document's "version" must match its file name, so a file renamed to another version
    // counts as damaged.
    if (named && named->is_string() && named->as_string() == version)
      return indexed(std::move(*read.document));
    read.problem = "it names another version";
  }
  const auto current = current_version();
  // Asked "A" while "B" is current: B is loaded; B itself damaged: "default" is loaded. An absent
  // file substitutes the same way, only without the warning.
  const auto substitute = version != current ? current : std::string(DEFAULT_VERSION);
  if (!read.problem.empty())
    logger()->warn("rate list file {} is damaged ({}); using version {} in its place",
                   path.string(), read.problem, substitute);
  // Going through load caches the substitute under its own key; the caller then caches it under
  // the asked key too.
  return load(substitute);
}

std::string cache_key(const std::string& version) {
  // The shipped path is part of the key, so pointing at another catalogue never serves the old
  // one, and the prefix keeps it apart from version-file paths.
  return version == DEFAULT_VERSION ? "default:" + shipped_catalogue().string()
                                    : version_file(version).string();
}

// ---- building a version -------------------------------------------------------

std::string text_of(const json::object& row, std::string_view key) {
  const auto* v = row.if_contains(key);
  return v && v->is_string() ? std::string(core::trim(v->as_string())) : std::string();
}

std::optional<std::int64_t> custom_number(std::string_view code) {
  // "CUS" and at least three characters, all digits: "CUS007" gives 7, "CUS12" and "CUS0A1" give
  // nothing.
  if (code.size() < 6 || code.substr(0, 3) != "CUS") return std::nullopt;
  std::int64_t n = 0;
  for (char c : code.substr(3)) {
    if (c < '0' || c > '9') return std::nullopt;
    // Clamped at 10^12, so a long run of digits cannot overflow.
    n = std::min<std::int64_t>(n * 10 + (c - '0'), 1'000'000'000'000);
  }
  return n;
}

// The owner's price as whole rupees: a real is rounded to the nearest rupee,
// an exact half to the even neighbour; nothing when it does not read as a
// finite number.
std::optional<double> price_number(const json::value* v) {
  if (!v) return std::nullopt;
  if (v->is_int64()) return static_cast<double>(v->as_int64());
  // Values beyond the int64 range become doubles here and are refused by the range check after
  // rounding.
  if (v->is_uint64()) return static_cast<double>(v->as_uint64());
  if (v->is_double())
    return std::isfinite(v->as_double()) ? std::optional(v->as_double()) : std::nullopt;
  if (!v->is_string()) return std::nullopt;
  const std::string text(core::trim(v->as_string()));
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  // strtod must use up the whole trimmed text: "12abc" is refused, "1e3" reads as 1000, and "inf"
  // fails the finite check.
  const double d = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

std::int64_t row_price(const json::object& row, const std::string& label) {
  const auto* v = row.if_contains("price");
  // Whole numbers are checked directly and keep their exact value without a trip through double.
  if (v && v->is_int64()) {
    const auto p = v->as_int64();
    if (p < 0 || p > MAX_AMOUNT) throw RateListRefusal("Price for “" + label + "” is out of range");
    return p;
  }
  const auto d = price_number(v);
  if (!d) throw RateListRefusal("Enter a price for “" + label + "”");
  // For example 2.5 gives 2, 3.5 gives 4, and 99.4 gives 99.
  const double rounded = std::nearbyint(*d);  // the default rounding: half to even
  // The range is checked after rounding, so -0.4 rounds to -0.0, passes, and is stored as 0.
  if (rounded < 0 || rounded > static_cast<double>(MAX_AMOUNT))
    throw RateListRefusal("Price for “" + label + "” is out of range");
  return static_cast<std::int64_t>(rounded);
}

std::string slug_label(std::string_view slug) {
  for (const auto& t : TREATMENT_TYPES)
    if (t.slug == slug) return std::string(t.label);
  return "Other";
}

std::string local_stamp() {
  // Local time of this machine, giving names like "20260805-101500".
  const std::time_t t = std::chrono::system_clock::to_time_t(core::now_utc());
  std::tm local{};
  localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &local);
  return buf;
}

bool version_taken(const std::string& name, db::Unit* db) {
  if (fs::exists(version_file(name))) return true;
  // With a null unit only the folder is checked.
  return db && db->query_one("SELECT 1 AS n FROM ratelist_files WHERE version = ?", {name});
}

// The first of "stamp", "stamp-2", "stamp-3", ... that no file (and, given a
// unit, no saved row) holds.
std::string free_name(const std::string& stamp, db::Unit* db) {
  // If the stamp and stamp-2 are taken, the result is stamp-3.
  for (int n = 1;; ++n) {
    auto name = n == 1 ? stamp : stamp + "-" + std::to_string(n);
    if (!version_taken(name, db)) return name;
  }
}

}  // namespace

// ---- public -------------------------------------------------------------------

const json::array& RateList::items() const { return document.at("items").as_array(); }

const json::object* RateList::item(std::string_view code) const {
  // The transparent comparator finds a string_view without building a string.
  auto it = by_code.find(code);
  return it == by_code.end() ? nullptr : &items()[it->second].as_object();
}

bool is_treatment_slug(std::string_view slug) {
  for (const auto& t : TREATMENT_TYPES)
    if (t.slug == slug) return true;
  return false;
}

json::array treatment_types_json() {
  json::array out;
  for (const auto& t : TREATMENT_TYPES)
    out.push_back(json::object{{"slug", t.slug}, {"label", t.label}});
  return out;
}

std::string current_version() {
  // An empty setting means the shipped catalogue.
  const auto v = core::settings()->rate_list_version;
  return v.empty() ? std::string(DEFAULT_VERSION) : v;
}

std::string current_version(db::Unit& db, const db::Scope& scope) {
  const auto mine = current_version();
  // The setting holds the installation clinic's version only.
  if (scope.clinic_id() != core::settings()->clinic_id) return mine;
  // Only the installation's own clinic is followed; any other clinic gets this process's setting
  // unchanged.
  const auto row =
      db.query_one("SELECT rate_list_version FROM clinics WHERE id = ?", {scope.clinic_id()});
  if (!row) return mine;
  auto stored = row->str("rate_list_version");
  if (stored.empty()) stored = DEFAULT_VERSION;
  // A stored name that is not a valid file name is ignored rather than used to build a path.
  if (stored == mine || (stored != DEFAULT_VERSION && !valid_version_name(stored))) return mine;
  // The stored version has no usable file here, so it is written from its database copy; with no
  // copy, or a copy that does not parse or validate, the process stays on its own version.
  if (stored != DEFAULT_VERSION && !read_document(version_file(stored)).document) {
    const auto copy = db.query_one("SELECT data FROM ratelist_files WHERE version = ?", {stored});
    boost::system::error_code ec;
    auto doc = copy ? json::parse(copy->str("data"), ec) : json::value();
    if (!copy || ec || document_problem(doc)) return mine;
    // A file already holding the name is left in place.
    create_exclusively(version_file(stored), document_text(doc.as_object()));
  }
  // The setting follows, and the cache is cleared, so loads with no version now resolve to the
  // stored one.
  core::update_settings([&](core::Settings& s) { s.rate_list_version = stored; });
  clear_cache();
  return stored;
}

fs::path ratelist_folder() { return fs::path(core::settings()->data_path()) / "ratelists"; }

fs::path shipped_catalogue() {
  std::lock_guard lock(shipped_mutex);
  if (shipped_override) return *shipped_override;
  return core::source_dir() / "app" / "data" / "default_ratelist.json";
}

void set_shipped_catalogue(std::optional<fs::path> path) {
  {
    std::lock_guard lock(shipped_mutex);
    shipped_override = std::move(path);
  }
  // The cache is cleared outside shipped_mutex; cache_key takes that mutex through
  // shipped_catalogue.
  clear_cache();
}

std::shared_ptr<const RateList> load(std::string_view asked) {
  // An empty name resolves through the process setting, not the clinic row.
  const std::string version = asked.empty() ? current_version() : std::string(asked);
  check_version_name(version);
  const auto key = cache_key(version);
  if (auto hit = cache().get(key)) return hit;
  auto list = load_uncached(version);
  // The list is cached under the asked key even when a substitute was loaded, until the next
  // clear.
  cache().put(key, list);
  return list;
}

json::array items(std::string_view version) { return load(version)->items(); }

std::optional<json::object> item(std::string_view code, std::string_view version) {
  const auto list = load(version);
  if (const auto* found = list->item(code)) return *found;
  return std::nullopt;
}

std::optional<std::int64_t> price(std::string_view code, std::string_view version) {
  const auto list = load(version);
  // Every item passed document_problem, so "price" is present as an integer.
  if (const auto* found = list->item(code)) return found->at("price").as_int64();
  return std::nullopt;
}

json::array for_treatment(std::string_view slug, std::string_view version) {
  json::array out;
  for (const auto& it : load(version)->items())
    if (it.as_object().at("treatment_slug").as_string() == slug) out.push_back(it);
  return out;
}

json::array default_catalogue() { return load(DEFAULT_VERSION)->items(); }

void clear_cache() { cache().clear(); }

bool write_version(const std::string& version, const json::object& document) {
  check_version_name(version);
  // "default" passes the name check but is refused here.
  if (version == DEFAULT_VERSION) throw RateListNotFound("The default rate list is read-only");
  // False when the version already exists; the existing file is not touched.
  const bool wrote = create_exclusively(version_file(version), document_text(document));
  clear_cache();
  return wrote;
}

BuiltVersion build_version(const json::array& rows) {
  const auto shipped = load(DEFAULT_VERSION);
  // New codes continue after the highest CUS number among all rows: with CUS003 and CUS010
  // present, the next is CUS011. Rows dropped later still count.
  std::int64_t next_custom = 0;
  for (const auto& r : rows)
    if (r.is_object())
      if (auto n = custom_number(text_of(r.as_object(), "code")))
        next_custom = std::max(next_custom, *n);
  ++next_custom;

  json::array built;
  std::set<std::string, std::less<>> seen;
  for (const auto& r : rows) {
    static const json::object no_fields;
    const auto& row = r.is_object() ? r.as_object() : no_fields;
    const auto label = text_of(row, "label");
    // Rows with no label are dropped without a word, non-object rows included, since they read as
    // having no fields.
    if (label.empty()) continue;
    // The price is checked before any code is assigned, so a refusal names the row by its label.
    const auto row_price_value = row_price(row, label);
    auto code = text_of(row, "code");
    if (code.empty()) {
      const auto digits = std::to_string(next_custom++);
      // Padded to at least three digits: 7 gives CUS007, 1234 gives CUS1234.
      code = "CUS" + std::string(digits.size() < 3 ? 3 - digits.size() : 0, '0') + digits;
    }
    if (!seen.insert(code).second)
      throw RateListRefusal("Procedure code " + code + " appears twice");
    // The shipped catalogue fills the slug and category for codes it lists when the row leaves
    // them empty.
    const auto* listed = shipped->item(code);
    auto slug = text_of(row, "treatment_slug");
    if (slug.empty() && listed) slug = listed->at("treatment_slug").as_string();
    // An empty or unknown slug becomes "other".
    if (!is_treatment_slug(slug)) slug = "other";
    auto category = text_of(row, "category");
    if (category.empty() && listed)
      if (const auto* c = listed->if_contains("category"); c && c->is_string())
        category = c->as_string();
    if (category.empty()) category = slug_label(slug);
    // Text fields are cut to their maximum lengths; "custom" is true for every code starting with
    // CUS, typed ones included.
    built.push_back(json::object{{"code", code},
                                 {"treatment_slug", slug},
                                 {"category", core::first_chars(category, MAX_CATEGORY)},
                                 {"label", core::first_chars(label, MAX_LABEL)},
                                 {"labelHi", core::first_chars(text_of(row, "labelHi"), MAX_LABEL)},
                                 {"price", row_price_value},
                                 {"custom", code.rfind("CUS", 0) == 0}});
  }
  if (built.empty()) throw RateListRefusal("The rate list needs at least one procedure");
  // The name is checked against the folder only; save_ratelist renames it before writing.
  const auto version = free_name(local_stamp(), nullptr);
  return {version,
          json::object{{"version", version}, {"currency", "INR"}, {"items", std::move(built)}}};
}

std::string save_ratelist(db::Unit& db, const db::Scope& scope, const json::array& rows) {
  auto built = build_version(rows);
  // The name and its file are claimed together: a save in the same second
  // that got there first pushes this one to the next suffix.
  const auto stamp = local_stamp();
  std::string version;
  // Names taken by a file or a row are skipped; a false from create_exclusively means another
  // writer claimed the name after the check, so the next suffix is tried.
  for (int n = 1; version.empty(); ++n) {
    auto name = n == 1 ? stamp : stamp + "-" + std::to_string(n);
    if (version_taken(name, &db)) continue;
    // The "version" field is rewritten to match the file name, which load_uncached requires.
    built.document["version"] = name;
    if (create_exclusively(version_file(name), document_text(built.document))) version = name;
  }
  // The database copy holds the whole document and the save time, so a restored backup can rewrite
  // the file.
  RatelistFile row{version, built.document, core::iso_datetime(core::utcnow())};
  db::insert_global(db, ratelist_files_table(), db::values_of(row));
  // Both pointers move before the caller commits; a unit that never commits still leaves the file
  // on disk.
  db.exec("UPDATE clinics SET rate_list_version = ? WHERE id = ?", {version, scope.clinic_id()});
  core::update_settings([&](core::Settings& s) { s.rate_list_version = version; });
  clear_cache();
  return version;
}

void restore_rate_lists(db::Store& store) {
  auto log = logger();
  try {
    // A read-only unit: this function changes files and settings, never rows.
    db::Unit unit(store, db::Mode::Read);
    const auto clinic_id = core::settings()->clinic_id;
    // With no clinic row the setting is left as it was.
    if (auto row =
            unit.query_one("SELECT rate_list_version FROM clinics WHERE id = ?", {clinic_id})) {
      auto v = row->str("rate_list_version");
      core::update_settings(
          [&](core::Settings& s) { s.rate_list_version = v.empty() ? DEFAULT_VERSION : v; });
    }
    // Ordered by version name, so files are restored in a fixed order.
    for (const auto& r : unit.query("SELECT * FROM ratelist_files ORDER BY version")) {
      const auto version = r.str("version");
      boost::system::error_code ec;
      auto doc = json::parse(r.str("data"), ec);
      // An invalid name is skipped as well, so it is never turned into a path.
      if (ec || document_problem(doc) || !valid_version_name(version)) {
        log->warn("rate list version {} in the database is damaged; its file was not restored",
                  version);
        continue;
      }
      const auto path = version_file(version);
      auto on_disk = read_document(path);
      if (on_disk.document) {
        // A readable file that differs from its copy is kept and only logged.
        if (*on_disk.document != doc.as_object())
          log->warn("rate list file {} differs from its database copy; the file is kept",
                    path.string());
      } else if (!on_disk.problem.empty()) {
        // Reached only when the file opened but failed to parse or validate.
        log->warn("rate list file {} is damaged ({}); rewritten from its database copy",
                  path.string(), on_disk.problem);
        replace_file(path, document_text(doc.as_object()));
      } else if (create_exclusively(path, document_text(doc.as_object()))) {
        // An absent file is created; false means another process created it meanwhile, and nothing
        // is logged.
        log->info("rate list version {} restored from the database", version);
      }
    }
  } catch (const std::exception& e) {
    // An exception from any step ends the whole loop, so versions after it are not restored.
    log->error("rate list files could not be restored: {}", e.what());
  }
  // The cache is cleared even after a failure, so loads see whatever the files now hold.
  clear_cache();
}

}  // namespace vc::money
