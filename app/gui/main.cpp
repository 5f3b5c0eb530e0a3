// The desktop program: one copy per user, a window on the start page, the
// tray menu, and the role the user picks (or a flag asks for).
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/gui/gtk_ui.h"
#include "app/shell/client_role.h"
#include "app/shell/desktop_state.h"
#include "app/shell/flags.h"
#include "app/shell/host_role.h"
#include "app/shell/instance_lock.h"
#include "app/shell/page_commands.h"
#include "app/shell/platform.h"
#include "app/shell/settings.h"
#include "app/shell/shell.h"
#include "app/shell/show_request.h"
#include "app/shell/update.h"
#include "server/backup/backups.h"

namespace {

using namespace kestov::desktop;

constexpr const char* ALREADY_RUNNING =
    "البرنامج مفتوح بالفعل على هذا الجهاز.\nابحث عن أيقونته بجوار الساعة (أسفل يمين الشاشة) واضغط عليها مرتين.";

template <class Fn>
void spawn(Fn&& fn) {
  try {
    std::thread(std::forward<Fn>(fn)).detach();
  } catch (const std::system_error&) {
    std::fprintf(stderr, "failed to spawn thread\n");
    std::exit(1);
  }
}


}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  Flags flags = parse_flags(args);
  const auto app_data = app_data_dir();
  const UpdateSource source = default_update_source();

  if (flags.update_now) {
    (void)headless_update(app_data, source);
    return 0;
  }

  if (!start_toolkit(&argc, &argv)) {
    std::fprintf(stderr, "window: the display cannot be opened\n");
    return 1;
  }

  const auto lock_file = instance_lock_path(app_data);
  auto lock = InstanceLock::acquire(lock_file, flags.lock_attempts());
  if (!lock) {
    // The running copy brings its window to the front; only when it cannot be
    // reached is the user told to look for it.
    if (!ask_running_copy(show_request_path(lock_file))) GtkUi(nullptr, {}).info_box(BOX_TITLE, ALREADY_RUNNING);
    return 0;
  }

  cleanup_update_files(app_data, source);
  if (auto pending = find_pending_update(app_data, source)) {
    if (auto installed = apply_update(*pending, source)) {
      if (spawn_detached(*installed, relaunch_arguments(args))) return 0;
    }
  }

  AppConfig config = load_config(app_data);
  if (!config.extra_backup_dir.empty()) kestov::set_extra_backup_dir(std::filesystem::path(config.extra_backup_dir));
  auto state = std::make_shared<DesktopState>(app_data, config);

  auto queue = std::make_shared<EventQueue>(wake_window_thread);
  // Kept for the rest of the process, like the lock.
  auto show_requests = ShowRequestListener::start(show_request_path(lock_file), queue);
  GtkUi ui(queue, [state](const std::string& url) {
    return page_kind(url, state->local_url.get(), state->host_url.get()) != PageKind::Other;
  });
  std::string error;
  if (!ui.build(&error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }

  ShellServices services;
  services.keep_awake = keep_awake;
  services.add_firewall_rule = [](const AppConfig& c) { return add_firewall_rule(c.http_port, c.https_port); };
  services.relaunch_self = [](const std::vector<std::string>& f) { relaunch_self(f); };
  services.start_host = [state, queue] { start_host(state, queue); };
  services.start_client = [state, queue] { start_client(state, queue); };
  services.is_host_reachable = is_host_reachable;
  services.verified_host_ca = verified_host_ca;
  services.presents_ca = presents_pinned_ca;
  services.start_update_check = [app_data, queue, source](UpdateTrigger t) {
    if (t == UpdateTrigger::Tray) spawn([=] { manual_update_check_thread(app_data, queue, source); });
    if (t == UpdateTrigger::Page) spawn([=] { page_update_check_thread(app_data, queue, source); });
  };
  services.install_update_and_relaunch = [state, source] { return install_update_and_relaunch(*state, source); };
  Shell shell(state, ui, services);

  if (flags.auto_host) {
    keep_awake();
    start_host(state, queue);
  } else {
    spawn([state, queue] { discovery_thread_main(state, queue); });
    if (flags.auto_client) post(queue, ev::Ipc{"{\"cmd\":\"reconnect\"}"});
  }
  spawn([app_data, queue, source] { startup_update_check_thread(app_data, queue, source); });

  ui.attach([&](UserEvent& e) { shell.handle(e); });
  ui.run();

  // The server's threads run until the process ends, so it ends here without
  // destroying what they use; the write-ahead log is folded back first.
  if (auto server = state->server.get()) {
    std::lock_guard writer(server->pool->writer.mu);
    (void)server->pool->writer.db->exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  std::fflush(nullptr);
  std::_Exit(0);
}
