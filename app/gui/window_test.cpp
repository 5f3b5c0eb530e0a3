// The desktop program's windows under a virtual display: the start page and
// its commands, the host role started from it, the close question, the tray
// menu and the devices window. Screenshots go to the build folder.
#include <gtk/gtk.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "app/gui/app_icon.h"
#include "app/gui/gtk_ui.h"
#include "app/shell/host_role.h"
#include "app/shell/page_commands.h"
#include "app/shell/shell.h"
#include "app/shell/tray_menu.h"
#include "core/db/database.h"
#include "app/shell/show_request.h"
#include "server/backup/restore.h"

// Last: the X11 headers define names that the ones above use.
#include "app/gui/test_display.h"

namespace kestov::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Checks `done` before the first loop turn, so a condition that already holds returns without
// handling any event. `done` may itself pump the loop, as the predicates that call Js do. The
// limit is looked at only between calls of `done`, so a slow predicate can run past it.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // FALSE makes this turn return even when no event is waiting. A blocking turn could sleep past
    // the limit on a quiet display.
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(2000);
  }
  return true;
}

// The limit is one second longer than the wait, so the predicate ends it and not the limit: for
// 300 ms the predicate turns true after 300 ms, while the limit stands at 1300 ms.
void pump_for(std::chrono::milliseconds d) {
  auto end = std::chrono::steady_clock::now() + d;
  pump_until([&] { return std::chrono::steady_clock::now() > end; }, d + 1s);
}

// The value of a script in a web view, as text.
std::string eval_text(WebKitWebView* view, const std::string& script) {
  // The result arrives through a callback that the main loop runs, so this struct is handed over
  // by address and the function pumps events until `done` is set.
  struct Out {
    bool done = false;
    std::string text;
  } out;
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        auto* o = static_cast<Out*>(data);
        // A script that throws gives no value here. The text then stays empty and `done` is still
        // set, so the caller sees a failed comparison at once instead of waiting out the ten
        // seconds.
        if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, nullptr)) {
          // The conversion follows JavaScript's own rules, which is why the tests compare with
          // words such as "false", "1" or "null". The text is allocated for the caller and must be
          // freed.
          gchar* s = jsc_value_to_string(v);
          o->text = s ? s : "";
          g_free(s);
          g_object_unref(v);
        }
        o->done = true;
      },
      &out);
  pump_until([&] { return out.done; }, 10s);
  return out.text;
}

// Takes the whole root window, so boxes and other windows on the display are in the picture too.
// It keeps handling events while it waits, which lets dialog hooks call it while their box is
// open.
void screenshot(const std::string& name) {
  fs::create_directories(KESTOV_SHOT_DIR);
  // The web process paints a moment after the page changes.
  pump_for(1500ms);
  GdkWindow* root = gdk_get_default_root_window();
  int w = gdk_window_get_width(root), h = gdk_window_get_height(root);
  // Without a picture nothing is saved and the test goes on; screenshots are for looking at and do
  // not decide a result.
  if (GdkPixbuf* pix = gdk_pixbuf_get_from_window(root, 0, 0, w, h)) {
    gdk_pixbuf_save(pix, (fs::path(KESTOV_SHOT_DIR) / (name + ".png")).c_str(), "png", nullptr, nullptr);
    g_object_unref(pix);
  }
}

struct Recorded {
  std::vector<std::vector<std::string>> relaunches;
  int keep_awake = 0;
};

