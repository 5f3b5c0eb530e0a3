// The desktop program itself, started as the user starts it: one copy per
// user, the headless update run beside a running copy, the host role from
// its flag.
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/shell/instance_lock.h"
#include "app/shell/settings.h"
#include "app/shell/tray_menu.h"

// Last: the X11 headers define names that the ones above use.
#include "app/gui/test_display.h"
#include <X11/Xatom.h>
#include <X11/Xutil.h>

namespace kestov::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Program : public testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("kestov-program-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "run");
    ::chmod((root_ / "run").c_str(), 0700);
    app_ = root_ / "config" / "KESTOV";
    AppConfig c;
    c.data_dir = (root_ / "data").string();
    c.http_port = 18900;
    c.https_port = 18950;
    save_config(c, app_);
  }
  void TearDown() override {
    for (pid_t p : children_) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
    fs::remove_all(root_);
  }

  // Starts the program with `args`; its standard output goes to `out`.
  pid_t Start(std::vector<std::string> args, const fs::path& out = "/dev/null") {
    pid_t p = ::fork();
    if (p == 0) {
      ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
      ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
      ::setenv("XDG_DATA_HOME", (root_ / "share").c_str(), 1);
      std::FILE* f = std::freopen(out.c_str(), "w", stdout);
      (void)f;
      std::vector<char*> argv{const_cast<char*>(KESTOV_PROGRAM)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(KESTOV_PROGRAM, argv.data());
      ::_exit(127);
    }
    children_.push_back(p);
    return p;
  }

  // The child's exit status once it ends within `limit`; -1 while it runs.
  static int WaitFor(pid_t p, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(p, &status, WNOHANG) == p) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
      std::this_thread::sleep_for(50ms);
    }
    return -1;
  }

  bool LockHeld() {
    auto env = [this](std::string_view name) -> std::optional<std::string> {
      if (name == "XDG_RUNTIME_DIR") return (root_ / "run").string();
      return std::nullopt;
    };
    return !InstanceLock::acquire(instance_lock_path(app_, env), 1, 1ms);
  }

  static std::string Read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path root_, app_;
  std::vector<pid_t> children_;
};

