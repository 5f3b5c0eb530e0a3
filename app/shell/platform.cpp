/*
 * Reaches the system through D-Bus for the sleep inhibitor, through ufw and its configuration file
 * for the firewall, and through GLib for starting programs. add_firewall_rule asks firewall_active
 * first and then works through firewall_commands in order. relaunch_self joins program_path and
 * spawn_detached before ending the process. The inhibitor's descriptor is the only state kept
 * between calls.
 */
#include "app/shell/platform.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>

#include "app/shell/client_role.h"
#include "app/shell/flags.h"

namespace kestov::desktop {

namespace fs = std::filesystem;

namespace {

// How far the server's free-port search usually goes past the requested port.
constexpr int PORT_SPAN = 30;

// The result borrows the characters of `program` and `args`, so it is valid only while those
// strings live unchanged. The closing null marks the end of the vector for the spawn functions.
std::vector<char*> argv_of(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

}  // namespace

void keep_awake() {
  // Once a descriptor is held, later calls return at once; after a failure it is still -1, so
  // another call tries again.
  static int held_fd = -1;
  if (held_fd >= 0) return;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  if (!bus) return;
  GUnixFDList* fds = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", "sleep:idle", "KESTOV", "الجهاز الرئيسي يخدم باقي الأجهزة", "block"),
      G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &fds, nullptr, nullptr);
  if (reply && fds) {
    gint32 index = 0;
    // The reply carries only an index into the descriptor list that came with the message, not a
    // usable descriptor.
    g_variant_get(reply, "(h)", &index);
    // The getter returns a duplicate, so releasing the list below does not end the inhibitor;
    // closing this descriptor would.
    held_fd = g_unix_fd_list_get(fds, index, nullptr);  // kept open until the process ends
  }
  if (reply) g_variant_unref(reply);
  if (fds) g_object_unref(fds);
  g_object_unref(bus);
}

std::vector<std::vector<std::string>> firewall_commands(uint16_t http_port, uint16_t https_port) {
  auto range = [](uint16_t p) {
    // Capped at the highest port: 8000 gives "8000:8030", while 65520 gives "65520:65535".
    unsigned last = std::min<unsigned>(65535, p + PORT_SPAN);
    return std::to_string(p) + ":" + std::to_string(last);
  };
  return {
      {"pkexec", "ufw", "allow", "proto", "tcp", "from", "any", "to", "any", "port",
       range(http_port) + "," + range(https_port), "comment", "KESTOV"},
      {"pkexec", "ufw", "allow", "proto", "udp", "from", "any", "to", "any", "port", std::to_string(BEACON_PORT),
       "comment", "KESTOV"},
  };
}

bool firewall_active() {
  gchar* ufw = g_find_program_in_path("ufw");
  // /usr/sbin is often absent from an ordinary user's PATH, so the usual place is checked as well.
  bool installed = ufw != nullptr || fs::exists("/usr/sbin/ufw");
  g_free(ufw);
  if (!installed) return false;
  std::ifstream conf("/etc/ufw/ufw.conf");
  std::string line;
  while (std::getline(conf, line)) {
    // The first line starting with ENABLED= decides, and only the exact text "ENABLED=yes" counts.
    // A missing or unreadable file gives no lines and so means inactive.
    if (line.rfind("ENABLED=", 0) == 0) return line == "ENABLED=yes";
  }
  return false;
}

bool add_firewall_rule(uint16_t http_port, uint16_t https_port) {
  if (!firewall_active()) return false;
  for (const auto& cmd : firewall_commands(http_port, https_port)) {
    auto argv = argv_of(cmd[0], {cmd.begin() + 1, cmd.end()});
    gint status = 0;
    GError* error = nullptr;
    gboolean ran = g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                                nullptr, &status, &error);
    if (error) g_error_free(error);
    // A nonzero exit or death by signal counts as failure. The remaining rules are then not tried,
    // and those already added stay in place.
    if (!ran || !g_spawn_check_wait_status(status, nullptr)) return false;
  }
  return true;
}

Result<fs::path> program_path() {
  std::error_code ec;
  // The kernel's own link to the running file, independent of argv[0] and the working directory.
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Error{ec.message()};
  return p;
}

Status spawn_detached(const fs::path& program, const std::vector<std::string>& args) {
  // Needs a name of its own, because argv points into it until the spawn returns.
  std::string prog = program.string();
  auto argv = argv_of(prog, args);
  GError* error = nullptr;
  if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &error)) {
    std::string text = error ? error->message : "spawn failed";
    if (error) g_error_free(error);
    return Error{text};
  }
  return {};
}

void relaunch_self(const std::vector<std::string>& flags) {
  if (auto program = program_path()) {
    std::vector<std::string> args{FLAG_RESTARTED};
    args.insert(args.end(), flags.begin(), flags.end());
    (void)spawn_detached(*program, args);
  }
  // Ends without destructors, exit handlers or flushing of streams, so anything to be kept must be
  // written before the call. The new copy may already be running by now, and the kernel releases
  // this process's locks only as it ends.
  std::_Exit(0);
}

}  // namespace kestov::desktop