// Builds the real window, event queue and shell for each test, around services that mostly do
// nothing. Tests act through page scripts, posted events or menu items, then pump the loop until
// the effect shows. Starting the host is real, so those tests run against a live server and a
// database in the test's own folder.
class DesktopWindow : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(start_toolkit(nullptr, nullptr));
    ASSERT_TRUE(testing_display::ensure_window_manager()) << "the window tests need openbox";
  }

  // A folder of its own per test: the host a test starts keeps serving from it
  // until the process ends, so it is removed only then.
  static std::vector<fs::path>& roots() {
    // Shared by the tests of the suite. Its size, read before the new folder is added, numbers
    // that folder: the first test's name ends in "-0", the second's in "-1".
    static std::vector<fs::path> all;
    return all;
  }

  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("kestov-window-" + std::to_string(::getpid()) + "-" + std::to_string(roots().size()));
    // A process id can come round again, so a folder left by an earlier run may have the same
    // name.
    fs::remove_all(root_);
    roots().push_back(root_);
    AppConfig config;
    config.data_dir = (root_ / "data").string();
    // Tests read the server's address from `state_->local_url` and do not build it from these two
    // ports.
    config.http_port = 18600;
    config.https_port = 18700;
    state_ = std::make_shared<DesktopState>(root_ / "app", config);
    queue_ = std::make_shared<EventQueue>(wake_window_thread);
    ui_ = std::make_unique<GtkUi>(queue_, [](const std::string&) { return true; });
    std::string error;
    ASSERT_TRUE(ui_->build(&error)) << error;

    // The services answer as a computer with no firewall rule, no reachable host and no update to
    // install. A test that needs another answer has to change it before the shell is built from
    // `s`.
    ShellServices s;
    s.keep_awake = [this] { ++recorded_.keep_awake; };
    s.add_firewall_rule = [](const AppConfig&) { return false; };
    s.relaunch_self = [this](const std::vector<std::string>& f) { recorded_.relaunches.push_back(f); };
    // The one service that does its full work: it starts the server on the test's state and
    // reports through the test's queue.
    s.start_host = [this] { start_host(state_, queue_, true); };
    s.start_client = [] {};
    s.is_host_reachable = [](const std::string&) { return false; };
    s.verified_host_ca = [](const std::string&) { return std::nullopt; };
    s.presents_ca = [](const std::string&, const std::string&) { return false; };
    s.start_update_check = [](UpdateTrigger) {};
    s.install_update_and_relaunch = [] { return std::string("ملف التحديث غير موجود أو تالف — هيتنزل تاني تلقائياً."); };
    shell_ = std::make_unique<Shell>(state_, *ui_, s);
    // Connects the two halves: events that reach the window are passed to the shell, which acts
    // back on the window through the reference it was given. Both must exist before this line.
    ui_->attach([this](UserEvent& e) { shell_->handle(e); });
    // A view that has not begun to load also counts as not loading, so this wait alone proves
    // little. The next one asks for a function of the page's own script, which exists only once
    // the start page has run.
    ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(ui_->main_view()); }));
    ASSERT_TRUE(pump_until([&] { return eval_text(ui_->main_view(), "typeof setSession") == "function"; }));
  }

  // The hook is static and outlives the test, while the hooks set by tests refer to local
  // variables of the test body. It must be gone before the next test can open a box.
  void TearDown() override { GtkUi::set_dialog_hook(nullptr); }

 public:
  // Public because main calls it after the last test. Errors go into `ec` and are passed over, so
  // a folder that cannot be removed does not change the test result.
  static void RemoveFolders() {
    std::error_code ec;
    for (const auto& root : roots()) fs::remove_all(root, ec);
  }

 protected:

  std::string Js(const std::string& script) { return eval_text(ui_->main_view(), script); }

  // Chooses the host role on the start page and waits for the dashboard.
  void StartHostFromPage() {
    // Clicks the real button, so the page's script, the message to the program and the shell's
    // handling are all part of what is tested.
    Js("document.getElementById('btn-host-new').click()");
    ASSERT_TRUE(pump_until([&] { return ui_->main_url().find("/host.html") != std::string::npos; }, 30s))
        << ui_->main_url();
    ASSERT_TRUE(state_->hosting());
    // Callers run scripts in the dashboard next, so it should have finished loading. The result is
    // not checked: a slow page does not fail here.
    pump_until([&] { return !webkit_web_view_is_loading(ui_->main_view()); });
  }

  // The backup files in the data folder's backups folder.
  int BackupCopies() {
    // With no backups folder the iterator reports the error in `ec` and is empty, so the count is
    // 0.
    int copies = 0;
    std::error_code ec;
    // Counts by exact extension: "a.db" adds one, while a side file "a.db-wal" has the extension
    // ".db-wal" and adds nothing.
    for (const auto& e : fs::directory_iterator(root_ / "data" / "backups", ec)) copies += e.path().extension() == ".db";
    return copies;
  }

  fs::path root_;
  SharedState state_;
  EventProxy queue_;
  // Members are destroyed from last to first. The shell holds a reference to the window, so
  // `shell_` must stay declared after `ui_`.
  std::unique_ptr<GtkUi> ui_;
  std::unique_ptr<Shell> shell_;
  Recorded recorded_;
};

