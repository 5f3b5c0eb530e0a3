// The event handler of the window thread: the single place where pages are
// told things, boxes are shown, page and tray commands run, and the program
// decides to hide, exit or keep running when a window is closed.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/desktop_state.h"
#include "app/shell/events.h"
#include "app/shell/page_commands.h"
#include "app/shell/ui.h"

namespace kestov::desktop {

inline constexpr const char* BOX_TITLE = "KESTOV";
inline constexpr const char* UPDATES_TITLE = "KESTOV — التحديثات";
inline constexpr const char* UPDATE_TITLE = "KESTOV — التحديث";
inline constexpr const char* EXTRA_DIR_DIALOG_TITLE = "اختر مجلد النسخ الاحتياطي الإضافي (فلاشة / هارد خارجي)";

enum class UpdateTrigger { Startup, Tray, Page };

// What the commands reach beyond the windows; the program fills it with the
// real services, the tests with recorders.
struct ShellServices {
  std::function<void()> keep_awake;
  std::function<bool(const AppConfig&)> add_firewall_rule;
  // Does not return in the program.
  std::function<void(const std::vector<std::string>& flags)> relaunch_self;
  std::function<void()> start_host;
  std::function<void()> start_client;
  std::function<bool(const std::string& url)> is_host_reachable;
  // The main device's certificate authority (PEM) once its HTTPS chain proved
  // it; nothing otherwise. Pinned at the user's connection.
  std::function<std::optional<std::string>(const std::string& url)> verified_host_ca;
  // True when the device at `url` shows an HTTPS chain the pinned authority signed.
  std::function<bool(const std::string& url, const std::string& pinned)> presents_ca;
  std::function<void(UpdateTrigger)> start_update_check;
  // Does not return on success; the error text otherwise.
  std::function<std::string()> install_update_and_relaunch;
};

class Shell {
 public:
  Shell(SharedState state, Ui& ui, ShellServices services);

  // Handles one event to its end.
  void handle(UserEvent& event);

 private:
  void on_close_main();
  void on_update_ready(const ev::UpdateReady& e);
  void on_page_message(const std::string& body, WebViewKind view);
  void run_page_command(const ParsedCommand& c, WebViewKind view);
  void run_menu(const std::string& id);

  void cmd_host();
  void cmd_host_new();
  enum class Via { Listed, Typed, Reconnect };
  void connect_to(const std::string& target, Via via, const Json& body);
  void cmd_inspect_restore(const std::string& path);
  void cmd_restore(const std::string& path);
  void cmd_save_backup();
  void cmd_pick_extra_dir();
  void cmd_clear_extra_dir();
  void show_main_window();
  void open_devices_window();

  void menu_backup();
  void menu_save_backup();
  void menu_restore();
  void menu_extra_dir();
  void menu_folder();
  void backup_while_hosting();

  void firewall_step();
  void page_alert(const std::string& text);
  void page_toast(const std::string& text);
  void refresh_session();
  std::optional<std::filesystem::path> pick_backup_file();
  // The saved path, nothing when cancelled, or an error text.
  std::variant<std::monostate, std::filesystem::path, std::string> save_backup_to_file();

  SharedState state_;
  Ui& ui_;
  ShellServices services_;
};

// The question asked before an update is installed.
std::string update_question(const std::string& version, const std::string& notes, bool hosting);

}  // namespace kestov::desktop
