/*
 * Turns window, page and tray events into actions on the shared state, the windows and the
 * injected services. Page messages are first checked against the page their window currently
 * shows, then dispatched as commands; tray ids go straight to their menu action. The two routes
 * share helpers but report differently, page commands mostly through scripts in the main window
 * and tray entries through native boxes. Commands that choose a role store it in the settings
 * before they start or relaunch anything, and a backup precedes a deliberate exit or role change
 * while a server is running.
 */
#include "app/shell/shell.h"

#include <system_error>

#include "app/shell/desktop_backups.h"
#include "app/shell/display_text.h"
#include "app/shell/flags.h"
#include "app/shell/snippets.h"
#include "app/shell/version.h"
#include "core/db/database.h"
#include "core/util/ids_clock.h"
#include "core/util/text.h"
#include "server/backup/backups.h"
#include "server/backup/restore.h"

namespace kestov::desktop {

namespace fs = std::filesystem;

namespace {

// Built on the first call and kept for the life of the program, so returning a reference is sound.
const std::vector<FileFilter>& backup_save_filters() {
  static const std::vector<FileFilter> f{{"نسخة KESTOV", {"*.kestov"}}};
  return f;
}

// Opening also accepts plain .db files, the extension used for the copies in the extra folder, and
// has a second filter for files under other names.
const std::vector<FileFilter>& backup_open_filters() {
  static const std::vector<FileFilter> f{{"نسخة KESTOV", {"*.kestov", "*.db"}}, {"كل الملفات", {"*"}}};
  return f;
}

// A folder as the settings keep it.
std::string setting_text(const fs::path& p) { return utf8_lossy(p.string()); }

std::string trimmed(std::string_view s) { return std::string(trim_ws(s)); }

}  // namespace

// Notes are trimmed first, and notes of white space alone add no block, so a single blank line
// separates the version from the question. The sentence about other devices reconnecting appears
// only when hosting.
std::string update_question(const std::string& version, const std::string& notes, bool hosting) {
  std::string t = trimmed(notes);
  std::string block = t.empty() ? "" : "\n" + t + "\n";
  return "فيه إصدار جديد من البرنامج: " + version + "  (الإصدار الحالي " + std::string(APP_VERSION) + ")\n" + block +
         "\nتثبيت التحديث الآن؟\nالبرنامج هيقفل ويفتح تاني خلال ثواني" +
         (hosting ? " والأجهزة التانية هترجع تتصل لوحدها" : "") +
         "، وبياناتك مش هتتأثر.\n\nلو اخترت إلغاء: التحديث هيتثبت تلقائياً أول ما تفتح البرنامج المرة الجاية.";
}

Shell::Shell(SharedState state, Ui& ui, ShellServices services)
    : state_(std::move(state)), ui_(ui), services_(std::move(services)) {}

// The branch is picked at compile time for the type the event holds. There is no final else, so an
// event type without a branch compiles and does nothing.
void Shell::handle(UserEvent& event) {
  std::visit(
      [&](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ev::ClosePanel>) {
          ui_.hide_panel();
        } else if constexpr (std::is_same_v<E, ev::CloseMain>) {
          on_close_main();
        } else if constexpr (std::is_same_v<E, ev::Navigate>) {
          ui_.load_main(e.url);
        } else if constexpr (std::is_same_v<E, ev::SetHosts>) {
          ui_.eval_main(hosts_snippet(e.hosts_json));
        } else if constexpr (std::is_same_v<E, ev::Show>) {
          ui_.eval_main(show_snippet(e.screen, e.message));
        } else if constexpr (std::is_same_v<E, ev::Eval>) {
          // The script goes to both windows, but the panel is asked for first, since it may not
          // have been opened. The guard wraps the script in try/catch, so a page lacking the
          // called function raises no error.
          ui_.eval_main(guarded_snippet(e.script));
          if (ui_.panel_exists()) ui_.eval_panel(guarded_snippet(e.script));
        } else if constexpr (std::is_same_v<E, ev::Ipc>) {
          on_page_message(e.body, WebViewKind::Main);
        } else if constexpr (std::is_same_v<E, ev::PanelIpc>) {
          on_page_message(e.body, WebViewKind::Panel);
        } else if constexpr (std::is_same_v<E, ev::Menu>) {
          run_menu(e.id);
        } else if constexpr (std::is_same_v<E, ev::ShowWindow>) {
          ui_.present_main();
        } else if constexpr (std::is_same_v<E, ev::UpdateReady>) {
          on_update_ready(e);
        } else if constexpr (std::is_same_v<E, ev::Message>) {
          ui_.info_box(UPDATES_TITLE, e.text);
        }
      },
      event);
}

