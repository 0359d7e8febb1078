// Where the checkout that built this program lies (the shipped data files and
// the built console are found there in development and tests).
#pragma once

#include <filesystem>

namespace vc::core {

std::filesystem::path source_dir();

}  // namespace vc::core
