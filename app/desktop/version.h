// The program's version, as the build stamps it.
#pragma once

namespace vc::desktop {

inline constexpr const char* APP_NAME = "Vellumcrest Clinic";
inline constexpr const char* APP_VERSION = VC_VERSION;

}  // namespace vc::desktop