// Without a running server no other device depends on this one, so closing quits at once. While
// hosting the user chooses, and Cancel falls through both branches and leaves the window as it
// was.
void Shell::on_close_main() {
  if (!state_->hosting()) {
    ui_.quit();
    return;
  }
  CloseAnswer a = ui_.close_question(
      BOX_TITLE,
      "هذا هو الجهاز الرئيسي: باقي الأجهزة والموبايلات متصلة به.\n\nنعم = إخفاء النافذة والاستمرار في الخلفية "
      "(مُستحسن)\nلا = إغلاق البرنامج نهائياً (ستنقطع الأجهزة الأخرى)");
  if (a == CloseAnswer::Yes) {
    ui_.hide_main();
  } else if (a == CloseAnswer::No) {
    backup_while_hosting();
    ui_.quit();
  }
}

// Does nothing without a server. The backup's result is dropped on purpose of the callers' flow:
// they go on to quit or relaunch whether or not the copy succeeded.
void Shell::backup_while_hosting() {
  state_->server.with([](std::shared_ptr<ServerState>& server) {
    if (server) (void)create_backup(server->db_path, server->config.data_dir);
  });
}

// The pages learn of the version before the question opens, so they already know of it if the user
// declines. The installer hands back a text only when it failed; on success the program is
// replaced and the call does not return.
void Shell::on_update_ready(const ev::UpdateReady& e) {
  ui_.eval_main(update_ready_snippet(e.version));
  if (ui_.panel_exists()) ui_.eval_panel(update_ready_snippet(e.version));
  bool hosting = state_->hosting();
  if (!ui_.confirm_box("KESTOV — تحديث جديد", update_question(e.version, e.notes, hosting))) return;
  std::string error = services_.install_update_and_relaunch();
  if (!error.empty()) ui_.info_box(UPDATE_TITLE, error);
}

// The address is read from the window that posted, not from the message, so a page cannot claim to
// be another one. It is compared with the local and host addresses as they stand now, and a
// message that accept_command turns down is dropped without an answer.
void Shell::on_page_message(const std::string& body, WebViewKind view) {
  std::string url = view == WebViewKind::Main ? ui_.main_url() : ui_.panel_url();
  PageKind kind = page_kind(url, state_->local_url.get(), state_->host_url.get());
  if (auto c = accept_command(body, view, kind)) run_page_command(*c, view);
}

void Shell::run_page_command(const ParsedCommand& c, WebViewKind view) {
  switch (c.command) {
    case PageCommand::Ready:
      refresh_session();
      break;
    case PageCommand::Host:
      cmd_host();
      break;
    case PageCommand::HostNew:
      cmd_host_new();
      break;
    case PageCommand::Retry:
      // Retrying makes sense only where hosting was chosen; in another role the command is
      // ignored.
      if (state_->settings.get().role == "host") services_.start_host();
      break;
    case PageCommand::Reset:
      services_.relaunch_self({});
      break;
    case PageCommand::Connect:
      connect_to(text_arg(c.body, "url"), Via::Listed, c.body);
      break;
    case PageCommand::Manual:
      // A typed address is normalised first: a bare host name gains http, port 8000 and one
      // closing slash. Blank input gives no target and the command ends silently.
      if (auto target = typed_host_address(text_arg(c.body, "ip"))) connect_to(*target, Via::Typed, c.body);
      break;
    case PageCommand::Reconnect:
      // The target comes from the settings, not from the page. It may be empty, which connect_to
      // treats like a host that does not answer.
      connect_to(state_->settings.get().last_url, Via::Reconnect, c.body);
      break;
    case PageCommand::PickRestore:
      if (auto path = pick_backup_file()) cmd_inspect_restore(path->string());
      break;
    case PageCommand::InspectRestore: {
      // A missing or non-string path ends the command here, without trying to open a file.
      auto it = c.body.find("path");
      if (it != c.body.end() && it->is_string()) cmd_inspect_restore(it->get<std::string>());
      break;
    }
    case PageCommand::Restore:
      cmd_restore(text_arg(c.body, "path"));
      break;
    case PageCommand::SaveBackup:
      cmd_save_backup();
      break;
    case PageCommand::PickExtraDir:
      cmd_pick_extra_dir();
      break;
    case PageCommand::ClearExtraDir:
      cmd_clear_extra_dir();
      break;
    case PageCommand::OpenMain:
      show_main_window();
      break;
    case PageCommand::StoresDone:
      // The order matters to the user: the main window leaves the setup page and comes forward,
      // then the devices window opens over the finished step.
      show_main_window();
      open_devices_window();
      break;
    case PageCommand::OpenPanel:
      open_devices_window();
      break;
    case PageCommand::CheckUpdate:
      services_.start_update_check(UpdateTrigger::Page);
      break;
    case PageCommand::DeviceIdentity:
      (void)remember_page_identity(*state_, text_arg(c.body, "device_id"), text_arg(c.body, "device_secret"));
      break;
    case PageCommand::InstallUpdate: {
      // The reply goes where the request came from. page_alert reaches the main window alone, so a
      // failure asked for from the panel is shown in a native box instead.
      std::string error = services_.install_update_and_relaunch();
      if (error.empty()) break;
      if (view == WebViewKind::Main) {
        page_alert(error);
      } else {
        ui_.info_box(UPDATE_TITLE, error);
      }
      break;
    }
  }
}

