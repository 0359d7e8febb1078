#include "app/http/static_files.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/core/gzip.h"
#include "app/core/log.h"
#include "app/core/text.h"

namespace vc::http {

namespace fs = std::filesystem;

namespace {

struct TypeByExtension {
  std::string_view ext;
  std::string_view type;
};

// HTML and plain text carry their charset because nothing else declares it for
// them; scripts and styles take the encoding of the page that loads them.
constexpr TypeByExtension CONTENT_TYPES[] = {
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".css", "text/css"},
    {".js", "text/javascript"},
    {".mjs", "text/javascript"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".webmanifest", "application/manifest+json"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".svg", "image/svg+xml"},
    {".ico", "image/x-icon"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".txt", "text/plain; charset=utf-8"},
};

// Paths are UTF-8 on the wire; going through u8string keeps them so on Windows,
// where a narrow string would be read in the local code page.
fs::path from_utf8(std::string_view s) { return fs::path(std::u8string(s.begin(), s.end())); }

std::string to_utf8(const fs::path& p) {
  const auto u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}

// Request::path is already percent-decoded, so every trick arrives here in
// plain form. Anything that could step out of the folder, name a hidden file,
// or mean something else to the Windows file API (backslash, drive or stream
// colon) is refused before the file system sees it.
std::optional<fs::path> safe_relative(std::string_view rest) {
  if (rest.find("..") != std::string_view::npos) return std::nullopt;
  if (rest.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos)
    return std::nullopt;
  fs::path rel;
  std::size_t i = 0;
  while (i <= rest.size()) {
    auto j = rest.find('/', i);
    if (j == std::string_view::npos) j = rest.size();
    const auto seg = rest.substr(i, j - i);
    if (!seg.empty()) {
      if (seg.front() == '.') return std::nullopt;
      rel /= from_utf8(seg);
    }
    i = j + 1;
  }
  return rel;
}

bool is_inside(const fs::path& root, const fs::path& p) {
  auto [r, q] = std::mismatch(root.begin(), root.end(), p.begin(), p.end());
  return r == root.end();
}

// The real location of root/rel with every symlink followed, provided it is
// still within root.
std::optional<fs::path> resolve_inside(const fs::path& root, const fs::path& rel) {
  std::error_code ec;
  auto resolved = fs::weakly_canonical(root / rel, ec);
  if (ec || !is_inside(root, resolved)) return std::nullopt;
  return resolved;
}

std::optional<std::string> read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

// "/pay?t=..." must reach the page as "/pay/?t=...": the token rides along.
Response redirect_to_folder(const Request& req, std::string_view path) {
  std::string location(path);
  location += '/';
  if (auto q = req.target.find('?'); q != std::string::npos) location += req.target.substr(q);
  return Response::redirect(std::move(location), 307);
}

bool under_prefix(std::string_view path, std::string_view prefix) {
  return path.starts_with(prefix) && (path.size() == prefix.size() || path[prefix.size()] == '/');
}

// Text compresses well; images, fonts and archives already are compressed.
bool compressible(std::string_view content_type) {
  return content_type.starts_with("text/") || content_type.starts_with("application/json") ||
         content_type.starts_with("application/manifest+json") ||
         content_type.starts_with("image/svg+xml");
}

// Below this a gzip wrapper costs about what it saves.
constexpr std::size_t MIN_GZIP_BYTES = 512;
// The compressed bodies kept: the console's files and the patient pages.
constexpr std::size_t MAX_COMPRESSED = 64;

// A strong validator from the bytes themselves (FNV-1a 64 and the length), so
// a rebuilt file that did not change keeps its ETag.
std::string etag_of(std::string_view bytes) {
  std::uint64_t h = 1469598103934665603ULL;
  for (const unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return fmt::format("\"{:016x}-{:x}\"", h, bytes.size());
}

bool etag_matches(std::string_view if_none_match, std::string_view etag) {
  std::size_t i = 0;
  while (i < if_none_match.size()) {
    auto j = if_none_match.find(',', i);
    if (j == std::string_view::npos) j = if_none_match.size();
    auto item = core::trim(if_none_match.substr(i, j - i));
    if (item == "*") return true;
    if (item.starts_with("W/")) item.remove_prefix(2);
    if (item == etag) return true;
    i = j + 1;
  }
  return false;
}

}  // namespace

bool accepts_gzip(std::string_view accept_encoding) {
  std::size_t i = 0;
  while (i < accept_encoding.size()) {
    auto j = accept_encoding.find(',', i);
    if (j == std::string_view::npos) j = accept_encoding.size();
    const auto item = accept_encoding.substr(i, j - i);
    i = j + 1;
    const auto semi = item.find(';');
    const auto coding = lower(core::trim(item.substr(0, semi)));
    if (coding != "gzip" && coding != "x-gzip" && coding != "*") continue;
    if (semi == std::string_view::npos) return true;
    // "q=0" (or 0.0, 0.000) refuses the coding; any other weight takes it.
    auto params = lower(item.substr(semi + 1));
    params.erase(std::remove(params.begin(), params.end(), ' '), params.end());
    const auto q = params.find("q=");
    if (q == std::string::npos) return true;
    const auto value = params.substr(q + 2, params.find(';', q) - (q + 2));
    if (value.find_first_not_of("0.") != std::string::npos) return true;
  }
  return false;
}

void compress_answer(const Request& req, Response& res) {
  // Below this the answer fits a few packets and compressing it costs more
  // than it saves.
  constexpr std::size_t MIN_ANSWER_GZIP = 4 * 1024;
  if (res.body.size() < MIN_ANSWER_GZIP || res.header("Content-Encoding") ||
      !compressible(res.header("Content-Type").value_or("")))
    return;
  res.set_header("Vary", "Accept-Encoding");
  if (!accepts_gzip(req.header("Accept-Encoding").value_or(""))) return;
  res.body = core::gzip(res.body, core::GZIP_FASTEST);
  res.set_header("Content-Encoding", "gzip");
}

std::optional<Response> file_response(const fs::path& file, std::string content_type) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  auto body = read_file(file);
  if (!body) return std::nullopt;
  return Response::text(std::move(*body), std::move(content_type));
}

