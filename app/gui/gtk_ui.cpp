/*
 * Puts the shell on screen with GTK and WebKit: windows, tray, boxes and file dialogs. The calls
 * run in the order start_toolkit, build, attach, run. Page messages, menu clicks and window
 * closings are not acted on here but posted as events; an idle callback on the main loop drains
 * them into the attached handler. That handler and its queue are reached through two file-level
 * pointers, set by attach and cleared by the destructor, and without them a drain does nothing.
 * Boxes and file dialogs run nested main loops, so idle callbacks and timers still fire while one
 * is open.
 */
#include "app/gui/gtk_ui.h"

#include <libayatana-appindicator/app-indicator.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>

#include "app/gui/app_icon.h"
#include "app/gui/start_page.h"
#include "app/shell/page_commands.h"
#include "app/shell/shell.h"
#include "app/shell/tray_menu.h"

// Last: the X11 headers define names (Status) that the ones above use.
#include <gdk/gdkx.h>

namespace kestov::desktop {

namespace fs = std::filesystem;

namespace {

// Inner size the main window takes when restored from maximised, and the
// devices window's size.
constexpr int MAIN_WIDTH = 1366, MAIN_HEIGHT = 820;
constexpr int PANEL_WIDTH = 1200, PANEL_HEIGHT = 800;

// Pages talk to the shell through window.ipc.postMessage(text), as they
// expect of the desktop program.
constexpr const char* IPC_SHIM =
    "if(!window.ipc){Object.defineProperty(window,'ipc',{value:Object.freeze({postMessage:function(s){"
    "window.webkit.messageHandlers.kestov.postMessage(String(s));}})});}";

// A function-local static, built on first use and shared by all GtkUi objects, because
// set_dialog_hook is static too. An empty function means no hook, and run_dialog then connects
// nothing.
std::function<void(GtkDialog*)>& dialog_hook() {
  static std::function<void(GtkDialog*)> hook;
  return hook;
}

// Points at the handler_ member of the attached GtkUi, so it is valid only while that object
// lives.
std::function<void(UserEvent&)>* g_handler = nullptr;
// Borrowed from proxy_ of the attached GtkUi, not owned here.
EventQueue* g_queue = nullptr;

// G_SOURCE_REMOVE makes this callback one-shot. Each wake-up adds its own source, so a later one
// may find the queue already emptied by an earlier one.
gboolean drain_events(gpointer) {
  if (g_queue && g_handler) g_queue->drain(*g_handler);
  return G_SOURCE_REMOVE;
}

// Answers any address of the kestov scheme with the same built-in page, as the request's path is
// not looked at.
void serve_start_page(WebKitURISchemeRequest* request, gpointer) {
  std::string_view html = START_PAGE_HTML;
  // The stream reads the page text in place, with no copy and no free function, so the text has to
  // outlive the request.
  GInputStream* stream = g_memory_input_stream_new_from_data(html.data(), static_cast<gssize>(html.size()), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(html.size()), "text/html; charset=utf-8");
  // WebKit holds its own reference to the stream, so the one created here is dropped.
  g_object_unref(stream);
}

// A free name in `dir` for a download: the suggested name, else "name (n).ext".
fs::path free_download_path(const fs::path& dir, const std::string& suggested) {
  // Keeps the file inside `dir`: a suggestion of "../../a.pdf" is cut down to "a.pdf".
  fs::path name = fs::path(suggested).filename();
  // A suggestion such as "docs/" leaves no file name at all, and "." or ".." would name a
  // directory.
  if (name.empty() || name == "." || name == "..") name = "download";
  fs::path p = dir / name;
  std::error_code ec;
  // With "report.pdf" taken, this tries "report (1).pdf", then "report (2).pdf", up to 999. Only
  // the last extension moves behind the number, so "a.tar.gz" gives "a.tar (1).gz". The error_code
  // form keeps exists from throwing.
  for (int n = 1; fs::exists(p, ec) && n < 1000; ++n)
    p = dir / (name.stem().string() + " (" + std::to_string(n) + ")" + name.extension().string());
  return p;
}

// Uses the user's download directory, or "Downloads" under the home directory when none is
// configured, and creates it when missing. TRUE tells WebKit that the destination was decided
// here.
gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
  const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  fs::path dir = downloads ? fs::path(downloads) : fs::path(g_get_home_dir()) / "Downloads";
  std::error_code ec;
  fs::create_directories(dir, ec);
  webkit_download_set_destination(download, free_download_path(dir, suggested ? suggested : "").c_str());
  return TRUE;
}

// The destination is asked of the download object and not of the context, so each new download
// gets the handler as it starts.
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
}

