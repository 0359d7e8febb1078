#include "app/core/source_dir.h"

namespace vc::core {

// Only this file sees the checkout's path, so every other object file is the
// same in every checkout and the compiler cache serves them all.
std::filesystem::path source_dir() { return VC_SOURCE_DIR; }

}  // namespace vc::core