std::string content_type_for(const fs::path& file) {
  const auto ext = lower(to_utf8(file.extension()));
  for (const auto& [e, type] : CONTENT_TYPES)
    if (ext == e) return std::string(type);
  return "application/octet-stream";
}

StaticSite::StaticSite(fs::path web_dir) {
  auto log = vc::log::get("vellumcrest.clinic");
  std::error_code ec;
  if (fs::is_directory(web_dir, ec)) root_ = fs::canonical(web_dir, ec);
  if (root_.empty() || ec) {
    log->warn("console assets not found at {} — serving API only", to_utf8(web_dir));
    return;
  }
  present_ = true;
  console_ = Mount{root_, true};

  auto sub_mount = [&](std::string_view name, bool folder_index) -> std::optional<Mount> {
    std::error_code sub_ec;
    const auto dir = root_ / from_utf8(name);
    if (!fs::is_directory(dir, sub_ec)) return std::nullopt;
    auto canonical = fs::canonical(dir, sub_ec);
    if (sub_ec) return std::nullopt;
    return Mount{std::move(canonical), folder_index};
  };
  for (std::size_t i = 0; i < std::size(PATIENT_PAGES); ++i) {
    pages_[i] = sub_mount(PATIENT_PAGES[i], true);
    if (!pages_[i])
      log->warn("patient page {} missing at {}", PATIENT_PAGES[i],
                to_utf8(web_dir / from_utf8(PATIENT_PAGES[i])));
  }
  media_ = sub_mount("media", false);
  if (!media_)
    log->warn("media directory missing at {} — logo and icons unavailable",
              to_utf8(web_dir / "media"));
}

