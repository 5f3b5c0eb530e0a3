/*
 * Derives connection limits from the process's descriptor limit and counts open connections
 * against them. A connection is admitted once and released once with the same address and
 * Admission, so each count falls where it rose. One mutex guards the caps and all counts.
 */
#include "server/http/connection_caps.h"

#include <sys/resource.h>

#include <algorithm>

namespace kestov::http {

bool is_loopback_peer(std::string_view ip) { return ip == "::1" || ip.starts_with("127."); }

ConnectionCaps caps_for_file_limit(std::size_t file_limit) {
  ConnectionCaps caps;
  // The comparison comes first because the unsigned subtraction would wrap for limits below
  // FILES_KEPT_OUT. For 1024: 960 usable, reserve 60, total 900.
  const std::size_t usable = file_limit > FILES_KEPT_OUT ? file_limit - FILES_KEPT_OUT : 0;
  caps.reserve = std::clamp<std::size_t>(usable / 16, 8, 256);
  caps.total = usable > caps.reserve + 8 ? usable - caps.reserve : 8;
  // A desktop window or a phone's browser keeps a handful open; a peer that
  // holds far more is stuck or hostile.
  caps.per_peer = std::min<std::size_t>(64, caps.total);
  return caps;
}

ConnectionCaps caps_for_this_process() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return caps_for_file_limit(1024);
  return caps_for_file_limit(static_cast<std::size_t>(limit.rlim_cur));
}

// Existing counts stay as they are, so after lowering the caps new peers can be refused until
// enough connections are released.
void ConnectionCounter::set_caps(ConnectionCaps caps) {
  std::lock_guard lock(mutex_);
  caps_ = caps;
}

Admission ConnectionCounter::admit(const std::string& ip) {
  std::lock_guard lock(mutex_);
  const bool loopback = is_loopback_peer(ip);
  if (!loopback) {
    // Looked up with find, so a refused address leaves no entry behind.
    auto it = by_peer_.find(ip);
    if (it != by_peer_.end() && it->second >= caps_.per_peer) return Admission::Refused;
  }
  Admission admission;
  if (ordinary_ < caps_.total) {
    ++ordinary_;
    admission = Admission::Ordinary;
  } else if (reserved_ < caps_.reserve) {
    ++reserved_;
    admission = Admission::Reserved;
  } else {
    return Admission::Refused;
  }
  if (!loopback) ++by_peer_[ip];
  return admission;
}

void ConnectionCounter::release(const std::string& ip, Admission admission) {
  if (admission == Admission::Refused) return;
  std::lock_guard lock(mutex_);
  if (admission == Admission::Ordinary && ordinary_ > 0) --ordinary_;
  if (admission == Admission::Reserved && reserved_ > 0) --reserved_;
  if (is_loopback_peer(ip)) return;
  auto it = by_peer_.find(ip);
  // Erasing at zero keeps the map to addresses with open connections.
  if (it != by_peer_.end() && --it->second == 0) by_peer_.erase(it);
}

}  // namespace kestov::http
