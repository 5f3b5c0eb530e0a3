// The event handler with a recording stand-in for the windows: which page may
// ask for what, the connection commands, the update question, and the order
// of events while a box is open.
#include "app/shell/shell.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include <deque>

#include "app/shell/snippets.h"
#include "server/state.h"

namespace kestov::desktop {
namespace {

namespace fs = std::filesystem;

// Keeps what the shell asks of the windows in plain lists and fields that tests read back. File
// and folder dialogs answer as if cancelled, so commands that need a chosen path stop there.
class FakeUi : public Ui {
 public:
  std::string url{START_PAGE_URL};
  std::vector<std::string> main_scripts, panel_scripts, loads, boxes;
  bool panel = false;
  std::string panel_address;
  bool visible = true;
  int quits = 0;
  // Answers for confirm_box, used from the front. Once they run out, the answer is no, so a test
  // must queue a true to get past a question.
  std::deque<bool> confirms;
  CloseAnswer close_answer = CloseAnswer::Cancel;
  std::function<void()> during_box;

  std::string main_url() override { return url; }
  // Loading also changes the address the shell sees, as a real window would. After a connection
  // the window is therefore no longer on the start page, and a test that sends another start-page
  // command must set url back first.
  void load_main(const std::string& u) override {
    loads.push_back(u);
    url = u;
  }
  void eval_main(const std::string& s) override { main_scripts.push_back(s); }
  void present_main() override { visible = true; }
  void hide_main() override { visible = false; }
  bool panel_exists() override { return panel; }
  std::string panel_url() override { return panel_address; }
  void eval_panel(const std::string& s) override { panel_scripts.push_back(s); }
  // Marks the panel as existing, which lets a test tell whether the devices window was opened.
  void open_panel(const std::string& u) override {
    panel = true;
    panel_address = u;
  }
  void hide_panel() override {}
  void info_box(const std::string& title, const std::string& text) override {
    boxes.push_back(title + "|" + text);
    if (during_box) during_box();
  }
  // The text is recorded before the answer is taken, so a refused question still appears in boxes.
  bool confirm_box(const std::string& title, const std::string& text) override {
    boxes.push_back(title + "|" + text);
    if (during_box) during_box();
    bool ok = !confirms.empty() && confirms.front();
    if (!confirms.empty()) confirms.pop_front();
    return ok;
  }
  CloseAnswer close_question(const std::string&, const std::string&) override { return close_answer; }
  std::optional<fs::path> open_file_dialog(const std::string&, const std::vector<FileFilter>&) override {
    return std::nullopt;
  }
  std::optional<fs::path> save_file_dialog(const std::string&, const std::vector<FileFilter>&,
                                           const std::string&) override {
    return std::nullopt;
  }
  std::optional<fs::path> folder_dialog(const std::string&) override { return std::nullopt; }
  void open_folder(const fs::path&) override {}
  void quit() override { ++quits; }
};

// Builds a shell on a real DesktopState in a temporary folder, with services that only count or
// record. Tests send events and then look at the state, the fake windows and these records.
class ShellTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("kestov-shell-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    AppConfig c;
    // Keeps the database and its backups below root_, so TearDown removes them with the rest.
    c.data_dir = (root_ / "data").string();
    state_ = std::make_shared<DesktopState>(root_ / "app", c);
    ShellServices s;
    s.keep_awake = [] {};
    // Reports success each time, so firewall_done turns true after the first run and the counter
    // shows whether the step was skipped later.
    s.add_firewall_rule = [this](const AppConfig&) {
      ++firewall_runs_;
      return true;
    };
    // Returns to the caller, unlike in the program, so a test can see what was done before the
    // relaunch.
    s.relaunch_self = [this](const std::vector<std::string>& f) { relaunches_.push_back(f); };
    s.start_host = [this] { ++host_starts_; };
    s.start_client = [this] { ++client_starts_; };
    // Only addresses a test puts into reachable_ answer; by default no host does.
    s.is_host_reachable = [this](const std::string& u) { return reachable_.count(u) > 0; };
    // ca_: the authority each address proves with its HTTPS chain.
    s.verified_host_ca = [this](const std::string& u) -> std::optional<std::string> {
      auto it = ca_.find(u);
      if (it == ca_.end()) return std::nullopt;
      return it->second;
    };
    // An address absent from ca_ proves nothing and is refused, as is one whose authority differs
    // from the pinned text.
    s.presents_ca = [this](const std::string& u, const std::string& pinned) {
      auto it = ca_.find(u);
      return it != ca_.end() && it->second == pinned;
    };
    s.start_update_check = [this](UpdateTrigger t) { checks_.push_back(t); };
    // A non-empty text means failure, so the error path is the one these tests can observe.
    s.install_update_and_relaunch = [] { return std::string("no update"); };
    shell_ = std::make_unique<Shell>(state_, ui_, s);
  }
  void TearDown() override { fs::remove_all(root_); }