// The chooser takes over each new filter's floating reference, so nothing is released here.
void set_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& p : f.patterns) gtk_file_filter_add_pattern(filter, p.c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

// The buttons of the shell's boxes and of the pages' alerts and questions.
constexpr const char* OK_TEXT = "حسناً";
constexpr const char* CANCEL_TEXT = "إلغاء";

// A message box of the shell: right to left like the rest of the program,
// with Arabic buttons (`buttons` pairs a text with its response).
GtkWidget* message_box(GtkWindow* parent, GtkMessageType type, const std::string& title, const std::string& text,
                       std::initializer_list<std::pair<const char*, int>> buttons) {
  // The constructor takes a printf format. Passing the text through "%s" keeps a page message such
  // as "50% done" from being read as one.
  GtkWidget* d = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(d), title.c_str());
  for (const auto& [label, response] : buttons) gtk_dialog_add_button(GTK_DIALOG(d), label, response);
  // The first button listed is the default, so callers put the accepting answer first: Enter in a
  // box with OK and Cancel answers OK.
  if (buttons.size() > 0) gtk_dialog_set_default_response(GTK_DIALOG(d), buttons.begin()->second);
  return d;
}

// Common ending of the three file dialogs. The path has to be read before the dialog is destroyed,
// which is why the callers pass false to run_dialog and leave the destroying to this function. Any
// response but ACCEPT, or a choice without a local path, gives nullopt.
std::optional<fs::path> chosen_path(GtkWidget* dialog, int response) {
  std::optional<fs::path> out;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      out = fs::path(file);
      g_free(file);
    }
  }
  gtk_widget_destroy(dialog);
  return out;
}

}  // namespace

bool start_toolkit(int* argc, char*** argv) {
  // The toolkit's own words (file dialogs, context menus) come from its Arabic
  // translations; message catalogues are not read in the plain C locale, so a
  // process started without a locale takes the built-in UTF-8 one.
  ::setenv("LANGUAGE", "ar", 1);
  // Returns null when the environment names a locale that is not installed, for example
  // ar_EG.UTF-8 on a system without it. That case is handled below like the plain C locale. The
  // LC_MESSAGES call only asks for the current value and changes nothing.
  const char* now = std::setlocale(LC_ALL, "");
  const char* messages = std::setlocale(LC_MESSAGES, nullptr);
  if (!now || !messages || std::strcmp(messages, "C") == 0 || std::strcmp(messages, "POSIX") == 0) {
    ::setenv("LC_ALL", "C.UTF-8", 1);
  }
  // GTK applies the locale from the environment again during its own start, so both variables have
  // to be set before this call.
  if (!gtk_init_check(argc, argv)) return false;
  // Windows, boxes and file dialogs read right to left, like the pages.
  gtk_widget_set_default_direction(GTK_TEXT_DIR_RTL);
  return true;
}

// Creates no widgets. An object that was never built, even with a null proxy, can therefore still
// show an info_box, as main does when another copy is running.
GtkUi::GtkUi(EventProxy proxy, std::function<bool(const std::string&)> trusted)
    : proxy_(std::move(proxy)), trusted_(std::move(trusted)) {}

