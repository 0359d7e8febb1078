// What the launcher needs of the operating system, behind one small interface
// each: the single running copy, the app window's browser, the default
// browser, and the tray icon. platform_linux.cpp and platform_windows.cpp
// implement it; only the one for the system being built is compiled.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vc::launcher {

// Held for the life of the process; the first copy gets one, a second launch
// gets nothing.
class InstanceLock {
 public:
  virtual ~InstanceLock() = default;
};
std::unique_ptr<InstanceLock> claim_single_instance(const std::filesystem::path& data_dir);

// The browser that opens the app window (Edge, Chrome or Chromium), if any.
std::optional<std::filesystem::path> find_app_browser();

// A started process that can be waited for.
class Process {
 public:
  virtual ~Process() = default;
  virtual void wait() = 0;
};
std::unique_ptr<Process> start_process(const std::filesystem::path& program,
                                       const std::vector<std::string>& args);

// Opens the address in the system's default browser; nothing to watch.
void open_default_browser(const std::string& url);

// The tray icon and its menu.
struct TrayMenu {
  std::function<void()> open;
  std::function<void()> back_up;
  std::function<void()> quit;
};
class Tray {
 public:
  virtual ~Tray() = default;
  virtual void stop() = 0;
};
// Nothing when this desktop offers no tray; the caller logs that.
std::unique_ptr<Tray> create_tray(const std::filesystem::path& icon, TrayMenu menu);

// The folder of the running program (the tray icon's image lives there).
std::filesystem::path program_folder();

// A windowed build has no console: its output goes to the null device.
void detach_from_console_if_windowed();

}  // namespace vc::launcher