  // The message counts as coming from whatever ui_.url holds at this moment. Set it before the
  // call to choose the sending page.
  void Page(const std::string& body) {
    UserEvent e = ev::Ipc{body};
    shell_->handle(e);
  }
  void Panel(const std::string& body) {
    UserEvent e = ev::PanelIpc{body};
    shell_->handle(e);
  }
  void Handle(UserEvent e) { shell_->handle(e); }

  fs::path root_;
  SharedState state_;
  FakeUi ui_;
  std::unique_ptr<Shell> shell_;
  std::set<std::string> reachable_;
  std::map<std::string, std::string> ca_;
  std::vector<std::vector<std::string>> relaunches_;
  std::vector<UpdateTrigger> checks_;
  int host_starts_ = 0, client_starts_ = 0, firewall_runs_ = 0;
};

// The same body is tried from different pages, since acceptance depends on command, window and
// page together. Two visible effects, a host start and an update check, stand in for "the command
// ran".
TEST_F(ShellTest, OnlyExactCommandsFromTheirOwnPagesRun) {
  state_->local_url.set("http://127.0.0.1:8000");
  struct Case {
    const char* url;     // what the posting web view shows
    bool panel;          // posted by the devices window
    const char* body;
    int host_starts;     // `host` runs start_host
    size_t checks;       // `check_update` starts a check
  } cases[] = {
      {"kestov://start/", false, R"({"cmd":"host"})", 1, 0},
      {"kestov://start/", false, R"({"cmd":"HOST"})", 0, 0},          // letter case
      {"kestov://start/", false, R"({"cmd":1})", 0, 0},               // not a text
      {"kestov://start/", false, R"(cmd=host)", 0, 0},                // not JSON
      {"kestov://start/", false, R"({"command":"host"})", 0, 0},      // no cmd
      {"kestov://start/", false, R"(["host"])", 0, 0},                // not an object
      {"http://127.0.0.1:8000/", false, R"({"cmd":"host"})", 0, 0},   // start-page command from a served page
      {"data:text/html,x", false, R"({"cmd":"host"})", 0, 0},         // a page led elsewhere is no start page
      {"http://127.0.0.1:8000/", false, R"({"cmd":"check_update"})", 0, 1},
      {"http://127.0.0.1:80001/", false, R"({"cmd":"check_update"})", 0, 0},  // another port's page
      {"http://10.9.9.9:8000/", false, R"({"cmd":"check_update"})", 0, 0},    // a foreign page
      {"http://127.0.0.1:8000/host.html", true, R"({"cmd":"check_update"})", 0, 1},
  };
  for (const auto& c : cases) {
    // Reset for each case, because an accepted command changes both records and would leak into
    // the next one.
    host_starts_ = 0;
    checks_.clear();
    ui_.url = c.url;
    ui_.panel = c.panel;
    // Both windows get the address, but the shell reads only the one belonging to the window that
    // posted.
    ui_.panel_address = c.url;
    if (c.panel) {
      Panel(c.body);
    } else {
      Page(c.body);
    }
    EXPECT_EQ(host_starts_, c.host_starts) << c.url << " " << c.body;
    EXPECT_EQ(checks_.size(), c.checks) << c.url << " " << c.body;
  }
}

// The connected main device's pages tell their device identity; the backup
// pulls use it, so the computer is one device of the host. No other page may.
TEST_F(ShellTest, OnlyTheConnectedHostsPagesHandOverTheirIdentity) {
  state_->local_url.set("http://127.0.0.1:8000");
  state_->host_url.set("http://10.9.9.9:8000/");
  // The stored identity is filed under this host id, which is the outer key expected in the file
  // below.
  state_->settings.with([](AppConfig& c) { c.host_id = "0123456789abcdef"; });
  const fs::path kept = root_ / "app" / "devices.json";
  const std::string body = R"({"cmd":"device_identity","device_id":"d1","device_secret":"s1"})";
  // The start page, the local server's page and a neighbouring address that differs in its last
  // part must all leave the file uncreated.
  for (const char* url : {"kestov://start/", "http://127.0.0.1:8000/", "http://10.9.9.10:8000/"}) {
    ui_.url = url;
    Page(body);
    EXPECT_FALSE(fs::exists(kept)) << url;
  }
  // A different path on the connected host still counts as its page.
  ui_.url = "http://10.9.9.9:8000/mobile";
  Page(body);
  std::ifstream in(kept);
  // Parsing without exceptions turns a missing or broken file into a discarded value, which then
  // fails the comparison instead of ending the test.
  const Json all = Json::parse(in, nullptr, false);
  EXPECT_EQ(all, (Json{{"0123456789abcdef", {{"device_id", "d1"}, {"device_secret", "s1"}}}})) << all.dump();
}

TEST_F(ShellTest, DevicesWindowAsksOnlyForItsThreeCommands) {
  state_->local_url.set("http://127.0.0.1:8000");
  ui_.panel = true;
  ui_.panel_address = "http://127.0.0.1:8000/host.html#devices";
  // The main window is on the host setup page, so an accepted stores_done would both show it and
  // load the first page. Staying hidden with no loads proves the command was refused.
  ui_.url = "http://127.0.0.1:8000/host.html#stores";
  ui_.visible = false;
  Panel(R"({"cmd":"stores_done"})");
  Panel(R"({"cmd":"open_panel"})");
  EXPECT_FALSE(ui_.visible);
  EXPECT_TRUE(ui_.loads.empty());
  // Accepted from this window: the main page moves from host.html to the local root and comes
  // forward.
  Panel(R"({"cmd":"open_main"})");
  EXPECT_TRUE(ui_.visible);
  EXPECT_EQ(ui_.loads, (std::vector<std::string>{"http://127.0.0.1:8000/"}));
  Panel(R"({"cmd":"install_update"})");
  // The request came from the panel, so the failure appears in a native box rather than as a
  // script in the main window.
  EXPECT_EQ(ui_.boxes.back(), "KESTOV — التحديث|no update");
}

// An https address is turned into http but keeps its typed port, a repeated scheme is removed
// whole, and port 8000 is added only where none was typed. Input with no host left gives nothing.
TEST_F(ShellTest, TypedAddressesGetOnePortAndOneSlash) {
  struct Case {
    const char* typed;
    std::optional<std::string> want;
  } cases[] = {
      {"192.168.1.10", "http://192.168.1.10:8000/"},
      {"  http://192.168.1.10:8001///  ", "http://192.168.1.10:8001/"},
      {"https://pc-2:8443", "http://pc-2:8443/"},
      {"http://http://pc-2", "http://pc-2:8000/"},
      {"   ", std::nullopt},
      {"http://", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(typed_host_address(c.typed), c.want) << c.typed;
}

// Nothing was added to reachable_, so the probe fails. The whole config is compared, which also
// covers role, pin and firewall_done, and the single script must be the alert.
TEST_F(ShellTest, ListedHostThatDoesNotAnswerChangesNothing) {
  Page(R"({"cmd":"connect","url":"http://10.0.0.5:8000/","host_id":"h1","name":"PC"})");
  AppConfig unchanged;
  unchanged.data_dir = (root_ / "data").string();
  EXPECT_EQ(state_->settings.get(), unchanged);
  EXPECT_EQ(client_starts_, 0);
  ASSERT_EQ(ui_.main_scripts.size(), 1u);
  EXPECT_EQ(ui_.main_scripts[0],
            // The address keeps its order inside the Arabic sentence.
            "alert(" + js_string("تعذر الاتصال بـ \u2066http://10.0.0.5:8000/\u2069\nتأكد أن الجهاز الرئيسي شغال وعلى نفس الشبكة.") +
                ")");
}

TEST_F(ShellTest, ConnectionsRememberWhatEachKindOfChoiceSays) {
  reachable_ = {"http://10.0.0.5:8000/", "http://10.0.0.6:8000/"};
  // Different authorities for the two hosts let the later steps tell which one was pinned.
  ca_ = {{"http://10.0.0.5:8000/", "ca-one"}, {"http://10.0.0.6:8000/", "ca-two"}};
  Page(R"({"cmd":"connect","url":"http://10.0.0.5:8000/","host_id":"h1","name":"صيدلية"})");
  AppConfig c = state_->settings.get();
  EXPECT_EQ(c.role, "client");
  EXPECT_EQ(c.host_id, "h1");
  EXPECT_EQ(c.last_host_name, "صيدلية");
  EXPECT_EQ(c.host_ca, "ca-one");
  EXPECT_TRUE(c.firewall_done);
  EXPECT_EQ(state_->host_url.get(), "http://10.0.0.5:8000/");
  EXPECT_EQ(ui_.loads.back(), "http://10.0.0.5:8000/");
  // Compares the file on disk with memory, so a change made only in memory would be caught.
  EXPECT_EQ(AppConfig(load_config(root_ / "app")), c);

  // A typed main device is not followed by host id (asked from the start page again).
  ui_.url = START_PAGE_URL;
  Page(R"({"cmd":"manual","ip":"10.0.0.6"})");
  // The typed connection had no id or name to offer, and those of the first host must not linger.
  // The pin moves to the second host's authority.
  c = state_->settings.get();
  EXPECT_EQ(c.host_id, "");
  EXPECT_EQ(c.last_host_name, "");
  EXPECT_EQ(c.host_ca, "ca-two");
  EXPECT_EQ(firewall_runs_, 1) << "the firewall step runs while it is not done";
  EXPECT_EQ(client_starts_, 2);

  // Reconnecting to the remembered address where another main device answers is refused.
  state_->change_settings([](AppConfig& s) { s.last_url = "http://10.0.0.5:8000/"; });
  ui_.loads.clear();
  ui_.url = START_PAGE_URL;
  Page(R"({"cmd":"reconnect"})");
  EXPECT_TRUE(ui_.loads.empty());
  EXPECT_EQ(state_->settings.get().host_ca, "ca-two");
}

// The host is unreachable, yet the role changes and the client service starts. The empty script
// list shows that no alert is raised on this path.
TEST_F(ShellTest, ReconnectWithoutAnswerStillBecomesASecondaryDevice) {
  state_->change_settings([](AppConfig& s) { s.last_url = "http://10.0.0.5:8000/"; });
  Page(R"({"cmd":"reconnect"})");
  EXPECT_EQ(state_->settings.get().role, "client");
  EXPECT_EQ(client_starts_, 1);
  EXPECT_TRUE(ui_.loads.empty());
  EXPECT_TRUE(ui_.main_scripts.empty());
}

TEST_F(ShellTest, RetryStartsTheHostOnlyInTheHostRole) {
  // The role is still the default here, so the retry is ignored until it becomes "host".
  Page(R"({"cmd":"retry"})");
  EXPECT_EQ(host_starts_, 0);
  state_->change_settings([](AppConfig& s) { s.role = "host"; });
  Page(R"({"cmd":"retry"})");
  EXPECT_EQ(host_starts_, 1);
  Page(R"({"cmd":"reset"})");
  // One relaunch with an empty flag list, not an empty list of relaunches.
  EXPECT_EQ(relaunches_, (std::vector<std::vector<std::string>>{{}}));
}

TEST_F(ShellTest, UpdateQuestionPlacesNotesAndTheHostingWords) {
  // Notes of white space alone must leave no gap: the version line is followed by exactly one
  // blank line and the question.
  std::string plain = update_question("3.2.0", "  \n ", false);
  EXPECT_NE(plain.find("(الإصدار الحالي 3.1.0)\n\nتثبيت التحديث الآن؟"), std::string::npos);
  EXPECT_EQ(plain.find("والأجهزة التانية"), std::string::npos);
  // The notes lose their outer spaces and sit between two blank lines, and the hosting words join
  // the sentence before its comma.
  std::string noted = update_question("3.2.0", " إصلاحات \n", true);
  EXPECT_NE(noted.find("فيه إصدار جديد من البرنامج: 3.2.0  (الإصدار الحالي 3.1.0)\n\nإصلاحات\n\nتثبيت"),
            std::string::npos);
  EXPECT_NE(noted.find("خلال ثواني والأجهزة التانية هترجع تتصل لوحدها، وبياناتك"), std::string::npos);
}

TEST_F(ShellTest, UpdateReadyTellsOnlyTheWindowsThatExist) {
  // Declining ends the handler after the question, so just one box is recorded. An install attempt
  // would add a second, because the fake installer fails.
  ui_.confirms = {false};
  Handle(ev::UpdateReady{"3.2.0", ""});
  EXPECT_EQ(ui_.main_scripts, (std::vector<std::string>{"window.KestovUpdate && KestovUpdate.ready(\"3.2.0\")"}));
  EXPECT_TRUE(ui_.panel_scripts.empty());
  ASSERT_EQ(ui_.boxes.size(), 1u);
  // rfind with position 0 can match only at the start, so this tests the title as a prefix.
  EXPECT_EQ(ui_.boxes[0].rfind("KESTOV — تحديث جديد|", 0), 0u);
}

// The first box is the question and the second carries the installer's error under its own title.
TEST_F(ShellTest, InstallAnsweredOkShowsWhyItCouldNotInstall) {
  ui_.confirms = {true};
  Handle(ev::UpdateReady{"3.2.0", "notes"});
  ASSERT_EQ(ui_.boxes.size(), 2u);
  EXPECT_EQ(ui_.boxes[1], "KESTOV — التحديث|no update");
}

TEST_F(ShellTest, TrayEntriesOnADeviceThatIsNeitherHostingNorConnected) {
  struct Case {
    const char* id;
    const char* box;  // the one box the entry shows
  } cases[] = {
      {"mobile", "KESTOV — الاتصال|هذا جهاز تابع متصل بالجهاز الرئيسي:\n(غير متصل بعد)"},
      {"backup", "KESTOV|النسخ الاحتياطي يتم على الجهاز الرئيسي."},
      {"save_backup", "KESTOV|هذا الجهاز غير متصل بجهاز رئيسي."},
  };
  for (const auto& c : cases) {
    // Emptied for each entry, so the comparison proves that exactly one box was shown.
    ui_.boxes.clear();
    Handle(ev::Menu{c.id});
    EXPECT_EQ(ui_.boxes, (std::vector<std::string>{c.box})) << c.id;
  }
  ui_.boxes.clear();
  // Wrong letter case and a trailing space make unknown ids. The last two ids are real, but their
  // dialogs come back cancelled.
  for (const char* id : {"Open", "open ", "separator", "extra_dir", "restore"}) Handle(ev::Menu{id});
  EXPECT_TRUE(ui_.boxes.empty()) << "unknown ids and cancelled dialogs show nothing";
  EXPECT_FALSE(ui_.panel) << "no devices window without a local server";
}

TEST_F(ShellTest, TrayEntriesWhileHostingBackUpFirst) {
  ServerConfig config;
  config.data_dir = root_ / "data";
  // A real server state is created because the backup copies an actual database.
  auto server = create_server_state(config);
  ASSERT_TRUE(server) << server.error();
  state_->server.set(*server);
  // Counts .db files directly in the backups folder. With the error code form, a folder that does
  // not exist gives an empty walk and so 0.
  auto copies = [&] {
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root_ / "data" / "backups", ec)) n += e.path().extension() == ".db";
    return n;
  };
  Handle(ev::Menu{"backup"});
  ASSERT_EQ(ui_.boxes.size(), 1u);
  // Only the start is compared, since the file name after the folder varies. The path follows a
  // direction mark that keeps it readable inside Arabic text.
  EXPECT_EQ(ui_.boxes[0].rfind("KESTOV|تم حفظ نسخة احتياطية:\n\u2066" + (root_ / "data" / "backups").string(), 0), 0u)
      << ui_.boxes[0];
  EXPECT_EQ(copies(), 1);
  // Tray `firewall` records only a rule that was added.
  Handle(ev::Menu{"firewall"});
  EXPECT_TRUE(state_->settings.get().firewall_done);
  // `role` and `quit` each leave one copy before they end the program.
  for (const char* id : {"role", "quit"}) {
    // Removing the earlier copies means the one found afterwards was made by this entry.
    fs::remove_all(root_ / "data" / "backups");
    Handle(ev::Menu{id});
    EXPECT_EQ(copies(), 1) << id;
  }
  EXPECT_EQ(relaunches_, (std::vector<std::vector<std::string>>{{}}));
  EXPECT_EQ(ui_.quits, 1);
}

// The fake would answer the close question with Cancel, which quits nothing. One quit therefore
// shows that the question was not asked, although host_started is set.
TEST_F(ShellTest, ClosingWithoutAServerExitsAtOnce) {
  state_->host_started.set(true);  // still starting: not hosting
  Handle(ev::CloseMain{});
  EXPECT_EQ(ui_.quits, 1);
}

// Quotes inside a text are escaped, so it stays one JavaScript string in both places toast_snippet
// uses it. Bytes that are not UTF-8 give the literal null in place of broken script text.
TEST_F(ShellTest, SnippetsCarryTextsAsLiterals) {
  EXPECT_EQ(toast_snippet("a\"b</script>"),
            "typeof toast==='function' ? toast(\"a\\\"b</script>\") : alert(\"a\\\"b</script>\")");
  EXPECT_EQ(show_snippet("wait", "x'); evil('"), "typeof show==='function' && show('wait', \"x'); evil('\")");
  EXPECT_EQ(js_string("\xFF"), "null");
  EXPECT_EQ(guarded_snippet("f()"), "try{f()}catch(e){}");
}

// Handling "box" posts a new event and drains again, as a dialog's inner loop would. The inner
// drain returns at once, "box" ends first, and "during" runs after "next", which was queued before
// it.
TEST(EventQueueTest, EventsPostedDuringAHandlerWaitTheirTurnInOrder) {
  int wakes = 0;
  EventQueue q([&] { ++wakes; });
  std::vector<std::string> seen;
  std::function<void(UserEvent&)> handle = [&](UserEvent& e) {
    auto& m = std::get<ev::Message>(e);
    seen.push_back("begin " + m.text);
    if (m.text == "box") {
      // A dialog's nested loop drains again: nothing may run inside it.
      q.post(ev::Message{"during"});
      q.drain(handle);
    }
    seen.push_back("end " + m.text);
  };
  q.post(ev::Message{"box"});
  q.post(ev::Message{"next"});
  q.drain(handle);
  EXPECT_EQ(seen, (std::vector<std::string>{"begin box", "end box", "begin next", "end next", "begin during",
                                            "end during"}));
  // The first post wakes the loop. The second finds the queue already waiting, and the one posted
  // during the drain is picked up by that same drain.
  EXPECT_EQ(wakes, 1);
  q.close();
  // After closing, post reports false, so a caller can tell that its event was not taken.
  EXPECT_FALSE(q.post(ev::Message{"late"}));
}

}  // namespace
}  // namespace kestov::desktop
