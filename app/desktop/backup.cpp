/*
 * Takes consistent copies of the clinic's SQLite file with SQLite's online backup API, uploads
 * them gzip-compressed through the cloud client, and restores a downloaded copy over the live
 * file. run holds run_mutex, so one backup runs at a time. It calls snapshot and skips the upload
 * when the copy's SHA-256 equals the stored backup_content_hash and the run is not forced. The
 * result or the error is recorded in the state file. restore downloads, gunzips and vets the copy
 * beside the database, then, under file_mutex, closes the store, keeps the old file, renames the
 * new one into place and reopens the store.
 */
#include "app/desktop/backup.h"

#include <sqlite3.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/core/errors.h"
#include "app/core/gzip.h"
#include "app/core/log.h"
#include "app/core/settings.h"
#include "app/desktop/cloud.h"
#include "app/desktop/state_file.h"
#include "app/desktop/version.h"
#include "app/money/bill_documents.h"

namespace vc::desktop::backup {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("vellumcrest.desktop"); }

// The snapshot and the swap of a restore never overlap: a snapshot reading
// the file while it is replaced would upload a mix of two databases.
std::mutex& file_mutex() {
  static std::mutex m;
  return m;
}
// One backup at a time (worker, tray, launcher and the route may all ask).
std::mutex& run_mutex() {
  static std::mutex m;
  return m;
}

// sqlite3_close_v2 defers the close while statements are still unfinalized, instead of failing
// with SQLITE_BUSY as sqlite3_close would.
struct SqliteCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Handle = std::unique_ptr<sqlite3, SqliteCloser>;

