/*
 * Keeps a secondary device attached to its main device. The connect loop calls connect_round over
 * and over: while not connected it searches by beacon or remembered address, and once connected it
 * sleeps, checks the address and looks for a new one after repeated failures. Both paths accept an
 * address only if it is reachable and passes same_identity, then save it, publish it in host_url
 * and post Navigate. The discovery loop only feeds the host list and ends when start_client sets
 * discovery_stop. Network access goes through ClientNet, so the rounds can run on scripted
 * answers.
 */
#include "app/shell/client_role.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "app/shell/desktop_backups.h"
#include "app/shell/digest.h"
#include "app/shell/http_fetch.h"
#include "app/shell/strict_json.h"

namespace kestov::desktop {

namespace {

// Every wait on a receive returns after this, so a listen ends in time.
constexpr int RECEIVE_TIMEOUT_MS = 300;
// A datagram longer than this is not a beacon.
constexpr size_t BEACON_BUFFER = 4096;
// The certificate authority's PEM and the network information are a few
// kilobytes; a device that takes longer than this to send them is not used.
constexpr uint64_t CA_MAX_BYTES = 64 * 1024;
constexpr long CA_TIMEOUT_S = 5;

// Opens the socket non-blocking so that poll, not the kernel's much longer connect timeout, bounds
// the wait to CONNECT_TIMEOUT. The connection is closed at once; only the fact that it opened
// matters.
bool connect_with_timeout(const addrinfo* ai) {
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) return false;
  bool ok = false;
  int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
  if (rc == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(CONNECT_TIMEOUT.count())) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      // A refused connection also wakes poll, so readiness alone proves nothing; SO_ERROR tells
      // whether the connect succeeded.
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return ok;
}

// Trusts a device as the main device this one follows only when it presents
// the certificate authority pinned at the user's connection.
bool same_identity(const AppConfig& settings, const ClientNet& net, const std::string& candidate) {
  // With no pin stored, any candidate passes and the caller's other checks decide alone.
  return settings.host_ca.empty() || net.presents_ca(candidate, settings.host_ca);
}

std::string with_slash(std::string base) {
  if (base.empty() || base.back() != '/') base += '/';
  return base;
}

// The host part of "http://{host}:{port}/...".
std::string host_of(const std::string& address) {
  std::string_view s = address;
  while (s.starts_with("http://")) s.remove_prefix(7);
  s = s.substr(0, s.find('/'));
  auto colon = s.rfind(':');
  return std::string(colon == std::string_view::npos ? s : s.substr(0, colon));
}

FetchOptions small_answer() {
  FetchOptions o;
  o.timeout_seconds = CA_TIMEOUT_S;
  o.max_bytes = CA_MAX_BYTES;
  return o;
}

// The authority the device at `address` serves over plain HTTP.
std::optional<std::string> served_ca(const std::string& address) {
  auto got = fetch(with_slash(address) + "ca.crt", small_answer());
  if (!got || got->body.find("-----BEGIN CERTIFICATE-----") == std::string::npos) return std::nullopt;
  return got->body;
}

// True when the HTTPS listener of the device at `address` completes a
// handshake whose chain `ca_pem` signed, and answers over it.
bool chain_signed_by(const std::string& address, const std::string& ca_pem) {
  auto info = fetch(with_slash(address) + "api/network-info", small_answer());
  if (!info) return false;
  // Parsing without exceptions turns malformed text into a value that is not an object, which the
  // next lines treat as a missing port.
  Json parsed = Json::parse(info->body, nullptr, false);
  auto port = parsed.is_object() ? parsed.find("https_port") : parsed.end();
  if (port == parsed.end() || !port->is_number_unsigned() || port->get<uint64_t>() == 0 ||
      port->get<uint64_t>() > 65535)
    return false;
  FetchOptions o = small_answer();
  o.ca_pem = ca_pem;
  // The signature chain is what identifies the device here, so the name in its certificate is not
  // compared with the address.
  o.check_host_name = false;
  std::string host = host_of(address);
  // A bare IPv6 host needs brackets before a port can follow it: "fe80::1" becomes "[fe80::1]".
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  return fetch("https://" + host + ":" + std::to_string(port->get<uint64_t>()) + "/api/network-info", o).ok();
}

// Returns a pointer into `beacons`, so the vector must outlive its use; the first entry with the
// id wins, and null means none was heard.
const Beacon* beacon_of(const std::vector<Beacon>& beacons, const std::string& host_id) {
  for (const auto& b : beacons) {
    if (b.host_id == host_id) return &b;
  }
  return nullptr;
}

}  // namespace

std::string hosts_json(const std::vector<Beacon>& beacons) {
  Json list = Json::array();
  for (const auto& b : beacons) {
    Json e;
    e["name"] = b.name;
    e["from"] = b.from;
    e["http_port"] = b.http_port;
    e["host_id"] = b.host_id;
    list.push_back(std::move(e));
  }
  // dump throws on text that is not valid UTF-8, and names come from the network; the whole list
  // is then given up as an empty one.
  try {
    return list.dump();
  } catch (const Json::exception&) {
    return "[]";
  }
}

std::string beacon_address(const Beacon& b) {
  return "http://" + b.from + ":" + std::to_string(b.http_port) + "/";
}

