// The secondary device: beacons heard on a loopback port, the connect
// thread's rounds against scripted networks, and the reachability test.
#include "app/shell/client_role.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <deque>
#include <set>
#include <thread>

namespace kestov::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each row breaks a single rule or none, so a failing row, printed with its datagram, points at
// the rule: required https_port, port range, duplicate keys, field types, text after the object. A
// missing ips list and leading or trailing blanks are accepted.
TEST(BeaconReading, StrictFormOnly) {
  struct Case {
    const char* datagram;
    bool valid;
  } cases[] = {
      {R"({"app":"kestov","name":"PC","host_id":"ab","http_port":8000,"https_port":8443,"ips":["10.0.0.2"]})", true},
      {R"( {"app":"kestov","name":"PC","host_id":"ab","http_port":8000,"https_port":8443} )", true},  // no ips
      {R"({"app":"kestov","name":"PC","host_id":"ab","http_port":8000})", false},                    // no https_port
      {R"({"app":"kestov","name":"PC","host_id":"ab","http_port":8000,"https_port":70000})", false},  // port range
      {R"({"app":"kestov","name":"PC","host_id":"ab","host_id":"cd","http_port":1,"https_port":2})", false},
      {R"({"app":"kestov","name":5,"host_id":"ab","http_port":1,"https_port":2})", false},
      {R"({"app":"kestov","name":"PC","host_id":"ab","http_port":1,"https_port":2} x)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_beacon(c.datagram).has_value(), c.valid) << c.datagram;
}

TEST(HostList, EntriesKeepTheirKeysInOrder) {
  EXPECT_EQ(hosts_json({}), "[]");
  // The quotes in the name check JSON escaping and the Arabic letters check that UTF-8 passes
  // through unescaped. The fields set here include an https_port, which the list leaves out.
  Beacon b{"kestov", "صيدلية \"1\"", "ab", 8001, 8443, {}, "10.0.0.9"};
  EXPECT_EQ(hosts_json({b}), R"([{"name":"صيدلية \"1\"","from":"10.0.0.9","http_port":8001,"host_id":"ab"}])");
  EXPECT_EQ(beacon_address(b), "http://10.0.0.9:8001/");
}

// A UDP port nobody else listens on, for one test.
uint16_t free_udp_port() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // Port 0 in the zeroed address makes the kernel pick a free one, which getsockname reads back.
  // The socket is closed before returning so that the caller can bind the port itself.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

void send_to(uint16_t port, const std::string& text) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::close(fd);
}

TEST(BeaconListening, FirstBeaconPerHostWinsAndOthersAreDropped) {
  uint16_t port = free_udp_port();
  std::thread sender([port] {
    // Gives discover_hosts time to bind the port first; a datagram sent to an unbound UDP port is
    // lost.
    std::this_thread::sleep_for(200ms);
    send_to(port, R"({"app":"KESTOV","name":"caps","host_id":"zz","http_port":1,"https_port":2})");
    send_to(port, R"({"app":"kestov","name":"first","host_id":"h1","http_port":8000,"https_port":8443})");
    send_to(port, R"({"app":"kestov","name":"again","host_id":"h1","http_port":9000,"https_port":9443})");
    // Junk in the middle must not end the listening: the valid beacon sent after it still has to
    // be heard.
    send_to(port, std::string(5000, 'x'));
    send_to(port, R"({"app":"kestov","name":"second","host_id":"h2","http_port":8001,"https_port":8444})");
  });
  auto t0 = std::chrono::steady_clock::now();
  auto heard = discover_hosts(1200ms, port);
  auto took = std::chrono::steady_clock::now() - t0;
  sender.join();
  // Five datagrams leave two hosts: the capitalised app name is refused, the second "h1" is a
  // duplicate, and the run of x is not a beacon.
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0].name, "first");
  EXPECT_EQ(heard[0].http_port, 8000);
  EXPECT_EQ(heard[0].from, "127.0.0.1");
  EXPECT_EQ(heard[1].name, "second");
  // Listening goes on for the full period even after hosts were heard; the upper bound leaves 500
  // ms of slack.
  EXPECT_GE(took, 1200ms);
  EXPECT_LT(took, 1700ms);
  EXPECT_TRUE(discover_hosts(0ms, port).empty());
}

