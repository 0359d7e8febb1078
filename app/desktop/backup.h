// Backups of the clinic's SQLite database to the cloud account, and restoring
// one of them over the local database. The snapshot is SQLite's online backup,
// so the clinic keeps working while it is taken; nothing is uploaded when the
// content has not changed since the last upload or restore.
#pragma once

#include <boost/json.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/store.h"

namespace vc::desktop::backup {

inline constexpr const char* NEEDS_SQLITE = "Backups need the local SQLite database";
inline constexpr const char* NOT_CONNECTED = "Sign in with your Vellumcrest account first";
inline constexpr const char* CHOOSE_A_BACKUP = "Choose a backup";
inline constexpr const char* DAMAGED = "That backup is damaged";
inline constexpr const char* FOREIGN = "That file is not a Vellumcrest Clinic database";
inline constexpr const char* DOWNLOAD_FAILED = "Could not download that backup";
inline constexpr long DOWNLOAD_TIMEOUT = 120;

// The database file the setting database_url names, when it is SQLite.
std::optional<std::filesystem::path> database_path();

// A consistent copy of the live database and the row counts of its main tables.
struct Snapshot {
  std::string bytes;
  boost::json::object stats;
};
Snapshot snapshot(const std::filesystem::path& database);

// Throws core::Refusal(422) with DAMAGED or FOREIGN unless the file is an
// intact SQLite database holding the tables every clinic has.
void check_healthy(const std::filesystem::path& file);

// Makes a backup when one is due (always when forced) and answers the backup
// status. Never throws: a failure is kept in the state file and shown there.
boost::json::object run(bool force = false) noexcept;
// {last_at, error, checked_at, stats} from the state file.
boost::json::object status();

// The backup's gzip bytes from the cloud service (a redirect is followed once,
// without the device credential). Throws cloud::CloudError.
std::string download(const std::string& backup_id);

struct Restored {
  std::filesystem::path kept;  // the replaced database's copy; empty when there was none
};
// Replaces the local database with the backup. The store is closed around the
// swap (requests meanwhile are answered 503) and reopened on the new file.
// Throws cloud::CloudError, or core::Refusal with DAMAGED or FOREIGN; the
// local database and the state file are untouched when it throws.
Restored restore(db::Store& store, const std::string& backup_id);

}  // namespace vc::desktop::backup