TEST_F(DesktopWindow, StartPageOpensWithTheSessionAndTheTrayMenu) {
  EXPECT_EQ(ui_->main_url(), START_PAGE_URL);
  EXPECT_STREQ(gtk_window_get_title(ui_->main_window()), WINDOW_TITLE);
  EXPECT_TRUE(gtk_window_is_maximized(ui_->main_window()));
  // ready made the shell send the session: no database here, so the host card shows.
  EXPECT_EQ(Js("document.getElementById('host-card').classList.contains('hidden')"), "false");
  EXPECT_EQ(Js("document.getElementById('backups').textContent"), "لا توجد نسخ بعد.");
  EXPECT_EQ(Js("String(document.body.textContent.indexOf('ويندوز'))"), "-1") << "a Linux desk has no Windows firewall";
  // Without a tray host the tray menu is a button in the window, with every entry.
  ASSERT_FALSE(ui_->tray_connected());
  // This call also looks at the parents, which matters because the widget around the button is
  // what gets hidden when a tray host is there.
  EXPECT_TRUE(gtk_widget_is_visible(ui_->menu_button()));
  GtkMenu* menu = gtk_menu_button_get_popup(GTK_MENU_BUTTON(ui_->menu_button()));
  GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
  std::vector<std::string> ids;
  for (GList* l = items; l; l = l->next) {
    // The widget name carries the entry's id, so the check below does not depend on the Arabic
    // labels. Separators have no id and are left out; the order of the rest is compared as well.
    if (!GTK_IS_SEPARATOR_MENU_ITEM(l->data)) ids.push_back(gtk_widget_get_name(GTK_WIDGET(l->data)));
  }
  g_list_free(items);
  EXPECT_EQ(ids, (std::vector<std::string>{"open", "mobile", "backup", "save_backup", "restore", "extra_dir",
                                           "folder", "update", "firewall", "role", "quit"}));
  auto icon = decode_app_icon();
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->width, 192);
  // Four bytes for each pixel: 192 × 192 × 4 = 147456.
  EXPECT_EQ(icon->rgba.size(), 192u * 192u * 4u);
  screenshot("start-page");
}

TEST_F(DesktopWindow, HostListIsDrawnFromDataNeverAsScript) {
  // The name holds markup and escaped quotes on purpose. Inserted as HTML, its tags would vanish
  // from the text and leave PC "x"; the check below expects them still there as plain characters.
  post(queue_, ev::SetHosts{R"([{"name":"PC <b>\"x\"</b>","from":"10.0.0.7","http_port":8001,"host_id":"ab"}])"});
  ASSERT_TRUE(pump_until([&] { return Js("document.querySelectorAll('#hosts li').length") == "1"; }));
  EXPECT_EQ(Js("document.querySelector('#hosts b').textContent"), "PC <b>\"x\"</b>");
  EXPECT_EQ(Js("document.getElementById('scan-text').textContent"), "تم العثور على 1 جهاز رئيسي على الشبكة:");
  post(queue_, ev::Show{"wait", "جاري البحث عن الجهاز الرئيسي على الشبكة…"});
  post(queue_, ev::Eval{"manualVisible(true);"});
  ASSERT_TRUE(pump_until([&] { return Js("document.getElementById('s-wait').classList.contains('on')") == "true"; }));
  EXPECT_EQ(Js("document.getElementById('wait-manual').classList.contains('hidden')"), "false");
  screenshot("start-page-wait");

  // The error screen keeps a path and the system's words in their order.
  post(queue_, ev::Show{"error", "تعذر فتح قاعدة البيانات /var/lib/kestov/kestov.db: Permission denied\nجرّب تاني"});
  ASSERT_TRUE(pump_until([&] { return Js("document.getElementById('s-error').classList.contains('on')") == "true"; }));
  // The path and the system's message sit in one left-to-right element inside the Arabic sentence.
  // The last check reads the whole text, line break included, to show that the wrapping neither
  // drops nor moves a character.
  EXPECT_EQ(Js("document.querySelector('#err-text bdi').textContent"), "/var/lib/kestov/kestov.db: Permission denied");
  EXPECT_EQ(Js("document.querySelector('#err-text bdi').dir"), "ltr");
  EXPECT_EQ(Js("document.getElementById('err-text').textContent"),
            "تعذر فتح قاعدة البيانات /var/lib/kestov/kestov.db: Permission denied\nجرّب تاني");
  screenshot("start-page-error");
}