// Runs until it has succeeded once. A failed attempt stores false, so the next choice of role
// tries again. It changes the settings through `with`, and the callers follow it with
// change_settings, which brings the saved file in line.
void Shell::firewall_step() {
  AppConfig now = state_->settings.get();
  if (now.firewall_done) return;
  bool done = services_.add_firewall_rule(now);
  state_->settings.with([&](AppConfig& c) { c.firewall_done = done; });
}

// The role is set before the firewall step because the rule is made from the current settings. The
// empty change_settings then covers both changes, and the server starts last, with role and rule
// settled.
void Shell::cmd_host() {
  state_->settings.with([](AppConfig& c) { c.role = "host"; });
  firewall_step();
  state_->change_settings([](AppConfig&) {});
  services_.keep_awake();
  services_.start_host();
}

// The old database must be out of the way before hosting starts, or the server would open it
// again. If archiving fails, the role stays as it was and nothing starts. Success without a path
// means there was nothing to archive, so no toast appears.
void Shell::cmd_host_new() {
  auto archived = archive_database(state_->current_data_dir());
  if (!archived) {
    page_alert(archived.error());
    return;
  }
  if (*archived) page_toast("تم حفظ البيانات السابقة كنسخة: " + shown_path(**archived));
  cmd_host();
}

// An empty target skips the probe and takes the path for an unreachable host. The kind of choice
// then decides what is remembered: a listed host stores its id and name, a typed one clears both,
// and a reconnection keeps them.
void Shell::connect_to(const std::string& target, Via via, const Json& body) {
  if (!target.empty() && services_.is_host_reachable(target)) {
    // The identity this device holds the main device to from now on; a
    // reconnection holds it to the one pinned before.
    AppConfig pinned = state_->settings.get();
    // A reconnection with no stored authority has nothing to compare, so it is handled like a
    // first connection and pins what the host proves now.
    bool keep_pin = via == Via::Reconnect && !pinned.host_ca.empty();
    if (keep_pin && !services_.presents_ca(target, pinned.host_ca)) {
      page_alert("الجهاز على العنوان " + ltr_isolated(target) +
                 " ليس هو الجهاز الرئيسي الذي اتصلت به من قبل.\nاستخدم الاتصال اليدوي لو غيّرت الجهاز الرئيسي.");
      return;
    }
    // Fetched before entering the settings callback, which then only assigns values. When the pin
    // is kept there is no need to ask.
    std::optional<std::string> ca = keep_pin ? std::nullopt : services_.verified_host_ca(target);
    state_->settings.with([&](AppConfig& c) {
      c.role = "client";
      c.last_url = target;
      if (via == Via::Listed) {
        c.host_id = text_arg(body, "host_id");
        c.last_host_name = text_arg(body, "name");
      } else if (via == Via::Typed) {
        c.host_id.clear();
        c.last_host_name.clear();
      }
      // A new choice replaces the old pin even when the host proved no authority; the field then
      // becomes empty, so the previous host's authority is not held against the new one.
      if (!keep_pin) c.host_ca = ca.value_or("");
    });
    firewall_step();
    state_->change_settings([](AppConfig&) {});
    // Set before the page loads, because messages from that page are recognised by comparing its
    // address with host_url.
    state_->host_url.set(target);
    services_.start_client();
    ui_.load_main(target);
    return;
  }
  // A remembered host may simply be switched off, so the device still takes the client role and
  // starts the client service. No alert is shown, and the stored address, id and pin stay
  // untouched.
  if (via == Via::Reconnect) {
    state_->change_settings([](AppConfig& c) { c.role = "client"; });
    services_.start_client();
    return;
  }
  page_alert("تعذر الاتصال بـ " + ltr_isolated(target) + "\nتأكد أن الجهاز الرئيسي شغال وعلى نفس الشبكة.");
}

