// How many connections the listeners hold: a cap per peer address and one in
// total, below the process's file limit, with a reserve above the total that
// only the main device (a loopback peer) and health checks may use, so that
// a crowd of clients can never lock out the pharmacist or the monitor.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kestov::http {

// The one path a peer other than loopback may ask on a reserved connection.
inline constexpr std::string_view HEALTH_PATH = "/api/health";

// The main device reaches the host over loopback.
bool is_loopback_peer(std::string_view ip);

struct ConnectionCaps {
  std::size_t total = 0;     // ordinary connections of all peers
  std::size_t reserve = 0;   // above `total`: loopback peers and health checks only
  std::size_t per_peer = 0;  // of one address other than loopback
};

// Descriptors kept for what is not a connection: the database and its
// companions, backups being copied, certificates, logs.
inline constexpr std::size_t FILES_KEPT_OUT = 64;

// The caps for a process that may hold `file_limit` descriptors.
ConnectionCaps caps_for_file_limit(std::size_t file_limit);
// The caps for this process's soft RLIMIT_NOFILE.
ConnectionCaps caps_for_this_process();

enum class Admission {
  Refused,   // the connection is closed at once
  Ordinary,  // within the total
  Reserved,  // in the reserve: a peer other than loopback may ask /api/health only
};

// The count of open connections by peer, shared by both listeners.
class ConnectionCounter {
 public:
  explicit ConnectionCounter(ConnectionCaps caps) : caps_(caps) {}
  // New caps for the connections admitted from now on.
  void set_caps(ConnectionCaps caps);
  Admission admit(const std::string& ip);
  // Gives back what admit(ip) took (anything but Refused).
  void release(const std::string& ip, Admission admission);

 private:
  std::mutex mutex_;
  ConnectionCaps caps_;
  std::size_t ordinary_ = 0;
  std::size_t reserved_ = 0;
  std::unordered_map<std::string, std::size_t> by_peer_;
};

}  // namespace kestov::http
