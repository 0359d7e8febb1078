/*
 * Tests StaticSite, which answers requests from one web folder. It serves the console under
 * /console/, a few fixed root files, patient pages from their folders' index.html, and a media
 * folder with no folder index. The fixture writes a tree in which each file holds its own relative
 * path, beside files outside the web folder that must never be reached, so a body shows exactly
 * which file was served. Cases cover content types, slash redirects, refusals, symlinks, caching
 * and ETags, gzip, and the warnings logged at construction when expected folders are absent. A
 * refused path yields no response at all rather than an error status.
 */
#include "app/http/static_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "app/core/gzip.h"
#include "app/core/log.h"

namespace vc::http {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::EndsWith;
using ::testing::Not;

// A folder of its own under the system temp folder, removed afterwards.
class TempDir {
 public:
  // The random number plus a process-wide counter keep names apart across processes and across
  // fixtures in one process. remove_all clears any leftover folder of the same name.
  TempDir() {
    static std::atomic<int> counter{0};
    path_ = fs::temp_directory_path() / ("vc-static-" + std::to_string(std::random_device{}()) +
                                         "-" + std::to_string(counter++));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Creates any missing parent folders first; binary mode writes the content byte for byte.
void write(const fs::path& file, const std::string& content) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}

// The warnings a block of code logs, as "LEVEL logger: message" tails.
class LogCapture {
 public:
  // Adds a 64-line ring buffer sink to the application's logging for the object's lifetime. Only
  // messages logged meanwhile are seen, and at most the last 64.
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)) {
    vc::log::add_sink(sink_);
  }
  ~LogCapture() { vc::log::remove_sink(sink_); }
  // Trailing CR and LF are stripped so EndsWith matchers can compare the message tail.
  std::vector<std::string> lines() const {
    auto out = sink_->last_formatted();
    for (auto& line : out)
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return out;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

// Builds the tail a warning line must end with, using the level and logger name the application's
// formatter writes.
std::string warning(const std::string& message) { return "WARNING vellumcrest.clinic: " + message; }

// target keeps the query after "?", while path holds only the path part.
Request make_request(std::string path, std::string method = "GET", std::string query = "") {
  Request r;
  r.method = std::move(method);
  r.target = query.empty() ? path : path + "?" + query;
  r.path = std::move(path);
  return r;
}

Request with_headers(Request r, std::vector<std::pair<std::string, std::string>> headers) {
  for (auto& h : headers) r.headers.push_back(std::move(h));
  return r;
}

// Every file holds its own name, so a body proves which file was served.
class StaticSiteTest : public ::testing::Test {
 protected:
  // Dotfiles, a backslash name and a colon name exist on disk, so their later refusal comes from
  // the serving rules and not from a missing file. secret.txt and the outside folder sit one level
  // above web.
  void SetUp() override {
    web_ = tmp_.path() / "web";
    for (const char* f : {"index.html",
                          "app.js",
                          "style.css",
                          "data.json",
                          "img.png",
                          "pic.JPG",
                          "photo.jpeg",
                          "icon.svg",
                          "favicon.ico",
                          "photo.webp",
                          "font.woff2",
                          "notes.txt",
                          "app.js.map",
                          "blob.bin",
                          "sub/index.html",
                          "public.css",
                          "public-brand.js",
                          "consent/index.html",
                          "reschedule/index.html",
                          "portal/index.html",
                          "pay/index.html",
                          "pay/pay.js",
                          "media/logo.svg",
                          "media/icons/index.html",
                          "media/icons/tooth.png",
                          ".env",
                          "media/.hidden",
                          "back\\slash.txt",
                          "c:d.txt",
                          "empty/readme.txt"})
      write(web_ / f, f);
    write(tmp_.path() / "secret.txt", "secret");
    write(tmp_.path() / "outside" / "page.html", "outside");
    write(tmp_.path() / "outside" / "index.html", "outside index");
  }

  fs::path web_;
  TempDir tmp_;
};

// Extension matching ignores case (.JPG). A .map file is served as JSON, and an unknown extension
// falls back to octet-stream. At this layer HEAD gets the same status, body and type as GET.
TEST_F(StaticSiteTest, ServesFilesWithTheirContentType) {
  StaticSite site(web_);
  struct Case {
    std::string path;
    std::string body;
    std::string type;
  };
  const Case cases[] = {
      {"/console/", "index.html", "text/html; charset=utf-8"},
      {"/console/index.html", "index.html", "text/html; charset=utf-8"},
      {"/console/sub/", "sub/index.html", "text/html; charset=utf-8"},
      {"/console/app.js", "app.js", "text/javascript"},
      {"/console/style.css", "style.css", "text/css"},
      {"/console/data.json", "data.json", "application/json"},
      {"/console/img.png", "img.png", "image/png"},
      {"/console/pic.JPG", "pic.JPG", "image/jpeg"},
      {"/console/photo.jpeg", "photo.jpeg", "image/jpeg"},
      {"/console/icon.svg", "icon.svg", "image/svg+xml"},
      {"/console/favicon.ico", "favicon.ico", "image/x-icon"},
      {"/console/photo.webp", "photo.webp", "image/webp"},
      {"/console/font.woff2", "font.woff2", "font/woff2"},
      {"/console/notes.txt", "notes.txt", "text/plain; charset=utf-8"},
      {"/console/app.js.map", "app.js.map", "application/json"},
      {"/console/blob.bin", "blob.bin", "application/octet-stream"},
      {"/public.css", "public.css", "text/css"},
      {"/public-brand.js", "public-brand.js", "text/javascript"},
      {"/consent/", "consent/index.html", "text/html; charset=utf-8"},
      {"/reschedule/", "reschedule/index.html", "text/html; charset=utf-8"},
      {"/portal/", "portal/index.html", "text/html; charset=utf-8"},
      {"/pay/", "pay/index.html", "text/html; charset=utf-8"},
      {"/pay/pay.js", "pay/pay.js", "text/javascript"},
      {"/media/logo.svg", "media/logo.svg", "image/svg+xml"},
      {"/media/icons/tooth.png", "media/icons/tooth.png", "image/png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    for (const char* method : {"GET", "HEAD"}) {
      SCOPED_TRACE(method);
      auto r = site.serve(make_request(c.path, method));
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, c.body);
      EXPECT_EQ(r->header("Content-Type"), c.type);
    }
  }
}

// A folder asked for without its slash gets a 307 to the slashed form, with the query string
// carried over. "/" goes to the console.
TEST_F(StaticSiteTest, RedirectsToTheFolderWithItsSlash) {
  StaticSite site(web_);
  struct Case {
    std::string path;
    std::string query;
    std::string location;
  };
  const Case cases[] = {
      {"/", "", "/console/"},
      {"/console", "", "/console/"},
      {"/console/sub", "", "/console/sub/"},
      // The patient's token must survive the redirect.
      {"/pay", "t=Ab12Cd34", "/pay/?t=Ab12Cd34"},
      {"/consent", "t=x&lang=hi", "/consent/?t=x&lang=hi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = site.serve(make_request(c.path, "GET", c.query));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 307);
    EXPECT_EQ(r->header("Location"), c.location);
  }
}

// Each case yields no response: missing files, a file with a slash, a folder without index.html, a
// prefix matched only partly, the /api prefix, methods other than GET and HEAD, and media folders
// even where an index.html exists.
TEST_F(StaticSiteTest, AnswersNothingOutsideItsFiles) {
  StaticSite site(web_);
  struct Case {
    std::string path;
    std::string method;
  };
  const Case cases[] = {
      {"/console/missing.js", "GET"},
      {"/console/app.js/", "GET"},  // a file is not a folder
      {"/console/empty/", "GET"},   // a folder without index.html
      {"/consolex/app.js", "GET"},  // only whole segments match a prefix
      {"/public.css/", "GET"},
      {"/api/console/", "GET"},  // static files live at the root only
      {"/patients", "GET"},
      {"/media/", "GET"},        // media has no folder index...
      {"/media/icons/", "GET"},  // ...even where an index.html exists
      {"/media/icons", "GET"},
      {"/console/app.js", "POST"},
      {"/console/app.js", "PUT"},
      {"/console/app.js", "DELETE"},
      {"/", "POST"},
      {"/public.css", "OPTIONS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    EXPECT_FALSE(site.serve(make_request(c.path, c.method)).has_value());
  }
}

TEST_F(StaticSiteTest, RefusesEveryWayOutOfTheFolder) {
  // Each of these would reach an existing file if the path were joined naively.
  fs::create_symlink(tmp_.path() / "secret.txt", web_ / "media" / "escape.svg");
  // Adds a folder symlink leading outside and a trap folder whose index.html links outside, and
  // replaces public.css with a link to a file outside.
  fs::create_directory_symlink(tmp_.path() / "outside", web_ / "outdir");
  fs::create_directories(web_ / "trap");
  fs::create_symlink(tmp_.path() / "outside" / "page.html", web_ / "trap" / "index.html");
  fs::remove(web_ / "public.css");
  fs::create_symlink(tmp_.path() / "secret.txt", web_ / "public.css");
  StaticSite site(web_);

  // For a web folder at /tmp/x/web the loop skips the root and adds three "/..", enough to climb
  // from web to the filesystem root whatever its depth.
  std::string to_root;  // "/.." once per component of the web folder
  for (auto it = web_.begin(); it != web_.end(); ++it)
    if (*it != web_.root_path()) to_root += "/..";

  // The explicit length 21 keeps the embedded NUL in the string, where a plain literal would stop
  // at it. Backslash and colon names are refused even though those files exist.
  const std::string cases[] = {
      "/console/../secret.txt",
      "/console/sub/../../secret.txt",
      "/consent/../../secret.txt",
      "/media/../../secret.txt",
      "/console" + to_root + "/etc/passwd",
      "/console/" + (tmp_.path() / "secret.txt").string(),  // "//tmp/...": absolute once joined
      "/console/.env",
      "/media/.hidden",
      "/console/back\\slash.txt",
      "/console/sub\\..\\..\\secret.txt",
      "/console/c:d.txt",
      std::string("/console/app.js\0.png", 21),
      "/media/escape.svg",          // symlinked file pointing outside
      "/console/outdir/page.html",  // symlinked folder pointing outside
      "/console/outdir/",
      "/console/trap/",  // a folder whose index.html points outside
      "/public.css",     // a fixed file that is a symlink outside
  };
  for (const auto& path : cases) {
    SCOPED_TRACE(path);
    for (const char* method : {"GET", "HEAD"}) {
      auto r = site.serve(make_request(path, method));
      // The message after << is only evaluated when the expectation fails, which is when r holds a
      // value, so dereferencing r there always has a value.
      EXPECT_FALSE(r.has_value()) << r->status << " " << r->body;
    }
  }
}

// A symlink whose target stays inside the web folder is followed and served with the target's
// content.
TEST_F(StaticSiteTest, FollowsSymlinksThatStayInside) {
  fs::create_symlink(web_ / "media" / "logo.svg", web_ / "media" / "alias.svg");
  StaticSite site(web_);
  auto r = site.serve(make_request("/media/alias.svg"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "media/logo.svg");
  EXPECT_EQ(r->header("Content-Type"), "image/svg+xml");
}

// Matching ignores case, accepts the x-gzip alias and a bare "*", and treats any zero weight such
// as q=0.000 as a refusal. Only whole coding names count, so "gzipped" does not match.
TEST(AcceptEncoding, TakesGzipUnlessItsWeightIsZero) {
  const std::pair<const char*, bool> cases[] = {
      {"gzip", true},
      {"gzip, deflate, br", true},
      {"br;q=1.0, GZIP;q=0.5", true},
      {"deflate, *", true},
      {"x-gzip", true},
      {"gzip;q=0", false},
      {"gzip; q=0.000, br", false},
      {"br, deflate", false},
      {"identity", false},
      {"", false},
      {"gzipped", false},
  };
  for (const auto& [header, taken] : cases) {
    SCOPED_TRACE(header);
    EXPECT_EQ(accepts_gzip(header), taken);
  }
}

// Files under assets/ with a hashed name get a one-year immutable lifetime. Everything else must
// revalidate and carries an ETag.
TEST_F(StaticSiteTest, HashedAssetsAreKeptForAYearAndTheRestRevalidated) {
  write(web_ / "assets" / "index-B4x9Qz1k.js", "console bundle");
  StaticSite site(web_);
  auto asset = site.serve(make_request("/console/assets/index-B4x9Qz1k.js"));
  ASSERT_TRUE(asset.has_value());
  EXPECT_EQ(asset->header("Cache-Control"), "public, max-age=31536000, immutable");
  for (const char* path :
       {"/console/", "/console/app.js", "/public.css", "/reschedule/", "/media/logo.svg"}) {
    SCOPED_TRACE(path);
    auto r = site.serve(make_request(path));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->header("Cache-Control"), "no-cache");
    const auto etag = r->header("ETag");
    ASSERT_TRUE(etag.has_value());
    // The same file asked again with its ETag: 304 and no body.
    for (const std::string& inm : {*etag, "W/" + *etag, "\"other\", " + *etag}) {
      auto again = site.serve(with_headers(make_request(path), {{"If-None-Match", inm}}));
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(again->status, 304) << inm;
      EXPECT_EQ(again->body, "");
      EXPECT_EQ(again->header("ETag"), etag);
    }
    auto changed = site.serve(with_headers(make_request(path), {{"If-None-Match", "\"old\""}}));
    EXPECT_EQ(changed->status, 200);
  }
  // A changed file has another ETag.
  const auto before = site.serve(make_request("/console/app.js"))->header("ETag");
  write(web_ / "app.js", "app.js, rebuilt");
  EXPECT_NE(site.serve(make_request("/console/app.js"))->header("ETag"), before);
}

// Four hundred log lines compress to well under a quarter of their size. The 4 KiB PNG is an image
// type and public.css is only ten bytes, so neither is compressed.
TEST_F(StaticSiteTest, TextIsGzippedForClientsThatAcceptIt) {
  std::string script;
  for (int i = 0; i < 400; ++i) script += "console.log('line " + std::to_string(i) + "');\n";
  write(web_ / "app.js", script);
  write(web_ / "media" / "big.png", std::string(4096, 'x'));
  StaticSite site(web_);

  auto plain = site.serve(make_request("/console/app.js"));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->body, script);
  EXPECT_FALSE(plain->header("Content-Encoding").has_value());
  // Vary is sent on compressible types even when the body is not compressed, so caches keep the
  // plain and gzipped forms apart. The PNG gets no Vary.
  EXPECT_EQ(plain->header("Vary"), "Accept-Encoding");

  for (const char* method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    auto packed = site.serve(
        with_headers(make_request("/console/app.js", method), {{"Accept-Encoding", "gzip, br"}}));
    ASSERT_TRUE(packed.has_value());
    EXPECT_EQ(packed->header("Content-Encoding"), "gzip");
    EXPECT_EQ(packed->header("Vary"), "Accept-Encoding");
    EXPECT_EQ(packed->header("Content-Type"), "text/javascript");
    // Both encodings of one file share one ETag.
    EXPECT_EQ(packed->header("ETag"), plain->header("ETag"));
    EXPECT_LT(packed->body.size(), script.size() / 4);
    // value_or turns a failed gunzip into a string that cannot equal the script, so the failure
    // shows as a mismatch.
    EXPECT_EQ(core::gunzip(packed->body).value_or("<not one gzip member>"), script);
  }
  auto refused =
      site.serve(with_headers(make_request("/console/app.js"), {{"Accept-Encoding", "gzip;q=0"}}));
  EXPECT_EQ(refused->body, script);
  // Images are compressed already, and tiny files are not worth it.
  auto image =
      site.serve(with_headers(make_request("/media/big.png"), {{"Accept-Encoding", "gzip"}}));
  EXPECT_FALSE(image->header("Content-Encoding").has_value());
  EXPECT_FALSE(image->header("Vary").has_value());
  auto tiny = site.serve(with_headers(make_request("/public.css"), {{"Accept-Encoding", "gzip"}}));
  EXPECT_EQ(tiny->body, "public.css");
}

// A tree with every expected folder present logs no warning while the site is built.
TEST_F(StaticSiteTest, CompleteFolderLogsNoWarning) {
  LogCapture capture;
  StaticSite site(web_);
  EXPECT_THAT(capture.lines(), Not(Contains(::testing::HasSubstr("WARNING"))));
}

// One missing patient page is warned about by name and path and not mounted. Other pages are still
// served and draw no warning.
TEST_F(StaticSiteTest, MissingPatientPageIsNotMountedAndIsReported) {
  fs::remove_all(web_ / "pay");
  LogCapture capture;
  StaticSite site(web_);

  EXPECT_THAT(
      capture.lines(),
      Contains(EndsWith(warning("patient page pay missing at " + (web_ / "pay").string()))));
  EXPECT_THAT(capture.lines(), Not(Contains(::testing::HasSubstr("patient page consent"))));
  for (const char* path : {"/pay/", "/pay", "/pay/pay.js"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(site.serve(make_request(path)).has_value());
  }
  auto consent = site.serve(make_request("/consent/"));
  ASSERT_TRUE(consent.has_value());
  EXPECT_EQ(consent->body, "consent/index.html");
}

TEST_F(StaticSiteTest, EachMissingPatientPageIsReported) {
  // Removing all four patient pages gives four warnings, one per page, while the console is still
  // served.
  for (const char* page : {"consent", "reschedule", "portal", "pay"}) fs::remove_all(web_ / page);
  LogCapture capture;
  StaticSite site(web_);
  for (const char* page : {"consent", "reschedule", "portal", "pay"}) {
    SCOPED_TRACE(page);
    EXPECT_THAT(capture.lines(),
                Contains(EndsWith(warning(std::string("patient page ") + page + " missing at " +
                                          (web_ / page).string()))));
    EXPECT_FALSE(site.serve(make_request(std::string("/") + page + "/")).has_value());
  }
  EXPECT_TRUE(site.serve(make_request("/console/")).has_value());
}

// A missing media folder logs its own warning, and only media paths stop resolving.
TEST_F(StaticSiteTest, MissingMediaFolderIsReported) {
  fs::remove_all(web_ / "media");
  LogCapture capture;
  StaticSite site(web_);
  EXPECT_THAT(capture.lines(),
              Contains(EndsWith(warning("media directory missing at " + (web_ / "media").string() +
                                        " — logo and icons unavailable"))));
  EXPECT_FALSE(site.serve(make_request("/media/logo.svg")).has_value());
  EXPECT_TRUE(site.serve(make_request("/console/app.js")).has_value());
}

// A missing web folder gives one warning, mounted() false, and no response for any path, fixed
// root files included. No warnings are logged for the folders that would sit inside it.
TEST_F(StaticSiteTest, MissingWebFolderServesNothing) {
  const auto missing = tmp_.path() / "no-such-web";
  LogCapture capture;
  StaticSite site(missing);

  EXPECT_FALSE(site.mounted());
  const auto lines = capture.lines();
  EXPECT_THAT(lines, Contains(EndsWith(warning("console assets not found at " + missing.string() +
                                               " — serving API only"))));
  // Nothing inside a folder that is not there is worth a warning of its own.
  EXPECT_THAT(lines, Not(Contains(::testing::HasSubstr("patient page"))));
  EXPECT_THAT(lines, Not(Contains(::testing::HasSubstr("media directory"))));
  for (const char* path : {"/", "/console", "/console/", "/console/index.html", "/public.css",
                           "/public-brand.js", "/media/logo.svg", "/consent/", "/pay/"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(site.serve(make_request(path)).has_value());
  }
}

// A path that names a regular file is treated like a missing folder.
TEST_F(StaticSiteTest, WebPathThatIsAFileCountsAsMissing) {
  LogCapture capture;
  StaticSite site(web_ / "app.js");
  EXPECT_FALSE(site.mounted());
  EXPECT_THAT(capture.lines(),
              Contains(EndsWith(warning("console assets not found at " +
                                        (web_ / "app.js").string() + " — serving API only"))));
  EXPECT_FALSE(site.serve(make_request("/")).has_value());
}

}  // namespace
}  // namespace vc::http
