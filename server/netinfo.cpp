/*
 * Works out how the host can be reached and where it keeps its data: the data folder, the host
 * name, free ports and the local IPv4 addresses, then puts the network facts into JSON. Much of
 * the deciding is done by functions that get the environment, the route table text or the adapter
 * list as arguments, while thin wrappers read the system and pass the results on. For a port,
 * candidates are listed, probed and bound in turn, and the listening socket itself is returned so
 * that the port stays taken. For addresses, the default route decides which one comes first, and
 * that one goes into the URLs.
 */
#include "server/netinfo.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace kestov {

namespace {

constexpr std::string_view FALLBACK_HOST_NAME = "KESTOV";
// Linux lists its IPv4 routes here as text. If it cannot be opened, the addresses are still
// listed, with none moved to the front.
constexpr std::string_view ROUTE_TABLE_PATH = "/proc/net/route";

// The first range covers the start and this many ports after it.
constexpr int FIRST_RANGE_AFTER = 30;
struct PortSeries {
  int base;
  int step;
};
// A series yields base + start % 1000 + step * k for k from 0 to 19, so the highest port is 28000
// + 999 + 209 = 29208. New values must stay within 65535, because the result is cast to 16 bits.
constexpr PortSeries PORT_SERIES[] = {{18000, 7}, {28000, 11}};
constexpr int SERIES_LENGTH = 20;

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // The lead byte sets the length. 0xC0 and 0xC1 could only begin overlong forms, and bytes
    // above 0xF4 only values beyond Unicode, so they are refused along with stray continuation
    // bytes.
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    char32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4, cp = c & 0x07;
    } else {
      return false;
    }
    // Checked before the continuation bytes are read, so a sequence cut off at the end is refused
    // without reading past it.
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: C3 A9 starts with 3 and becomes (3 << 6) | 0x29 =
      // 0xE9.
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values above U+10FFFF are not Unicode.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

