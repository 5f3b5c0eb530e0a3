/*
 * Tests the beacon code in two layers: parsing, serialising and destination building as plain
 * functions, then discovery with real UDP datagrams on loopback. Each discovery test takes its own
 * port from free_udp_port, so a sender still running from one test does not normally reach
 * another. Where a test sends by hand, the listener runs in a std::async task and the test sleeps
 * first, because a datagram sent before the bind is lost.
 */
#include "server/discovery/beacon.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

namespace kestov {
namespace {

using namespace std::chrono_literals;

// Serves both as parser input and as the exact expected output of beacon_wire, so its key order
// and lack of spaces matter.
const char* const VALID =
    R"({"app":"kestov","name":"PHARMACY-PC","host_id":"0123456789abcdef","http_port":8000,"https_port":8443,"ips":["192.168.1.20"]})";

TEST(BeaconParse, TheReadingRules) {
  struct Row {
    std::string datagram;
    bool valid;
    const char* why;
  };
  // The required members without braces, so that rows can append keys, wrap the object or add
  // bytes after it.
  const std::string body =
      R"("app":"kestov","name":"PC","host_id":"00000000000000aa","http_port":8000,"https_port":8443)";
  const Row rows[] = {
      {VALID, true, "the sender's own form"},
      {" \n\t{" + body + "}\r\n ", true, "white space around the object"},
      {"{" + body + "}", true, "ips may be left out"},
      {"{" + body + R"(,"ips":[],"from":"1.2.3.4","extra":{"app":1,"app":2}})", true, "unknown keys are ignored"},
      {R"({"app":"kestov","name":"PC","host_id":"a","http_port":0,"https_port":65535})", true, "ports at the ends"},
      {R"({"app":"kestov","name":"PC","host_id":"a","http_port":8000})", false, "https_port missing"},
      {R"({"name":"PC","host_id":"a","http_port":1,"https_port":2})", false, "app missing"},
      {"{" + body + R"(,"name":"OTHER"})", false, "a key given twice"},
      {"{" + body + R"(,"ips":[],"ips":[]})", false, "ips given twice"},
      {"{" + body + "}x", false, "bytes after the object"},
      {"{" + body + "}{" + body + "}", false, "two objects"},
      {"[{" + body + "}]", false, "not an object"},
      {"", false, "empty"},
      {R"({"app":"kestov","name":"PC","host_id":"a","http_port":65536,"https_port":1})", false, "port too large"},
      {R"({"app":"kestov","name":"PC","host_id":"a","http_port":-1,"https_port":1})", false, "negative port"},
      {R"({"app":"kestov","name":"PC","host_id":"a","http_port":8000.0,"https_port":1})", false, "port not an integer"},
      {R"({"app":"kestov","name":"PC","host_id":"a","http_port":"8000","https_port":1})", false, "port as text"},
      {R"({"app":"kestov","name":7,"host_id":"a","http_port":1,"https_port":1})", false, "name not text"},
      {"{" + body + R"(,"ips":"192.168.1.20"})", false, "ips not a list"},
      {"{" + body + R"(,"ips":["10.0.0.1",7]})", false, "an address not text"},
      {R"({"app":"kestov","name":"P)" "\xFF" R"(","host_id":"a","http_port":1,"https_port":1})", false,
       "not UTF-8"},
  };
  for (const Row& row : rows) {
    // Names the row in a failure, since all rows share one expectation.
    SCOPED_TRACE(row.why);
    EXPECT_EQ(parse_beacon(row.datagram).has_value(), row.valid) << row.datagram;
  }
  auto b = parse_beacon(VALID);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->app, "kestov");
  EXPECT_EQ(b->name, "PHARMACY-PC");
  EXPECT_EQ(b->host_id, "0123456789abcdef");
  EXPECT_EQ(b->http_port, 8000);
  EXPECT_EQ(b->https_port, 8443);
  EXPECT_EQ(b->ips, std::vector<std::string>{"192.168.1.20"});
  // The parser leaves `from` empty; discover_hosts fills it from the packet's source address.
  EXPECT_EQ(b->from, "");
}

TEST(BeaconWire, CompactKeysInOrderWithoutFrom) {
  // The values follow the field order of Beacon. The last one is `from`, set here to show that it
  // does not reach the wire.
  Beacon b{"kestov", "PHARMACY-PC", "0123456789abcdef", 8000, 8443, {"192.168.1.20"}, "10.0.0.9"};
  EXPECT_EQ(beacon_wire(b), VALID);
  // An empty list is still written, as [], rather than left out.
  b.ips.clear();
  EXPECT_EQ(beacon_wire(b),
            R"({"app":"kestov","name":"PHARMACY-PC","host_id":"0123456789abcdef","http_port":8000,"https_port":8443,"ips":[]})");
}

TEST(BeaconDestinations, LimitedBroadcastThenEachAddressWithItsLastOctetAt255) {
  using D = std::vector<BeaconDestination>;
  EXPECT_EQ(broadcast_destinations({}), (D{{"255.255.255.255", BEACON_PORT}}));
  // The IPv6 entry is skipped, and the two addresses in 192.168.1.x give the same broadcast twice
  // because repeats are not removed.
  EXPECT_EQ(broadcast_destinations({"192.168.1.20", "192.168.1.30", "fe80::1", "10.20.0.5"}),
            (D{{"255.255.255.255", BEACON_PORT},
               {"192.168.1.255", BEACON_PORT},
               {"192.168.1.255", BEACON_PORT},
               {"10.20.0.255", BEACON_PORT}}));
}

// A UDP port on loopback that nobody uses at this moment.
std::uint16_t free_udp_port() {
  // Binding with port 0 makes the system choose a port, and getsockname reads back which. The
  // socket is closed before returning so that the caller can bind that number itself.
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("no UDP port");
  ::close(fd);
  return ntohs(a.sin_port);
}

// Sends datagrams to loopback from a chosen 127.x source address.
class Sender {
 public:
  // On Linux the whole 127.x range is loopback, so different source addresses let one machine play
  // several hosts. The source port is left to the system.
  explicit Sender(const char* source) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &a.sin_addr);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw std::runtime_error("cannot bind the sender");
  }
  ~Sender() { ::close(fd_); }
  // ASSERT_EQ needs a function returning void, and a failure leaves just this method: the calling
  // test goes on.
  void Send(std::uint16_t port, const std::string& datagram) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(datagram.size()));
  }

 private:
  int fd_;
};