// Each pointer is checked first, because build may not have run or may have stopped early.
GtkUi::~GtkUi() {
  // Only the object that is attached clears the globals; a temporary GtkUi leaves another one's
  // handler in place.
  if (g_handler == &handler_) {
    g_handler = nullptr;
    g_queue = nullptr;
  }
  // The windows go with the interface: their handlers point at it.
  for (gpointer object : {static_cast<gpointer>(main_window_), static_cast<gpointer>(main_view_),
                          static_cast<gpointer>(panel_window_), static_cast<gpointer>(panel_view_),
                          static_cast<gpointer>(indicator_)}) {
    // Finds handlers by their user data, so those given `this` are gone before the widgets emit
    // signals during their destruction. Handlers with a heap-allocated Channel or Click are not
    // matched; their closures free that data.
    if (object) g_signal_handlers_disconnect_by_data(object, this);
  }
  // A window takes its children with it, so the web views and the menu button are not destroyed
  // separately.
  if (panel_window_) gtk_widget_destroy(GTK_WIDGET(panel_window_));
  if (main_window_) gtk_widget_destroy(GTK_WIDGET(main_window_));
  if (indicator_) g_object_unref(indicator_);
  if (icon_) g_object_unref(icon_);
  if (loop_) g_main_loop_unref(loop_);
}

void GtkUi::set_dialog_hook(std::function<void(GtkDialog*)> hook) { dialog_hook() = std::move(hook); }

// Builds a web view with its message channel, permission answers, child windows and script dialogs
// already connected. `panel` changes only the event type its messages become. The view comes back
// with a floating reference, which the container it is added to takes over.
WebKitWebView* GtkUi::make_view(bool panel) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Injected at document start, so window.ipc exists before the page's own scripts run. Only the
  // top frame gets it, not embedded frames.
  WebKitUserScript* shim = webkit_user_script_new(IPC_SHIM, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, shim);
  webkit_user_script_unref(shim);
  struct Channel {
    EventProxy proxy;
    bool panel;
  };
  // Belongs to the signal closure, whose notify function deletes it. It carries the proxy rather
  // than `this`, so delivering a message does not touch the GtkUi object.
  auto* channel = new Channel{proxy_, panel};
  // The part after "::" has to match the name registered below and the one the shim posts to.
  // Connecting before registering leaves no moment in which a message could arrive unheard.
  g_signal_connect_data(
      content, "script-message-received::kestov",
      G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
        auto* ch = static_cast<Channel*>(data);
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        gchar* text = jsc_value_to_string(value);
        std::string body = text ? text : "";
        g_free(text);
        // The event type is what tells the two windows apart: the same text arrives as PanelIpc
        // from the devices window and as Ipc from the main one.
        if (ch->panel) {
          post(ch->proxy, ev::PanelIpc{body});
        } else {
          post(ch->proxy, ev::Ipc{body});
        }
      }),
      channel, [](gpointer data, GClosure*) { delete static_cast<Channel*>(data); }, GConnectFlags(0));
  webkit_user_content_manager_register_script_message_handler(content, "kestov");

  // The content manager can be set only while the view is constructed. The view keeps its own
  // reference, so the local one is dropped next.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  // Gives pages the camera interface; whether a request is granted is decided in the
  // permission-request handler below.
  webkit_settings_set_enable_media_stream(settings, TRUE);
  // Lets scripts open windows without a click by the user; such windows go through the create
  // handler below.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);

  // The camera of the counting pages, asked by a page the shell trusts.
  g_signal_connect(view, "permission-request",
                   G_CALLBACK(+[](WebKitWebView* v, WebKitPermissionRequest* request, gpointer self) -> gboolean {
                     auto* ui = static_cast<GtkUi*>(self);
                     const char* uri = webkit_web_view_get_uri(v);
                     // The decision rests on the address the view shows now. A view without an
                     // address is refused, and so is every request that is not for user media,
                     // such as location or notifications.
                     if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request) && uri && ui->trusted_(uri)) {
                       webkit_permission_request_allow(request);
                     } else {
                       webkit_permission_request_deny(request);
                     }
                     return TRUE;
                   }),
                   this);
  // Named windows and print windows opened by the pages.
  g_signal_connect(view, "create",
                   G_CALLBACK(+[](WebKitWebView* parent, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     // WebKit requires the view returned from this signal to be related to its
                     // parent, with which it shares the web process.
                     GtkWidget* child = webkit_web_view_new_with_related_view(parent);
                     GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
                     gtk_window_set_default_size(GTK_WINDOW(win), 1000, 760);
                     gtk_container_add(GTK_CONTAINER(win), child);
                     // The window stays hidden until WebKit knows the properties the page asked
                     // for. A width or height of 0 means none was given, and the default of 1000
                     // by 760 stays.
                     g_signal_connect(child, "ready-to-show", G_CALLBACK(+[](WebKitWebView* v, gpointer w) {
                                        // The size the page asked for, when it asked for one.
                                        GdkRectangle r{};
                                        webkit_window_properties_get_geometry(
                                            webkit_web_view_get_window_properties(v), &r);
                                        if (r.width > 0 && r.height > 0) gtk_window_resize(GTK_WINDOW(w), r.width, r.height);
                                        gtk_widget_show_all(GTK_WIDGET(w));
                                      }),
                                      win);
                     // Swapped, so gtk_widget_destroy receives the window and not the view: when
                     // the page closes itself, its window goes too.
                     g_signal_connect_swapped(child, "close", G_CALLBACK(gtk_widget_destroy), win);
                     return child;
                   }),
                   nullptr);
  // The pages' alerts, questions and prompts in the program's own boxes.
  g_signal_connect(view, "script-dialog",
                   G_CALLBACK(+[](WebKitWebView* v, WebKitScriptDialog* dialog, gpointer self) -> gboolean {
                     return static_cast<GtkUi*>(self)->run_script_dialog(v, dialog);
                   }),
                   this);
  return view;
}