// A relative path counts as unset, as does an empty value, so the caller moves on to its next
// choice.
std::optional<std::filesystem::path> absolute_env(const EnvLookup& env, std::string_view name) {
  auto value = env(name);
  if (!value || value->empty()) return std::nullopt;
  std::filesystem::path p(*value);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

std::string port_text(std::uint16_t port) {
  // The longest value, 65535, takes five characters. to_chars writes no terminator, so the string
  // is cut at the end pointer it returns.
  char buf[8];
  const auto r = std::to_chars(buf, buf + sizeof buf, port);
  return std::string(buf, r.ptr);
}

sockaddr_in socket_address(Ipv4Address address, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  std::uint32_t host_order = 0;
  for (auto o : address.octets) host_order = (host_order << 8) | o;
  sa.sin_addr.s_addr = htonl(host_order);
  return sa;
}

Ipv4Address from_in_addr(in_addr a) {
  const std::uint32_t v = ntohl(a.s_addr);
  return Ipv4Address{{static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                      static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}};
}

// Whether something accepts connections on 127.0.0.1:port within the probe
// timeout. A probe socket that cannot be made says no, so the bind decides.
bool port_has_listener(std::uint16_t port) {
  // Non-blocking, so that connect returns at once and poll limits the wait; a blocking connect
  // could hold up the port search far longer.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const sockaddr_in sa = socket_address(IPV4_LOOPBACK, port);
  bool connected = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) {
    connected = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int rc;
    // A signal restarts the wait with the full timeout, so interruptions can stretch it. A plain
    // timeout gives 0 and counts as no listener.
    do {
      rc = ::poll(&p, 1, PORT_PROBE_TIMEOUT_MS);
    } while (rc < 0 && errno == EINTR);
    if (rc > 0) {
      int err = 0;
      socklen_t len = sizeof err;
      // poll only says that the attempt has ended; SO_ERROR says how. A refused connection also
      // wakes poll, but leaves an error here and so counts as no listener.
      connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return connected;
}

std::optional<ListeningSocket> bind_listener(Ipv4Address address, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  // Owned from here on, so the early returns below close the descriptor.
  ListeningSocket sock(fd, port);
  // Lets a restarted host take its port again while old connections on it are still in TIME_WAIT.
  // On Linux it does not allow a second bind to the same address and port while another socket
  // listens there.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in sa = socket_address(address, port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return std::nullopt;
  if (::listen(fd, SOMAXCONN) != 0) return std::nullopt;
  return sock;
}

// An alias label such as "eth0:1" becomes "eth0", the form the route table uses. Without a colon,
// find gives npos and the whole label is kept.
std::string_view device_name(std::string_view label) { return label.substr(0, label.find(':')); }

}  // namespace

// ---- Environment ---------------------------------------------------------

std::optional<std::string> process_env(std::string_view name) {
  // getenv needs a terminated string and a string_view need not be one, hence the copy. A value
  // that is not valid UTF-8 is treated as unset.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || !valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// ---- Data folder ---------------------------------------------------------

std::filesystem::path default_data_dir(const EnvLookup& env) {
  std::filesystem::path base;
  if (auto xdg = absolute_env(env, "XDG_DATA_HOME")) {
    base = *xdg;
  } else if (auto home = absolute_env(env, "HOME")) {
    base = *home / ".local" / "share";
  } else {
    // With neither variable usable, the folder lies under the working directory, so it depends on
    // where the host was started.
    base = ".";
  }
  return base / PRODUCT_FOLDER / DATA_FOLDER;
}

std::filesystem::path data_dir_for(std::string_view configured, const EnvLookup& env) {
  // A configured folder is taken as given, even a relative one; the test for absolute paths
  // applies to the environment only.
  if (!configured.empty()) return std::filesystem::path(configured);
  return default_data_dir(env);
}

// ---- Host name -----------------------------------------------------------

std::string host_name(std::string_view system_name, const EnvLookup& env) {
  if (!system_name.empty() && valid_utf8(system_name)) return std::string(system_name);
  for (std::string_view var : {"COMPUTERNAME", "HOSTNAME"}) {
    if (auto v = env(var)) return *v;
  }
  return std::string(FALLBACK_HOST_NAME);
}

std::string host_name() {
  // Zeroed, and one byte is held back from gethostname, so the text is terminated even when the
  // name is cut short.
  char buf[256] = {};
  std::string_view system_name;
  // On failure the view stays empty, which sends the overload above on to the environment
  // variables.
  if (::gethostname(buf, sizeof buf - 1) == 0) system_name = buf;
  return host_name(system_name, process_env);
}

// ---- Ports ---------------------------------------------------------------

std::vector<std::uint16_t> port_candidates(std::uint16_t requested) {
  // A request below LOWEST_START_PORT is raised to it, so the requested port itself may be missing
  // from the list.
  const int start = std::max<int>(requested, LOWEST_START_PORT);
  std::vector<std::uint16_t> out;
  // Counted in int, because a 16-bit counter would wrap after 65535 and not stop. A start of 65530
  // gives just six ports here.
  for (int p = start; p <= start + FIRST_RANGE_AFTER && p <= 65535; ++p) out.push_back(static_cast<std::uint16_t>(p));
  for (const PortSeries& s : PORT_SERIES) {
    // A start of 8080 gives 18080, 18087, 18094 and so on, then 28080, 28091. A port may appear
    // twice, for instance when the start is 18000; it is then simply tried again.
    for (int k = 0; k < SERIES_LENGTH; ++k) out.push_back(static_cast<std::uint16_t>(s.base + start % 1000 + s.step * k));
  }
  return out;
}

ListeningSocket::ListeningSocket(ListeningSocket&& other) noexcept : fd_(other.fd_), port_(other.port_) {
  // -1 marks a socket that owns nothing; without it both objects would close the same descriptor.
  other.fd_ = -1;
}

ListeningSocket& ListeningSocket::operator=(ListeningSocket&& other) noexcept {
  // Moving onto itself would otherwise close the descriptor and then drop it.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    port_ = other.port_;
    other.fd_ = -1;
  }
  return *this;
}

ListeningSocket::~ListeningSocket() {
  if (fd_ >= 0) ::close(fd_);
}

// The caller must close the returned descriptor from now on; the destructor no longer will.
int ListeningSocket::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

std::string Ipv4Address::to_string() const {
  std::string out;
  for (std::size_t i = 0; i < octets.size(); ++i) {
    if (i) out += '.';
    out += port_text(octets[i]);
  }
  return out;
}

std::optional<ListeningSocket> find_free_port(std::uint16_t requested, std::optional<std::uint16_t> avoid,
                                              Ipv4Address bind_address) {
  for (std::uint16_t port : port_candidates(requested)) {
    // Skips a port set aside for another use, even when nothing listens on it yet.
    if (avoid && port == *avoid) continue;
    // The bind alone does not tell enough: on a specific LAN address it can succeed while another
    // program holds the same port on 127.0.0.1.
    if (port_has_listener(port)) continue;
    if (auto sock = bind_listener(bind_address, port)) return sock;
  }
  return std::nullopt;
}

// ---- Local addresses -----------------------------------------------------

bool is_private_ipv4(Ipv4Address a) {
  const auto& o = a.octets;
  // The mask keeps the upper four bits of the second octet, so 172.16 to 172.31 match: 31 & 0xF0
  // is 16, while 32 & 0xF0 is 32. Loopback and link-local addresses are not private here and so
  // drop out of the address list.
  return o[0] == 10 || (o[0] == 172 && (o[1] & 0xF0) == 16) || (o[0] == 192 && o[1] == 168);
}

std::vector<std::string> default_route_interfaces(std::string_view route_table) {
  // Columns: Iface Destination Gateway Flags RefCnt Use Metric Mask ...; the
  // destination is hexadecimal. The first line is the heading.
  std::vector<std::string> out;
  std::istringstream in{std::string(route_table)};
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string iface, destination;
    if (!(fields >> iface >> destination)) continue;
    std::uint32_t value = 0;
    const auto r = std::from_chars(destination.data(), destination.data() + destination.size(), value, 16);
    // The whole field has to be hexadecimal; a line with anything left over is skipped and the
    // rest of the table still counts.
    if (r.ec != std::errc() || r.ptr != destination.data() + destination.size()) continue;
    // Destination 0 is the default route. An interface with several default routes is listed once,
    // at its first place.
    if (value == 0 && std::find(out.begin(), out.end(), iface) == out.end()) out.push_back(iface);
  }
  return out;
}

