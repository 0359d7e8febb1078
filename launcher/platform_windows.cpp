// Windows: a named mutex for the single running copy, Edge or Chrome from the
// program folders for the app window, the shell for the default browser, and
// a notification-area icon with its menu. Compiled only on Windows.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <shellapi.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "launcher/platform.h"

namespace vc::launcher {

namespace fs = std::filesystem;

namespace {

// Every copy that asks for this name gets the same kernel object, which is how
// claim_single_instance tells a later launch from the first.
constexpr const wchar_t* MUTEX_NAME = L"VellumcrestClinicSingleInstance";
// WM_APP and above are free for private use, so the shell's tray callbacks cannot be confused with
// a system message.
constexpr UINT TRAY_MESSAGE = WM_APP + 1;
// These ids travel back in the low word of WPARAM with WM_COMMAND, where proc maps each one to its
// TrayMenu callback.
enum MenuItem : UINT { OPEN = 1, BACK_UP = 2, QUIT = 3 };

// Two passes: the call with a null buffer returns the length in UTF-16 units, and the second fills
// a string of exactly that size. Empty input returns early because a zero length makes
// MultiByteToWideChar fail.
std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// Closing the handle releases this process's reference, so once the process ends the name is free
// for the next launch.
class MutexInstance : public InstanceLock {
 public:
  explicit MutexInstance(HANDLE h) : h_(h) {}
  ~MutexInstance() override { CloseHandle(h_); }

 private:
  HANDLE h_;
};

// wait blocks with no timeout; the destructor only closes the handle and leaves the process
// running.
class WinProcess : public Process {
 public:
  explicit WinProcess(HANDLE h) : h_(h) {}
  ~WinProcess() override { CloseHandle(h_); }
  void wait() override { WaitForSingleObject(h_, INFINITE); }

 private:
  HANDLE h_;
};

// Command-line quoting as the C runtime of the started program reads it.
std::wstring quoted(const std::wstring& arg) {
  // Plain arguments pass unchanged, but an empty one falls through and becomes "", so it keeps its
  // place in the argument list.
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  // Backslashes are held back because their meaning depends on the next character: they are
  // literal unless a quote follows.
  std::size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    // Before a quote each held backslash is doubled and one more escapes the quote, so a\" becomes
    // a\\\" and the child reads a\".
    if (c == L'"')
      out.append(slashes * 2 + 1, L'\\');
    else
      out.append(slashes, L'\\');
    slashes = 0;
    out += c;
  }
  // Trailing backslashes are doubled so that the closing quote stays unescaped, e.g. "my dir\"
  // ends as "my dir\\".
  out.append(slashes * 2, L'\\');
  return out + L"\"";
}

// The icon's hidden window and message loop live on a thread of their own. The constructor spins
// until that thread has either added the icon or given up, so ok() is settled before create_tray
// reads it.
class WinTray : public Tray {
 public:
  WinTray(const fs::path& icon, TrayMenu menu) : menu_(std::move(menu)) {
    // ready is on the constructor's stack; the spin below keeps it alive until run has set it,
    // after which run no longer touches it.
    std::atomic<bool> ready{false};
    thread_ = std::thread([this, icon, &ready] { run(icon, ready); });
    while (!ready.load()) Sleep(10);
  }
  ~WinTray() override { stop(); }
  bool ok() const { return ok_; }
  // WM_CLOSE is posted to the tray thread. Its handler removes the icon and destroys the window,
  // WM_DESTROY ends the loop in run, and join returns. A second call finds hwnd_ cleared and the
  // thread joined, so it does nothing.
  void stop() override {
    if (hwnd_) PostMessageW(hwnd_, WM_CLOSE, 0, 0);
    if (thread_.joinable()) thread_.join();
  }

 private:
  static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    // self is null until run stores the pointer, so early messages only get default handling.
    auto* self = reinterpret_cast<WinTray*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    // For the callback message the low word of LPARAM is the mouse event: a left release opens the
    // window and a right release shows the menu.
    if (msg == TRAY_MESSAGE && self) {
      if (LOWORD(lp) == WM_LBUTTONUP) self->menu_.open();
      if (LOWORD(lp) == WM_RBUTTONUP) self->show_menu(hwnd);
      return 0;
    }
    if (msg == WM_COMMAND && self) {
      switch (LOWORD(wp)) {
        case OPEN:
          self->menu_.open();
          break;
        case BACK_UP:
          self->menu_.back_up();
          break;
        case QUIT:
          self->menu_.quit();
          break;
      }
      return 0;
    }
    if (msg == WM_CLOSE) {
      // The icon is deleted while its window still exists, since the shell knows it by nid_.hWnd
      // and uID.
      if (self) Shell_NotifyIconW(NIM_DELETE, &self->nid_);
      DestroyWindow(hwnd);
      return 0;
    }
    if (msg == WM_DESTROY) {
      // The quit message makes GetMessageW return 0, which ends run's loop.
      PostQuitMessage(0);
      return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
  }

  // TrackPopupMenu blocks until the user picks or dismisses, so the menu can be destroyed right
  // after; a choice arrives as WM_COMMAND. Making the hidden window foreground lets the menu close
  // when the user clicks elsewhere.
  void show_menu(HWND hwnd) {
    HMENU m = CreatePopupMenu();
    AppendMenuW(m, MF_STRING | MF_DEFAULT, OPEN, L"Open Vellumcrest Clinic");
    AppendMenuW(m, MF_STRING, BACK_UP, L"Back up now");
    AppendMenuW(m, MF_STRING, QUIT, L"Quit");
    POINT pt;
    GetCursorPos(&pt);
    SetForegroundWindow(hwnd);
    TrackPopupMenu(m, TPM_RIGHTBUTTON, pt.x, pt.y, 0, hwnd, nullptr);
    DestroyMenu(m);
  }

