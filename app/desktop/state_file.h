// The installation's own state, `desktop.json` beside the database: facts
// about this PC (its cloud credential, backup and update state, paired PCs),
// never about the clinic, so a restored database never brings them along.
// Every read goes to the file; callers never keep the object.
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string_view>

namespace vc::desktop::state {

std::filesystem::path path();  // desktop.json in the data folder

// The whole object; a missing or unreadable file reads as empty.
boost::json::object load();
// One key from a fresh load, or `fallback`.
boost::json::value get(std::string_view key, boost::json::value fallback = nullptr);
// Applies the changes in order (null removes a key, anything else sets it),
// writes the file atomically and returns the new object. A write failure
// throws and leaves the old file in place.
boost::json::object update(const boost::json::object& changes);

// The process-wide lock of load and update. Re-entrant, so that a caller
// changing part of one key (read the `lan` object, change a device, write it
// back) can hold it across its read and its update.
std::unique_lock<std::recursive_mutex> lock();

// Now, in milliseconds since the epoch, from the program's clock (which tests
// pin): the unit of every time kept in the state file.
std::int64_t now_ms();

// The object as written: UTF-8, an indent of one space.
std::string pretty(const boost::json::value& v);

}  // namespace vc::desktop::state