TEST_F(DesktopWindow, HostRoleFromTheStartPageLoadsTheDashboard) {
  StartHostFromPage();
  EXPECT_EQ(state_->settings.get().role, "host");
  EXPECT_EQ(recorded_.keep_awake, 1);
  EXPECT_TRUE(fs::exists(root_ / "app" / "config.json"));
  EXPECT_EQ(ui_->main_url(), state_->local_url.get() + "/host.html#stores");
  // Start-page commands from the dashboard are ignored.
  Js("window.ipc.postMessage(JSON.stringify({cmd:'reset'}))");
  // Nothing happens when a command is ignored, so there is no condition to wait for. The fixed
  // time gives a wrongly accepted command the chance to record a relaunch.
  pump_for(300ms);
  EXPECT_TRUE(recorded_.relaunches.empty());
  screenshot("host-dashboard");
}

// Goes the whole way from a file in the backups folder to a server running on it: the list, the
// question with its counts, the answer, then the live database.
TEST_F(DesktopWindow, RestoreFromTheBackupListStartsTheHostOnTheCopy) {
  // A copy of another pharmacy's data in the backups folder of this computer.
  fs::path backups = root_ / "data" / "backups";
  fs::create_directories(backups);
  fs::path copy = backups / "kestov-20260101-000000.db";
  {
    // The insert needs the products table, so opening a new path must already have created the
    // schema. The block closes the database before its side files are removed below.
    auto db = open_db(copy.string());
    ASSERT_TRUE(db) << db.error();
    auto added = (*db)->exec("INSERT INTO products (code, name, name_ar) VALUES ('P1', 'syrup', 'شراب')");
    ASSERT_TRUE(added) << added.error();
  }
  // The copy has to stand as a single file. Removing a side file that does not exist is not an
  // error.
  fs::remove(fs::path(copy.string() + "-wal"));
  fs::remove(fs::path(copy.string() + "-shm"));
  // The page asked for its session during SetUp, when this folder had no copies. Sending `ready`
  // again makes the shell send the list anew.
  Js("send({cmd:'ready'})");
  ASSERT_TRUE(pump_until([&] { return Js("document.querySelectorAll('#backups button').length") == "1"; }));
  Js("document.querySelector('#backups button').click()");
  ASSERT_TRUE(pump_until([&] { return Js("document.getElementById('modal').classList.contains('on')") == "true"; }));
  EXPECT_NE(Js("document.getElementById('m-body').textContent").find("الأصناف:1"), std::string::npos)
      << Js("document.getElementById('m-body').textContent");
  screenshot("restore-question");
  Js("document.getElementById('m-ok').click()");
  ASSERT_TRUE(pump_until([&] { return state_->hosting(); }, 30s));
  EXPECT_EQ(state_->settings.get().role, "host");
  auto live = inspect_backup_file(root_ / "data" / "kestov.db");
  ASSERT_TRUE(live) << live.error();
  // Exactly the one row inserted above. A server that had started on a fresh database would not
  // hold it.
  EXPECT_EQ((*live)["products"], 1) << "the server opened the restored copy";
  EXPECT_FALSE(fs::exists(root_ / "data" / "restore_pending.db"));
}