// The box runs inside the signal handler, so the page's answer is set before the handler returns.
// Returning true keeps WebKit from showing its own dialog.
bool GtkUi::run_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog) {
  // For a view that is not in a window, GTK returns the topmost widget it finds, possibly the view
  // itself. The type check then leaves the box without a parent.
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  GtkWindow* parent = GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
  const char* message = webkit_script_dialog_get_message(dialog);
  std::string text = message ? message : "";
  switch (webkit_script_dialog_get_dialog_type(dialog)) {
    case WEBKIT_SCRIPT_DIALOG_ALERT:
      run_dialog(GTK_DIALOG(message_box(parent, GTK_MESSAGE_INFO, BOX_TITLE, text, {{OK_TEXT, GTK_RESPONSE_OK}})));
      break;
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM: {
      GtkWidget* d = message_box(parent, GTK_MESSAGE_QUESTION, BOX_TITLE, text,
                                 {{OK_TEXT, GTK_RESPONSE_OK}, {CANCEL_TEXT, GTK_RESPONSE_CANCEL}});
      // Only OK confirms; Cancel and closing the box both refuse. For the question before leaving
      // a page, refusing keeps the user on it.
      webkit_script_dialog_confirm_set_confirmed(dialog, run_dialog(GTK_DIALOG(d)) == GTK_RESPONSE_OK);
      break;
    }
    case WEBKIT_SCRIPT_DIALOG_PROMPT: {
      GtkWidget* d = message_box(parent, GTK_MESSAGE_QUESTION, BOX_TITLE, text,
                                 {{OK_TEXT, GTK_RESPONSE_OK}, {CANCEL_TEXT, GTK_RESPONSE_CANCEL}});
      GtkWidget* entry = gtk_entry_new();
      const char* initial = webkit_script_dialog_prompt_get_default_text(dialog);
      gtk_entry_set_text(GTK_ENTRY(entry), initial ? initial : "");
      // Enter in the text field presses the default button, which message_box set to OK.
      gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
      gtk_box_pack_end(GTK_BOX(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(d))), entry, FALSE, FALSE, 0);
      // gtk_dialog_run shows the dialog itself but not children added later, so the entry is shown
      // by hand.
      gtk_widget_show(entry);
      // The box has to survive the run, because its entry is read afterwards; it is destroyed
      // below.
      int response = run_dialog(GTK_DIALOG(d), false);
      // Cancel answers the page's prompt with null.
      if (response == GTK_RESPONSE_OK) webkit_script_dialog_prompt_set_text(dialog, gtk_entry_get_text(GTK_ENTRY(entry)));
      gtk_widget_destroy(d);
      break;
    }
  }
  return true;
}

