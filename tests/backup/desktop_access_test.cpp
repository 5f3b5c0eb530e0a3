// Who may take the host's backups from the network: a computer the main
// device approved, proving its id, never a computer that only registered
// itself as one, a phone, or a caller without its secret. The callers sit in a network namespace of the test's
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
    "النسخ الاحتياطية متاحة من الجهاز الرئيسي وأجهزة الكمبيوتر اللي وافق عليها بس، لأنها فيها كل بيانات "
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

  FollowerNamespace::Answer Post(const std::string& path, const Json& body, const std::string& id,
                                 const std::string& secret) {
    return follower_->Call(host_->http_port(), "POST", path, body, id, secret);
  }

  // The three backup routes, each with its status and body.
  std::vector<FollowerNamespace::Answer> AllBackupRoutes(const std::string& id, const std::string& secret) {
    return {Call("GET", "/api/backup/list", id, secret), Call("POST", "/api/backup/create", id, secret),
            Call("GET", "/api/backup/download", id, secret)};
  }

  Json DeviceOnHost(const std::string& id) {
    const Json devices = host_->get("/api/devices").json()["devices"];
    for (const Json& d : devices)
      if (d["device_id"] == id) return d;
    return Json();
  }

  std::unique_ptr<FollowerNamespace> follower_;
  std::unique_ptr<testing_support::TestHost> host_;
  fs::path desktop_dir_;
};

TEST_F(DesktopBackupAccess, AComputerReachesTheBackupsOnlyOnceTheMainDeviceApprovedIt) {
  const std::string desk_secret = Hello("desk-ns", "pc");
  const std::string phone_secret = Hello("phone-ns", "mobile");
  ASSERT_FALSE(desk_secret.empty());
  ASSERT_FALSE(phone_secret.empty());
  const std::size_t backups_before = BackupsOnHost();

  struct Case {
    const char* why;
    std::string id, secret;
  };
  const Case refused[] = {
      {"no device at all", "", ""},
      {"a computer that registered itself as a pc and asked nobody", "desk-ns", desk_secret},
      {"a registered phone with its own secret", "phone-ns", phone_secret},
      {"the computer's id without its secret", "desk-ns", ""},
      {"the computer's id with the phone's secret", "desk-ns", phone_secret},
      {"an id the host never registered", "desk-other", desk_secret},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.why);
    for (const auto& answer : AllBackupRoutes(c.id, c.secret)) {
      EXPECT_EQ(answer.status, 403) << answer.body.dump();
      EXPECT_EQ(answer.body.value("message", ""), REFUSAL);
      EXPECT_FALSE(answer.body.contains("backups"));
    }
  }
  EXPECT_EQ(BackupsOnHost(), backups_before) << "a refused create made a backup";

  // Nobody can ask in the computer's name without its secret.
  EXPECT_EQ(Post("/api/devices/backup-request", Json::object(), "desk-ns", "").status, 400);
  EXPECT_EQ(DeviceOnHost("desk-ns")["backup_access"], "");

  auto asked = Post("/api/devices/backup-request", Json::object(), "desk-ns", desk_secret);
  ASSERT_EQ(asked.status, 200) << asked.body.dump();
  const std::string code = asked.body.value("backup_code", "");
  ASSERT_EQ(code.size(), 7u) << asked.body.dump();  // "123-456"
  EXPECT_EQ(asked.body["backup_access"], "asking");
  // The main device sees it asking, with the same code.
  Json on_host = DeviceOnHost("desk-ns");
  EXPECT_EQ(on_host["backup_access"], "asking");
  EXPECT_EQ(on_host["backup_code"], code);
  EXPECT_EQ(DeviceOnHost("phone-ns")["backup_access"], "");

  // Still refused while it waits, and told so with its code.
  for (const auto& answer : AllBackupRoutes("desk-ns", desk_secret)) {
    EXPECT_EQ(answer.status, 403) << answer.body.dump();
    EXPECT_EQ(answer.body["backup_pending"], true);
    EXPECT_EQ(answer.body["backup_code"], code);
    EXPECT_NE(answer.body.value("message", "").find(code), std::string::npos);
  }
  // Only the main device approves: the computer cannot approve itself.
  auto self_approved = Post("/api/devices/backup-approve", Json{{"device_id", "desk-ns"}}, "desk-ns", desk_secret);
  EXPECT_EQ(self_approved.status, 403);
  EXPECT_EQ(self_approved.body["admin_only"], true);
  EXPECT_EQ(BackupsOnHost(), backups_before);
  // Approving a device that asked nothing changes nothing.
  EXPECT_EQ(host_->post("/api/devices/backup-approve", Json{{"device_id", "phone-ns"}}).status, 400);

  ASSERT_EQ(host_->post("/api/devices/backup-approve", Json{{"device_id", "desk-ns"}}).status, 200);
  EXPECT_EQ(DeviceOnHost("desk-ns")["backup_access"], "approved");
  for (const auto& answer : AllBackupRoutes("desk-ns", desk_secret)) EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(BackupsOnHost(), backups_before + 1);
  // The approval is the computer's own: its id alone, or the phone, still get nothing.
  EXPECT_EQ(Call("GET", "/api/backup/download", "desk-ns", "").status, 403);
  EXPECT_EQ(Call("GET", "/api/backup/download", "phone-ns", phone_secret).status, 403);

  // Withdrawn by the main device: refused again.
  ASSERT_EQ(host_->post("/api/devices/backup-revoke", Json{{"device_id", "desk-ns"}}).status, 200);
  EXPECT_EQ(Call("GET", "/api/backup/download", "desk-ns", desk_secret).status, 403);
}

