// Who may take the host's backups from the network: a secondary desktop
// registered with the host and proving its id, never a phone or a caller
// without its secret. The callers sit in a network namespace of the test's
// own, so the host sees them as the peers they are.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "core/util/ids_clock.h"
#include "server/backup/desktop_backups.h"
#include "server/backup/restore.h"
#include "tests/support/host_fixture.h"
#include "tests/support/netns.h"

namespace kestov {
namespace {

namespace fs = std::filesystem;
using testing_support::FollowerNamespace;

constexpr const char* REFUSAL =
    "النسخ الاحتياطية متاحة من الجهاز الرئيسي وأجهزة الكمبيوتر المسجلة عنده فقط، لأنها تحتوي على كل بيانات "
    "الصيدلية.";

class DesktopBackupAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    follower_ = std::make_unique<FollowerNamespace>();
    if (!follower_->ready()) GTEST_SKIP() << "network namespaces are not available here";
    host_ = std::make_unique<testing_support::TestHost>(false, fs::path(), /*loopback_only=*/false);
    desktop_dir_ = fs::temp_directory_path() / ("kestov-desktop-" + random_hex(12));
    ASSERT_EQ(host_->post("/api/stock/stores/create", Json{{"store_name", "الصيدلية"}}).status, 200);
  }

  void TearDown() override {
    host_.reset();
    follower_.reset();
    if (!desktop_dir_.empty()) fs::remove_all(desktop_dir_);
  }

  std::string HostUrl() const { return "http://" + follower_->host_ip() + ":" + std::to_string(host_->http_port()); }

  FollowerNamespace::Answer Call(const std::string& method, const std::string& path, const std::string& id,
                                 const std::string& secret) {
    return follower_->Call(host_->http_port(), method, path, Json::object(), id, secret);
  }

  // The secret the host issues to a hello from the namespace.
  std::string Hello(const std::string& id, const std::string& kind) {
    auto hello = follower_->Call(host_->http_port(), "POST", "/api/devices/hello",
                                 Json{{"device_id", id}, {"name", id}, {"kind", kind}}, id, "");
    EXPECT_EQ(hello.status, 200) << hello.body.dump();
    return hello.body.value("device_secret", "");
  }

  HostPull Pull() const {
    HostPull pull;
    pull.host_url = HostUrl();
    pull.host_name = "PC-1";
    pull.host_id = host_->state().host_id;
    pull.host_copies = desktop_dir_ / "host-copies";
    return pull;
  }

  std::size_t BackupsOnHost() const { return host_->get("/api/backup/list").json()["backups"].size(); }

  std::unique_ptr<FollowerNamespace> follower_;
  std::unique_ptr<testing_support::TestHost> host_;
  fs::path desktop_dir_;
};

TEST_F(DesktopBackupAccess, OnlyARegisteredDesktopWithItsSecretIsAdmitted) {
  std::string desktop_secret;
  follower_->Inside([&] {
    auto issued = register_desktop_device(HostUrl(), "desk-ns", "PC-2");
    ASSERT_TRUE(issued) << issued.error();
    desktop_secret = *issued;
  });
  ASSERT_FALSE(desktop_secret.empty());
  const std::string phone_secret = Hello("phone-ns", "mobile");
  ASSERT_FALSE(phone_secret.empty());

  struct Case {
    const char* why;
    std::string id, secret;
  };
  const Case refused[] = {
      {"no device at all", "", ""},
      {"a registered phone with its own secret", "phone-ns", phone_secret},
      {"the desktop's id without its secret", "desk-ns", ""},
      {"the desktop's id with the phone's secret", "desk-ns", phone_secret},
      {"an id the host never registered", "desk-other", desktop_secret},
  };
  const std::size_t before = BackupsOnHost();
  for (const Case& c : refused) {
    SCOPED_TRACE(c.why);
    for (const auto& [method, path] : {std::pair{"GET", "/api/backup/list"}, std::pair{"POST", "/api/backup/create"},
                                       std::pair{"GET", "/api/backup/download"}}) {
      auto answer = Call(method, path, c.id, c.secret);
      EXPECT_EQ(answer.status, 403) << path;
      EXPECT_EQ(answer.body.value("message", ""), REFUSAL) << path;
    }
  }
  EXPECT_EQ(BackupsOnHost(), before) << "a refused create made a backup";

  auto list = Call("GET", "/api/backup/list", "desk-ns", desktop_secret);
  EXPECT_EQ(list.status, 200) << list.body.dump();
  auto made = Call("POST", "/api/backup/create", "desk-ns", desktop_secret);
  EXPECT_EQ(made.status, 200) << made.body.dump();
  EXPECT_EQ(BackupsOnHost(), before + 1);

  // The desktop's own pull, as its copy thread makes it.
  HostPull pull = Pull();
  pull.device_id = "desk-ns";
  pull.device_secret = desktop_secret;
  follower_->Inside([&] {
    auto copy = pull_host_backup(pull);
    ASSERT_TRUE(copy) << copy.error();
    auto summary = inspect_backup_file(*copy);
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ((*summary)["stores"], 1);
  });
}

TEST_F(DesktopBackupAccess, TheDesktopRegistersItselfAndRegistersAnewWhenForgotten) {
  const fs::path registrations = desktop_dir_ / "devices.json";
  follower_->Inside([&] {
    auto copy = pull_host_backup_registered(Pull(), registrations, "مكتب المدير");
    ASSERT_TRUE(copy) << copy.error();
    EXPECT_TRUE(inspect_backup_file(*copy));
  });
  auto devices = host_->get("/api/devices").json()["devices"];
  ASSERT_EQ(devices.size(), 1u) << devices.dump();
  EXPECT_EQ(devices[0]["kind"], "pc");
  EXPECT_EQ(devices[0]["name"], "مكتب المدير");
  EXPECT_EQ(devices[0]["ip"], follower_->device_ip());
  const std::string first_id = devices[0]["device_id"];

  // The secret admits the pulls: its file is the desktop user's alone.
  struct stat st {};
  ASSERT_EQ(::stat(registrations.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(registrations);
  const Json kept = Json::parse(in, nullptr, false);
  const std::string old_secret = kept.at(host_->state().host_id).value("device_secret", "");
  EXPECT_EQ(kept.at(host_->state().host_id).value("device_id", ""), first_id);

  // The main device forgets it: the old secret no longer opens the backups,
  // and the desktop's next pull registers it again under a new id.
  ASSERT_EQ(host_->post("/api/devices/forget", Json{{"device_id", first_id}}).status, 200);
  HostPull stale = Pull();
  stale.device_id = first_id;
  stale.device_secret = old_secret;
  follower_->Inside([&] {
    long status = 0;
    EXPECT_FALSE(pull_host_backup(stale, &status));
    EXPECT_EQ(status, 403);
    auto copy = pull_host_backup_registered(Pull(), registrations, "مكتب المدير");
    EXPECT_TRUE(copy) << copy.error();
  });
  devices = host_->get("/api/devices").json()["devices"];
  ASSERT_EQ(devices.size(), 1u) << devices.dump();
  EXPECT_NE(devices[0]["device_id"], first_id);
}

}  // namespace
}  // namespace kestov
