// gzip through zlib, for backups and for answers sent compressed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vc::core {

// One gzip member with a zero modification time, so the same bytes at the same
// level always give the same file. Level 1 (fast) to 9 (small).
constexpr int GZIP_FASTEST = 1;
constexpr int GZIP_SMALLEST = 9;
std::string gzip(std::string_view bytes, int level = 6);

// The bytes of one whole, intact gzip member; nothing for anything else (a cut
// file, a bad checksum, bytes after the member).
std::optional<std::string> gunzip(std::string_view gz);

}  // namespace vc::core
