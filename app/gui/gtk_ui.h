// The windows of the desktop program in GTK: the main window with its web
// view, the devices window, the tray menu (an Ayatana indicator, and a menu
// button in the window while no tray host shows the indicator), message boxes
// and file dialogs. Everything here runs on the window thread; the event
// queue is the only way in from other threads.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "app/shell/events.h"
#include "app/shell/ui.h"

namespace kestov::desktop {

// Asks the window thread to handle waiting events; safe from any thread. The
// event queue's wake-up.
void wake_window_thread();

// Starts the toolkit for this program: its own texts (file dialogs, menus) in
// Arabic from the translations installed with it, every window right to left.
// False when the display cannot be opened.
bool start_toolkit(int* argc, char*** argv);

class GtkUi : public Ui {
 public:
  // `trusted` tells whether a page address may use the camera.
  GtkUi(EventProxy proxy, std::function<bool(const std::string& url)> trusted);
  ~GtkUi() override;

  // Builds the main window on the start page, then the tray. Error: "window"
  // or "webview" followed by the reason.
  bool build(std::string* error);

  // Makes `handle` the handler of every event from now on.
  void attach(std::function<void(UserEvent&)> handle);
  // Runs the event loop with the attached handler until quit.
  void run();

  std::string main_url() override;
  void load_main(const std::string& url) override;
  void eval_main(const std::string& script) override;
  void present_main() override;
  void hide_main() override;
  bool panel_exists() override;
  std::string panel_url() override;
  void eval_panel(const std::string& script) override;
  void open_panel(const std::string& url) override;
  void hide_panel() override;
  void info_box(const std::string& title, const std::string& text) override;
  bool confirm_box(const std::string& title, const std::string& text) override;
  CloseAnswer close_question(const std::string& title, const std::string& text) override;
  std::optional<std::filesystem::path> open_file_dialog(const std::string& title,
                                                        const std::vector<FileFilter>& filters) override;
  std::optional<std::filesystem::path> save_file_dialog(const std::string& title,
                                                        const std::vector<FileFilter>& filters,
                                                        const std::string& proposed_name) override;
  std::optional<std::filesystem::path> folder_dialog(const std::string& title) override;
  void open_folder(const std::filesystem::path& folder) override;
  void quit() override;

  // For tests: the widgets, and a hook run inside every box and file dialog
  // once it is shown (it may answer it with gtk_dialog_response).
  GtkWindow* main_window() const { return main_window_; }
  WebKitWebView* main_view() const { return main_view_; }
  GtkWindow* panel_window() const { return panel_window_; }
  GtkWidget* menu_button() const { return menu_button_; }
  bool tray_connected() const { return tray_connected_; }
  static void set_dialog_hook(std::function<void(GtkDialog*)> hook);

 private:
  WebKitWebView* make_view(bool panel);
  // A page's alert, confirm or prompt in the program's own box; true (handled).
  bool run_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog);
  void build_tray();
  GtkWidget* build_menu();
  // Runs a modal dialog kept above the others; destroys it unless told not to.
  int run_dialog(GtkDialog* dialog, bool destroy = true);

  EventProxy proxy_;
  std::function<bool(const std::string&)> trusted_;
  GtkWindow* main_window_ = nullptr;
  WebKitWebView* main_view_ = nullptr;
  GtkWindow* panel_window_ = nullptr;
  WebKitWebView* panel_view_ = nullptr;
  GtkWidget* menu_button_ = nullptr;
  void* indicator_ = nullptr;
  bool tray_connected_ = false;
  GdkPixbuf* icon_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::function<void(UserEvent&)> handler_;
  // Scripts asked for while the main page was still loading, with the address
  // they were meant for; run once that page has loaded.
  std::vector<std::pair<std::string, std::string>> waiting_scripts_;
};

}  // namespace kestov::desktop
