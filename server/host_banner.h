// What the headless host tells the person who started it: where its data
// lives, which ports it took (and that it moved on when a requested one was
// taken), and the addresses other computers and phones open.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/netinfo.h"
#include "server/start.h"

namespace kestov {

// The lines printed once the host serves, in order, for the private LAN
// addresses `lan` (possibly none: then it says so, and gives the loopback
// addresses that work on this computer only). The HTTPS address is always
// given, or a plain line saying why phones cannot connect.
std::vector<std::string> host_banner(const RunningServer& running, const std::vector<Ipv4Address>& lan);

}  // namespace kestov
