// The console and the patient pages, served from the installation's web folder.
#pragma once

#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/http/message.h"

namespace vc::http {

// The content type answered for a file, by its extension (case-insensitive).
std::string content_type_for(const std::filesystem::path& file);

// The whole file as the body, when it is a regular file that can be read.
std::optional<Response> file_response(const std::filesystem::path& file, std::string content_type);

// Does an Accept-Encoding header take gzip ("gzip" or "*" without q=0)?
bool accepts_gzip(std::string_view accept_encoding);

// A route's JSON answer of a few kilobytes or more goes gzipped (at the
// fastest level: it is made afresh for every request) to a client whose
// Accept-Encoding takes gzip; every such answer says Vary: Accept-Encoding.
void compress_answer(const Request& req, Response& res);

class StaticSite {
 public:
  // Decides once what is mounted; a missing folder is logged, never fatal.
  explicit StaticSite(std::filesystem::path web_dir);

  // The answer for a GET or HEAD of a static path, or nothing when the path is
  // not one of ours (or names no servable file): the caller answers 404 then.
  // Files built with their content's hash in the name (the console's assets/)
  // are cached for a year; every other file is revalidated by its ETag. Text
  // goes gzipped to a client that accepts it.
  std::optional<Response> serve(const Request& req) const;

  bool mounted() const { return present_; }

  static constexpr std::string_view PATIENT_PAGES[] = {"consent", "reschedule", "portal", "pay"};

 private:
  // A folder whose files are reachable under a URL prefix.
  struct Mount {
    std::filesystem::path root;  // canonical
    bool folder_index = false;   // a folder answers its index.html
  };

  std::optional<Response> from_mount(const Mount& mount, std::string_view prefix,
                                     const Request& req) const;
  std::optional<Response> single_file(const std::string& name, std::string content_type) const;
  std::optional<Response> find(const Request& req) const;
  Response for_the_wire(const Request& req, Response res) const;

  // Compressed bodies by ETag, so a file is compressed once per content.
  struct Compressed {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<const std::string>> by_etag;
  };
  std::unique_ptr<Compressed> compressed_ = std::make_unique<Compressed>();

  bool present_ = false;
  std::filesystem::path root_;  // canonical web folder
  std::optional<Mount> console_;
  std::optional<Mount> pages_[std::size(PATIENT_PAGES)];
  std::optional<Mount> media_;
};

}  // namespace vc::http
