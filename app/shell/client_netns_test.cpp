// A secondary device and a real host in a network namespace of its own: the
// beacon is heard from the host's address, the host's certificate authority
// is pinned, a move to a new address is followed, and a device at the new
// address that claims the same host id but presents another authority is not.
#include <fcntl.h>
#include <sched.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/db/database.h"
#include "app/shell/client_role.h"
#include "app/shell/digest.h"

namespace kestov::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uint16_t HOST_PORT = 18800;

int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ClientInNamespace : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    int id = ::getpid() % 10000;
    ns_ = "kdesk" + std::to_string(id);
    veth_ = "kdv" + std::to_string(id);
    subnet_ = "10.213." + std::to_string(id % 250) + ".";
    sh("ip netns del " + ns_);
    if (sh("ip netns add " + ns_) != 0) GTEST_SKIP() << "ip netns is not available";
    made_ = true;
    ASSERT_EQ(sh("ip link add " + veth_ + "a type veth peer name " + veth_ + "b"), 0);
    ASSERT_EQ(sh("ip link set " + veth_ + "b netns " + ns_), 0);
    ASSERT_EQ(sh("ip addr add " + subnet_ + "1/24 dev " + veth_ + "a"), 0);
    ASSERT_EQ(sh("ip link set " + veth_ + "a up"), 0);
    // The second address stays when the first one is removed.
    ASSERT_EQ(sh("ip netns exec " + ns_ + " sysctl -qw net.ipv4.conf." + veth_ + "b.promote_secondaries=1"), 0);
    ASSERT_EQ(sh("ip -n " + ns_ + " addr add " + subnet_ + "2/24 dev " + veth_ + "b"), 0);
    ASSERT_EQ(sh("ip -n " + ns_ + " addr add " + subnet_ + "3/24 dev " + veth_ + "b"), 0);
    ASSERT_EQ(sh("ip -n " + ns_ + " link set " + veth_ + "b up"), 0);
    ASSERT_EQ(sh("ip -n " + ns_ + " link set lo up"), 0);
    root_ = fs::temp_directory_path() / ("kestov-netns-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    state_ = std::make_shared<DesktopState>(root_ / "app", AppConfig{});
    queue_ = std::make_shared<EventQueue>([] {});
    beacon_port_ = static_cast<uint16_t>(30000 + id % 20000);
    net_.listen = [this] { return discover_hosts(1200ms, beacon_port_); };
    net_.sleep = [](std::chrono::milliseconds) {};
  }

  void TearDown() override {
    StopHost();
    if (made_) sh("ip netns del " + ns_);
    if (!veth_.empty()) sh("ip link del " + veth_ + "a");
    if (!root_.empty()) fs::remove_all(root_);
  }

  // Runs the headless host inside the namespace on `data_dir`.
  void StartHost(const fs::path& data_dir) {
    StopHost();
    std::string ns_path = "/var/run/netns/" + ns_;
    host_ = ::fork();
    if (host_ == 0) {
      int fd = ::open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) ::_exit(126);
      std::string dir = data_dir.string(), port = std::to_string(HOST_PORT);
      ::execl(KESTOV_HOST_PROGRAM, KESTOV_HOST_PROGRAM, "--data-dir", dir.c_str(), "--http-port", port.c_str(),
              "--no-backups", "--no-beacon", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    std::string url = "http://" + subnet_ + "3:" + std::to_string(HOST_PORT) + "/";
    auto end = std::chrono::steady_clock::now() + 30s;
    // The port listens before the data folder is ready; the authority comes last.
    while (!verified_host_ca(url) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(verified_host_ca(url)) << "the host did not start in the namespace";
  }

  void StopHost() {
    if (host_ > 0) {
      ::kill(host_, SIGKILL);
      ::waitpid(host_, nullptr, 0);
      host_ = -1;
    }
  }

  // Sends the host's beacon from `from` (an address of the namespace) for as
  // long as the returned guard lives.
  struct Beaconing {
    std::atomic<bool> stop{false};
    std::thread t;
    ~Beaconing() {
      stop = true;
      t.join();
    }
  };
  std::unique_ptr<Beaconing> Beacon(const std::string& from, const std::string& host_id) {
    auto b = std::make_unique<Beaconing>();
    std::string ns_path = "/var/run/netns/" + ns_;
    std::string to = subnet_ + "1";
    uint16_t port = beacon_port_;
    std::string text = R"({"app":"kestov","name":"PC-NS","host_id":")" + host_id +
                       R"(","http_port":)" + std::to_string(HOST_PORT) + R"(,"https_port":8443,"ips":[]})";
    b->t = std::thread([flag = &b->stop, ns_path, from, to, port, text] {
      int nsfd = ::open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
      if (nsfd < 0 || ::setns(nsfd, CLONE_NEWNET) != 0) return;
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in src{};
      src.sin_family = AF_INET;
      ::inet_pton(AF_INET, from.c_str(), &src.sin_addr);
      ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src);
      sockaddr_in dst{};
      dst.sin_family = AF_INET;
      dst.sin_port = htons(port);
      ::inet_pton(AF_INET, to.c_str(), &dst.sin_addr);
      while (!*flag) {
        ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
        std::this_thread::sleep_for(150ms);
      }
      ::close(fd);
      ::close(nsfd);
    });
    return b;
  }

  std::string Url(const std::string& last_octet) {
    return "http://" + subnet_ + last_octet + ":" + std::to_string(HOST_PORT) + "/";
  }

  std::string ns_, veth_, subnet_;
  bool made_ = false;
  fs::path root_;
  SharedState state_;
  EventProxy queue_;
  ClientNet net_;
  uint16_t beacon_port_ = 0;
  pid_t host_ = -1;
  ConnectProgress progress_;
};