// Nothing calls accept: the kernel completes the handshake from the listen backlog, which is all
// the reachability test needs.
TEST(Reachability, NeedsAPortAndAListener) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 4);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string port = std::to_string(ntohs(a.sin_port));
  EXPECT_TRUE(is_host_reachable("http://127.0.0.1:" + port + "/"));
  // Covers the other scheme, a missing final slash and a name to resolve. If localhost also gives
  // an IPv6 address, where nothing listens here, the loop over addresses goes on to the IPv4 one.
  EXPECT_TRUE(is_host_reachable("https://localhost:" + port));
  // A missing port is a failure; no default such as 80 is assumed.
  EXPECT_FALSE(is_host_reachable("http://127.0.0.1/"));
  // The .invalid top-level domain is reserved so that it never resolves, which makes this a lookup
  // failure.
  EXPECT_FALSE(is_host_reachable("http://no-such-host.invalid:" + port + "/"));
  ::close(fd);
  EXPECT_FALSE(is_host_reachable("http://127.0.0.1:" + port + "/"));
}

// The connect thread against a scripted network: what each listen hears,
// which addresses answer, which certificate authority each presents.
class ConnectRounds : public testing::Test {
 protected:
  // The folder is named by process id and cleared first, so leftovers of an earlier run with the
  // same id cannot affect the settings.
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("kestov-client-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    state_ = std::make_shared<DesktopState>(root_, AppConfig{});
    queue_ = std::make_shared<EventQueue>([] {});
    net_.listen = [this] {
      // Each listen consumes one entry of heard_; an empty queue stands for a period in which no
      // beacon arrived.
      if (heard_.empty()) return std::vector<Beacon>{};
      auto b = heard_.front();
      heard_.pop_front();
      return b;
    };
    net_.reachable = [this](const std::string& u) { return up_.count(u) > 0; };
    // ca_: the authority each address proves with its HTTPS chain.
    net_.presents_ca = [this](const std::string& u, const std::string& pinned) {
      // An address without an entry presents no authority, so it fails against a pin.
      auto it = ca_.find(u);
      return it != ca_.end() && it->second == pinned;
    };
    // Without this, each connected round would really wait CHECK_INTERVAL, 15 seconds.
    net_.sleep = [](std::chrono::milliseconds) {};
  }
  void TearDown() override { fs::remove_all(root_); }

  // Drains the queue, so each call returns only what was posted since the previous one. An Eval is
  // reported as "not found" whatever its script, and event types not listed here are dropped
  // silently.
  std::vector<std::string> Posted() {
    std::vector<std::string> out;
    queue_->drain([&](UserEvent& e) {
      std::visit(
          [&](auto& v) {
            using E = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<E, ev::Navigate>) out.push_back("navigate " + v.url);
            if constexpr (std::is_same_v<E, ev::Show>) out.push_back("show " + v.screen);
            if constexpr (std::is_same_v<E, ev::Eval>) out.push_back("not found");
            if constexpr (std::is_same_v<E, ev::SetHosts>) out.push_back("hosts " + v.hosts_json);
          },
          e);
    });
    return out;
  }

  static Beacon At(const std::string& from, const std::string& id, uint16_t port = 8000) {
    return Beacon{"kestov", "PC-" + id, id, port, 8443, {}, from};
  }

  fs::path root_;
  SharedState state_;
  EventProxy queue_;
  ClientNet net_;
  std::deque<std::vector<Beacon>> heard_;
  std::set<std::string> up_;
  std::map<std::string, std::string> ca_;
  ConnectProgress progress_;
};

TEST_F(ConnectRounds, SearchTriesTheHostIdThenTheRememberedAddress) {
  state_->change_settings([](AppConfig& c) {
    c.host_id = "h1";
    c.last_url = "http://10.0.0.5:8000/";
  });
  connect_round(*state_, queue_, net_, progress_);  // nothing heard, address down
  // The exact order matters: the wait screen shows before the listen, the host list follows it,
  // and the failure comes last.
  EXPECT_EQ(Posted(), (std::vector<std::string>{"show wait", "hosts []", "not found"}));
  EXPECT_FALSE(progress_.connected);

  heard_.push_back({At("10.0.0.7", "h1")});
  // Only the beacon's address is up. No pin is set in this test, so ca_ can stay empty and
  // reachability is enough.
  up_ = {"http://10.0.0.7:8000/"};
  connect_round(*state_, queue_, net_, progress_);
  auto posted = Posted();
  EXPECT_EQ(posted.back(), "navigate http://10.0.0.7:8000/");
  EXPECT_TRUE(progress_.connected);
  AppConfig c = state_->settings.get();
  EXPECT_EQ(c.last_url, "http://10.0.0.7:8000/");
  // The name is stored because the address came from a beacon.
  EXPECT_EQ(c.last_host_name, "PC-h1");
  EXPECT_EQ(state_->host_url.get(), "http://10.0.0.7:8000/");
}

