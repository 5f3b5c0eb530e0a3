/*
 * Reads the command line into Flags and builds the arguments for a relaunch.
 */
#include "app/shell/flags.h"

namespace kestov::desktop {

Flags parse_flags(const std::vector<std::string>& args) {
  Flags f;
  for (const auto& a : args) {
    if (a == FLAG_RESTARTED) f.restarted = true;
    if (a == FLAG_AUTO_HOST) f.auto_host = true;
    if (a == FLAG_AUTO_CLIENT) f.auto_client = true;
    if (a == FLAG_UPDATE_NOW) f.update_now = true;
  }
  return f;
}

std::vector<std::string> relaunch_arguments(const std::vector<std::string>& args) {
  std::vector<std::string> out{FLAG_RESTARTED};
  // Starts past args[0], the program path; an empty list still gives just "--restarted".
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] != FLAG_RESTARTED) out.push_back(args[i]);
  }
  return out;
}

}  // namespace kestov::desktop
