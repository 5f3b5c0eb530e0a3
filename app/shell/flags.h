// The command-line flags of the desktop program and the arguments of a copy
// of it started in its place.
#pragma once

#include <string>
#include <vector>

namespace kestov::desktop {

inline constexpr const char* FLAG_RESTARTED = "--restarted";
inline constexpr const char* FLAG_AUTO_HOST = "--auto-host";
inline constexpr const char* FLAG_AUTO_CLIENT = "--auto-client";
inline constexpr const char* FLAG_UPDATE_NOW = "--update-now";

// Lock attempts of a relaunched copy (the old one may still be ending), 250 ms
// apart, and of a plain start.
inline constexpr int LOCK_ATTEMPTS_RESTARTED = 40;
inline constexpr int LOCK_ATTEMPTS_PLAIN = 1;

struct Flags {
  bool restarted = false;
  bool auto_host = false;
  bool auto_client = false;
  bool update_now = false;

  int lock_attempts() const { return restarted ? LOCK_ATTEMPTS_RESTARTED : LOCK_ATTEMPTS_PLAIN; }
};

// A flag is set when some whole argument equals it byte for byte, the program
// path included; every other argument is ignored.
Flags parse_flags(const std::vector<std::string>& args);

// "--restarted", then every argument after the program path except any
// "--restarted", in the order given.
std::vector<std::string> relaunch_arguments(const std::vector<std::string>& args);

}  // namespace kestov::desktop