Handle open_db(const fs::path& file, int flags) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(file.c_str(), &raw, flags, nullptr);
  // The handle is owned before rc is checked because sqlite3_open_v2 can hand back a connection
  // even on failure; it carries the error message and must still be closed.
  Handle h(raw);
  if (rc != SQLITE_OK) throw std::runtime_error(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
  // A statement waits up to 10 seconds on a locked file before reporting SQLITE_BUSY.
  sqlite3_busy_timeout(raw, 10'000);
  return h;
}

void remove_side_files(const fs::path& file) {
  // Errors are ignored because a side file that does not exist is the usual case.
  std::error_code ec;
  for (const char* suffix : {"-wal", "-shm", "-journal"})
    fs::remove(fs::path(file.string() + suffix), ec);
}

// A file that is removed, with SQLite's side files, when the guard goes.
struct TempFile {
  fs::path path;
  ~TempFile() {
    if (path.empty()) return;
    std::error_code ec;
    fs::remove(path, ec);
    remove_side_files(path);
  }
};

TempFile make_temp(const fs::path& folder, const std::string& stem, const std::string& suffix) {
  std::string pattern = (folder / (stem + "XXXXXX" + suffix)).string();
  const int fd = ::mkstemps(pattern.data(), static_cast<int>(suffix.size()));
  if (fd < 0) throw std::runtime_error("cannot create a temporary file in " + folder.string());
  ::close(fd);
  return TempFile{fs::path(pattern)};
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.flush();
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

std::optional<std::int64_t> count_rows(sqlite3* db, const char* table) {
  sqlite3_stmt* raw = nullptr;
  // The table name is double-quoted; callers pass fixed names only.
  const std::string sql = std::string("SELECT count(*) FROM \"") + table + "\"";
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    // Nullopt when the table cannot be prepared, e.g. it is absent, so stats simply lack that key.
    return std::nullopt;
  }
  std::optional<std::int64_t> out;
  if (sqlite3_step(raw) == SQLITE_ROW) out = sqlite3_column_int64(raw, 0);
  sqlite3_finalize(raw);
  return out;
}

json::object read_object(const json::object& st, const char* key) {
  if (const auto* v = st.if_contains(key); v && v->is_object()) return v->as_object();
  return {};
}

std::int64_t read_int(const json::object& st, const char* key) {
  // Unsigned JSON integers are accepted and cast as well; a missing key or any other type reads as
  // 0.
  if (const auto* v = st.if_contains(key); v && v->is_int64()) return v->as_int64();
  if (const auto* v = st.if_contains(key); v && v->is_uint64())
    return static_cast<std::int64_t>(v->as_uint64());
  return 0;
}

std::string read_str(const json::object& st, const char* key) {
  if (const auto* v = st.if_contains(key); v && v->is_string()) return std::string(v->as_string());
  return "";
}

// A path segment: the backup id comes from the console, so every byte outside
// the unreserved set is escaped and it can never change the path.
std::string path_segment(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += ch;
    } else {
      out += '%';
      // Escapes as two upper-case hex digits, e.g. '/' becomes %2F and a space %20.
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

// The PC's local time, as the name of the copy kept before a restore.
std::string local_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  // Digits and one hyphen only, so the names sort by time and are valid file names.
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

}  // namespace

std::optional<fs::path> database_path() {
  constexpr std::string_view prefix = "sqlite:///";
  const auto url = core::settings()->database_url;
  if (url.rfind(prefix, 0) != 0) return std::nullopt;
  return fs::path(url.substr(prefix.size()));
}

Snapshot snapshot(const fs::path& database) {
  // Held for the copy and the counts, so a restore cannot swap the file in the middle.
  std::lock_guard files(file_mutex());
  if (!fs::exists(database)) throw std::runtime_error("no database at " + database.string());
  auto src = open_db(database, SQLITE_OPEN_READWRITE);
  // The copy lives in the system temp folder and TempFile deletes it when this returns or throws;
  // only its bytes leave.
  TempFile copy = make_temp(fs::temp_directory_path(), "vc-snapshot-", ".db");
  Snapshot out;
  {
    auto dst = open_db(copy.path, SQLITE_OPEN_READWRITE);
    sqlite3_backup* b = sqlite3_backup_init(dst.get(), "main", src.get(), "main");
    if (!b) throw std::runtime_error(sqlite3_errmsg(dst.get()));
    // All pages in one step: the source stays read-locked for the whole copy,
    // so writers that commit meanwhile are either wholly in it or not at all.
    int rc;
    // BUSY and LOCKED are retried every 20 ms with no limit; any other code ends the loop and is
    // checked below.
    while ((rc = sqlite3_backup_step(b, -1)) == SQLITE_BUSY || rc == SQLITE_LOCKED)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sqlite3_backup_finish(b);
    if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(dst.get()));
    // The live file is let go before the counting, which reads only the copy, so the stats
    // describe exactly the uploaded bytes.
    src.reset();
    for (const char* table : {"patients", "appointments", "bills", "prescriptions"})
      if (auto n = count_rows(dst.get(), table)) out.stats[table] = *n;
  }
  // Read after dst has closed at the end of the block above, so every page is in the file.
  out.bytes = read_file(copy.path);
  return out;
}

void check_healthy(const fs::path& file) {
  {
    std::ifstream in(file, std::ios::binary);
    char head[16] = {};
    in.read(head, sizeof head);
    // The first 16 bytes must be SQLite's file header; a file shorter than that fails the read and
    // is FOREIGN too.
    if (!in || std::string_view(head, 16) != std::string_view("SQLite format 3\0", 16))
      throw core::Refusal(422, FOREIGN);
  }
  std::vector<std::string> problems, tables;
  try {
    auto db = open_db(file, SQLITE_OPEN_READWRITE);
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db.get(), "PRAGMA integrity_check", -1, &raw, nullptr) != SQLITE_OK) {
      sqlite3_finalize(raw);
      throw core::Refusal(422, DAMAGED);
    }
    int rc;
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW)
      problems.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(raw, 0)));
    sqlite3_finalize(raw);
    // A sound file answers exactly one row, "ok"; more rows, other text or a failed step mean
    // DAMAGED.
    if (rc != SQLITE_DONE || problems.size() != 1 || problems[0] != "ok")
      throw core::Refusal(422, DAMAGED);
    if (sqlite3_prepare_v2(db.get(), "SELECT name FROM sqlite_master WHERE type = 'table'", -1,
                           &raw, nullptr) != SQLITE_OK) {
      sqlite3_finalize(raw);
      throw core::Refusal(422, DAMAGED);
    }
    while (sqlite3_step(raw) == SQLITE_ROW)
      tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(raw, 0)));
    sqlite3_finalize(raw);
  } catch (const core::Refusal&) {
    // A Refusal passes through unchanged; any other error, such as a failed open, becomes DAMAGED.
    // Both paths first remove the side files that opening the file may have left.
    remove_side_files(file);
    throw;
  } catch (const std::exception&) {
    remove_side_files(file);
    throw core::Refusal(422, DAMAGED);
  }
  remove_side_files(file);
  // A valid SQLite file without these tables is another program's database, hence FOREIGN rather
  // than DAMAGED.
  for (const char* needed : {"users", "clinics", "patients"})
    if (std::find(tables.begin(), tables.end(), needed) == tables.end())
      throw core::Refusal(422, FOREIGN);
}

