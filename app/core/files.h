// Files in the data folder written so that a crash never leaves half a file
// under the final name, and content digests.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vc::core {

// Lower-case hexadecimal SHA-256 of `bytes`.
std::string sha256_hex(std::string_view bytes);

// Flushes a folder's entries (a rename or unlink inside it) to disk.
void fsync_folder(const std::filesystem::path& folder);

// Writes `bytes` to a temporary file beside `target`, flushes it, renames it
// over `target` and flushes the folder. Creates the folder when missing.
void write_file_atomically(const std::filesystem::path& target, std::string_view bytes);

// The whole file, or nullopt when it cannot be opened.
std::optional<std::string> read_file(const std::filesystem::path& path);

}  // namespace vc::core