TEST_F(DesktopWindow, SavingACopyAndChoosingTheExtraFolderFromTheStartPage) {
  StartHostFromPage();
  // The dashboard cannot ask for start-page commands; back on the start page it can.
  ui_->load_main(std::string(START_PAGE_URL));
  ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(ui_->main_view()); }));
  fs::path chosen = root_ / "usb" / "monday";
  fs::create_directories(chosen.parent_path());
  // The hook plays the user in the file chooser. It runs while the box is open and must send a
  // response, or the box would stay open. It refers to `chosen`, which lives until the end of the
  // test.
  GtkUi::set_dialog_hook([&](GtkDialog* d) {
    EXPECT_EQ(gtk_widget_get_direction(GTK_WIDGET(d)), GTK_TEXT_DIR_RTL);
    screenshot("save-dialog");
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(d), chosen.parent_path().c_str());
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(d), chosen.filename().c_str());
    gtk_dialog_response(d, GTK_RESPONSE_ACCEPT);
  });
  Js("send({cmd:'save_backup'})");
  // A name typed without extension is saved as a KESTOV copy.
  ASSERT_TRUE(pump_until([&] { return fs::exists(root_ / "usb" / "monday.kestov"); }));
  ASSERT_TRUE(pump_until([&] { return Js("document.getElementById('toast').textContent").find("monday.kestov") != std::string::npos; }));
  // The file must also open as a backup; that it exists under the right name is not enough.
  EXPECT_TRUE(inspect_backup_file(root_ / "usb" / "monday.kestov"));

  fs::path extra = root_ / "usb";
  GtkUi::set_dialog_hook([&](GtkDialog* d) {
    // A folder chooser takes the folder it shows once that folder has loaded.
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(d), extra.c_str());
    // The answer comes from a timer because the folder loads through the main loop, after the hook
    // has returned. The dialog travels as the callback's data, and the plus sign turns the lambda
    // into the plain function pointer GTK's C interface takes. G_SOURCE_REMOVE makes it fire once.
    g_timeout_add(700, +[](gpointer dialog) -> gboolean {
      gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
      return G_SOURCE_REMOVE;
    }, d);
  });
  Js("send({cmd:'pick_extra_dir'})");
  ASSERT_TRUE(pump_until([&] { return !state_->settings.get().extra_backup_dir.empty(); }));
  // The setting and the page change at different moments, so each gets its own wait. The Arabic
  // text is the page's "not set".
  ASSERT_TRUE(pump_until([&] { return Js("document.getElementById('extra-dir').textContent") != "غير محدد"; }));
  EXPECT_EQ(Js("document.getElementById('btn-clear-extra').classList.contains('hidden')"), "false");
  screenshot("extra-folder");
  Js("send({cmd:'clear_extra_dir'})");
  ASSERT_TRUE(pump_until([&] { return Js("document.getElementById('extra-dir').textContent") == "غير محدد"; }));
  EXPECT_EQ(state_->settings.get().extra_backup_dir, "");
}

// The visible top-level windows with a web view inside.
int web_windows() {
  // Counts a window only when the web view is its direct child. Callers compare with an earlier
  // count, so it does not matter whether the main window is among them.
  int n = 0;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    GtkWidget* child = GTK_IS_BIN(l->data) ? gtk_bin_get_child(GTK_BIN(l->data)) : nullptr;
    if (gtk_widget_get_visible(GTK_WIDGET(l->data)) && child && WEBKIT_IS_WEB_VIEW(child)) ++n;
  }
  g_list_free(all);
  return n;
}

TEST_F(DesktopWindow, PagesOpenNamedWindowsOnceEach) {
  StartHostFromPage();
  int before = web_windows();
  // The closing 1 is the script's value, so the evaluation returns a plain number and not the
  // window object.
  const char* open_named =
      "var w = window.open('', 'kestov-print', 'width=600,height=400');"
      "w.document.write('<p>ورقة المراجعة</p>'); w.document.close(); 1";
  Js(open_named);
  ASSERT_TRUE(pump_until([&] { return web_windows() == before + 1; }));
  Js(open_named);
  // A second window would need a moment to appear, so the count is read only after a fixed wait.
  pump_for(800ms);
  EXPECT_EQ(web_windows(), before + 1) << "the same name reuses its window";
  screenshot("named-window");
}

// True while the window manager shows the window minimised.
bool minimised(GtkWindow* w) {
  // A window not yet realised has no GdkWindow and counts as not minimised. GDK learns the state
  // from window manager events, so a change shows only after the loop has been pumped.
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
  return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
}

// The buttons of a box, in their order, and whether it reads right to left.
struct BoxLook {
  std::vector<std::string> buttons;
  bool right_to_left = false;
  std::string title;
};
BoxLook look_of(GtkDialog* d) {
  BoxLook look;
  look.right_to_left = gtk_widget_get_direction(GTK_WIDGET(d)) == GTK_TEXT_DIR_RTL;
  look.title = gtk_window_get_title(GTK_WINDOW(d)) ? gtk_window_get_title(GTK_WINDOW(d)) : "";
  GtkWidget* any = nullptr;
  // Finds the button row through any one known button and then reads the button's parent. A box
  // with none of these three answers comes back with an empty button list.
  for (int r : {GTK_RESPONSE_OK, GTK_RESPONSE_YES, GTK_RESPONSE_CANCEL}) {
    if (!any) any = gtk_dialog_get_widget_for_response(d, r);
  }
  if (!any) return look;
  GList* children = gtk_container_get_children(GTK_CONTAINER(gtk_widget_get_parent(any)));
  for (GList* l = children; l; l = l->next) {
    if (GTK_IS_BUTTON(l->data)) look.buttons.emplace_back(gtk_button_get_label(GTK_BUTTON(l->data)));
  }
  g_list_free(children);
  return look;
}