TEST_F(DesktopBackupAccess, TheDesktopPullsUnderItsPagesIdentityAndSaysWhatItWaitsFor) {
  const fs::path registrations = desktop_dir_ / "devices.json";
  // Its pages have not registered yet: nothing is asked of the host.
  follower_->Inside([&] {
    auto copy = pull_host_backup_registered(Pull(), registrations);
    ASSERT_FALSE(copy);
    EXPECT_NE(copy.error().find("لسه ما اتسجلش"), std::string::npos) << copy.error();
  });
  EXPECT_TRUE(host_->get("/api/devices").json()["devices"].empty());

  // The pages register and ask; the desktop keeps their identity.
  const std::string secret = Hello("desk-ns", "pc");
  const std::string code =
      Post("/api/devices/backup-request", Json::object(), "desk-ns", secret).body.value("backup_code", "");
  ASSERT_FALSE(code.empty());
  ASSERT_TRUE(remember_host_identity(registrations, registration_key(host_->state().host_id, HostUrl()), "desk-ns",
                                     secret));
  struct stat st {};
  ASSERT_EQ(::stat(registrations.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the secret admits the pulls: the file is the desktop user's alone";

  // Waiting: the desktop says so, with the code the main device shows.
  follower_->Inside([&] {
    auto copy = pull_host_backup_registered(Pull(), registrations);
    ASSERT_FALSE(copy);
    EXPECT_NE(copy.error().find(code), std::string::npos) << copy.error();
    EXPECT_NE(copy.error().find("مستني موافقة الجهاز الرئيسي"), std::string::npos) << copy.error();
  });
  EXPECT_TRUE(fs::is_empty(desktop_dir_ / "host-copies"));

  ASSERT_EQ(host_->post("/api/devices/backup-approve", Json{{"device_id", "desk-ns"}}).status, 200);
  follower_->Inside([&] {
    auto copy = pull_host_backup_registered(Pull(), registrations);
    ASSERT_TRUE(copy) << copy.error();
    auto summary = inspect_backup_file(*copy);
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ((*summary)["stores"], 1);
  });
  // One device for the computer: its pages and its pulls are the same.
  auto devices = host_->get("/api/devices").json()["devices"];
  ASSERT_EQ(devices.size(), 1u) << devices.dump();
  EXPECT_EQ(devices[0]["device_id"], "desk-ns");

  // Forgotten by the main device: the pull is refused, with the host's reason.
  ASSERT_EQ(host_->post("/api/devices/forget", Json{{"device_id", "desk-ns"}}).status, 200);
  follower_->Inside([&] {
    long status = 0;
    HostPull stale = Pull();
    stale.device_id = "desk-ns";
    stale.device_secret = secret;
    auto copy = pull_host_backup(stale, &status);
    ASSERT_FALSE(copy);
    EXPECT_EQ(status, 403);
    EXPECT_EQ(copy.error(), REFUSAL);
  });
}

}  // namespace
}  // namespace kestov