// Changes nothing on disk or in the settings. The page gets the path back with the summary, so it
// can name the same file in a later restore command.
void Shell::cmd_inspect_restore(const std::string& path) {
  auto summary = inspect_backup_file(fs::path(path));
  if (!summary) {
    page_alert(summary.error());
    return;
  }
  ui_.eval_main(confirm_restore_snippet(path, *summary));
}

// Preparing comes first, so a file that cannot be used leaves role and firewall state alone.
// Unlike the tray's restore, this starts the host in the running program without a relaunch.
void Shell::cmd_restore(const std::string& path) {
  auto staged = prepare_restore(fs::path(path), state_->current_data_dir());
  if (!staged) {
    page_alert(staged.error());
    return;
  }
  state_->settings.with([](AppConfig& c) { c.role = "host"; });
  firewall_step();
  state_->change_settings([](AppConfig&) {});
  services_.keep_awake();
  services_.start_host();
}

std::optional<fs::path> Shell::pick_backup_file() {
  return ui_.open_file_dialog("اختر ملف النسخة الاحتياطية", backup_open_filters());
}

// The source is checked before the dialog opens, so the user is not asked for a name when there is
// nothing to save. The three results stay apart so that callers can be silent on cancel and show
// only real errors.
std::variant<std::monostate, fs::path, std::string> Shell::save_backup_to_file() {
  fs::path source = local_database_path(*state_);
  std::error_code ec;
  // This overload reports through ec instead of throwing, and a failed check counts as no
  // database.
  if (!fs::exists(source, ec))
    return std::string(
        "لا توجد بيانات على هذا الجهاز لحفظها (هذا الجهاز ليس جهازاً رئيسياً). النسخ تتحفظ من الجهاز الرئيسي.");
  auto chosen =
      ui_.save_file_dialog("حفظ نسخة احتياطية من بيانات البرنامج", backup_save_filters(), backup_export_file_name());
  if (!chosen) return std::monostate{};
  fs::path dest = *chosen;
  // A name typed as "copy" becomes "copy.kestov", while "copy.db" keeps the ending the user chose.
  if (!dest.has_extension()) dest += ".kestov";
  if (auto saved = save_backup_copy(source, dest); !saved) return saved.error();
  return dest;
}

// Cancelling matches neither branch, so the page hears nothing.
void Shell::cmd_save_backup() {
  auto r = save_backup_to_file();
  if (auto* error = std::get_if<std::string>(&r)) {
    page_alert(*error);
  } else if (auto* path = std::get_if<fs::path>(&r)) {
    page_toast("✅ تم حفظ النسخة: " + shown_path(*path));
  }
}

// The choice is stored and made active before the first copy is tried. A failed copy raises an
// alert but does not undo the choice, and without a database no copy is attempted. The session
// data is sent again at the end in each case except a cancelled dialog.
void Shell::cmd_pick_extra_dir() {
  auto folder = ui_.folder_dialog(EXTRA_DIR_DIALOG_TITLE);
  if (!folder) return;
  state_->change_settings([&](AppConfig& c) { c.extra_backup_dir = setting_text(*folder); });
  set_extra_backup_dir(*folder);
  fs::path db = state_->current_data_dir() / DATABASE_FILE_NAME;
  std::error_code ec;
  if (fs::exists(db, ec)) {
    fs::path dest = *folder / ("kestov-" + local_time_text("%Y%m%d-%H%M%S") + ".db");
    if (auto saved = save_backup_copy(db, dest)) {
      page_toast("✅ تم اختيار المجلد وحفظ أول نسخة فيه.");
    } else {
      page_alert("تعذر الحفظ في هذا المجلد: " + saved.error());
    }
  }
  refresh_session();
}