json::object status() {
  const auto st = state::load();
  // Missing keys come back as 0, "" or an empty object.
  return json::object{{"last_at", read_int(st, "backup_at")},
                      {"error", read_str(st, "backup_error")},
                      {"checked_at", read_int(st, "backup_checked_at")},
                      {"stats", read_object(st, "backup_stats")}};
}

json::object run(bool force) noexcept {
  try {
    // The lock is held through the upload, so a second caller waits and then reads the fresh
    // status.
    std::lock_guard one_at_a_time(run_mutex());
    const auto st = state::load();
    // With no device token the clinic is not signed in: nothing is copied and no error is
    // recorded.
    if (read_str(st, "device_token").empty()) return status();
    try {
      const auto database = database_path();
      if (!database) throw std::runtime_error(NEEDS_SQLITE);
      auto snap = snapshot(*database);
      const auto hash = money::sha256_hex(snap.bytes);
      // The hash is of the raw database bytes, not of the gzip output, so it matches the hash
      // restore stores.
      if (!force && hash == read_str(st, "backup_content_hash")) {
        state::update({{"backup_checked_at", state::now_ms()}, {"backup_error", nullptr}});
        return status();
      }
      const auto gz = core::gzip(snap.bytes);
      snap.bytes = std::string();  // the raw copy is not needed during the upload
      const auto answer = cloud::upload("/pms/backups", "clinic.db.gz", gz,
                                        {{"sha256", money::sha256_hex(gz)},
                                         {"stats", json::serialize(snap.stats)},
                                         {"app_version", APP_VERSION}});
      json::value id = nullptr;
      if (answer.is_json && answer.json.is_object())
        if (const auto* v = answer.json.as_object().if_contains("id")) id = *v;
      // A numeric id is stored as its text, e.g. 42 becomes "42"; a string is kept and an absent
      // id is null.
      if (id.is_int64() || id.is_uint64()) id = json::serialize(id);
      const auto now = state::now_ms();
      state::update({{"backup_content_hash", hash},
                     {"backup_at", now},
                     {"backup_checked_at", now},
                     {"backup_stats", snap.stats},
                     {"backup_id", id},
                     {"backup_error", nullptr}});
      logger()->info("backup uploaded ({} bytes)", gz.size());
    } catch (const cloud::CloudError& e) {
      logger()->warn("backup failed: {}", e.detail);
      // The detail of a CloudError is already a sentence for a person and is stored as is; other
      // errors get the "Backup failed: " prefix.
      state::update({{"backup_error", e.detail}, {"backup_checked_at", state::now_ms()}});
    } catch (const std::exception& e) {
      logger()->warn("backup failed: {}", e.what());
      state::update({{"backup_error", std::string("Backup failed: ") + e.what()},
                     {"backup_checked_at", state::now_ms()}});
    }
    return status();
  } catch (const std::exception& e) {
    // Even the state file could not be written (disk full): the clinic goes on.
    try {
      logger()->error("backup could not record its result: {}", e.what());
    } catch (...) {
    }
  } catch (...) {
  }
  // Reached only when the handlers above could not write the state file; if even reading it fails,
  // an all-empty status is returned.
  try {
    return status();
  } catch (...) {
    return json::object{
        {"last_at", 0}, {"error", ""}, {"checked_at", 0}, {"stats", json::object{}}};
  }
}