// The order counts here: the scheme is registered before the start page is loaded, and the menu
// button exists before build_tray, whose signal handler changes its visibility. On failure the
// reason goes to `error`, when given, and whatever was already created is left for the destructor.
bool GtkUi::build(std::string* error) {
  loop_ = g_main_loop_new(nullptr, FALSE);
  WebKitWebContext* context = webkit_web_context_get_default();
  // The default web context is shared by the whole process, so it is set up once. A second GtkUi
  // connecting again would have every download handled twice.
  static bool registered = false;
  if (!registered) {
    webkit_web_context_register_uri_scheme(context, "kestov", serve_start_page, nullptr, nullptr);
    // WebKit then raises no mixed content warning when an https page includes something from this
    // scheme.
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                          "kestov");
    g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
    registered = true;
  }

  // Null when the image cannot be decoded; both windows then go without an icon of their own.
  icon_ = load_app_icon();
  main_window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  if (!main_window_) {
    if (error) *error = "window: could not be created";
    return false;
  }
  gtk_window_set_title(main_window_, WINDOW_TITLE);
  gtk_window_set_default_size(main_window_, MAIN_WIDTH, MAIN_HEIGHT);
  if (icon_) gtk_window_set_icon(main_window_, icon_);
  // TRUE stops GTK from destroying the window, so main_window_ and main_view_ stay valid. The
  // close request is only posted, and the event's handler decides what follows.
  g_signal_connect(main_window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     post(static_cast<GtkUi*>(self)->proxy_, ev::CloseMain{});
                     return TRUE;
                   }),
                   this);

  main_view_ = make_view(false);
  if (!main_view_) {
    if (error) *error = "webview: could not be created";
    return false;
  }
  g_signal_connect(main_view_, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer self) {
                     if (e != WEBKIT_LOAD_FINISHED) return;
                     auto* ui = static_cast<GtkUi*>(self);
                     // Each finished load empties the whole list. Scripts for the address now
                     // shown run in the order they were queued; those meant for another address
                     // are dropped, so a script queued for one page does not run in the next.
                     auto waiting = std::move(ui->waiting_scripts_);
                     ui->waiting_scripts_.clear();
                     std::string now = ui->main_url();
                     for (const auto& [url, script] : waiting) {
                       if (url == now)
                         webkit_web_view_evaluate_javascript(v, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                             nullptr);
                     }
                   }),
                   this);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  // The tray menu inside the window, shown while no tray host shows the indicator.
  GtkWidget* bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  menu_button_ = gtk_menu_button_new();
  gtk_button_set_label(GTK_BUTTON(menu_button_), "☰ KESTOV");
  // build_tray makes a second menu from the same entries; a click in either posts the same event.
  gtk_menu_button_set_popup(GTK_MENU_BUTTON(menu_button_), build_menu());
  gtk_box_pack_end(GTK_BOX(bar), menu_button_, FALSE, FALSE, 2);
  gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
  // The view takes all the remaining space, while the bar above keeps its natural height.
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(main_view_), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(main_window_), box);
  webkit_web_view_load_uri(main_view_, std::string(START_PAGE_URL).c_str());
  gtk_window_maximize(main_window_);
  gtk_widget_show_all(GTK_WIDGET(main_window_));
  gtk_window_present(main_window_);

  build_tray();
  // Has to follow gtk_widget_show_all, which would show the bar again. The button's parent is that
  // bar, so the whole row disappears and not just the button. When no indicator could be made,
  // tray_connected_ is still false and the bar stays.
  gtk_widget_set_visible(gtk_widget_get_parent(menu_button_), !tray_connected_);
  return true;
}