TEST_F(DesktopWindow, ClosingWhileHostingAsksAndEachAnswerDoesItsPart) {
  StartHostFromPage();
  ASSERT_FALSE(ui_->tray_connected()) << "no tray host on this display";
  // Yes minimises: without a tray host a hidden window could never be found again.
  struct Step {
    int response;
    // Cancel must leave the window as it was, Yes must minimise it. The answer No ends the program
    // and has a test of its own.
    bool minimised_after;
  } steps[] = {{GTK_RESPONSE_CANCEL, false}, {GTK_RESPONSE_YES, true}};
  int shown = 0;
  BoxLook question;
  for (const auto& step : steps) {
    ui_->present_main();
    ASSERT_TRUE(pump_until([&] { return !minimised(ui_->main_window()); }));
    // The answer is copied into the hook, and the hook is replaced in the next round. Only the
    // first box is read and photographed, but `shown` counts both.
    GtkUi::set_dialog_hook([&, response = step.response](GtkDialog* d) {
      if (shown++ == 0) {
        question = look_of(d);
        screenshot("close-question");
      }
      gtk_dialog_response(d, response);
    });
    post(queue_, ev::CloseMain{});
    // An event posted while the question is open waits for the answer.
    post(queue_, ev::Eval{"window.__afterQuestion = 1"});
    // The flag can turn 1 only after the close event has been dealt with, so the window state
    // checked next is the result of the answer. It is set back to 0 at the end of the round, or
    // the second round would pass on the first one's value.
    ASSERT_TRUE(pump_until([&] { return Js("String(window.__afterQuestion)") == "1"; }));
    EXPECT_TRUE(pump_until([&] { return minimised(ui_->main_window()) == step.minimised_after; }, 5s))
        << step.response;
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(ui_->main_window()))) << step.response;
    Js("window.__afterQuestion = 0");
  }
  EXPECT_EQ(shown, 2);
  EXPECT_TRUE(question.right_to_left);
  EXPECT_EQ(question.buttons, (std::vector<std::string>{"نعم", "لا", "إلغاء"}));

  // A second start of the program asks this copy to show itself: the window
  // comes back from the task list, in front.
  fs::path socket = root_ / "show.sock";
  auto listener = ShowRequestListener::start(socket, queue_);
  ASSERT_TRUE(listener);
  bool answered = false;
  // The request runs on its own thread because the answer depends on this thread handling events.
  // `answered` is read only after the join, so the two threads never touch it at the same time.
  std::thread second([&] { answered = ask_running_copy(socket); });
  ASSERT_TRUE(pump_until([&] { return !minimised(ui_->main_window()) && gtk_window_is_active(ui_->main_window()); }))
      << "the second start did not bring the window back";
  second.join();
  EXPECT_TRUE(answered);
  screenshot("window-brought-back");

  // Quit from the in-window menu: one closing backup, then the loop ends.
  std::error_code ec;
  // Clears copies made earlier in the test, so the count at the end covers the closing backup
  // alone.
  fs::remove_all(root_ / "data" / "backups", ec);
  GtkMenu* menu = gtk_menu_button_get_popup(GTK_MENU_BUTTON(ui_->menu_button()));
  GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* l = items; l; l = l->next) {
    if (std::string(gtk_widget_get_name(GTK_WIDGET(l->data))) == "quit") gtk_menu_item_activate(GTK_MENU_ITEM(l->data));
  }
  g_list_free(items);
  // The queue refuses events once the loop has ended, so a failed post is the sign that the
  // program has quit. Until then each try posts one more harmless ShowWindow.
  ASSERT_TRUE(pump_until([&] { return !queue_->post(ev::ShowWindow{}); }));
  EXPECT_EQ(BackupCopies(), 1);
}