// Both places must be cleared: the setting for later starts and the value the backup code uses in
// this run.
void Shell::cmd_clear_extra_dir() {
  state_->change_settings([](AppConfig& c) { c.extra_backup_dir.clear(); });
  set_extra_backup_dir(std::nullopt);
  refresh_session();
}

void Shell::show_main_window() {
  std::string local = state_->local_url.get();
  // Only the host setup page is replaced by the program's own first page. On another page, or
  // before a local server address is known, the window is brought forward with its content
  // unchanged.
  if (!local.empty() && ui_.main_url().find("/host.html") != std::string::npos) ui_.load_main(local + "/");
  ui_.present_main();
}

void Shell::open_devices_window() {
  std::string local = state_->local_url.get();
  // The page is served by the local server, so without its address there is nothing to open.
  if (local.empty()) return;
  ui_.open_panel(local + "/host.html#devices");
}

void Shell::page_alert(const std::string& text) { ui_.eval_main(alert_snippet(text)); }
void Shell::page_toast(const std::string& text) { ui_.eval_main(toast_snippet(text)); }

void Shell::refresh_session() {
  ui_.eval_main(session_snippet(start_page_session_info(state_->settings.get(), state_->app_data)));
}

// ---- Tray menu -----------------------------------------------------------------

void Shell::run_menu(const std::string& id) {
  // Ids are compared exactly, including letter case, and an id that matches no entry does nothing.
  if (id == "open") {
    ui_.present_main();
  } else if (id == "mobile") {
    if (state_->hosting()) {
      open_devices_window();
    } else {
      std::string url = state_->host_url.get();
      ui_.info_box("KESTOV — الاتصال",
                   "هذا جهاز تابع متصل بالجهاز الرئيسي:\n" + (url.empty() ? std::string("(غير متصل بعد)") : ltr_isolated(url)));
    }
  } else if (id == "backup") {
    menu_backup();
  } else if (id == "save_backup") {
    menu_save_backup();
  } else if (id == "restore") {
    menu_restore();
  } else if (id == "extra_dir") {
    menu_extra_dir();
  } else if (id == "folder") {
    menu_folder();
  } else if (id == "update") {
    services_.start_update_check(UpdateTrigger::Tray);
  } else if (id == "firewall") {
    // The tray entry adds the rule even when it was recorded earlier. It stores success only, so a
    // failed repeat does not erase a former success, in contrast to firewall_step.
    bool done = services_.add_firewall_rule(state_->settings.get());
    state_->change_settings([&](AppConfig& c) {
      if (done) c.firewall_done = true;
    });
  } else if (id == "role") {
    // The copy has to come first, since relaunching does not return in the program.
    backup_while_hosting();
    services_.relaunch_self({});
  } else if (id == "quit") {
    backup_while_hosting();
    ui_.quit();
  }
}

// A hosting device backs up its own database. A connected one pulls a copy from its host into the
// app data folder, and one with neither is told that backups belong to the main device.
void Shell::menu_backup() {
  // The local shared pointer keeps the server state alive through the backup and the message box.
  if (auto server = state_->server.get()) {
    auto made = create_backup(server->db_path, server->config.data_dir);
    ui_.info_box(BOX_TITLE, made ? "تم حفظ نسخة احتياطية:\n" + shown_path(*made) : made.error());
    return;
  }
  std::string url = state_->host_url.get();
  if (url.empty()) {
    ui_.info_box(BOX_TITLE, "النسخ الاحتياطي يتم على الجهاز الرئيسي.");
    return;
  }
  AppConfig settings = state_->settings.get();
  // Falls back to "host" for a host without a stored name, as happens after a typed address.
  auto pulled = pull_host_backup(url, settings.last_host_name.empty() ? "host" : settings.last_host_name,
                                 state_->app_data, settings.host_id);
  ui_.info_box(BOX_TITLE, pulled ? "تم حفظ نسخة من بيانات الجهاز الرئيسي على هذا الجهاز:\n" + shown_path(*pulled)
                                 : "تعذر نسخ البيانات من الجهاز الرئيسي: " + pulled.error());
}

