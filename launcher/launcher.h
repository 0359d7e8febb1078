// The desktop launcher's steps, apart from main so each can be read alone.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vc::launcher {

inline constexpr unsigned short PREFERRED_PORT = 47813;

// VC_DATA_DIR, else "Vellumcrest Clinic" in LOCALAPPDATA, else in
// ~/.local/share; created with its `logs` folder.
std::filesystem::path data_folder();

// logs/app.log, 5 MiB a file, three older ones kept (app.log.1 to .3).
void start_log(const std::filesystem::path& data_dir);

// The installation's token-signing secret: 48 random bytes in base64url,
// made once and kept in secret.key.
std::string installation_secret(const std::filesystem::path& data_dir);

// 47813 on 127.0.0.1 when free, else one the system picks; nothing when
// neither can be bound.
std::optional<unsigned short> choose_port();

// The server's environment, in the order it is set.
std::vector<std::pair<std::string, std::string>> server_environment(
    const std::filesystem::path& data_dir, const std::string& secret, unsigned short port);

void write_port_file(const std::filesystem::path& data_dir, unsigned short port);
std::optional<unsigned short> read_port_file(const std::filesystem::path& data_dir);

std::string base_address(unsigned short port);
// The app window's arguments, in order.
std::vector<std::string> window_arguments(const std::string& base,
                                          const std::filesystem::path& data_dir);

// GET {base}/health until it answers (200 tries, 1 s each, 0.1 s apart).
bool wait_for_health(const std::string& base);

}  // namespace vc::launcher