TEST_F(DesktopWindow, ClosingAnsweredNoExitsAfterOneBackup) {
  StartHostFromPage();
  std::error_code ec;
  fs::remove_all(root_ / "data" / "backups", ec);
  // No is the answer that quits. As above, a refused post marks the end and the emptied folder
  // makes the single closing backup countable.
  GtkUi::set_dialog_hook([](GtkDialog* d) { gtk_dialog_response(d, GTK_RESPONSE_NO); });
  post(queue_, ev::CloseMain{});
  ASSERT_TRUE(pump_until([&] { return !queue_->post(ev::ShowWindow{}); }));
  EXPECT_EQ(BackupCopies(), 1);
}

TEST_F(DesktopWindow, PageAlertsAndQuestionsAreTheProgramsOwnRightToLeftBoxes) {
  struct Case {
    const char* what;
    const char* script;        // run by the page
    int response;              // the user's answer
    const char* result;        // what the page got back
    std::vector<std::string> buttons;
  } cases[] = {
      {"alert", "window.__r = String(alert('تم حفظ النسخة: /home/صيدلية/نسخة.kestov'))", GTK_RESPONSE_OK, "undefined",
       {"حسناً"}},
      {"confirm answered cancel", "window.__r = String(confirm('تمسح الستور؟'))", GTK_RESPONSE_CANCEL, "false",
       {"حسناً", "إلغاء"}},
      {"confirm answered OK", "window.__r = String(confirm('تمسح الستور؟'))", GTK_RESPONSE_OK, "true",
       {"حسناً", "إلغاء"}},
      {"prompt keeps its default", "window.__r = String(prompt('اكتب تأكيد', 'تأكيد'))", GTK_RESPONSE_OK, "تأكيد",
       {"حسناً", "إلغاء"}},
      {"prompt cancelled", "window.__r = String(prompt('اكتب تأكيد', 'تأكيد'))", GTK_RESPONSE_CANCEL, "null",
       {"حسناً", "إلغاء"}},
  };
  bool first = true;
  for (const auto& c : cases) {
    BoxLook look;
    bool seen = false;
    GtkUi::set_dialog_hook([&](GtkDialog* d) {
      look = look_of(d);
      seen = true;
      if (first) screenshot("page-alert");
      first = false;
      gtk_dialog_response(d, c.response);
    });
    // The timer lets this evaluation return before the box opens; alert, confirm and prompt hold
    // up the script that calls them. The marker 'waiting' stays until the box is answered, so a
    // cancelled confirm goes from "waiting" to "false".
    Js("window.__r = 'waiting'; setTimeout(function(){ " + std::string(c.script) + " }, 0); 1");
    // `seen` is tested first, so the page is not asked for its result before the box has appeared.
    ASSERT_TRUE(pump_until([&] { return seen && Js("String(window.__r)") != "waiting"; })) << c.what;
    EXPECT_EQ(Js("String(window.__r)"), c.result) << c.what;
    EXPECT_EQ(look.title, "KESTOV") << c.what;
    EXPECT_TRUE(look.right_to_left) << c.what;
    EXPECT_EQ(look.buttons, c.buttons) << c.what;
  }
}