// Builds a datagram through beacon_wire, varying just what the discovery tests compare; the HTTPS
// port is fixed and the address list empty.
std::string beacon(const std::string& app, const std::string& host_id, std::uint16_t http_port) {
  return beacon_wire({app, "PC-" + host_id, host_id, http_port, 8443, {}, {}});
}

TEST(DiscoverHosts, DistinctHostsInTheOrderFirstHeard) {
  const std::uint16_t port = free_udp_port();
  // Listening blocks for the full duration, so it runs on another thread while this one sends.
  auto heard = std::async(std::launch::async, [port] { return discover_hosts(1500ms, port); });
  std::this_thread::sleep_for(300ms);  // the listener is bound by then
  Sender a("127.0.0.2"), b("127.0.0.3");
  // Longer than the buffer, though its first 4096 bytes are a whole beacon.
  std::string oversized = beacon("kestov", "cccccccccccccccc", 1);
  // Spaces are valid JSON padding, so the first 4096 bytes parse as a beacon. With the 8 bytes
  // added next the datagram is 4104 long; a listener that ignored the truncation would report host
  // "cccccccccccccccc".
  oversized.resize(BEACON_RECEIVE_BUFFER, ' ');
  oversized += "trailing";
  a.Send(port, oversized);
  a.Send(port, beacon("KESTOV", "dddddddddddddddd", 1));  // another app, by the bytes
  a.Send(port, "not a beacon");
  a.Send(port, beacon("kestov", "aaaaaaaaaaaaaaaa", 8000));
  b.Send(port, beacon("kestov", "bbbbbbbbbbbbbbbb", 9000));
  b.Send(port, beacon("kestov", "aaaaaaaaaaaaaaaa", 8001));  // the same host heard again elsewhere
  std::vector<Beacon> hosts = heard.get();
  // Six datagrams leave two hosts: the first three are dropped and the last repeats a known
  // host_id. This is an ASSERT because the lines below index the list.
  ASSERT_EQ(hosts.size(), 2u);
  EXPECT_EQ(hosts[0].host_id, "aaaaaaaaaaaaaaaa");
  EXPECT_EQ(hosts[0].from, "127.0.0.2");  // the first beacon of a host wins
  EXPECT_EQ(hosts[0].http_port, 8000);
  EXPECT_EQ(hosts[1].host_id, "bbbbbbbbbbbbbbbb");
  EXPECT_EQ(hosts[1].from, "127.0.0.3");
}