TEST_F(ClientInNamespace, FollowsTheSameHostOnlyAndRefusesAnotherAuthority) {
  fs::path real = root_ / "real", impostor = root_ / "impostor";
  StartHost(real);
  std::string host_id = read_text(real / "host_id.txt");
  ASSERT_FALSE(host_id.empty());

  // Searching: the beacon from the namespace names the host's address.
  state_->change_settings([&](AppConfig& c) { c.host_id = host_id; });
  {
    auto beacon = Beacon(subnet_ + "2", host_id);
    connect_round(*state_, queue_, net_, progress_);
  }
  ASSERT_TRUE(progress_.connected);
  EXPECT_EQ(state_->host_url.get(), Url("2"));
  // What the user's connection pins.
  auto pinned = verified_host_ca(Url("2"));
  ASSERT_TRUE(pinned);
  EXPECT_TRUE(presents_pinned_ca(Url("2"), *pinned));
  state_->change_settings([&](AppConfig& c) { c.host_ca = *pinned; });

  // The host's first address goes away; another device with a copied host id
  // but its own authority answers at the new address.
  ASSERT_EQ(sh("ip -n " + ns_ + " addr del " + subnet_ + "2/24 dev " + veth_ + "b"), 0);
  fs::create_directories(impostor);
  std::ofstream(impostor / "host_id.txt") << host_id;
  // With data of its own: a folder of an earlier run without its database is refused a start.
  ASSERT_TRUE(open_db((impostor / DATABASE_FILE_NAME).string()));
  StartHost(impostor);
  // Its HTTPS chain is not the pinned authority's, whatever it serves as ca.crt.
  ASSERT_NE(verified_host_ca(Url("3")), pinned);
  EXPECT_FALSE(presents_pinned_ca(Url("3"), *pinned));
  EXPECT_FALSE(presents_pinned_ca(Url("3"), sha256_hex(*pinned)));
  {
    auto beacon = Beacon(subnet_ + "3", host_id);
    connect_round(*state_, queue_, net_, progress_);  // first failed check
    connect_round(*state_, queue_, net_, progress_);  // second: search, refused
  }
  EXPECT_EQ(state_->host_url.get(), Url("2"));
  EXPECT_EQ(progress_.failed_checks, 2);

  // The real host comes back at the new address: followed.
  StartHost(real);
  {
    auto beacon = Beacon(subnet_ + "3", host_id);
    connect_round(*state_, queue_, net_, progress_);
  }
  EXPECT_EQ(state_->host_url.get(), Url("3"));
  EXPECT_EQ(state_->settings.get().last_url, Url("3"));
  EXPECT_EQ(progress_.failed_checks, 0);
  // A pin an older version kept as the authority's digest holds it just as well.
  EXPECT_TRUE(presents_pinned_ca(Url("3"), sha256_hex(*pinned)));
}

}  // namespace
}  // namespace kestov::desktop