std::string download(const std::string& backup_id) {
  cloud::Options o;
  o.timeout = DOWNLOAD_TIMEOUT;
  cloud::Answer a;
  try {
    a = cloud::request("GET", "/pms/backups/" + path_segment(backup_id) + "/download", o);
  } catch (const cloud::CloudError& e) {
    // Status 0 means unreachable and keeps its own message; an HTTP error keeps its status but
    // gets DOWNLOAD_FAILED.
    if (e.status == 0) throw;
    throw cloud::CloudError(e.status, DOWNLOAD_FAILED);
  }
  const bool redirect =
      a.status == 301 || a.status == 302 || a.status == 303 || a.status == 307 || a.status == 308;
  // request does not follow redirects by default, so the Location is fetched once through
  // fetch_plain, which sends no credential.
  if (redirect && !a.location.empty()) {
    try {
      a = cloud::fetch_plain(a.location, DOWNLOAD_TIMEOUT);
    } catch (const cloud::CloudError& e) {
      if (e.status == 0) throw;
      throw cloud::CloudError(e.status, DOWNLOAD_FAILED);
    }
  }
  // E.g. a 3xx with no Location fails here.
  if (a.status < 200 || a.status > 299) throw cloud::CloudError(a.status, DOWNLOAD_FAILED);
  // A JSON answer is re-serialized; it is not gzip, so gunzip in restore rejects it as DAMAGED.
  return a.is_json ? json::serialize(a.json) : std::move(a.bytes);
}

Restored restore(db::Store& store, const std::string& backup_id) {
  const auto database = database_path();
  if (!database) throw core::Refusal(422, NEEDS_SQLITE);
  const auto gz = download(backup_id);
  auto raw = core::gunzip(gz);
  if (!raw) throw core::Refusal(422, DAMAGED);

  auto folder = database->parent_path();
  if (folder.empty()) folder = ".";
  // Created in the database's own folder so the rename below stays within one filesystem.
  TempFile incoming = make_temp(folder, database->filename().string() + ".restore-", ".db");
  write_file(incoming.path, *raw);
  // Checked before any lock or close, so a bad backup never touches the live database or the
  // store.
  check_healthy(incoming.path);
  const auto hash = money::sha256_hex(*raw);
  // Frees the decompressed copy before the swap; the hash is all that is still needed.
  raw.reset();

  Restored out;
  {
    std::lock_guard files(file_mutex());
    // Units still running finish on the old file; new ones are refused until
    // the new file is in place, so no write can land in the file being replaced.
    try {
      store.close();
    } catch (const std::exception& e) {
      // A failed close leaves the store reopened and answers 503 with nothing changed.
      store.reopen();
      logger()->warn("restore refused: {}", e.what());
      throw core::Refusal(503, "The clinic's database is busy. Please try again in a moment.");
    }
    // Reopens the store on every exit from this block, including a throw from the copy or the
    // rename.
    struct Reopen {
      db::Store& store;
      ~Reopen() { store.reopen(); }
    } reopen{store};
    if (fs::exists(*database)) {
      // Everything in the write-ahead log goes into the file before it is copied.
      try {
        auto db = open_db(*database, SQLITE_OPEN_READWRITE);
        // Its result is ignored; the copy below is taken either way.
        sqlite3_exec(db.get(), "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
      } catch (const std::exception& e) {
        logger()->warn("checkpoint before restore failed: {}", e.what());
      }
      out.kept = fs::path(database->string() + ".before-restore-" + local_stamp());
      fs::copy_file(*database, out.kept, fs::copy_options::overwrite_existing);
      // The kept copy carries the old file's modification time, not the time of the restore.
      fs::last_write_time(out.kept, fs::last_write_time(*database));
    }
    fs::rename(incoming.path, *database);
    // Cleared so TempFile does not delete what now is the database.
    incoming.path.clear();
    // The old file's log and index must not be read as the new file's.
    remove_side_files(*database);
  }
  // Storing the restored content's hash makes the next run skip uploading the same bytes again.
  state::update({{"backup_content_hash", hash}, {"restored_from", backup_id}});
  logger()->info("database restored from backup {}", backup_id);
  return out;
}

}  // namespace vc::desktop::backup