  // HWND_MESSAGE makes a window that is never shown but still receives the shell's callbacks.
  // ready is set on every path, so the constructor cannot wait forever; after a failure the thread
  // returns without a loop.
  void run(const fs::path& icon, std::atomic<bool>& ready) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"VellumcrestClinicTray";
    RegisterClassW(&wc);
    hwnd_ = CreateWindowW(wc.lpszClassName, L"Vellumcrest Clinic", 0, 0, 0, 0, 0, HWND_MESSAGE,
                          nullptr, wc.hInstance, nullptr);
    if (hwnd_) {
      // The pointer is stored before NIM_ADD so that the first click already finds its tray.
      SetWindowLongPtrW(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
      HICON image = static_cast<HICON>(LoadImageW(nullptr, icon.wstring().c_str(), IMAGE_ICON, 0, 0,
                                                  LR_LOADFROMFILE | LR_DEFAULTSIZE));
      if (!image) image = plain_icon();
      nid_.cbSize = sizeof nid_;
      nid_.hWnd = hwnd_;
      nid_.uID = 1;
      nid_.uFlags = NIF_ICON | NIF_MESSAGE | NIF_TIP;
      nid_.uCallbackMessage = TRAY_MESSAGE;
      nid_.hIcon = image;
      wcsncpy_s(nid_.szTip, L"Vellumcrest Clinic", _TRUNCATE);
      ok_ = Shell_NotifyIconW(NIM_ADD, &nid_) != FALSE;
    }
    ready = true;
    if (!ok_) return;
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    // Cleared after the loop so that a later stop posts nothing to a destroyed window.
    hwnd_ = nullptr;
  }

  // A 64 x 64 icon of the single colour #0284C7, when the .ico is missing.
  static HICON plain_icon() {
    constexpr int SIZE = 64;
    std::vector<DWORD> pixels(SIZE * SIZE, 0xFF0284C7);
    HBITMAP colour = CreateBitmap(SIZE, SIZE, 1, 32, pixels.data());
    // One bit per pixel: 64 × 64 / 8 = 512 bytes. All zeros means every pixel shows the colour
    // bitmap, so the square is opaque.
    std::vector<BYTE> mask_bits(SIZE * SIZE / 8, 0);
    HBITMAP mask = CreateBitmap(SIZE, SIZE, 1, 1, mask_bits.data());
    ICONINFO info{TRUE, 0, 0, mask, colour};
    HICON icon = CreateIconIndirect(&info);
    // The icon holds its own copies, so both bitmaps are freed here.
    DeleteObject(colour);
    DeleteObject(mask);
    return icon;
  }

  TrayMenu menu_;
  std::thread thread_;
  HWND hwnd_ = nullptr;
  NOTIFYICONDATAW nid_{};
  bool ok_ = false;
};

}  // namespace

std::unique_ptr<InstanceLock> claim_single_instance(const fs::path&) {
  // FALSE means nothing is owned; the name's existence alone is the lock. A handle comes back even
  // when the name exists, which is why it is closed below.
  HANDLE h = CreateMutexW(nullptr, FALSE, MUTEX_NAME);
  if (!h) return nullptr;
  if (GetLastError() == ERROR_ALREADY_EXISTS) {  // 183: another copy holds it
    CloseHandle(h);
    return nullptr;
  }
  return std::make_unique<MutexInstance>(h);
}

std::optional<fs::path> find_app_browser() {
  // The roots are tried in order, and both browsers under one root are tried before the next root;
  // unset or empty variables are skipped.
  for (const char* var : {"ProgramFiles(x86)", "ProgramFiles", "LOCALAPPDATA"}) {
    const char* folder = std::getenv(var);
    if (!folder || !*folder) continue;
    for (const char* rel :
         {"Microsoft\\Edge\\Application\\msedge.exe", "Google\\Chrome\\Application\\chrome.exe"}) {
      const auto candidate = fs::path(folder) / rel;
      if (fs::exists(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

std::unique_ptr<Process> start_process(const fs::path& program,
                                       const std::vector<std::string>& args) {
  // The program's own path opens the command line, quoted the same way, because the child reads
  // its first argument from it too.
  std::wstring line = quoted(program.wstring());
  for (const auto& a : args) line += L" " + quoted(widen(a));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(program.wstring().c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      nullptr, &si, &pi))
    return nullptr;
  // Only the process handle is needed to wait, so the thread handle is closed at once.
  CloseHandle(pi.hThread);
  return std::make_unique<WinProcess>(pi.hProcess);
}

void open_default_browser(const std::string& url) {
  ShellExecuteW(nullptr, L"open", widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

std::unique_ptr<Tray> create_tray(const fs::path& icon, TrayMenu menu) {
  auto tray = std::make_unique<WinTray>(icon, std::move(menu));
  // The failed tray is destroyed here, and its destructor joins a thread that has already
  // returned.
  if (!tray->ok()) return nullptr;
  return tray;
}

fs::path program_folder() {
  std::wstring buf(MAX_PATH, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  // n counts the characters written, so resizing drops the unused null tail of the buffer.
  buf.resize(n);
  return fs::path(buf).parent_path();
}

void detach_from_console_if_windowed() {
  // A windowed program has no console window; its stdout and stderr are reopened on NUL so that
  // writes go nowhere.
  if (GetConsoleWindow()) return;
  FILE* ignored = nullptr;
  freopen_s(&ignored, "NUL", "w", stdout);
  freopen_s(&ignored, "NUL", "w", stderr);
}

}  // namespace vc::launcher