TEST(DiscoverHosts, ASenderOnLoopbackIsHeardWithItsAddresses) {
  const std::uint16_t port = free_udp_port();
  int cycles = 0;
  // The sender thread outlives this test, so its callables capture by value; a reference to a
  // local would dangle. The counter therefore advances inside the lambda's own copy. The "stale"
  // address must be replaced by the callable's list before anything is sent.
  spawn_beacon_sender(
      Beacon{"kestov", "PHARMACY-PC", "0123456789abcdef", 8000, 8443, {"stale"}, {}},
      [] { return std::vector<std::string>{"192.168.1.20", "10.0.0.7"}; },
      [port, cycles]() mutable {
        // The first cycle also tries an address that is not IPv4: skipped, the rest still go out.
        if (cycles++ == 0) return std::vector<BeaconDestination>{{"not-an-address", port}, {"127.0.0.1", port}};
        return std::vector<BeaconDestination>{{"127.0.0.1", port}};
      });
  // The first beacon may go out before this socket is bound. With a 2 s period, 3 s leaves room
  // for the second cycle, and hearing both still gives one host.
  std::vector<Beacon> hosts = discover_hosts(3s, port);
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0].name, "PHARMACY-PC");
  EXPECT_EQ(hosts[0].host_id, "0123456789abcdef");
  EXPECT_EQ(hosts[0].http_port, 8000);
  EXPECT_EQ(hosts[0].https_port, 8443);
  EXPECT_EQ(hosts[0].ips, (std::vector<std::string>{"192.168.1.20", "10.0.0.7"}));
  EXPECT_EQ(hosts[0].from, "127.0.0.1");
}

TEST(DiscoverHosts, ZeroDurationReturnsAtOnce) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(discover_hosts(0s, free_udp_port()).empty());
  // The bound is below the 300 ms receive timeout, so even a single waiting receive would fail the
  // test.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 250ms);
}

TEST(DiscoverHosts, APortHeldExclusivelyGivesAnEmptyList) {
  const std::uint16_t port = free_udp_port();
  int holder = ::socket(AF_INET, SOCK_DGRAM, 0);  // no address reuse: nobody else may bind
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  // Holds the same wildcard address the listener wants. The listener's own SO_REUSEADDR is not
  // enough when the holder lacks it, so its bind fails and it returns an empty list.
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  auto heard = std::async(std::launch::async, [port] { return discover_hosts(600ms, port); });
  std::this_thread::sleep_for(200ms);
  // A valid beacon, so the list would not be empty if the listener had managed to share the port.
  // The temporary Sender closes its socket at the end of this statement.
  Sender("127.0.0.2").Send(port, beacon("kestov", "aaaaaaaaaaaaaaaa", 8000));
  EXPECT_TRUE(heard.get().empty());
  ::close(holder);
}

}  // namespace
}  // namespace kestov
