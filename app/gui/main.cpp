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

void already_running_box() {
  GtkWidget* d =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", ALREADY_RUNNING);
  gtk_window_set_title(GTK_WINDOW(d), "KESTOV");
  gtk_window_set_keep_above(GTK_WINDOW(d), TRUE);
  gtk_window_set_position(GTK_WINDOW(d), GTK_WIN_POS_CENTER);
  gtk_dialog_run(GTK_DIALOG(d));
  gtk_widget_destroy(d);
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

  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "window: the display cannot be opened\n");
    return 1;
  }

  auto lock = InstanceLock::acquire(instance_lock_path(app_data), flags.lock_attempts());
  if (!lock) {
    already_running_box();
    return 0;
  }

  auto program = program_path();
  cleanup_update_files(app_data, program ? *program : std::filesystem::path(), source);
  if (auto pending = find_pending_update(app_data, source); pending && program) {
    if (auto installed = apply_update(*pending, *program, source)) {
      if (spawn_detached(*installed, relaunch_arguments(args))) return 0;
    }
  }

  AppConfig config = load_config(app_data);
  if (!config.extra_backup_dir.empty()) kestov::set_extra_backup_dir(std::filesystem::path(config.extra_backup_dir));
  auto state = std::make_shared<DesktopState>(app_data, config);

  auto queue = std::make_shared<EventQueue>(wake_window_thread);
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
  services.host_ca_fingerprint = host_ca_fingerprint;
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