// The toolkit and a window manager on the test's display, once.
bool start_toolkit_for_test() {
  static bool ok = gtk_init_check(nullptr, nullptr) && testing_display::ensure_window_manager();
  return ok;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// Runs `fn` with X errors ignored: windows of other programs come and go
// while they are looked at.
template <class Fn>
auto ignoring_x_errors(Fn&& fn) {
  GdkDisplay* display = gdk_display_get_default();
  gdk_x11_display_error_trap_push(display);
  auto result = fn();
  gdk_x11_display_error_trap_pop_ignored(display);
  return result;
}

// The program's main window on the display, found by its title; 0 until shown.
Window find_program_window() {
  Display* d = gdk_x11_get_default_xdisplay();
  Atom name = XInternAtom(d, "_NET_WM_NAME", False), utf8 = XInternAtom(d, "UTF8_STRING", False);
  Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
  unsigned n = 0;
  Window found = 0;
  // openbox puts each client window into a frame of its own: two levels.
  std::function<void(Window, int)> walk = [&](Window w, int depth) {
    Atom type;
    int format;
    unsigned long count = 0, after = 0;
    unsigned char* value = nullptr;
    if (XGetWindowProperty(d, w, name, 0, 1024, False, utf8, &type, &format, &count, &after, &value) == Success &&
        value) {
      if (std::string(reinterpret_cast<char*>(value), count) == WINDOW_TITLE) found = w;
      XFree(value);
    }
    Window r, p, *kids = nullptr;
    unsigned k = 0;
    if (depth < 2 && XQueryTree(d, w, &r, &p, &kids, &k)) {
      for (unsigned i = 0; i < k && !found; ++i) walk(kids[i], depth + 1);
      if (kids) XFree(kids);
    }
  };
  if (XQueryTree(d, root, &root, &parent, &children, &n)) {
    for (unsigned i = 0; i < n && !found; ++i) walk(children[i], 0);
    if (children) XFree(children);
  }
  return found;
}

Window program_window() {
  return ignoring_x_errors([] { return find_program_window(); });
}

// True while the window manager shows `w` minimised.
bool window_hidden(Window w) {
  Display* d = gdk_x11_get_default_xdisplay();
  Atom state = XInternAtom(d, "_NET_WM_STATE", False), hidden_atom = XInternAtom(d, "_NET_WM_STATE_HIDDEN", False);
  Atom type;
  int format;
  unsigned long count = 0, after = 0;
  unsigned char* value = nullptr;
  bool is_hidden = false;
  if (XGetWindowProperty(d, w, state, 0, 64, False, XA_ATOM, &type, &format, &count, &after, &value) == Success &&
      value) {
    auto* atoms = reinterpret_cast<Atom*>(value);
    for (unsigned long i = 0; i < count; ++i) is_hidden |= atoms[i] == hidden_atom;
    XFree(value);
  }
  return is_hidden;
}

bool hidden(Window w) {
  return ignoring_x_errors([w] { return window_hidden(w); });
}

// Asks the window manager to minimise `w`, as the user's click would.
void minimise(Window w) {
  Display* d = gdk_x11_get_default_xdisplay();
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(d, "WM_CHANGE_STATE", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = IconicState;
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XFlush(d);
}

TEST_F(Program, SecondStartBringsTheRunningWindowBackAndHeadlessUpdateIgnoresTheLock) {
  ASSERT_TRUE(start_toolkit_for_test());
  pid_t first = Start({});
  ASSERT_TRUE(wait_until([&] { return LockHeld(); }, 20s));
  Window w = 0;
  ASSERT_TRUE(wait_until([&] { return (w = program_window()) != 0; }, 30s));
  // Asked again until the window manager, which may not manage the new window
  // yet, has minimised it.
  ASSERT_TRUE(wait_until(
      [&] {
        if (!hidden(w)) minimise(w);
        return hidden(w);
      },
      20s));

  // The second start reaches the running copy, which shows its window again;
  // the second one ends at once, without a box to look for an icon.
  pid_t second = Start({});
  EXPECT_EQ(WaitFor(second, 60s), 0);
  EXPECT_TRUE(wait_until([&] { return !hidden(w); }, 30s)) << "the running window stayed minimised";
  GdkWindow* root = gdk_get_default_root_window();
  fs::create_directories(KESTOV_SHOT_DIR);
  if (GdkPixbuf* pix = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root))) {
    gdk_pixbuf_save(pix, (fs::path(KESTOV_SHOT_DIR) / "second-start.png").c_str(), "png", nullptr, nullptr);
    g_object_unref(pix);
  }

  fs::path out = root_ / "headless.out";
  pid_t headless = Start({"--update-now", "--auto-host"}, out);
  ASSERT_EQ(WaitFor(headless, 20s), 0);
  std::string line = Read(app_ / "update" / "last.log");
  EXPECT_EQ(line.rfind("error: ", 0), 0u) << line;  // this build has no update endpoint
  EXPECT_EQ(Read(out), line + "\n");
  EXPECT_EQ(WaitFor(first, 100ms), -1) << "the running copy is not disturbed";
  EXPECT_TRUE(LockHeld());
}

TEST_F(Program, HostFlagStartsTheServerWithoutTouchingTheSettings) {
  std::string before = Read(app_ / "config.json");
  pid_t p = Start({"--auto-host", "--auto-client"});
  ASSERT_TRUE(wait_until([&] { return fs::exists(root_ / "data" / "kestov.db"); }, 30s));
  EXPECT_EQ(WaitFor(p, 500ms), -1);
  EXPECT_EQ(Read(app_ / "config.json"), before);
}

}  // namespace
}  // namespace kestov::desktop

// The hosts started by the tests serve until the process ends; it ends here,
// before static objects they use are destroyed.
int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  std::fflush(nullptr);
  std::_Exit(rc);
}