TEST_F(DesktopWindow, DevicesWindowIsKeptWhenClosed) {
  // Not hosting yet: the tray entry shows the secondary device's box instead.
  std::string box_text;
  GtkUi::set_dialog_hook([&](GtkDialog* d) {
    gchar* text = nullptr;
    // Reading the property gives a copy of the message, which has to be freed.
    g_object_get(d, "text", &text, nullptr);
    box_text = text ? text : "";
    g_free(text);
    gtk_dialog_response(d, GTK_RESPONSE_OK);
  });
  post(queue_, ev::Menu{"mobile"});
  ASSERT_TRUE(pump_until([&] { return !box_text.empty(); }));
  EXPECT_EQ(box_text, "هذا جهاز تابع متصل بالجهاز الرئيسي:\n(غير متصل بعد)");
  EXPECT_FALSE(ui_->panel_exists());

  StartHostFromPage();
  // The same menu entry as before; only the host role has changed, and now it opens the devices
  // window instead of a box.
  post(queue_, ev::Menu{"mobile"});
  ASSERT_TRUE(pump_until([&] { return ui_->panel_exists(); }));
  EXPECT_STREQ(gtk_window_get_title(ui_->panel_window()), PANEL_TITLE);
  EXPECT_EQ(ui_->panel_url(), state_->local_url.get() + "/host.html#devices");
  WebKitWebView* panel = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(ui_->panel_window())));
  pump_until([&] { return !webkit_web_view_is_loading(panel); });
  // A variable in the page's memory is lost on a reload or in a new web view. Finding it again
  // after closing and reopening shows that the same page was kept.
  eval_text(panel, "window.__kept = 'yes'");
  screenshot("devices-window");

  post(queue_, ev::ClosePanel{});
  ASSERT_TRUE(pump_until([&] { return !gtk_widget_get_visible(GTK_WIDGET(ui_->panel_window())); }));
  post(queue_, ev::Menu{"mobile"});
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_visible(GTK_WIDGET(ui_->panel_window())); }));
  EXPECT_EQ(eval_text(panel, "String(window.__kept)"), "yes");
  // From the devices window, open_main brings the main window back on the main page.
  ui_->hide_main();
  ASSERT_TRUE(pump_until([&] { return minimised(ui_->main_window()); }));
  eval_text(panel, "window.ipc.postMessage(JSON.stringify({cmd:'open_main'}))");
  ASSERT_TRUE(pump_until([&] { return !minimised(ui_->main_window()); }));
  // The main window was on /host.html until now, so the address also shows that the command
  // changed the page and did not merely raise the window.
  EXPECT_EQ(ui_->main_url(), state_->local_url.get() + "/");
}

// A tray host on the session bus: the indicator registers with it and the
// window's menu button goes away. Last in the file: it owns the watcher name
// until the process ends.
constexpr const char* WATCHER_XML =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierHostRegistered'/>"
    "</interface></node>";

TEST(DesktopTray, TrayHostTakesTheMenuOutOfTheWindow) {
  // Static because the handlers below are plain C function pointers and cannot capture a local
  // variable.
  static int registrations = 0;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_TRUE(bus);
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(WATCHER_XML, nullptr);
  static const GDBusInterfaceVTable vtable = {
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
         GDBusMethodInvocation* call, gpointer) {
        if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) ++registrations;
        // Both methods of the interface return nothing, so one empty reply serves either call.
        g_dbus_method_invocation_return_value(call, nullptr);
      },
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
         gpointer) -> GVariant* {
        // Tells the indicator that a tray is really there to show it. The list of registered items
        // falls through to the empty array below.
        if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
        if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
        return g_variant_new_strv(nullptr, 0);
      },
      nullptr, {}};
  // The object is registered before the name is taken, so a program that sees the name appear can
  // call it at once. An id of 0 would mean the registration failed.
  ASSERT_GT(g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable, nullptr,
                                              nullptr, nullptr),
            0u);
  bool owned = false;
  // The name is granted later, through the main loop, and the callback then sets `owned` by its
  // address. The window is built only after that, so the watcher is there when the indicator looks
  // for it.
  g_bus_own_name_on_connection(
      bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer flag) { *static_cast<bool*>(flag) = true; }, nullptr, &owned,
      nullptr);
  ASSERT_TRUE(pump_until([&] { return owned; }));

  auto queue = std::make_shared<EventQueue>(wake_window_thread);
  GtkUi ui(queue, [](const std::string&) { return true; });
  std::string error;
  ASSERT_TRUE(ui.build(&error)) << error;
  ASSERT_TRUE(pump_until([&] { return ui.tray_connected(); }));
  EXPECT_GE(registrations, 1);
  // The check is on the parent because the button's own visible flag says nothing about a hidden
  // container around it.
  EXPECT_FALSE(gtk_widget_get_visible(gtk_widget_get_parent(ui.menu_button())));
  g_dbus_node_info_unref(info);
}

}  // namespace
}  // namespace kestov::desktop

// The hosts started by the tests serve until the process ends; it ends here,
// before static objects they use are destroyed.
int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  // Runs after the last test, since hosts started by the tests still use these folders until then.
  kestov::desktop::DesktopWindow::RemoveFolders();
  // _Exit does not flush the C streams, so output still in their buffers, test results included,
  // would be lost without this.
  std::fflush(nullptr);
  std::_Exit(rc);
}
