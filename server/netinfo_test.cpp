/*
 * Checks the host's environment, folder, name, port and address helpers against tables of cases
 * and against the running machine. The choices that take their input as arguments get made-up
 * environments, route text and adapter lists, so those results do not depend on where the tests
 * run. The port search is run on real loopback sockets: HeldPort occupies a port the system
 * picked, or finds one that is free again once its scope ends. The JSON tests start from the one
 * set of values built by facts() and vary the HTTPS state and the address list.
 */
#include "server/netinfo.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

namespace kestov {
namespace {

// An environment made of the given variables only.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  // The lambda owns the map, so the lookup stays usable after env_of has returned and its argument
  // is gone.
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    // A map with std::string keys and the default ordering cannot be searched by string_view,
    // hence the temporary string.
    const auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Each row changes one step of the fallback: XDG_DATA_HOME, then HOME, then the working folder. A
// relative HOME is passed over like a relative XDG_DATA_HOME, which leaves only ".".
TEST(DefaultDataDir, FollowsTheUsersDataFolder) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* expected;
  };
  const Case cases[] = {
      {{{"XDG_DATA_HOME", "/srv/xdg"}, {"HOME", "/home/u"}}, "/srv/xdg/KESTOV/data"},
      {{{"HOME", "/home/u"}}, "/home/u/.local/share/KESTOV/data"},
      {{{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.local/share/KESTOV/data"},  // empty is unset
      {{{"XDG_DATA_HOME", "rel/xdg"}, {"HOME", "/home/u"}}, "/home/u/.local/share/KESTOV/data"},  // relative ignored
      {{{"HOME", "relative-home"}}, "./KESTOV/data"},
      {{}, "./KESTOV/data"},  // nothing set: under the working folder
      {{{"XDG_DATA_HOME", "/with space/x "}}, "/with space/x /KESTOV/data"},  // taken as it stands
  };
  // The path is compared unnormalised, so the leading "./" of the last fallback is part of the
  // expected text.
  for (const Case& c : cases) EXPECT_EQ(default_data_dir(env_of(c.env)).generic_string(), c.expected);
}

// HOME is set throughout, so the first two results show that a non-empty setting wins over the
// environment. A relative setting is returned as given, not made absolute; only the empty one
// falls back.
TEST(DefaultDataDir, ASettingNamesTheFolderAsItStands) {
  const EnvLookup env = env_of({{"HOME", "/home/u"}});
  EXPECT_EQ(data_dir_for("/data/pharmacy", env), "/data/pharmacy");
  EXPECT_EQ(data_dir_for("relative/dir", env), "relative/dir");
  EXPECT_EQ(data_dir_for("", env), "/home/u/.local/share/KESTOV/data");
}

// The byte 0xFF occurs nowhere in valid UTF-8, so that value reads as unset. An empty variable
// still yields an empty string, not nullopt; leaving empty values out is the business of the
// callers.
TEST(ProcessEnv, OnlyValidUnicodeValuesCount) {
  ::setenv("KESTOV_TEST_ENV_OK", "صيدلية-1", 1);
  ::setenv("KESTOV_TEST_ENV_BAD", "ab\xff", 1);
  ::setenv("KESTOV_TEST_ENV_EMPTY", "", 1);
  ::unsetenv("KESTOV_TEST_ENV_UNSET");
  EXPECT_EQ(process_env("KESTOV_TEST_ENV_OK"), "صيدلية-1");
  EXPECT_EQ(process_env("KESTOV_TEST_ENV_BAD"), std::nullopt);
  EXPECT_EQ(process_env("KESTOV_TEST_ENV_EMPTY"), "");
  EXPECT_EQ(process_env("KESTOV_TEST_ENV_UNSET"), std::nullopt);
}

TEST(HostName, SystemNameThenVariablesThenProductName) {
  struct Case {
    const char* system;
    std::map<std::string, std::string> env;
    const char* expected;
  };
  const Case cases[] = {
      {"pharma-1", {{"COMPUTERNAME", "OTHER"}}, "pharma-1"},
      {"", {{"COMPUTERNAME", "PHARMA-1"}, {"HOSTNAME", "h"}}, "PHARMA-1"},  // case kept
      {"", {{"HOSTNAME", "box"}}, "box"},
      {"", {}, "KESTOV"},
      {"bad\xc0\xaf", {{"HOSTNAME", "box"}}, "box"},  // an overlong form is not Unicode
  };
  for (const Case& c : cases) EXPECT_EQ(host_name(c.system, env_of(c.env)), c.expected) << c.system;
  // The real name differs between machines, so only its presence can be checked; the product name
  // as last fallback keeps it from being empty.
  EXPECT_FALSE(host_name().empty());
}

// For 8443 the remainder is 443: index 31 is 18443, index 50 is 18443 + 7*19 = 18576, and index 70
// is 28443 + 11*19 = 28652. Near the top the first run is cut short: 65535 gives 1 + 20 + 20 = 41
// ports, and 65530 gives 6 + 40 = 46.
TEST(PortCandidates, RangeThenTwoSeries) {
  struct Case {
    std::uint16_t requested;
    std::size_t size;
    std::vector<std::pair<std::size_t, std::uint16_t>> at;  // index -> port
  };
  const Case cases[] = {
      {8000, 71, {{0, 8000}, {30, 8030}, {31, 18000}, {32, 18007}, {50, 18133}, {51, 28000}, {52, 28011}, {70, 28209}}},
      {8443, 71, {{0, 8443}, {30, 8473}, {31, 18443}, {50, 18576}, {51, 28443}, {70, 28652}}},
      {80, 71, {{0, 1024}, {30, 1054}, {31, 18024}, {51, 28024}}},  // raised to 1024
      {65535, 41, {{0, 65535}, {1, 18535}, {20, 18668}, {21, 28535}, {40, 28744}}},
      {65530, 46, {{5, 65535}, {6, 18530}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    const auto ports = port_candidates(c.requested);
    // Stops the test on a wrong size, since the indexing below would otherwise run past the end of
    // the vector.
    ASSERT_EQ(ports.size(), c.size);
    for (const auto& [i, port] : c.at) EXPECT_EQ(ports[i], port) << "index " << i;
  }
}

// Holds a loopback socket on a port the system picks.
class HeldPort {
 public:
  // With `listening` false the port is occupied but refuses connections, which separates what the
  // probe can detect from what only bind can. The zeroed sin_port asks the system to choose a
  // port.
  HeldPort(bool listening, std::uint32_t address = INADDR_LOOPBACK) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(address);
    // EXPECT rather than ASSERT, because the fatal form returns from the function and cannot be
    // used in a constructor.
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    if (listening) {
      // Nothing ever calls accept: the kernel completes connections into the backlog by itself,
      // and that is enough for a probe to count the port as taken.
      EXPECT_EQ(::listen(fd_, 4), 0);
    }
    // Only after bind is the chosen port known; getsockname returns it in network byte order.
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~HeldPort() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Lets a test accept whichever candidate happened to be free, while still refusing a port from
// outside the list.
bool in_candidates(std::uint16_t requested, std::uint16_t port) {
  const auto c = port_candidates(requested);
  return std::find(c.begin(), c.end(), port) != c.end();
}

TEST(FindFreePort, SkipsAPortSomeoneListensOn) {
  const HeldPort held(/*listening=*/true);
  const auto sock = find_free_port(held.port(), std::nullopt, IPV4_LOOPBACK);
  ASSERT_TRUE(sock.has_value());
  EXPECT_NE(sock->port(), held.port());
  EXPECT_TRUE(in_candidates(held.port(), sock->port()));
}

TEST(FindFreePort, SkipsAListenedPortEvenWhenASecondBindWouldWork) {
  // 127.0.0.1:P listens; binding 127.0.0.2:P is allowed, so only the probe can
  // tell that the port belongs to someone else.
  const HeldPort held(/*listening=*/true);
  const auto sock = find_free_port(held.port(), std::nullopt, Ipv4Address{{127, 0, 0, 2}});
  ASSERT_TRUE(sock.has_value());
  EXPECT_NE(sock->port(), held.port());
}

// No one answers on this port, so the probe lets it through and the bind has to fail. SO_REUSEADDR
// on the new socket does not change that, because the holder has not set it on its own.
TEST(FindFreePort, SkipsAPortThatIsBoundButNotListening) {
  const HeldPort held(/*listening=*/false);
  const auto sock = find_free_port(held.port(), std::nullopt, IPV4_LOOPBACK);
  ASSERT_TRUE(sock.has_value());
  EXPECT_NE(sock->port(), held.port());
}

TEST(FindFreePort, NeverReturnsThePortToAvoid) {
  std::uint16_t free_port;
  {
    // The inner scope closes the socket before the search starts, so the port is free again and
    // only `avoid` can keep it from being returned.
    const HeldPort probe(/*listening=*/false);
    free_port = probe.port();
  }
  const auto sock = find_free_port(free_port, free_port, IPV4_LOOPBACK);
  ASSERT_TRUE(sock.has_value());
  EXPECT_NE(sock->port(), free_port);
}

TEST(FindFreePort, ReturnsAListeningSocketOnTheRequestedPortWhenFree) {
  std::uint16_t free_port;
  {
    const HeldPort probe(/*listening=*/false);
    free_port = probe.port();
  }
  // The requested port is the first candidate, so when it is free the search must end there.
  auto sock = find_free_port(free_port, std::nullopt, IPV4_LOOPBACK);
  ASSERT_TRUE(sock.has_value());
  EXPECT_EQ(sock->port(), free_port);

  // A client can connect to it at once.
  const int c = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(sock->port());
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Connecting succeeds only if the socket is already listening, not merely bound; no accept is
  // needed for it.
  EXPECT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::close(c);

  // Released, the descriptor is the caller's to close.
  const int fd = sock->release();
  EXPECT_GE(fd, 0);
  EXPECT_EQ(sock->fd(), -1);
  // A result of 0 shows that release() left the descriptor open. With fd() at -1 the object no
  // longer refers to it, so it is closed once.
  EXPECT_EQ(::close(fd), 0);
}

TEST(PrivateIpv4, OnlyThePrivateRanges) {
  struct Case {
    Ipv4Address a;
    bool is_private;
  };
  const Case cases[] = {
      {{{10, 0, 0, 1}}, true},         {{{10, 255, 255, 255}}, true},   {{{172, 16, 0, 0}}, true},
      {{{172, 31, 255, 255}}, true},   {{{192, 168, 1, 20}}, true},     {{{172, 15, 255, 255}}, false},
      {{{172, 32, 0, 0}}, false},      {{{192, 169, 0, 1}}, false},     {{{127, 0, 0, 1}}, false},
      {{{169, 254, 10, 10}}, false},   {{{100, 64, 0, 1}}, false},      {{{8, 8, 8, 8}}, false},
      {{{11, 0, 0, 1}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_private_ipv4(c.a), c.is_private) << c.a.to_string();
}

// The table holds addresses as hexadecimal with the bytes reversed on little-endian machines:
// 0101A8C0 is 192.168.1.1. Only rows with destination 00000000 count, so docker0 is left out, and
// the second default route of eth0 adds no second entry.
TEST(DefaultRouteInterfaces, ReadsTheKernelRouteTable) {
  const std::string table =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
      "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
      "docker0\t000011AC\t00000000\t0001\t0\t0\t0\t0000FFFF\t0\t0\t0\n"
      "wlan0\t00000000\t0100000A\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
      "broken line\n"
      "eth0\t00000000\t0201A8C0\t0003\t0\t0\t200\t00000000\t0\t0\t0\n";
  EXPECT_EQ(default_route_interfaces(table), (std::vector<std::string>{"eth0", "wlan0"}));
  EXPECT_TRUE(default_route_interfaces("").empty());
}

TEST(OrderLocalAddresses, DefaultRouteAddressFirstThenOthersOnce) {
  const Ipv4Address lo{{127, 0, 0, 1}}, lan{{192, 168, 1, 20}}, virt{{172, 20, 0, 1}}, link{{169, 254, 3, 4}},
      pub{{203, 0, 113, 5}}, wifi{{10, 0, 0, 7}}, alias{{10, 1, 1, 1}};
  struct Case {
    const char* what;
    std::vector<std::string> defaults;
    std::vector<AdapterAddress> adapters;
    std::vector<Ipv4Address> expected;
  };
  const Case cases[] = {
      {"virtual adapter listed before the default-route one",
       {"eth0"},
       {{"lo", lo}, {"virbr0", virt}, {"eth0", lan}},
       {lan, virt}},
      {"only link-local and public addresses", {"eth0"}, {{"lo", lo}, {"eth0", link}, {"eth1", pub}}, {}},
      {"a public default-route address is not replaced", {"eth0"}, {{"wlan0", wifi}, {"eth0", pub}}, {wifi}},
      {"the first address of the default-route adapter", {"eth0"}, {{"eth0:1", alias}, {"eth0", lan}},
       {alias, lan}},
      {"no default route", {}, {{"virbr0", virt}, {"eth0", lan}}, {virt, lan}},
      {"an address shown twice is kept once", {"eth0"}, {{"eth0", lan}, {"br0", lan}, {"br0", virt}},
       {lan, virt}},
      {"nothing at all", {"eth0"}, {}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(order_local_addresses(c.defaults, c.adapters), c.expected) << c.what;
}

// The result depends on the machine and may be empty, in which case the loop checks nothing. The
// insert reports false for an address already seen.
TEST(LocalIpv4Addresses, ArePrivateAndDistinct) {
  const auto addresses = local_ipv4_addresses();
  std::set<std::string> seen;
  for (const Ipv4Address& a : addresses) {
    EXPECT_TRUE(is_private_ipv4(a)) << a.to_string();
    EXPECT_TRUE(seen.insert(a.to_string()).second) << a.to_string();
  }
}

// Both notices stay empty, which network_info shows as null. The two ports differ, so a mix-up
// between them would show in the addresses.
NetworkFacts facts(bool https_ready) {
  NetworkFacts f;
  f.http_port = 8000;
  f.https_port = 8443;
  f.https_ready = https_ready;
  f.host_name = "PHARMA-1";
  f.host_id = "0123456789abcdef";
  f.devices = 2;
  return f;
}

TEST(NetworkInfo, AddressesOfTheBestLocalAddressInKeyOrder) {
  const Json info = network_info(facts(true), {Ipv4Address{{192, 168, 1, 20}}, Ipv4Address{{10, 0, 0, 7}}});
  // Comparing the whole dumped text also pins the key order and the nulls, which checks of single
  // keys would miss.
  EXPECT_EQ(info.dump(),
            R"({"ip":"192.168.1.20","port":8000,"https_port":8443,"https_ready":true,)"
            R"("mobile_url":"https://192.168.1.20:8443/mobile","companion_url":"https://192.168.1.20:8443/mobile",)"
            R"("local_mobile_url":"https://192.168.1.20:8443/mobile","desktop_url":"http://192.168.1.20:8000/",)"
            R"("ca_url":"http://192.168.1.20:8000/ca.crt","all_ips":["192.168.1.20","10.0.0.7"],)"
            R"("host_name":"PHARMA-1","host_id":"0123456789abcdef","devices":2,"cloudflare_url":null,)"
            R"("is_cloudflare_active":false,"mode":"local","restore_notice":null,"backup_notice":null})");
}

// Loopback stands in for `ip` and the addresses built from it, but is not added to all_ips, which
// stays an empty array.
TEST(NetworkInfo, WithoutPrivateAddressesTheLoopbackAddressIsUsed) {
  const Json info = network_info(facts(true), {});
  EXPECT_EQ(info["ip"], "127.0.0.1");
  EXPECT_EQ(info["all_ips"], Json::array());
  EXPECT_EQ(info["mobile_url"], "https://127.0.0.1:8443/mobile");
  EXPECT_EQ(info["desktop_url"], "http://127.0.0.1:8000/");
  EXPECT_EQ(info["ca_url"], "http://127.0.0.1:8000/ca.crt");
}

// The facts still carry https_port 8443, so the nulls come from https_ready alone.
TEST(NetworkInfo, WithoutHttpsNoPhoneAddressIsAdvertised) {
  const Json info = network_info(facts(false), {Ipv4Address{{192, 168, 1, 20}}});
  EXPECT_EQ(info["https_ready"], false);
  for (const char* key : {"https_port", "mobile_url", "companion_url", "local_mobile_url"}) {
    EXPECT_TRUE(info[key].is_null()) << key;
  }
  // The desktop page and the certificate download still work over HTTP.
  EXPECT_EQ(info["desktop_url"], "http://192.168.1.20:8000/");
  EXPECT_EQ(info["ca_url"], "http://192.168.1.20:8000/ca.crt");
  EXPECT_EQ(info.size(), network_info(facts(true), {}).size());  // same keys either way
}

// The addresses are read twice, once inside network_info and once here, so the comparison relies
// on the network staying the same between the two calls.
TEST(NetworkInfo, LiveAddressesMatchTheAddressList) {
  const Json info = network_info(facts(true));
  const auto addresses = local_ipv4_addresses();
  ASSERT_EQ(info["all_ips"].size(), addresses.size());
  EXPECT_EQ(info["ip"], addresses.empty() ? "127.0.0.1" : addresses.front().to_string());
}

}  // namespace
}  // namespace kestov
