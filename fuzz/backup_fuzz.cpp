// A downloaded backup as a restore first checks it: gunzip, then the checks
// that the file is an intact SQLite database of this system.
//
// Input: one byte choosing whether the rest is gzip (else it is the database
// file itself), then the bytes.
#include <fstream>

#include "app/core/errors.h"
#include "app/core/gzip.h"
#include "app/core/log.h"
#include "app/desktop/backup.h"
#include "fuzz/fuzz_support.h"

using namespace vc;
namespace backup = vc::desktop::backup;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log::set_level(spdlog::level::off);
  core::install_settings(fuzz::scratch_settings());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const bool gzipped = in.byte() % 2 == 0;
  const auto bytes = in.rest();
  std::string file(bytes);
  if (gzipped) {
    const auto raw = core::gunzip(bytes);
    if (!raw) return 0;
    // Our own gzip of what was read reads back to it.
    VC_FUZZ_CHECK(core::gunzip(core::gzip(*raw)) == raw);
    file = *raw;
  }
  const auto path = std::filesystem::path(core::settings()->data_dir) / "incoming.db";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(file.data(), static_cast<std::streamsize>(file.size()));
  }
  try {
    backup::check_healthy(path);
  } catch (const core::Refusal& r) {
    VC_FUZZ_CHECK(r.status == 422);
    VC_FUZZ_CHECK(std::string(r.what()) == backup::DAMAGED ||
                  std::string(r.what()) == backup::FOREIGN);
  }
  return 0;
}
