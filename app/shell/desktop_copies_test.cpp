// A secondary device's copies of the main device's database, pulled from a
// real host on loopback, and the start page's state of the local data.
#include "app/shell/desktop_backups.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "server/backup/backups.h"
#include "tests/support/host_fixture.h"

namespace kestov::desktop {
namespace {

namespace fs = std::filesystem;

class HostCopies : public testing::Test {
 protected:
  void SetUp() override {
    app_ = fs::temp_directory_path() / ("kestov-copies-" + std::to_string(::getpid()));
    fs::remove_all(app_);
  }
  void TearDown() override { fs::remove_all(app_); }

  std::vector<std::string> Copies() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(host_copies_dir(app_), ec))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // The identity this computer's pages registered with the host under `key`
  // (its id, or its address); a host on loopback takes any.
  void Registered(const std::string& key) {
    ASSERT_TRUE(remember_host_identity(app_ / "devices.json", key, "d-this-computer", "its-secret"));
  }

  fs::path app_;
};

TEST_F(HostCopies, PullKeepsACheckedCopyUnderTheSafeName) {
  testing_support::TestHost host;
  // An address typed by hand ends in the port: the slash is added.
  std::string url = "http://127.0.0.1:" + std::to_string(host.http_port());
  // Until its pages registered, the computer asks the host for nothing.
  auto unregistered = pull_host_backup(url, "PC", app_, host.state().host_id);
  ASSERT_FALSE(unregistered);
  EXPECT_NE(unregistered.error().find("لسه ما اتسجلش"), std::string::npos) << unregistered.error();
  EXPECT_TRUE(Copies().empty());
  Registered(host.state().host_id);
  Registered("0000000000000000");
  auto pulled = pull_host_backup(url, "صيدلية النور PC", app_, host.state().host_id);
  ASSERT_TRUE(pulled) << pulled.error();
  std::string name = pulled->filename().string();
  EXPECT_EQ(name.rfind("kestov-host-", 0), 0u);
  EXPECT_TRUE(name.ends_with("-_____________PC.db")) << name;
  EXPECT_EQ(Copies().size(), 1u);
  // The same address answering as another main device is not the one this device follows.
  auto other = pull_host_backup(url, "PC", app_, "0000000000000000");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().rfind("الجهاز الذي أرسل النسخة ليس الجهاز الرئيسي", 0), 0u) << other.error();
  EXPECT_TRUE(pull_host_backup(url, "PC", app_, host.state().host_id));
}

TEST_F(HostCopies, AnswerThatIsNoDatabaseLeavesTheOlderCopies) {
  testing_support::TestHost host;
  fs::create_directories(host_copies_dir(app_));
  for (int i = 0; i < 6; ++i)
    std::ofstream(host_copies_dir(app_) / ("kestov-host-2020010" + std::to_string(i) + "-000000-host.db")) << "x";
  // The main page is an answer of 200 that is not a database.
  std::string url = "http://127.0.0.1:" + std::to_string(host.http_port()) + "/index.html?";
  Registered(url);
  auto pulled = pull_host_backup(url, "host", app_);
  EXPECT_FALSE(pulled);
  EXPECT_EQ(Copies().size(), 6u);
  for (const auto& n : Copies()) EXPECT_TRUE(n.ends_with(".db")) << n;
  // A down main device gives the client's text.
  const std::string down = "http://127.0.0.1:" + std::to_string(host.http_port()) + "/";
  Registered(down);
  host.stop();
  auto none = pull_host_backup(down, "host", app_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().find("لسه ما اتسجلش"), std::string::npos) << none.error();
}

TEST_F(HostCopies, SessionInfoTellsAboutTheLocalDatabase) {
  AppConfig c;
  c.data_dir = (app_ / "data").string();
  c.role = "client";
  c.last_url = "http://10.0.0.5:8000/";
  Json info = start_page_session_info(c, app_);
  EXPECT_TRUE(info["host_data"].is_null());
  EXPECT_TRUE(info["host_data_error"].is_null());
  EXPECT_EQ(info["last_role"], "client");
  std::vector<std::string> keys;
  for (auto it = info.begin(); it != info.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"last_role", "last_url", "last_host_name", "host_data", "host_data_error",
                                            "data_dir", "extra_dir", "backups"}));

  fs::create_directories(app_ / "data");
  std::ofstream(app_ / "data" / "kestov.db") << "not a database";
  info = start_page_session_info(c, app_);
  EXPECT_TRUE(info["host_data"].is_null());
  EXPECT_EQ(info["host_data_error"].get<std::string>().rfind("ملف البيانات الموجود على هذا الجهاز لا يمكن قراءته: ", 0),
            0u);
}

}  // namespace
}  // namespace kestov::desktop
