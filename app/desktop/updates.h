// Whether a newer release exists, and the reading feed (professional news and
// notices). Both are fetched by the housekeeping worker or on request, kept in
// the state file, and shown from there, so the console has the last known
// answer even offline. The program never downloads or installs a release.
#pragma once

#include <boost/json.hpp>
#include <optional>
#include <vector>

namespace vc::desktop {

namespace updates {

// Asks the service, keeps the answer or the error, and answers current().
boost::json::object check();
// {current, latest, update_available, mandatory, url, size_mb, notes_since, checked_at, error}
boost::json::object current();

}  // namespace updates

namespace reading {

inline constexpr int FIRST_RUN_NEW_DAYS = 7;
inline constexpr std::size_t SEEN_KEEP = 400;

// Fetches the feed; on the installation's first success, notices older than
// FIRST_RUN_NEW_DAYS count as seen. Answers current().
boost::json::object refresh();
// {available, notices (each with `new`), unseen, benchwell, weekly_molargram, checked_at, error}
boost::json::object current();
// {unseen, latest}: the first new notice, or null.
boost::json::object summary();
// Marks the given notice ids (all listed notices when none are given) as seen.
boost::json::object mark_seen(const std::optional<std::vector<std::int64_t>>& ids);

}  // namespace reading

}  // namespace vc::desktop