// Turns the entries into menu items: an empty id becomes a separator, any other id becomes the
// widget's name and the content of the ev::Menu posted on a click.
GtkWidget* GtkUi::build_menu() {
  GtkWidget* menu = gtk_menu_new();
  for (const auto& entry : tray_menu_entries()) {
    if (entry.id.empty()) {
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
      continue;
    }
    GtkWidget* item = gtk_menu_item_new_with_label(entry.text.c_str());
    gtk_widget_set_name(item, entry.id.c_str());
    struct Click {
      EventProxy proxy;
      std::string id;
    };
    // Every item has its own Click with a copy of the id, deleted by the closure's notify
    // function, so a click does not depend on the entry list or on this object.
    g_signal_connect_data(
        item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
          auto* c = static_cast<Click*>(data);
          post(c->proxy, ev::Menu{c->id});
        }),
        new Click{proxy_, entry.id}, [](gpointer data, GClosure*) { delete static_cast<Click*>(data); },
        GConnectFlags(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);
  return menu;
}

void GtkUi::build_tray() {
  // The indicator takes its icon from a file.
  const char* runtime = g_get_user_runtime_dir();
  fs::path icon_file = fs::path(runtime ? runtime : g_get_tmp_dir()) / "kestov-icon.png";
  {
    // The inner block closes the stream, and so writes the file out, before the indicator is given
    // its path. The embedded PNG is written as it is, replacing the file of an earlier start.
    std::ofstream out(icon_file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(APP_ICON_PNG), static_cast<std::streamsize>(APP_ICON_PNG_SIZE));
  }
  AppIndicator* indicator =
      app_indicator_new("kestov", icon_file.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  // Without an indicator tray_connected_ keeps its false, which makes hide_main minimise the
  // window instead of hiding it.
  if (!indicator) return;
  indicator_ = indicator;
  app_indicator_set_title(indicator, tray_tooltip().c_str());
  GtkWidget* menu = build_menu();
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  // The indicator's secondary activation (its "double click") opens the window.
  GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
  // Takes the first item of the menu, so this depends on tray_menu_entries listing the entry that
  // opens the window first.
  if (items) app_indicator_set_secondary_activate_target(indicator, GTK_WIDGET(items->data));
  // Frees only the list; the items belong to the menu.
  g_list_free(items);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  g_object_get(indicator, "connected", &tray_connected_, nullptr);
  // Keeps the bar in the window opposite to the tray: it appears when the tray host goes away and
  // disappears when one returns. hide_main reads the same flag.
  g_signal_connect(indicator, "connection-changed",
                   G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer self) {
                     auto* ui = static_cast<GtkUi*>(self);
                     ui->tray_connected_ = connected;
                     gtk_widget_set_visible(gtk_widget_get_parent(ui->menu_button_), !connected);
                   }),
                   this);
}

// The globals point at the member and not at the parameter, which ends with this call. The added
// idle callback picks up events posted earlier, whose own wake-ups may have run while there was no
// handler.
void GtkUi::attach(std::function<void(UserEvent&)> handle) {
  handler_ = std::move(handle);
  g_handler = &handler_;
  g_queue = proxy_.get();
  g_idle_add(drain_events, nullptr);
}

// Needs build to have created the loop, and blocks until quit.
void GtkUi::run() { g_main_loop_run(loop_); }

// The queue's wake-up: safe from any thread.
void wake_window_thread() { g_idle_add(drain_events, nullptr); }

// Empty while the view has no address yet.
std::string GtkUi::main_url() {
  const char* uri = webkit_web_view_get_uri(main_view_);
  return uri ? uri : "";
}

void GtkUi::load_main(const std::string& url) { webkit_web_view_load_uri(main_view_, url.c_str()); }

