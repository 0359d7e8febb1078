/*
 * Computes SHA-256 digests and reads and writes whole files. A write goes to a uniquely named
 * temporary file beside the target and reaches the final name only by rename after fsync;
 * fsync_folder then makes the rename itself durable.
 */
#include "app/core/files.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "app/core/ids.h"

namespace vc::core {

namespace fs = std::filesystem;

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // High nibble first, so a 32-byte digest becomes 64 characters.
    out += HEX[digest[i] >> 4];
    out += HEX[digest[i] & 0x0f];
  }
  return out;
}

void fsync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  // A folder that cannot be opened is skipped without an error.
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

void write_file_atomically(const fs::path& target, std::string_view bytes) {
  fs::create_directories(target.parent_path());
  const auto tmp =
      target.parent_path() / ("." + target.filename().string() + "." + new_token(8) + ".tmp");
  // O_EXCL makes the open fail rather than reuse an existing file; the random suffix keeps
  // concurrent writers apart.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) throw std::runtime_error("cannot create " + tmp.string() + ": " + strerror(errno));
  std::size_t done = 0;
  bool ok = true;
  while (ok && done < bytes.size()) {
    const auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write counts as failure, so the loop cannot spin; EINTR retries the same write.
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  // fsync is evaluated before ok, so the file is still synced and closed after a failed write.
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    throw std::runtime_error("cannot write " + tmp.string());
  }
  fs::rename(tmp, target);
  fsync_folder(target.parent_path());
}

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

}  // namespace vc::core
