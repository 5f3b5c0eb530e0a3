/*
 * Checks the desktop's backup functions against real files and real loopback HTTP. Pulls run
 * against a TestHost when the answer should be genuine and against a CannedPeer when it must be
 * malformed, refused or absent. The pull tests share one pattern: fill the host-copies folder,
 * pull, then compare the folder's whole listing, which shows both a lost older copy and a leftover
 * working file. The remaining tests cover saving to a chosen file, the confirmation text and the
 * start page's JSON, using the fixture's own database of three products.
 */
#include "server/backup/desktop_backups.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "server/backup/backup_test_support.h"
#include "server/backup/restore.h"
#include "tests/support/host_fixture.h"

namespace kestov {
namespace {

using namespace backup_testing;
using testing_support::TestHost;

// A loopback peer that answers one request with fixed bytes, for answers the
// real host never gives: a web page instead of a copy, an error status.
class CannedPeer {
 public:
  // Port 0 from the zeroed address lets the kernel pick a free port, which is read back for url().
  // Listening starts before the constructor returns, so a client may connect at once even if the
  // thread has not reached accept() yet.
  explicit CannedPeer(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The shutdown wakes a thread still blocked in accept() because no client came; without it the
  // join would hang. The descriptor is closed only after the join, so its number cannot be reused
  // while serve() still holds it.
  ~CannedPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Read this only after the pull has returned: the peer's thread appends to the string without a
  // lock and stops before it sends the answer.
  const std::string& request() const { return request_; }

 private:
  // Serves one connection and then ends, so each request needs a peer of its own.
  void serve() {
    const int conn = ::accept(fd_, nullptr, nullptr);
    if (conn < 0) return;
    char buf[4096];
    // The blank line ends a GET, which has no body here. Searching everything received so far also
    // finds a terminator split between two reads.
    while (request_.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) break;
      request_.append(buf, static_cast<std::size_t>(n));
    }
    (void)::send(conn, answer_.data(), answer_.size(), MSG_NOSIGNAL);
    ::close(conn);
  }
  std::string answer_;
  std::string request_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// `headers` goes in verbatim, so each header line must bring its own "\r\n". The length is counted
// from the body in bytes: "{}" gives Content-Length: 2.
std::string canned(const std::string& status, const std::string& headers, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

class DesktopBackups : public BackupTest {
 protected:
  fs::path copies() const { return dir("app") / "host-copies"; }
  HostPull Pull(std::string url, std::string host_id, std::string name = "PC-1") const {
    return HostPull{std::move(url), std::move(name), std::move(host_id), "", "", copies()};
  }
  // Six host copies from 2023 (junk bytes: pruning never opens them).
  std::vector<std::string> SixOlderCopies() {
    // The stamps run from 20230101 to 20230106, so the list is already in name order and can be
    // compared directly with names_in. Six equals HOST_COPY_KEEP: one more kept copy must push out
    // exactly one.
    std::vector<std::string> names;
    for (int i = 1; i <= 6; ++i) {
      names.push_back("kestov-host-2023010" + std::to_string(i) + "-120000-PC-1.db");
      write_file(copies() / names.back(), WholeCopy());
    }
    return names;
  }
};

// Replacement counts characters, not bytes: the eleven Arabic letters take two bytes each in
// UTF-8, so counting bytes would give 24 underscores instead of 13. Slashes and dots are replaced
// too, so a name cannot lead out of the folder.
TEST_F(DesktopBackups, HostNamesBecomeSafeFileNames) {
  struct Case {
    const char* name;
    const char* part;
  } cases[] = {
      {"PC-1", "PC-1"},
      {"صيدلية النور PC", "_____________PC"},  // thirteen characters before PC, one "_" each
      {"", "host"},
      {"a/b\\..c", "a_b___c"},
      {"\xff\xfeZ", "__Z"},  // bytes that are no character
  };
  for (const Case& c : cases) EXPECT_EQ(host_copy_name_part(c.name), c.part) << c.name;
}

TEST_F(DesktopBackups, PullKeepsACheckedCopyAndPrunesTheOldestStamp) {
  TestHost host;
  add_products(host.data_dir() / "kestov.db", 100, 5);
  auto old = SixOlderCopies();
  // The address as typed by hand: no final slash after the port.
  auto pulled = pull_host_backup(Pull("http://127.0.0.1:" + std::to_string(host.http_port()),
                                      host.state().host_id, "صيدلية النور PC"));
  ASSERT_TRUE(pulled.ok()) << pulled.error();
  const std::string name = std::string("kestov-host-") + FIXED_STAMP + "-_____________PC.db";
  EXPECT_EQ(*pulled, copies() / name);
  EXPECT_EQ(product_count(*pulled), 5);
  // Six old copies and the new one make seven, so the one stamped 20230101 has to go.
  std::vector<std::string> kept(old.begin() + 1, old.end());
  kept.push_back(name);
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(names_in(copies()), kept);
  EXPECT_EQ(fs::status(*pulled).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(DesktopBackups, ACopyFromAnotherHostIsDropped) {
  TestHost host;
  auto old = SixOlderCopies();
  // An empty expected id must be refused as well, not taken to mean that any host will do.
  for (const std::string& expected : {std::string("0000000000000000"), std::string()}) {
    auto pulled = pull_host_backup(Pull("http://127.0.0.1:" + std::to_string(host.http_port()) + "/", expected));
    ASSERT_FALSE(pulled.ok()) << expected;
    EXPECT_TRUE(pulled.error().starts_with("الجهاز الذي أرسل النسخة ليس الجهاز الرئيسي")) << pulled.error();
  }
  EXPECT_EQ(names_in(copies()), old);
}

// The cases also pin the order of the checks. A 403 without X-Kestov-Host still shows the host's
// message, so the status is judged before the id; a 200 without that header fails on the id,
// before its body is inspected. The page and the empty body pass both and fail in
// inspect_backup_file, where the required tables cannot be found.
TEST_F(DesktopBackups, BadAnswersLeaveNoFileAndRemoveNoCopy) {
  const std::string id = "1234567890abcdef";
  struct Case {
    const char* what;
    std::string answer;
    const char* error;
  } cases[] = {
      {"a page instead of a copy", canned("200 OK", "X-Kestov-Host: " + id + "\r\n", "<html>" + std::string(2048, ' ') + "</html>"),
       "هذا الملف ليس نسخة احتياطية من برنامج KESTOV"},
      {"an empty copy", canned("200 OK", "X-Kestov-Host: " + id + "\r\n", ""), "هذا الملف ليس نسخة احتياطية من برنامج KESTOV"},
      {"a copy without the host's name", canned("200 OK", "", "SQLite format 3"), "الجهاز الذي أرسل النسخة"},
      {"a refusal without a message", canned("403 Forbidden", "X-Kestov-Host: " + id + "\r\n", "{}"), "الجهاز الرئيسي رد بالحالة 403"},
      // The host's own reason is what the desktop shows.
      {"a refusal with the host's message", canned("403 Forbidden", "", R"({"success":false,"message":"مستني موافقة"})"),
       "مستني موافقة"},
  };
  auto old = SixOlderCopies();
  for (const Case& c : cases) {
    CannedPeer peer(c.answer);
    auto pulled = pull_host_backup(Pull(peer.url(), id));
    ASSERT_FALSE(pulled.ok()) << c.what;
    EXPECT_NE(pulled.error().find(c.error), std::string::npos) << c.what << ": " << pulled.error();
    // The peer's address has no final slash, so this also shows that exactly one is put before the
    // path.
    EXPECT_TRUE(peer.request().starts_with("GET /api/backup/download HTTP/1.1\r\n")) << peer.request();
    EXPECT_EQ(names_in(copies()), old) << c.what;
  }
}

TEST_F(DesktopBackups, PullSendsTheDevicesProofAndNothingInjected) {
  CannedPeer peer(canned("404 Not Found", "", ""));
  HostPull pull = Pull(peer.url(), "x");
  pull.device_id = "desk-1";
  // Sent as it stands, the line break would end the secret's header and start a second one. The
  // secret's header is expected to be left out entirely, not sent shortened, while the device id
  // still goes out.
  pull.device_secret = "s\r\nX-Evil: 1";
  auto pulled = pull_host_backup(pull);
  ASSERT_FALSE(pulled.ok());
  EXPECT_NE(peer.request().find("\r\nX-Device-Id: desk-1\r\n"), std::string::npos) << peer.request();
  EXPECT_EQ(peer.request().find("X-Evil"), std::string::npos) << peer.request();
  EXPECT_EQ(peer.request().find("X-Device-Secret"), std::string::npos) << peer.request();
}

TEST_F(DesktopBackups, NoHostAnsweringIsTheWebClientsText) {
  std::string url;
  { CannedPeer gone(""); url = gone.url(); }  // a loopback port nobody listens on any more
  auto pulled = pull_host_backup(Pull(url, "x"));
  ASSERT_FALSE(pulled.ok());
  // Leaving out the first letter accepts both "Connect" and "connect".
  EXPECT_NE(pulled.error().find("onnect"), std::string::npos) << pulled.error();
  EXPECT_TRUE(names_in(copies()).empty());
}

TEST_F(DesktopBackups, SavingToAChosenFile) {
  struct Case {
    const char* typed;
    const char* written;
  } cases[] = {
      {"Monday", "Monday.kestov"},
      {"Monday.db", "Monday.db"},
      {"نسخة الإثنين", "نسخة الإثنين.kestov"},
  };
  for (const Case& c : cases) {
    auto saved = save_backup_to_file(db_path_, dir("usb") / c.typed);
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(*saved, dir("usb") / c.written);
    EXPECT_EQ(product_count(*saved), 3) << c.typed;
  }
  // An older file of the chosen name is replaced whole.
  write_file(dir("usb") / "old.kestov", "older bytes");
  ASSERT_TRUE(save_backup_to_file(db_path_, dir("usb") / "old.kestov").ok());
  EXPECT_EQ(product_count(dir("usb") / "old.kestov"), 3);

  // The source has no database, so nothing may be written; the check below looks for "x.kestov"
  // because "x" would have been given that extension.
  auto nothing = save_backup_to_file(dir("never-hosted") / "kestov.db", dir("usb") / "x");
  ASSERT_FALSE(nothing.ok());
  EXPECT_TRUE(nothing.error().starts_with("لا توجد بيانات على هذا الجهاز لحفظها")) << nothing.error();
  EXPECT_FALSE(fs::exists(dir("usb") / "x.kestov"));
  EXPECT_EQ(desktop_database_path(std::nullopt, data_dir_), db_path_);
  EXPECT_EQ(desktop_database_path(dir("server.db"), data_dir_), dir("server.db"));
}

TEST_F(DesktopBackups, SummaryLinesForTheConfirmationBox) {
  auto summary = inspect_backup_file(db_path_);
  // The edits below plant values of the wrong type: the number 7 among the profile names must be
  // skipped, and a numeric `modified` must print as "-".
  ASSERT_TRUE(summary.ok()) << summary.error();
  (*summary)["profiles"] = Json::array({"صيدلية 1", 7, "الفرع"});
  (*summary)["last_change"] = "2024-03-05 07:00:00";
  (*summary)["modified"] = 5;
  EXPECT_EQ(backup_summary_text(*summary),
            "الصيدليات: صيدلية 1، الفرع\n"
            "الأصناف: 3\n"
            "الاستورات: " + (*summary)["stores"].dump() + " — سطور المخزون: 0\n"
            "بنود الجرد: 0 — الفواتير: 0\n"
            "آخر تعديل: 2024-03-05 07:00:00\n"
            "تاريخ النسخة: -");
  // With every key missing, counts print as "null" and times as "-"; the text keeps its six lines.
  EXPECT_EQ(backup_summary_text(Json::object()),
            "الصيدليات: \nالأصناف: null\nالاستورات: null — سطور المخزون: null\n"
            "بنود الجرد: null — الفواتير: null\nآخر تعديل: -\nتاريخ النسخة: -");
  // A database nobody changed yet has an empty last change.
  (*summary)["last_change"] = "";
  EXPECT_NE(backup_summary_text(*summary).find("\nآخر تعديل: -\n"), std::string::npos);
}

TEST_F(DesktopBackups, StartPageShowsTheLocalData) {
  const StartPageSettings settings{"client", "http://192.168.1.20:8000/", "PC-1", "/media/usb"};
  write_file(copies() / "kestov-host-20240101-120000-PC-1.db", read_file(db_path_));

  Json hosted = start_page_session_info(settings, data_dir_, copies());
  std::vector<std::string> keys;
  for (auto& [k, v] : hosted.items()) keys.push_back(k);
  // Comparing vectors checks the order of the keys as well as their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"last_role", "last_url", "last_host_name", "host_data", "host_data_error",
                                            "data_dir", "extra_dir", "backups"}));
  EXPECT_EQ(hosted["host_data"]["products"], 3);
  EXPECT_TRUE(hosted["host_data_error"].is_null());
  EXPECT_EQ(hosted["data_dir"], data_dir_.string());
  EXPECT_EQ(hosted["extra_dir"], "/media/usb");

  // A secondary desktop that never hosted: only its host copies.
  Json secondary = start_page_session_info(settings, dir("never-hosted"), copies());
  // A missing database is a normal state, not an error, so both fields are null. Only a file that
  // exists and fails its check, like the damaged one below, fills host_data_error.
  EXPECT_TRUE(secondary["host_data"].is_null());
  EXPECT_TRUE(secondary["host_data_error"].is_null());
  ASSERT_EQ(secondary["backups"].size(), 1u);
  EXPECT_EQ(secondary["backups"][0]["kind"], "host_copy");

  write_file(dir("damaged") / "kestov.db", std::string(4096, 'x'));
  Json damaged = start_page_session_info(settings, dir("damaged"), copies());
  EXPECT_TRUE(damaged["host_data"].is_null());
  EXPECT_TRUE(damaged["host_data_error"].get<std::string>().starts_with(
      "ملف البيانات الموجود على هذا الجهاز لا يمكن قراءته: "))
      << damaged["host_data_error"];
}

}  // namespace
}  // namespace kestov