// A script started during a load could be lost along with the page being replaced. It is kept with
// the address the view reports now, and the load-changed handler in build runs it if the finished
// page has that same address. If the view ends up elsewhere, for example after a redirect, the
// script is dropped.
void GtkUi::eval_main(const std::string& script) {
  if (webkit_web_view_is_loading(main_view_)) {
    waiting_scripts_.emplace_back(main_url(), script);
    return;
  }
  webkit_web_view_evaluate_javascript(main_view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

namespace {

// Shows a window, restores it and brings it to the front. The request carries
// the display server's time: a window manager that prevents focus stealing
// raises a window only for a request newer than the user's last input.
void bring_to_front(GtkWindow* window) {
  // Shown first, because a window that was never realised has no GdkWindow to ask for the time
  // below.
  gtk_widget_show(GTK_WIDGET(window));
  gtk_window_deiconify(window);
  guint32 when = GDK_CURRENT_TIME;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  // Only X11 has this server time; on other display systems GDK_CURRENT_TIME is passed on.
  if (gdk && GDK_IS_X11_WINDOW(gdk)) when = gdk_x11_get_server_time(gdk);
  gtk_window_present_with_time(window, when);
}

}  // namespace

void GtkUi::present_main() { bring_to_front(main_window_); }

void GtkUi::hide_main() {
  // Hidden, the window comes back only through the tray: without a tray host
  // it is minimised instead, and stays in the task list.
  if (tray_connected_) {
    gtk_widget_hide(GTK_WIDGET(main_window_));
  } else {
    gtk_window_iconify(main_window_);
  }
}

bool GtkUi::panel_exists() { return panel_window_ != nullptr; }

std::string GtkUi::panel_url() {
  if (!panel_view_) return "";
  const char* uri = webkit_web_view_get_uri(panel_view_);
  return uri ? uri : "";
}

// Runs at once in whatever document the view holds, without the waiting list that eval_main uses.
void GtkUi::eval_panel(const std::string& script) {
  if (!panel_view_) return;
  webkit_web_view_evaluate_javascript(panel_view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// The devices window is built once and then kept, as hide_panel only hides it. A later call brings
// the same window back with the page it had, and `url` is not used.
void GtkUi::open_panel(const std::string& url) {
  if (panel_window_) {
    bring_to_front(panel_window_);
    return;
  }
  WebKitWebView* view = make_view(true);
  if (!view) return;
  // Stored only once the view exists, so after a failure panel_exists still answers false and the
  // next call tries again.
  panel_view_ = view;
  panel_window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(panel_window_, PANEL_TITLE);
  gtk_window_set_default_size(panel_window_, PANEL_WIDTH, PANEL_HEIGHT);
  if (icon_) gtk_window_set_icon(panel_window_, icon_);
  // As in the main window, TRUE keeps the window alive and the closing is only posted.
  g_signal_connect(panel_window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     post(static_cast<GtkUi*>(self)->proxy_, ev::ClosePanel{});
                     return TRUE;
                   }),
                   this);
  gtk_container_add(GTK_CONTAINER(panel_window_), GTK_WIDGET(view));
  webkit_web_view_load_uri(view, url.c_str());
  gtk_widget_show_all(GTK_WIDGET(panel_window_));
  gtk_window_present(panel_window_);
}

void GtkUi::hide_panel() {
  if (panel_window_) gtk_widget_hide(GTK_WIDGET(panel_window_));
}

// All boxes and file dialogs pass through here. gtk_dialog_run blocks in a nested main loop until
// there is a response. Closing the window yields GTK_RESPONSE_DELETE_EVENT, which the callers
// treat like Cancel because they test only for the accepting answers.
int GtkUi::run_dialog(GtkDialog* dialog, bool destroy) {
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  // The hook runs from a timer 300 ms after the dialog is mapped, when gtk_dialog_run is already
  // waiting, so a response given by the hook ends the run. It is checked again in the timer
  // because it may have been removed meanwhile.
  if (dialog_hook()) {
    g_signal_connect(dialog, "map-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                       g_timeout_add(300, +[](gpointer d) -> gboolean {
                         if (dialog_hook()) dialog_hook()(GTK_DIALOG(d));
                         return G_SOURCE_REMOVE;
                       }, w);
                       return FALSE;
                     }),
                     nullptr);
  }
  int response = gtk_dialog_run(dialog);
  if (destroy) gtk_widget_destroy(GTK_WIDGET(dialog));
  return response;
}

