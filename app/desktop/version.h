// The desktop program's name, version and release notes.
#pragma once

#include <boost/json.hpp>

namespace vc::desktop {

inline constexpr const char* APP_NAME = "Vellumcrest Clinic";
// The desktop release: sent to the cloud service, in its User-Agent, and
// printed by the launcher's --version.
inline constexpr const char* APP_VERSION = "1.3.0";

// Newest release first: {"version", "notes": [...]}, one object per release.
const boost::json::array& changelog();

}  // namespace vc::desktop