TEST_F(ConnectRounds, MovedHostIsFollowedOnlyWithTheSameAuthority) {
  state_->change_settings([](AppConfig& c) {
    c.host_id = "h1";
    c.host_ca = "pinned";
    c.last_host_name = "الاسم";
  });
  state_->host_url.set("http://10.0.0.5:8000/");
  progress_.connected = true;
  // First failed check: no search yet.
  connect_round(*state_, queue_, net_, progress_);
  EXPECT_EQ(progress_.failed_checks, 1);
  // A single missed check must leave the user's page alone, so not even the wait screen is posted.
  EXPECT_TRUE(Posted().empty());

  // Second: a beacon of the same host id at a new address whose authority differs.
  heard_.push_back({At("10.0.0.8", "h1")});
  up_ = {"http://10.0.0.8:8000/"};
  ca_ = {{"http://10.0.0.8:8000/", "foreign"}};
  connect_round(*state_, queue_, net_, progress_);
  EXPECT_TRUE(Posted().empty());
  EXPECT_EQ(state_->host_url.get(), "http://10.0.0.5:8000/");
  // A refused candidate does not reset the count, so the next round searches again at once.
  EXPECT_EQ(progress_.failed_checks, 2);

  // Third: the real one answers at its new address.
  heard_.push_back({At("10.0.0.9", "h1", 8002)});
  up_ = {"http://10.0.0.9:8002/"};
  ca_ = {{"http://10.0.0.9:8002/", "pinned"}};
  connect_round(*state_, queue_, net_, progress_);
  // Following a move posts only the navigation; the wait screen and host list belong to the search
  // made while not connected.
  EXPECT_EQ(Posted(), (std::vector<std::string>{"navigate http://10.0.0.9:8002/"}));
  EXPECT_EQ(state_->settings.get().last_url, "http://10.0.0.9:8002/");
  // The beacon carried "PC-h1", but a followed move updates only the address, so the stored name
  // remains.
  EXPECT_EQ(state_->settings.get().last_host_name, "الاسم");
  EXPECT_EQ(progress_.failed_checks, 0);

  // The host back at the same address: the next check succeeds, nothing is posted.
  connect_round(*state_, queue_, net_, progress_);
  EXPECT_EQ(progress_.failed_checks, 0);
  EXPECT_TRUE(Posted().empty());
}

TEST_F(ConnectRounds, AnotherMachineAnsweringAtTheAddressIsNotTheHost) {
  // No host id is set, so the rounds only check the current address and never search.
  state_->change_settings([](AppConfig& c) { c.host_ca = "pinned"; });
  state_->host_url.set("http://10.0.0.5:8000/");
  progress_.connected = true;
  up_ = {"http://10.0.0.5:8000/"};
  ca_ = {{"http://10.0.0.5:8000/", "foreign"}};
  connect_round(*state_, queue_, net_, progress_);
  // The address is reachable, yet the wrong authority counts as a failed check just like silence.
  EXPECT_EQ(progress_.failed_checks, 1);
  ca_ = {{"http://10.0.0.5:8000/", "pinned"}};
  connect_round(*state_, queue_, net_, progress_);
  EXPECT_EQ(progress_.failed_checks, 0);
}

TEST_F(ConnectRounds, TypedAddressIsOnlyTestedAgain) {
  state_->host_url.set("http://10.0.0.5:8000/");
  progress_.connected = true;
  heard_.push_back({At("10.0.0.8", "h1")});
  // Three failures pass the threshold of 2, so it is the empty host id that keeps the queued
  // beacon from being consumed.
  for (int i = 0; i < 3; ++i) connect_round(*state_, queue_, net_, progress_);
  EXPECT_EQ(progress_.failed_checks, 3);
  EXPECT_EQ(heard_.size(), 1u) << "no listening without a host id";
}

TEST_F(ConnectRounds, DiscoveryPostsEachPeriodUntilStopped) {
  int periods = 0;
  net_.listen = [&] {
    // Stops during the third listen. The flag is read again before posting, so three periods give
    // only two lists.
    if (++periods == 3) state_->discovery_stop = true;
    return std::vector<Beacon>{};
  };
  discovery_thread_main(state_, queue_, net_);
  EXPECT_EQ(Posted(), (std::vector<std::string>{"hosts []", "hosts []"}));
}

}  // namespace
}  // namespace kestov::desktop