void GtkUi::info_box(const std::string& title, const std::string& text) {
  run_dialog(GTK_DIALOG(message_box(nullptr, GTK_MESSAGE_INFO, title, text, {{OK_TEXT, GTK_RESPONSE_OK}})));
}

// False for anything but OK, including closing the box.
bool GtkUi::confirm_box(const std::string& title, const std::string& text) {
  GtkWidget* d =
      message_box(nullptr, GTK_MESSAGE_WARNING, title, text, {{OK_TEXT, GTK_RESPONSE_OK}, {CANCEL_TEXT, GTK_RESPONSE_CANCEL}});
  return run_dialog(GTK_DIALOG(d)) == GTK_RESPONSE_OK;
}

// Closing the box gives neither YES nor NO and so counts as Cancel, not as No.
CloseAnswer GtkUi::close_question(const std::string& title, const std::string& text) {
  GtkWidget* d = message_box(nullptr, GTK_MESSAGE_QUESTION, title, text,
                             {{"نعم", GTK_RESPONSE_YES}, {"لا", GTK_RESPONSE_NO}, {CANCEL_TEXT, GTK_RESPONSE_CANCEL}});
  int r = run_dialog(GTK_DIALOG(d));
  if (r == GTK_RESPONSE_YES) return CloseAnswer::Yes;
  if (r == GTK_RESPONSE_NO) return CloseAnswer::No;
  return CloseAnswer::Cancel;
}

// The main window is the parent, so the dialog stays above it. The run must not destroy the
// dialog, since chosen_path still reads the selection.
std::optional<fs::path> GtkUi::open_file_dialog(const std::string& title, const std::vector<FileFilter>& filters) {
  GtkWidget* d = gtk_file_chooser_dialog_new(title.c_str(), main_window_, GTK_FILE_CHOOSER_ACTION_OPEN, "إلغاء",
                                             GTK_RESPONSE_CANCEL, "فتح", GTK_RESPONSE_ACCEPT, nullptr);
  set_filters(GTK_FILE_CHOOSER(d), filters);
  return chosen_path(d, run_dialog(GTK_DIALOG(d), false));
}

std::optional<fs::path> GtkUi::save_file_dialog(const std::string& title, const std::vector<FileFilter>& filters,
                                                const std::string& proposed_name) {
  GtkWidget* d = gtk_file_chooser_dialog_new(title.c_str(), main_window_, GTK_FILE_CHOOSER_ACTION_SAVE, "إلغاء",
                                             GTK_RESPONSE_CANCEL, "حفظ", GTK_RESPONSE_ACCEPT, nullptr);
  // GTK asks before an existing file is chosen, so the returned path may exist and the user has
  // agreed to replace it.
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(d), TRUE);
  // Only fills in the name field; no file of that name needs to exist.
  gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(d), proposed_name.c_str());
  set_filters(GTK_FILE_CHOOSER(d), filters);
  return chosen_path(d, run_dialog(GTK_DIALOG(d), false));
}

// Selects a directory instead of a file, so there are no filters to set.
std::optional<fs::path> GtkUi::folder_dialog(const std::string& title) {
  GtkWidget* d = gtk_file_chooser_dialog_new(title.c_str(), main_window_, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                             "إلغاء", GTK_RESPONSE_CANCEL, "اختيار", GTK_RESPONSE_ACCEPT, nullptr);
  return chosen_path(d, run_dialog(GTK_DIALOG(d), false));
}

void GtkUi::open_folder(const fs::path& folder) {
  gchar* uri = g_filename_to_uri(folder.c_str(), nullptr, nullptr);
  if (uri) {
    (void)g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
    g_free(uri);
  }
}

// Closes the queue first, then the loop. g_main_loop_quit only marks the loop, so a handler that
// calls this still finishes before run returns. The checks allow the call on an object without a
// proxy or not yet built.
void GtkUi::quit() {
  if (proxy_) proxy_->close();
  if (loop_) g_main_loop_quit(loop_);
}

}  // namespace kestov::desktop
