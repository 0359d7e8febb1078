/*
 * Reads and writes the installation's JSON state file in the data folder. load parses the whole
 * file under a process-wide recursive lock, and update holds the same lock across its load, merge
 * and write so two updates cannot drop each other's keys. Writes go to a .tmp sibling that is
 * fully written and fsynced, then renamed over the file, and the folder is synced so the rename is
 * durable too. pretty produces the on-disk form, one space of indent per level.
 */
#include "app/desktop/state_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "app/core/clock.h"
#include "app/core/settings.h"

namespace vc::desktop::state {

namespace json = boost::json;

namespace {

std::recursive_mutex& the_lock() {
  static std::recursive_mutex m;
  return m;
}

// Example: {"a":[1]} becomes "{", newline, one space, "a": "[", newline, two spaces, "1", newline,
// one space, "]", newline, "}". Keys go through json::serialize so quotes and control characters
// are escaped.
void write_pretty(std::string& out, const json::value& v, int depth) {
  const auto indent = [&](int d) {
    out += '\n';
    out.append(static_cast<std::size_t>(d), ' ');
  };
  if (v.is_object()) {
    const auto& o = v.get_object();
    if (o.empty()) {
      out += "{}";
      return;
    }
    out += '{';
    bool first = true;
    for (const auto& [k, item] : o) {
      if (!first) out += ',';
      first = false;
      indent(depth + 1);
      out += json::serialize(json::string(k));
      out += ": ";
      write_pretty(out, item, depth + 1);
    }
    indent(depth);
    out += '}';
  } else if (v.is_array()) {
    const auto& a = v.get_array();
    if (a.empty()) {
      out += "[]";
      return;
    }
    out += '[';
    bool first = true;
    for (const auto& item : a) {
      if (!first) out += ',';
      first = false;
      indent(depth + 1);
      write_pretty(out, item, depth + 1);
    }
    indent(depth);
    out += ']';
  } else {
    out += json::serialize(v);
  }
}

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& p) {
  // Reads errno as it stands, which is why the callers restore it after close.
  throw std::runtime_error(what + " " + p.string() + ": " + std::strerror(errno));
}

// Writes every byte and flushes it to the disk before the rename makes it the
// file: a crash then leaves either the old file or the whole new one.
void write_synced(const std::filesystem::path& p, const std::string& bytes) {
  // Mode 0600 limits a newly created file to this user; O_TRUNC clears a .tmp left by an earlier
  // failed write.
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) fail("cannot write", p);
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may take fewer bytes than asked, so the loop resumes at done; EINTR retries the same
    // call.
    const auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int saved = errno;
      ::close(fd);
      errno = saved;
      fail("cannot write", p);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    fail("cannot sync", p);
  }
  ::close(fd);
}

// The rename itself lives in the folder's entry list.
void sync_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A folder that cannot be opened is skipped and fsync errors are ignored, as the file itself is
  // already written.
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

std::filesystem::path path() {
  return std::filesystem::path(core::settings()->data_path()) / "desktop.json";
}

std::unique_lock<std::recursive_mutex> lock() { return std::unique_lock(the_lock()); }

std::string pretty(const json::value& v) {
  std::string out;
  write_pretty(out, v, 0);
  return out;
}

json::object load() {
  auto held = lock();
  std::ifstream in(path(), std::ios::binary);
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  boost::system::error_code ec;
  auto v = json::parse(text.str(), ec);
  // Bad JSON or a non-object top level reads as empty, the same as a missing file.
  if (ec || !v.is_object()) return {};
  return std::move(v.as_object());
}

json::value get(std::string_view key, json::value fallback) {
  // load takes the lock itself; get does not hold it afterwards, so a read-then-update needs
  // lock().
  auto all = load();
  if (auto* v = all.if_contains(key)) return *v;
  return fallback;
}

json::object update(const json::object& changes) {
  auto held = lock();
  auto current = load();
  for (const auto& [k, v] : changes) {
    // Example: changes {"a":1,"b":null} applied to {"b":2,"c":3} give {"a":1,"c":3}.
    if (v.is_null())
      current.erase(k);
    else
      current[k] = v;
  }
  const auto target = path();
  auto tmp = target;
  tmp += ".tmp";
  write_synced(tmp, pretty(current));
  std::error_code ec;
  // rename replaces the target in one step, so readers see either the old file or the whole new
  // one.
  std::filesystem::rename(tmp, target, ec);
  if (ec) throw std::runtime_error("cannot replace " + target.string() + ": " + ec.message());
  sync_folder(target.parent_path());
  return current;
}

std::int64_t now_ms() {
  return static_cast<std::int64_t>(core::now_utc().time_since_epoch().count()) * 1000;
}

}  // namespace vc::desktop::state