std::vector<Ipv4Address> order_local_addresses(const std::vector<std::string>& default_interfaces,
                                               const std::vector<AdapterAddress>& adapters) {
  std::vector<Ipv4Address> out;
  const auto on_default_route = [&](const AdapterAddress& a) {
    const auto dev = device_name(a.adapter);
    return std::any_of(default_interfaces.begin(), default_interfaces.end(),
                       [&](const std::string& i) { return i == dev; });
  };
  if (auto it = std::find_if(adapters.begin(), adapters.end(), on_default_route);
      it != adapters.end() && is_private_ipv4(it->address)) {
    out.push_back(it->address);
  }
  // The others keep the system's order; the search in out keeps the address placed first, and
  // duplicates, from appearing twice.
  for (const AdapterAddress& a : adapters) {
    if (is_private_ipv4(a.address) && std::find(out.begin(), out.end(), a.address) == out.end()) {
      out.push_back(a.address);
    }
  }
  return out;
}

std::vector<Ipv4Address> local_ipv4_addresses() {
  std::vector<std::string> defaults;
  if (std::ifstream in{std::string(ROUTE_TABLE_PATH)}) {
    // Read to the end of the stream, because files under /proc report a size of 0.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    defaults = default_route_interfaces(text);
  }
  std::vector<AdapterAddress> adapters;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
      // An interface without an address has a null ifa_addr, so that is tested before the family
      // is read. Interfaces that are down are left out.
      if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) continue;
      const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      adapters.push_back({i->ifa_name ? i->ifa_name : "", from_in_addr(sin->sin_addr)});
    }
    ::freeifaddrs(list);
  }
  return order_local_addresses(defaults, adapters);
}

// ---- Network information -------------------------------------------------

Json network_info(const NetworkFacts& facts, const std::vector<Ipv4Address>& addresses) {
  // With no private address the loopback one is used, so the URLs still work on the host itself.
  const std::string ip = addresses.empty() ? IPV4_LOOPBACK.to_string() : addresses.front().to_string();
  const std::string http = "http://" + ip + ":" + port_text(facts.http_port);
  // Null until HTTPS is ready, so that clients are not given a link nothing answers; https_port
  // below follows the same rule.
  const Json mobile_url = facts.https_ready ? Json("https://" + ip + ":" + port_text(facts.https_port) + "/mobile")
                                            : Json(nullptr);
  Json all_ips = Json::array();
  for (const Ipv4Address& a : addresses) all_ips.push_back(a.to_string());

  Json info = Json::object();
  info["ip"] = ip;
  info["port"] = facts.http_port;
  info["https_port"] = facts.https_ready ? Json(facts.https_port) : Json(nullptr);
  info["https_ready"] = facts.https_ready;
  info["mobile_url"] = mobile_url;
  info["companion_url"] = mobile_url;
  info["local_mobile_url"] = mobile_url;
  info["desktop_url"] = http + "/";
  info["ca_url"] = http + "/ca.crt";
  info["all_ips"] = std::move(all_ips);
  info["host_name"] = facts.host_name;
  info["host_id"] = facts.host_id;
  info["devices"] = facts.devices;
  info["cloudflare_url"] = nullptr;
  info["is_cloudflare_active"] = false;
  info["mode"] = "local";
  // An empty notice is sent as null, so a client can tell "no notice" without looking at the text.
  info["restore_notice"] = facts.restore_notice.empty() ? Json(nullptr) : Json(facts.restore_notice);
  info["backup_notice"] = facts.backup_notice.empty() ? Json(nullptr) : Json(facts.backup_notice);
  return info;
}

// Reads the interfaces anew on each call, so an address gained or lost while the host runs shows
// in the next answer.
Json network_info(const NetworkFacts& facts) { return network_info(facts, local_ipv4_addresses()); }

}  // namespace kestov
