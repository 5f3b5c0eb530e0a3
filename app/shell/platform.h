// What the shell asks of the system outside its windows: staying awake,
// opening the firewall, finding its own program file and starting copies of
// it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/util/result.h"

namespace kestov::desktop {

// Asks the login manager not to let the machine sleep or idle while this
// process runs (a logind inhibitor held until exit). Failures are ignored.
void keep_awake();

// The rules that let phones and secondary devices reach this computer when
// the ufw firewall is active: the TCP ports the server may listen on, and the
// beacon port. Each is an argument vector for pkexec (no shell).
std::vector<std::vector<std::string>> firewall_commands(uint16_t http_port, uint16_t https_port);

// True when ufw is installed and enabled (its configuration says so).
bool firewall_active();

// Runs firewall_commands through pkexec, waiting for each exit status.
// True when every rule was added; false when no firewall is active, the user
// refused the elevation, or a command failed.
bool add_firewall_rule(uint16_t http_port, uint16_t https_port);

// The running program file; error: the system's text.
Result<std::filesystem::path> program_path();

// Starts `program` with `args` (after the program path) without waiting and
// without a shell. Error: the system's text.
Status spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args);

// Starts the program again with "--restarted" and `flags` and ends this
// process with status 0; when the program file is unknown it only ends.
[[noreturn]] void relaunch_self(const std::vector<std::string>& flags);

}  // namespace kestov::desktop