std::optional<Response> StaticSite::serve(const Request& req) const {
  auto found = find(req);
  if (!found || found->status != 200) return found;
  return for_the_wire(req, std::move(*found));
}

Response StaticSite::for_the_wire(const Request& req, Response res) const {
  // Vite names everything under assets/ after its content: a new build is a
  // new name, so the old one never needs asking about again.
  const bool hashed = under_prefix(req.path, "/console/assets");
  res.set_header("Cache-Control", hashed ? "public, max-age=31536000, immutable" : "no-cache");
  const auto etag = etag_of(res.body);
  res.set_header("ETag", etag);
  const auto type = res.header("Content-Type").value_or("");
  const bool varies = compressible(type) && res.body.size() >= MIN_GZIP_BYTES;
  if (varies) res.set_header("Vary", "Accept-Encoding");
  if (const auto inm = req.header("If-None-Match"); inm && etag_matches(*inm, etag)) {
    res.status = 304;
    res.body.clear();
    return res;
  }
  if (!varies || !accepts_gzip(req.header("Accept-Encoding").value_or(""))) return res;

  std::shared_ptr<const std::string> packed;
  {
    std::lock_guard lock(compressed_->mutex);
    if (auto it = compressed_->by_etag.find(etag); it != compressed_->by_etag.end())
      packed = it->second;
  }
  if (!packed) {
    packed = std::make_shared<const std::string>(core::gzip(res.body, core::GZIP_SMALLEST));
    std::lock_guard lock(compressed_->mutex);
    // A handful of files: forget them all rather than keep old builds forever.
    if (compressed_->by_etag.size() >= MAX_COMPRESSED) compressed_->by_etag.clear();
    compressed_->by_etag.emplace(etag, packed);
  }
  res.body = *packed;
  res.set_header("Content-Encoding", "gzip");
  return res;
}

std::optional<Response> StaticSite::find(const Request& req) const {
  if (!present_ || (req.method != "GET" && req.method != "HEAD")) return std::nullopt;
  const std::string_view path = req.path;

  if (path == "/") return Response::redirect("/console/", 307);
  if (path == "/public.css") return single_file("public.css", "text/css");
  if (path == "/public-brand.js") return single_file("public-brand.js", "text/javascript");

  if (under_prefix(path, "/console")) return from_mount(*console_, "/console", req);
  if (media_ && under_prefix(path, "/media")) return from_mount(*media_, "/media", req);
  for (std::size_t i = 0; i < std::size(PATIENT_PAGES); ++i) {
    const std::string prefix = "/" + std::string(PATIENT_PAGES[i]);
    if (pages_[i] && under_prefix(path, prefix)) return from_mount(*pages_[i], prefix, req);
  }
  return std::nullopt;
}

std::optional<Response> StaticSite::single_file(const std::string& name,
                                                std::string content_type) const {
  auto file = resolve_inside(root_, from_utf8(name));
  if (!file) return std::nullopt;
  return file_response(*file, std::move(content_type));
}

std::optional<Response> StaticSite::from_mount(const Mount& mount, std::string_view prefix,
                                               const Request& req) const {
  const std::string_view path = req.path;
  const auto rest = path.substr(prefix.size());
  const auto rel = safe_relative(rest);
  if (!rel) return std::nullopt;
  auto target = resolve_inside(mount.root, *rel);
  if (!target) return std::nullopt;

  std::error_code ec;
  const auto st = fs::status(*target, ec);
  if (ec) return std::nullopt;
  if (fs::is_directory(st)) {
    if (!mount.folder_index) return std::nullopt;
    // Relative links in the page resolve against the folder only with the slash.
    if (!path.ends_with('/')) return redirect_to_folder(req, path);
    auto index = resolve_inside(mount.root, *rel / "index.html");
    if (!index) return std::nullopt;
    return file_response(*index, content_type_for(*index));
  }
  // "file.js/" names a folder that is not there.
  if (path.ends_with('/')) return std::nullopt;
  return file_response(*target, content_type_for(*target));
}

}  // namespace vc::http