bool is_host_reachable(const std::string& address) {
  std::string_view s = address;
  while (s.starts_with("http://")) s.remove_prefix(7);
  while (s.starts_with("https://")) s.remove_prefix(8);
  s = s.substr(0, s.find('/'));
  // The port follows the last colon; a bracketed IPv6 host keeps its colons.
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == s.size()) return false;
  std::string host(s.substr(0, colon));
  std::string port(s.substr(colon + 1));
  // getaddrinfo takes an IPv6 literal without the brackets a URL needs.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return false;
  bool ok = false;
  // The timeout applies to each resolved address in turn, so a name with two silent addresses can
  // take 3 seconds.
  for (addrinfo* ai = res; ai && !ok; ai = ai->ai_next) ok = connect_with_timeout(ai);
  ::freeaddrinfo(res);
  return ok;
}

std::optional<std::string> verified_host_ca(const std::string& address) {
  auto ca = served_ca(address);
  if (!ca || !chain_signed_by(address, *ca)) return std::nullopt;
  return ca;
}

bool presents_pinned_ca(const std::string& address, const std::string& pinned) {
  // A PEM pin can check the chain directly. A digest cannot, so the served authority is fetched,
  // matched against the digest and then used for the chain check; a copied ca.crt without the
  // matching chain fails.
  if (pinned.find("-----BEGIN") != std::string::npos) return chain_signed_by(address, pinned);
  auto ca = served_ca(address);
  return ca && sha256_hex(*ca) == pinned && chain_signed_by(address, *ca);
}

void discovery_thread_main(SharedState state, EventProxy proxy, ClientNet net) {
  while (!state->discovery_stop) {
    auto heard = net.listen();
    // The listen takes seconds, so the flag is read again to keep a list from being posted after
    // discovery was stopped.
    if (state->discovery_stop) return;
    post(proxy, ev::SetHosts{hosts_json(heard)});
  }
}

void connect_round(DesktopState& state, const EventProxy& proxy, const ClientNet& net, ConnectProgress& p) {
  AppConfig settings = state.settings.get();
  if (p.connected) {
    net.sleep(CHECK_INTERVAL);
    std::string url = state.host_url.get();
    if (net.reachable(url) && same_identity(settings, net, url)) {
      p.failed_checks = 0;
      return;
    }
    ++p.failed_checks;
    // The first failure only counts; from the second on, each failed round searches, because the
    // count is reset only by success. Without a host id there is nothing to search for.
    if (p.failed_checks < FAILED_CHECKS_BEFORE_SEARCH || settings.host_id.empty()) return;
    auto heard = net.listen();
    const Beacon* b = beacon_of(heard, settings.host_id);
    if (!b) return;
    std::string candidate = beacon_address(*b);
    // A beacon from the current address changes nothing, as that address has just failed its
    // check.
    if (candidate == url || !net.reachable(candidate) || !same_identity(settings, net, candidate)) return;
    state.change_settings([&](AppConfig& c) { c.last_url = candidate; });
    state.host_url.set(candidate);
    post(proxy, ev::Navigate{candidate});
    p.failed_checks = 0;
    return;
  }

  post(proxy, ev::Show{"wait", SEARCHING_TEXT});
  auto heard = net.listen();
  post(proxy, ev::SetHosts{hosts_json(heard)});
  std::string target;
  std::string beacon_name;
  bool from_beacon = false;
  // A matching beacon takes precedence: the remembered address is not tried in this round, even if
  // the beacon's address then fails.
  if (const Beacon* b = settings.host_id.empty() ? nullptr : beacon_of(heard, settings.host_id)) {
    target = beacon_address(*b);
    beacon_name = b->name;
    from_beacon = true;
  } else if (!settings.last_url.empty() && net.reachable(settings.last_url)) {
    target = settings.last_url;
  }
  // The remembered address was already tested for reachability above, so only a beacon's address
  // is tested here.
  bool ok = !target.empty() && (!from_beacon || net.reachable(target)) && same_identity(settings, net, target);
  if (!ok) {
    post(proxy, ev::Eval{NOT_FOUND_SNIPPET});
    net.sleep(SEARCH_PAUSE);
    return;
  }
  state.change_settings([&](AppConfig& c) {
    c.last_url = target;
    // The name is known only from a beacon; otherwise the stored one stays.
    if (from_beacon) c.last_host_name = beacon_name;
  });
  state.host_url.set(target);
  post(proxy, ev::Navigate{target});
  p.failed_checks = 0;
  p.connected = true;
}

void start_client(const SharedState& state, const EventProxy& proxy) {
  // exchange returns the previous value, so of several callers only the first goes on to start
  // threads.
  if (state->client_started.exchange(true)) return;
  state->discovery_stop = true;
  try {
    std::thread([state] { client_backup_thread(state); }).detach();
    std::thread([state, proxy] {
      ClientNet net;
      ConnectProgress progress;
      // An address already set at start makes the loop begin with checks instead of a search.
      progress.connected = !state->host_url.get().empty();
      for (;;) connect_round(*state, proxy, net, progress);
    }).detach();
  } catch (const std::system_error&) {
    std::fprintf(stderr, "failed to spawn thread\n");
    std::terminate();
  }
}

}  // namespace kestov::desktop