// A host saves its own database. A client first pulls a fresh copy and asks for a place only once
// that worked, so a dead connection is reported before the user picks a name. Cancelling then
// leaves the pulled copy where it is.
void Shell::menu_save_backup() {
  auto saved_box = [&](const fs::path& p) {
    ui_.info_box(BOX_TITLE, "تم حفظ النسخة الاحتياطية:\n" + shown_path(p) +
                                "\n\nانقل هذا الملف لأي جهاز واختر \"استعادة من ملف نسخة\" في شاشة البداية.");
  };
  if (state_->hosting()) {
    auto r = save_backup_to_file();
    if (auto* error = std::get_if<std::string>(&r)) ui_.info_box(BOX_TITLE, *error);
    if (auto* path = std::get_if<fs::path>(&r)) saved_box(*path);
    return;
  }
  std::string url = state_->host_url.get();
  if (url.empty()) {
    ui_.info_box(BOX_TITLE, "هذا الجهاز غير متصل بجهاز رئيسي.");
    return;
  }
  auto pulled = pull_host_backup(url, "host", state_->app_data, state_->settings.get().host_id);
  if (!pulled) {
    ui_.info_box(BOX_TITLE, pulled.error());
    return;
  }
  auto chosen =
      ui_.save_file_dialog("حفظ نسخة احتياطية من بيانات البرنامج", backup_save_filters(), backup_export_file_name());
  if (!chosen) return;
  std::error_code ec;
  // The pulled copy stays in place and the chosen file is overwritten if it exists. Errors arrive
  // in ec rather than as an exception.
  fs::copy_file(*pulled, *chosen, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    ui_.info_box(BOX_TITLE, ltr_isolated(ec.message()));
    return;
  }
  saved_box(*chosen);
}

// Nothing changes until the file has been inspected and the user has agreed to its summary.
void Shell::menu_restore() {
  auto path = pick_backup_file();
  if (!path) return;
  auto summary = inspect_backup_file(*path);
  if (!summary) {
    ui_.info_box(BOX_TITLE, summary.error());
    return;
  }
  if (!ui_.confirm_box("KESTOV — استعادة نسخة احتياطية",
                       "استعادة هذه النسخة وتشغيل هذا الجهاز كجهاز رئيسي عليها؟\n\n" + backup_summary_text(*summary) +
                           "\n\nالبيانات الحالية على هذا الجهاز هتتحفظ كنسخة احتياطية أولاً، والبرنامج هيعيد التشغيل."))
    return;
  // A failure here must leave the role as it is. After success the role is stored before the
  // relaunch, because the new process reads it from the settings.
  if (auto staged = prepare_restore(*path, state_->current_data_dir()); !staged) {
    ui_.info_box(BOX_TITLE, staged.error());
    return;
  }
  state_->change_settings([](AppConfig& c) { c.role = "host"; });
  backup_while_hosting();
  // The flag is passed here, while the role change and the page's reset relaunch with none.
  services_.relaunch_self({FLAG_AUTO_HOST});
}

void Shell::menu_extra_dir() {
  auto folder = ui_.folder_dialog(EXTRA_DIR_DIALOG_TITLE);
  if (!folder) return;
  state_->change_settings([&](AppConfig& c) { c.extra_backup_dir = setting_text(*folder); });
  set_extra_backup_dir(*folder);
  // With a server running, a backup is made at once to try the folder out, and its error is shown
  // if it fails. Without one the box only confirms the choice.
  if (auto server = state_->server.get()) {
    auto made = create_backup(server->db_path, server->config.data_dir);
    ui_.info_box(BOX_TITLE, made ? "تم. النسخ التلقائية (كل ساعة) هتتحفظ كمان في:\n" + shown_path(*folder)
                                 : "تعذر الحفظ في هذا المجلد: " + made.error());
    return;
  }
  ui_.info_box(BOX_TITLE, "تم اختيار المجلد:\n" + shown_path(*folder));
}

void Shell::menu_folder() {
  fs::path backups = state_->current_data_dir() / "backups";
  std::error_code ec;
  // A device that has made no backups of its own opens the folder for copies pulled from hosts. A
  // failed check counts as no folder.
  ui_.open_folder(fs::is_directory(backups, ec) ? backups : host_copies_dir(state_->app_data));
}

}  // namespace kestov::desktop
